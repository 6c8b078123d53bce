// The HTTP request-head reader over any bytes, delivered in pieces of a chosen size. A head
// that parses must hold a method and a target, and a CONNECT in authority form must name its
// target as the host.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corvel/platform/net/buffered_reader.hpp"
#include "corvel/platform/net/http_head.hpp"
#include "tests/fuzz/memory_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    if (size == 0) return 0;
    std::size_t piece = data[0] % 8 == 0 ? 4096 : data[0] % 8;
    auto source = std::make_shared<fuzz::MemoryConnection>(
        std::span<const std::uint8_t>(data + 1, size - 1), piece);
    net::BufferedReader reader(source);
    auto head = net::readRequestHead(reader);
    if (!head) return 0;
    if (head->method.empty() || head->target.empty()) std::abort();
    if (head->method == "CONNECT" && head->target.front() != '/' && head->host != head->target)
        std::abort();
    // The bytes after the head are still readable, up to what the input held.
    if (reader.buffered() > size) std::abort();
    return 0;
}
