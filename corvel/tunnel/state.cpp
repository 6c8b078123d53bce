// The tunnel state and its teardown.
#include "corvel/tunnel/state.hpp"

#include "corvel/tunnel/relay.hpp"

namespace corvel::tunnel {

std::mutex& stateLock = *new std::mutex;
std::shared_ptr<wg::Device>& device = *new std::shared_ptr<wg::Device>;
std::shared_ptr<netstack::TunnelNet>& tunnelNet = *new std::shared_ptr<netstack::TunnelNet>;
std::shared_ptr<const Prefixes>& prefixes =
    *new std::shared_ptr<const Prefixes>(std::make_shared<const Prefixes>());
std::vector<std::shared_ptr<net::Listener>>& listeners =
    *new std::vector<std::shared_ptr<net::Listener>>;
std::unordered_set<std::shared_ptr<net::Connection>>& conns =
    *new std::unordered_set<std::shared_ptr<net::Connection>>;

void stopLocked() {
    // The accepting tasks see their accept fail and end by themselves; only the accepts
    // themselves are waited for, since they may hold the ports until they return.
    for (auto& listener : listeners) listener->close();
    awaitAcceptsLeft(listeners);
    listeners.clear();
    // A connection task removes its connection from whatever set is current when it ends,
    // so the closed ones only need to leave with the old set. The close is abortive: a stop
    // cuts transfers short, and an orderly end of stream would tell the client that a cut
    // response was whole; it also reaches a client that is not reading at the moment.
    for (auto& conn : conns) conn->abort();
    conns = {};
    // Synchronous: aborts every connection through the tunnel before its sockets close.
    if (device) device->close();
    device.reset();
    tunnelNet.reset();
    prefixes = std::make_shared<const Prefixes>();
}

void stop() {
    std::lock_guard lock(stateLock);
    stopLocked();
}

std::shared_ptr<netstack::TunnelNet> tunnel() {
    std::lock_guard lock(stateLock);
    return tunnelNet;
}

}  // namespace corvel::tunnel
