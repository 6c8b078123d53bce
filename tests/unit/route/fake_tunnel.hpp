// A stand-in for the running tunnel's network, installed in the tunnel state together with a
// prefix list: it records every address it is asked to dial and reaches a loopback target in
// its place, or fails.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel::testing {

class FakeTunnelNet : public netstack::TunnelNet {
public:
    // Dials reach 127.0.0.1:loopbackPort; with 0 every dial fails with "fake tunnel refused".
    explicit FakeTunnelNet(std::uint16_t loopbackPort = 0) : port_(loopbackPort) {}

    Result<std::shared_ptr<net::Connection>> dial(std::string_view hostport,
                                                  Deadline deadline) override {
        {
            std::lock_guard lock(lock_);
            dialled_.emplace_back(hostport);
        }
        if (port_ == 0) return Error{"fake tunnel refused"};
        return net::dialTcp("127.0.0.1:" + std::to_string(port_), deadline);
    }
    std::vector<std::string> dialled() {
        std::lock_guard lock(lock_);
        return dialled_;
    }

private:
    std::uint16_t port_;
    std::mutex lock_;
    std::vector<std::string> dialled_;
};

inline Prefixes prefixList(std::initializer_list<const char*> texts) {
    Prefixes out;
    for (const char* t : texts) out.push_back(net::parsePrefix(t).value());
    return out;
}

// Installs a network (or none) and prefixes as a running tunnel would, and the stopped state
// again on the way out.
class InstalledTunnel {
public:
    InstalledTunnel(std::shared_ptr<netstack::TunnelNet> network, Prefixes routed) {
        std::lock_guard lock(stateLock);
        tunnelNet = std::move(network);
        prefixes = std::make_shared<const Prefixes>(std::move(routed));
    }
    ~InstalledTunnel() {
        std::lock_guard lock(stateLock);
        tunnelNet = nullptr;
        prefixes = std::make_shared<const Prefixes>();
    }
    InstalledTunnel(const InstalledTunnel&) = delete;
    InstalledTunnel& operator=(const InstalledTunnel&) = delete;
};

}  // namespace corvel::tunnel::testing
