// The binding over ordinary UDP sockets: an IPv4 and an IPv6 socket on one port number, the
// same on every platform above the system calls of bind_system.hpp.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "corvel/platform/wireguard/bind_system.hpp"

namespace corvel::wg {
namespace {

using udp::kNoSocket;
using udp::Socket;

constexpr int kPickAttempts = 16;

std::optional<BindError> failure(const char* what, int err) {
    return BindError{udp::addressInUse(err), std::string(what) + ": " + udp::describe(err)};
}

class UdpBind final : public Bind {
public:
    UdpBind() { udp::startSockets(); }
    ~UdpBind() override { close(); }

    std::optional<BindError> open(std::uint16_t port, std::uint16_t& bound) override {
        std::unique_lock lock(mutex_);
        closeLocked();
        const int attempts = port == 0 ? kPickAttempts : 1;
        std::optional<BindError> err;
        for (int i = 0; i < attempts; ++i) {
            err = openPair(port, bound);
            if (!err || !err->addressInUse) break;
        }
        if (!err) {
            port_ = bound;
            interrupted_ = false;
        }
        return err;
    }

    void interrupt() override {
        std::shared_lock lock(mutex_);
        interrupted_ = true;
        if (s4_ != kNoSocket) udp::wake(s4_, Family::V4, port_);
        if (s6_ != kNoSocket) udp::wake(s6_, Family::V6, port_);
    }

    void close() override {
        std::unique_lock lock(mutex_);
        closeLocked();
    }

    bool has(Family f) const override { return (f == Family::V4 ? s4_ : s6_) != kNoSocket; }

    std::optional<std::size_t> receive(Family f, std::span<std::uint8_t> buffer,
                                       Endpoint& from) override {
        const Socket s = f == Family::V4 ? s4_ : s6_;
        while (s != kNoSocket && !interrupted_) {
            std::size_t n = 0;
            Endpoint sender;
            const udp::Received got = udp::receiveFrom(s, buffer, n, sender);
            if (interrupted_) break;
            if (got == udp::Received::Again) continue;
            if (got == udp::Received::Failed) break;
            from = sender;
            return n;
        }
        return std::nullopt;
    }

    bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
        std::shared_lock lock(mutex_);
        const Socket s = to.addr.v6 ? s6_ : s4_;
        if (s == kNoSocket || interrupted_) return false;
        return udp::sendTo(s, to, datagram);
    }

    void setMark(std::uint32_t mark) override {
        std::shared_lock lock(mutex_);
        mark_ = mark;
        applyMark();
    }

private:
    void applyMark() {
        for (Socket s : {s4_, s6_}) {
            if (s != kNoSocket) udp::applyMark(s, mark_);
        }
    }

    // Opens IPv4 on the port (or a picked one), then IPv6 on the same number.
    std::optional<BindError> openPair(std::uint16_t port, std::uint16_t& bound) {
        Socket s4 = kNoSocket;
        if (auto e = udp::openSocket(Family::V4, s4)) return failure("IPv4 socket", *e);
        if (auto e = udp::bindAny(s4, Family::V4, port)) {
            udp::closeSocket(s4);
            return failure("IPv4 bind", *e);
        }
        const std::uint16_t actual = udp::localPort(s4);

        Socket s6 = kNoSocket;
        if (auto e = udp::openSocket(Family::V6, s6)) {
            udp::closeSocket(s4);
            return failure("IPv6 socket", *e);
        }
        if (s6 != kNoSocket) {
            if (auto e = udp::bindAny(s6, Family::V6, actual)) {
                udp::closeSocket(s6);
                if (!udp::noIPv6(*e)) {
                    udp::closeSocket(s4);
                    return failure("IPv6 bind", *e);
                }
                s6 = kNoSocket;  // no IPv6 on this system
            }
        }
        s4_ = s4;
        s6_ = s6;
        applyMark();
        bound = actual;
        return std::nullopt;
    }

    void closeLocked() {
        for (Socket* s : {&s4_, &s6_}) {
            if (*s != kNoSocket) udp::closeSocket(*s);
            *s = kNoSocket;
        }
    }

    mutable std::shared_mutex mutex_;
    Socket s4_ = kNoSocket;
    Socket s6_ = kNoSocket;
    std::uint16_t port_ = 0;  // as bound, for the wake-up of interrupt
    std::atomic<bool> interrupted_{false};
    std::uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> makeDefaultBind() { return std::make_unique<UdpBind>(); }

}  // namespace corvel::wg
