// A Linux TUN device in the test's namespace, joined to the stack under test: packets that
// the stack sends are written to the device, packets that the kernel routes to the device are
// written to the stack. The kernel's own TCP stack is then the far end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::netstack::testing {

class TunPump {
public:
    // Creates the device `name` (IFF_TUN | IFF_NO_PI), up, with the given MTU and addresses
    // ("10.77.0.1/24", "fd77::1/64").
    TunPump(const std::string& name, int mtu, const std::string& address4, const std::string& address6);
    ~TunPump();

    // Joins the device to tun (replacing any earlier one); null detaches.
    void attach(std::shared_ptr<wg::Tun> tun);

private:
    void pump();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::shared_ptr<wg::Tun> tun_;
    std::thread thread_;
};

}  // namespace corvel::netstack::testing
