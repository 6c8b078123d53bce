// The SOCKS5 handler over an in-memory client connection. Every dial the handler makes is
// refused: IPv4 destinations go to a tunnel network that refuses, and the target runs in a
// network namespace with no interface up (scripts/fuzz), so direct dials and name lookups
// fail at once and nothing leaves the machine.
#include <cstdint>
#include <memory>

#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/state.hpp"
#include "tests/fuzz/memory_connection.hpp"
#include "tests/unit/route/fake_tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    static tunnel::testing::InstalledTunnel installed(
        std::make_shared<tunnel::testing::FakeTunnelNet>(),
        tunnel::testing::prefixList({"0.0.0.0/0"}));
    if (size == 0) return 0;
    // The first byte picks how the client's bytes arrive: all at once or in small pieces.
    std::size_t piece = data[0] % 8 == 0 ? 4096 : data[0] % 8;
    auto client = std::make_shared<fuzz::MemoryConnection>(
        std::span<const std::uint8_t>(data + 1, size - 1), piece);
    tunnel::socksOne(client);
    return 0;
}
