// The operating system's TCP sockets: loopback listeners, accepted connections and direct
// dials. Connections have Nagle's algorithm off and keep-alive on (15 s idle, 15 s between
// probes).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::net {

class Listener {
public:
    virtual ~Listener() = default;
    // Waits for the next connection. A connection reset before it could be accepted is passed
    // over. Fails once the listener is closed (also when closed from another thread meanwhile).
    virtual Result<std::shared_ptr<Connection>> accept() = 0;
    // Safe from any thread and more than once.
    virtual void close() = 0;
    // The local port it listens on (useful after listening on port 0); 0 when unknown.
    virtual std::uint16_t port() const { return 0; }
};

// Listens on "address:port" (an IPv4 address). A port above 65535, or one in use, fails.
Result<std::shared_ptr<Listener>> listenTcp(std::string_view address);

// Connects to "host:port" within the deadline. The host is a name or an IP literal (IPv6 in
// square brackets); an empty host means the local machine. A name with addresses of both
// families tries the second family 300 ms after the first.
Result<std::shared_ptr<Connection>> dialTcp(std::string_view hostport, Deadline deadline);

}  // namespace corvel::net
