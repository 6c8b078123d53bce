// A text in double quotes, with quotes, backslashes and control characters escaped, as the
// configuration errors show a line.
#pragma once

#include <string>
#include <string_view>

namespace corvel::wg {

// Printable ASCII and well-formed UTF-8 stay as they are; \a \b \f \n \r \t \v, \" and \\
// are written so; other control bytes and bytes of malformed UTF-8 become \xNN.
std::string quoteText(std::string_view text);

}  // namespace corvel::wg
