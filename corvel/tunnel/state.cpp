// The tunnel state and its teardown.
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {

std::mutex stateLock;
std::shared_ptr<wg::Device> device;
std::shared_ptr<netstack::TunnelNet> tunnelNet;
std::shared_ptr<const Prefixes> prefixes = std::make_shared<const Prefixes>();
std::vector<std::shared_ptr<net::Listener>> listeners;
std::unordered_set<std::shared_ptr<net::Connection>> conns;

void stopLocked() {
    // The accepting tasks see their accept fail and end by themselves.
    for (auto& listener : listeners) listener->close();
    listeners.clear();
    // A connection task removes its connection from whatever set is current when it ends,
    // so the closed ones only need to leave with the old set.
    for (auto& conn : conns) conn->close();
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
