// Turns a libgcrypt error into an exception: such errors are internal faults, never the
// outcome of outside input.
#pragma once

#include <gcrypt.h>

#include <stdexcept>
#include <string>

namespace corvel::crypto {

inline void check(gcry_error_t err, const char* what) {
    if (err) [[unlikely]] {
        throw std::runtime_error(std::string("libgcrypt: ") + what + ": " + gcry_strerror(err));
    }
}

}  // namespace corvel::crypto
