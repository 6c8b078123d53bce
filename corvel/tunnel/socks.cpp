// The SOCKS5 proxy: version 5, no authentication, CONNECT only, address types IPv4, domain
// name and IPv6.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvel/platform/net/buffered_reader.hpp"
#include "corvel/tunnel/dial.hpp"
#include "corvel/tunnel/exit_action.hpp"
#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/target_text.hpp"

namespace corvel::tunnel {
namespace {

constexpr auto clientTimeout = std::chrono::seconds(30);
constexpr auto dialTimeout = std::chrono::seconds(20);

constexpr std::uint8_t socksVersion = 5;
constexpr std::uint8_t cmdConnect = 1;
constexpr std::uint8_t atypIPv4 = 1;
constexpr std::uint8_t atypDomain = 3;
constexpr std::uint8_t atypIPv6 = 4;

constexpr std::uint8_t repSucceeded = 0;
constexpr std::uint8_t repConnectionRefused = 5;
constexpr std::uint8_t repCommandNotSupported = 7;
constexpr std::uint8_t repAddressTypeNotSupported = 8;

// The bound address and port are never filled in: 0.0.0.0:0. Each record is one write; a
// failed write shows at the next read or in the relay.
void reply(net::Connection& client, std::uint8_t rep) {
    const std::array<std::uint8_t, 10> record{socksVersion, rep, 0, atypIPv4, 0, 0, 0, 0, 0, 0};
    client.write(record);
}

// Reads DST.ADDR by its address type. No value: the read failed, or the type is unknown and
// the REP 8 reply has been sent.
std::optional<std::string> readHost(net::Connection& client, net::BufferedReader& reader,
                                    std::uint8_t atyp) {
    if (atyp == atypIPv4 || atyp == atypIPv6) {
        std::vector<std::uint8_t> address(atyp == atypIPv4 ? 4 : 16);
        if (reader.readFull(address)) return std::nullopt;
        return addressHost(address);
    }
    if (atyp == atypDomain) {
        auto length = reader.readByte();
        if (!length) return std::nullopt;
        // The name is taken as sent, without any check of its length or characters.
        std::string name(length.value(), '\0');
        if (reader.readFull(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
            return std::nullopt;
        return name;
    }
    reply(client, repAddressTypeNotSupported);
    return std::nullopt;
}

// The exchange up to the target text; no value when the handler ends before dialling.
std::optional<std::string> negotiate(net::Connection& client, net::BufferedReader& reader) {
    std::array<std::uint8_t, 2> greeting{};
    if (reader.readFull(greeting) || greeting[0] != socksVersion) return std::nullopt;
    std::vector<std::uint8_t> methods(greeting[1]);
    if (reader.readFull(methods)) return std::nullopt;
    // No authentication, whatever the client offered.
    const std::array<std::uint8_t, 2> selection{socksVersion, 0};
    client.write(selection);

    std::array<std::uint8_t, 4> request{};
    if (reader.readFull(request) || request[0] != socksVersion) return std::nullopt;
    if (request[1] != cmdConnect) {
        reply(client, repCommandNotSupported);
        return std::nullopt;
    }
    auto host = readHost(client, reader, request[3]);
    if (!host) return std::nullopt;
    std::array<std::uint8_t, 2> port{};
    if (reader.readFull(port)) return std::nullopt;
    return targetText(*host, static_cast<std::uint16_t>(port[0] << 8 | port[1]));
}

void serveSocks(const std::shared_ptr<net::Connection>& client) {
    // Counted from the handler's start, not from the last byte received.
    client->setDeadline(Clock::now() + clientTimeout);
    auto reader = std::make_shared<net::BufferedReader>(client);
    auto target = negotiate(*client, *reader);
    if (!target) return;

    auto dialled = dial(Clock::now() + dialTimeout, *target);
    if (!dialled) {
        reply(*client, repConnectionRefused);
        return;
    }
    auto targetConn = dialled.value();
    ExitAction closeTarget([&] { targetConn->close(); });
    client->clearDeadline();
    reply(*client, repSucceeded);
    // Bytes the client sent behind its request are already in the reader: they go first.
    pipe(client, reader, targetConn);
}

}  // namespace

void socksOne(std::shared_ptr<net::Connection> client) {
    ExitAction closeClient([&] { client->close(); });
    recoverConn([&] { serveSocks(client); });
}

}  // namespace corvel::tunnel
