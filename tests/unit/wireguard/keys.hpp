// Fresh key pairs and their hex forms for configuration texts.
#pragma once

#include <string>

#include "corvel/platform/crypto/crypto.hpp"

namespace corvel::wg::testing {

inline std::string hex(const crypto::Key& k) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (auto b : k) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

struct KeyPair {
    std::string privateHex;
    std::string publicHex;
};

inline KeyPair generateKeyPair() {
    crypto::SecretKey priv = crypto::x25519GeneratePrivate();
    return {hex(priv.bytes()), hex(crypto::x25519Public(priv))};
}

}  // namespace corvel::wg::testing
