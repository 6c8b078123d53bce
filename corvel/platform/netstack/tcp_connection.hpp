// A TCP connection through the tunnel's stack, over one lwIP control block.
//
// Locks: lwIP's core lock guards the control block and the interface; the connection's own
// mutex guards what its reader and writer wait for. The core lock is always taken first, and
// nobody waits while holding it. lwIP's callbacks run with the core lock held and only take
// the connection's mutex. Once the control block is closed or aborted by us, or freed by
// lwIP (its error callback), the connection forgets it and never touches it again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

extern "C" {
#include "lwip/tcp.h"
}

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/netstack/interface.hpp"

namespace corvel::netstack {

class TcpConnection final : public net::Connection {
public:
    explicit TcpConnection(std::shared_ptr<Interface> iface);
    ~TcpConnection() override;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Status write(std::span<const std::uint8_t> data) override;
    void close() override;
    void abort() override;
    void setDeadline(Deadline deadline) override;
    void clearDeadline() override;

    // Connects to address:port within the deadline; the text names the target in errors.
    Status connect(const net::IpAddr& address, std::uint16_t port, Deadline deadline,
                   const std::string& target);

    // Aborts the connection at once; the caller holds the core lock.
    void abortLocked(const char* reason);

private:
    static err_t onConnected(void* arg, tcp_pcb* pcb, err_t err);
    static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
    static err_t onSent(void* arg, tcp_pcb* pcb, u16_t len);
    static void onError(void* arg, err_t err);

    // The reason a read or write fails now, if it does; the caller holds mutex_.
    std::optional<Error> failureLocked() const;
    // Waits until ready() holds, the connection fails or its deadline changes or passes.
    template <class Ready>
    void waitLocked(std::unique_lock<std::mutex>& lock, Ready ready);
    void closeWith(bool abortive);
    // Detaches our callbacks from the control block and forgets it (core lock held).
    tcp_pcb* releasePcbLocked();
    // Frees received data that nobody will read (core lock held, mutex_ not).
    void dropReceivedLocked();

    std::shared_ptr<Interface> iface_;
    tcp_pcb* pcb_ = nullptr;  // core lock

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<pbuf*> received_;   // chains handed over by lwIP, oldest first
    std::size_t frontOffset_ = 0;  // bytes of received_.front() already read
    bool connected_ = false;
    bool eof_ = false;
    bool closed_ = false;
    std::optional<std::string> failure_;
    Deadline deadline_ = Deadline::max();
    std::uint64_t deadlineSeq_ = 0;
    std::uint64_t sentSeq_ = 0;
};

}  // namespace corvel::netstack
