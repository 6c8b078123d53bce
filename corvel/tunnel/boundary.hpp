// What the entries need at the library boundary: the text of an internal fault, and copies of
// texts in the C runtime's heap.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvel::tunnel {

// The fault's value in its plain text form: an exception's message, a text unchanged, a
// number in decimal.
std::string faultValue(std::exception_ptr fault);

// A NUL-terminated copy of text in a block of exactly text.size() + 1 bytes from the C
// runtime's malloc, owned by the caller. When malloc fails the process ends with exit code 2
// after a fatal-error report on standard error; this never returns null.
char* mallocText(std::string_view text);

}  // namespace corvel::tunnel
