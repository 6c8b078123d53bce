// Building a tunnel: the stack, the device over it, its configuration, bring-up and the
// loopback listeners.
#include <functional>

#include "corvel/platform/net/tcp.hpp"
#include "corvel/platform/netstack/stack.hpp"
#include "corvel/platform/task/task.hpp"
#include "corvel/platform/wireguard/bind.hpp"
#include "corvel/platform/wireguard/device.hpp"
#include "corvel/platform/wireguard/logger.hpp"
#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/prefix_list.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

struct ListenerRow {
    std::int64_t port;
    Handler handler;
};

// Opens the loopback listeners in their fixed order; a row whose port is 0 or less is passed
// over. The caller holds stateLock and tears down on failure, a fault included; a listener is
// in `listeners` before its task starts, so that teardown closes it too.
Status openListeners(std::int64_t httpPort, std::int64_t socksPort, std::int64_t forwardPort,
                     const std::string& forwardTarget) {
    const ListenerRow rows[3] = {
        {httpPort, proxyOne},
        {socksPort, socksOne},
        {forwardPort,
         [forwardTarget](std::shared_ptr<net::Connection> client) {
             forward(std::move(client), forwardTarget);
         }},
    };
    for (const auto& row : rows) {
        if (row.port <= 0) continue;
        auto listener = net::listenTcp("127.0.0.1:" + std::to_string(row.port));
        if (!listener) return listener.error();
        listeners.push_back(listener.value());
        startTask([listener = listener.value(), handler = row.handler] { serve(listener, handler); });
    }
    return {};
}

}  // namespace

Status start(const std::string& config, const std::string& address, std::int64_t mtu,
             const std::string& allowed, std::int64_t httpPort, std::int64_t socksPort,
             std::int64_t forwardPort, const std::string& forwardTarget) {
    std::lock_guard lock(stateLock);
    stopLocked();

    auto local = net::parseAddress(address, /*allowZone=*/true);
    if (!local) return local.error();
    auto newPrefixes = std::make_shared<const Prefixes>(parsePrefixList(allowed));

    auto stack = netstack::createStack(local.value(), static_cast<int>(mtu));
    if (!stack) return stack.error();
    auto bind = wg::makeDefaultBind();
    wg::Logger logger{wg::LogLevel::Error, "corvel: "};
    auto dev = wg::Device::create(stack->tun, std::move(bind), std::move(logger));

    if (auto err = dev->ipcSet(config)) {
        dev->close();
        return err;
    }
    if (auto err = dev->up()) {
        dev->close();
        return err;
    }

    device = dev;
    tunnelNet = stack->network;
    prefixes = newPrefixes;

    // From here on a start that gives up, by an error or by a fault, takes the recorded
    // tunnel down with it: no device, listener or queued client outlives the caller's error.
    try {
        if (auto err = openListeners(httpPort, socksPort, forwardPort, forwardTarget)) {
            stopLocked();
            return err;
        }
    } catch (...) {
        stopLocked();
        throw;
    }
    return {};
}

}  // namespace corvel::tunnel
