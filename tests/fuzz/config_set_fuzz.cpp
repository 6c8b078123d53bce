// The engine's configuration text (set) on a device that is down, followed by a get: neither
// may crash, and a set that failed must say why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto device = corvel::fuzz::makeDevice();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto error = device->ipcSet(text); error && error->message.empty()) std::abort();
    auto dump = device->ipcGet();
    if (!dump) std::abort();
    return 0;
}
