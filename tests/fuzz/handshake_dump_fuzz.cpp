// The newest handshake time of a configuration dump, on any text: never negative, and never
// smaller than a value put on a line of its own after the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvel/tunnel/reconfigure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string dump(reinterpret_cast<const char*>(data), size);
    const auto newest = corvel::tunnel::newestHandshake(dump);
    if (newest < 0) std::abort();
    const auto more = corvel::tunnel::newestHandshake(dump + "\nlast_handshake_time_sec=7\n");
    if (more < 7 || more < newest) std::abort();
    return 0;
}
