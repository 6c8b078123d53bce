// The routed prefixes of a start, built from its comma-separated `allowed` text.
#pragma once

#include <string_view>

#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {

// Removes leading and trailing white space over UTF-8 bytes: tab, line feed, vertical tab,
// form feed, carriage return, space, and the Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

// Splits at every comma, trims each piece and keeps, in order, every piece that parses as a
// prefix; the others are skipped. Duplicates stay.
Prefixes parsePrefixList(std::string_view allowed);

}  // namespace corvel::tunnel
