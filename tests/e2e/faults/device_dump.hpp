// The running tunnel's engine as its get operation shows it: the dump, one key's value, and
// a key from its hexadecimal form.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "corvel/tunnel/state.hpp"

namespace corvel::testing {

inline std::string dump() {
    std::lock_guard lock(tunnel::stateLock);
    return tunnel::device ? tunnel::device->ipcGet().value() : std::string();
}

inline std::string valueOf(const std::string& text, const std::string& key) {
    auto at = text.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
}

inline crypto::Key keyFromHex(const std::string& hex) {
    crypto::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

}  // namespace corvel::testing
