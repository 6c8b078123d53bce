// listenTcp and the listener over an operating-system socket.
#include <mutex>

#include "corvel/platform/net/host_port.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_address.hpp"
#include "corvel/platform/net/socket_os.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::net {
namespace {

// Like OsConnection, the socket is closed by close() once no accept is inside it, or by that
// accept on its way out, and never used after.
class OsListener final : public Listener {
public:
    OsListener(os::Socket socket, std::uint16_t port) : socket_(socket), port_(port) {}
    ~OsListener() override {
        if (socket_ != os::invalidSocket) os::closeSocket(socket_);
    }
    OsListener(const OsListener&) = delete;
    OsListener& operator=(const OsListener&) = delete;

    bool ready() const { return wake_.valid(); }

    Result<std::shared_ptr<Connection>> accept() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return closedListener();
            ++users_;
        }
        auto accepted = os::acceptConnection(socket_, wake_);
        release();
        if (!accepted) return accepted.error();
        if (!*accepted) return closedListener();
        auto conn = std::make_shared<OsConnection>(**accepted);
        if (!conn->ready()) return Error{"accept: out of system handles"};
        return std::shared_ptr<Connection>(std::move(conn));
    }

    void close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake_.raise();
        closeIfUnused();
    }

    std::uint16_t port() const override { return port_; }

private:
    static Error closedListener() { return Error{"accept: listener closed"}; }

    void release() {
        std::lock_guard lock(mutex_);
        --users_;
        closeIfUnused();
    }

    void closeIfUnused() {
        if (closed_ && users_ == 0 && socket_ != os::invalidSocket) {
            os::closeSocket(socket_);
            socket_ = os::invalidSocket;
        }
    }

    std::mutex mutex_;
    os::Socket socket_;
    const std::uint16_t port_;
    bool closed_ = false;
    int users_ = 0;
    os::WakeSignal wake_;
};

}  // namespace

Result<std::shared_ptr<Listener>> listenTcp(std::string_view address) {
    auto split = splitHostPort(address);
    if (!split) return Error{"listen tcp " + std::string(address) + ": " + split.error().message};
    auto ip = parseAddress(split->host);
    if (!ip || ip->v6) return Error{"listen tcp " + std::string(address) + ": not an IPv4 address"};
    auto port = parsePort(split->port);
    if (!port) return Error{"listen tcp " + std::string(address) + ": " + port.error().message};

    os::startup();
    auto socket = os::listenOn(toSocketAddress(*ip, *port));
    if (!socket) return Error{"listen tcp " + std::string(address) + ": " + socket.error().message};
    auto bound = os::localPort(*socket);
    auto listener = std::make_shared<OsListener>(*socket, bound ? static_cast<std::uint16_t>(*bound) : 0);
    if (!listener->ready()) return Error{"listen tcp " + std::string(address) + ": out of system handles"};
    return std::shared_ptr<Listener>(std::move(listener));
}

}  // namespace corvel::net
