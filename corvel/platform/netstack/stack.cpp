#include "corvel/platform/netstack/stack.hpp"

#include <string>

#include "corvel/platform/netstack/endpoint.hpp"
#include "corvel/platform/netstack/interface.hpp"
#include "corvel/platform/netstack/tcp_connection.hpp"

namespace corvel::netstack {

namespace {

class LwipNet final : public TunnelNet {
public:
    explicit LwipNet(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

    Result<std::shared_ptr<net::Connection>> dial(std::string_view hostport,
                                                  Deadline deadline) override {
        std::string target(hostport);
        auto endpoint = parseEndpoint(hostport);
        if (!endpoint) return Error{"dial tcp " + target + ": " + endpoint.error().message};
        if (endpoint->address.v6 != iface_->address.v6)
            return Error{"dial tcp " + target + ": no route to host (the tunnel has no " +
                         (endpoint->address.v6 ? "IPv6" : "IPv4") + " address)"};
        auto conn = std::make_shared<TcpConnection>(iface_);
        if (auto err = conn->connect(endpoint->address, endpoint->port, deadline, target))
            return *err;
        return std::shared_ptr<net::Connection>(std::move(conn));
    }

private:
    std::shared_ptr<Interface> iface_;
};

}  // namespace

Result<Stack> createStack(const net::IpAddr& address, int mtu) {
    auto iface = openInterface(address, mtu);
    if (!iface) return iface.error();
    return Stack{makeTun(iface.value()), std::make_shared<LwipNet>(iface.value())};
}

}  // namespace corvel::netstack
