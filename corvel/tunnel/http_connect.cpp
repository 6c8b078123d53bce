// The HTTP CONNECT proxy: one request head per connection, the CONNECT method only.
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvel/platform/net/buffered_reader.hpp"
#include "corvel/platform/net/http_head.hpp"
#include "corvel/tunnel/dial.hpp"
#include "corvel/tunnel/exit_action.hpp"
#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/relay.hpp"

namespace corvel::tunnel {
namespace {

constexpr auto clientTimeout = std::chrono::seconds(30);
constexpr auto dialTimeout = std::chrono::seconds(20);

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view methodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// One write; its result is ignored: a broken client shows in the relay.
void reply(net::Connection& client, std::string_view text) {
    client.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void serveConnect(const std::shared_ptr<net::Connection>& client) {
    client->setDeadline(Clock::now() + clientTimeout);
    auto reader = std::make_shared<net::BufferedReader>(client);
    auto head = net::readRequestHead(*reader);
    if (!head) return;
    // Compared byte for byte: "connect" is another method.
    if (head->method != "CONNECT") {
        reply(*client, methodNotAllowed);
        return;
    }

    auto dialled = dial(Clock::now() + dialTimeout, head->host);
    if (!dialled) {
        reply(*client, badGateway);
        return;
    }
    auto target = dialled.value();
    ExitAction closeTarget([&] { target->close(); });
    client->clearDeadline();
    reply(*client, established);
    // Bytes behind the head are already in the reader: they reach the target first.
    pipe(client, reader, target);
}

}  // namespace

void proxyOne(std::shared_ptr<net::Connection> client) {
    ExitAction closeClient([&] { client->close(); });
    recoverConn([&] { serveConnect(client); });
}

}  // namespace corvel::tunnel
