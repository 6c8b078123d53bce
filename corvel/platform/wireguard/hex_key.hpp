// Keys in the configuration text: 64 hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "corvel/platform/crypto/crypto.hpp"

namespace corvel::wg {

// False for anything but 64 hexadecimal digits, either case; `out` then holds zeros, never
// part of a key that was read before the fault.
bool parseHexKey(std::string_view text, crypto::Key& out);
// Lower-case digits.
std::string hexKey(const crypto::Key& key);

}  // namespace corvel::wg
