// The tunnel state: one tunnel per process, guarded by the one lock `stateLock`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "corvel/platform/netstack/stack.hpp"
#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/device.hpp"

namespace corvel::tunnel {

using Prefixes = std::vector<net::IpPrefix>;

// The state lives as long as the process: it is never destroyed, because the tasks of a
// tunnel that still runs when the process exits may use it until the very end.

// Not re-entrant: no holder takes it again.
extern std::mutex& stateLock;
extern std::shared_ptr<wg::Device>& device;
extern std::shared_ptr<netstack::TunnelNet>& tunnelNet;
// Replaced whole, never changed in place, so a copy taken under the lock stays valid.
extern std::shared_ptr<const Prefixes>& prefixes;
extern std::vector<std::shared_ptr<net::Listener>>& listeners;
// Keyed by the connection object's identity.
extern std::unordered_set<std::shared_ptr<net::Connection>>& conns;

Status start(const std::string& config, const std::string& address, std::int64_t mtu,
             const std::string& allowed, std::int64_t httpPort, std::int64_t socksPort,
             std::int64_t forwardPort, const std::string& forwardTarget);
void stop();
void stopLocked();
std::shared_ptr<netstack::TunnelNet> tunnel();

}  // namespace corvel::tunnel
