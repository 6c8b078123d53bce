// A second lwIP interface in the same process that plays the far end of the tunnel for the
// stack under test: the two interfaces' packets are handed to each other, and TCP servers of
// lwIP's raw API listen on the far end. No operating-system network is involved, so the same
// test runs natively and under Wine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/netstack/interface.hpp"
#include "corvel/platform/netstack/stack.hpp"

namespace corvel::netstack::testing {

enum class Serve {
    echo,        // sends back every byte it receives, at the pace the client reads
    closeAtOnce  // accepts and closes at once: the client reads the end of the stream
};

class LwipPeer {
public:
    // The far end at `address`, wired to the stack's virtual interface.
    LwipPeer(const net::IpAddr& address, Stack& stack, int mtu = 1420);
    ~LwipPeer();

    void listen(std::uint16_t port, Serve serve);

private:
    std::shared_ptr<Interface> iface_;
    std::shared_ptr<wg::Tun> tun_;
    std::shared_ptr<wg::Tun> near_;
    std::vector<void*> listeners_;
};

}  // namespace corvel::netstack::testing
