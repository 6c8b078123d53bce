#include "tun_pump.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace corvel::netstack::testing {

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

TunPump::TunPump(const std::string& name, int mtu, const std::string& address4,
                 const std::string& address6) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) throw std::runtime_error("TUNSETIFF failed");
    run("ip link set dev " + name + " mtu " + std::to_string(mtu) + " up");
    run("ip addr add " + address4 + " dev " + name);
    run("ip -6 addr add " + address6 + " dev " + name + " nodad");
    thread_ = std::thread([this] { pump(); });
}

TunPump::~TunPump() {
    attach(nullptr);
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void TunPump::attach(std::shared_ptr<wg::Tun> tun) {
    if (tun) {
        int fd = fd_;
        tun->setOutput([fd](std::span<const std::uint8_t> packet) {
            // A full device queue drops the packet, as a real link would; TCP resends it.
            [[maybe_unused]] auto n = ::write(fd, packet.data(), packet.size());
        });
    }
    std::lock_guard guard(lock_);
    tun_ = std::move(tun);
}

void TunPump::pump() {
    std::vector<std::uint8_t> packet(65536);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd_, packet.data(), packet.size());
        if (n <= 0) continue;
        std::shared_ptr<wg::Tun> tun;
        {
            std::lock_guard guard(lock_);
            tun = tun_;
        }
        if (tun) tun->write({packet.data(), static_cast<std::size_t>(n)});
    }
}

}  // namespace corvel::netstack::testing
