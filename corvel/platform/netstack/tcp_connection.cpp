#include "corvel/platform/netstack/tcp_connection.hpp"

#include <algorithm>
#include <vector>

#include "corvel/platform/netstack/core.hpp"

namespace corvel::netstack {

namespace {

constexpr std::size_t kMaxChunk = 0xFFFF;  // lwIP's write and receive-window calls take u16

std::string describe(err_t err, bool connected) {
    switch (err) {
        case ERR_RST: return connected ? "connection reset by peer" : "connection refused";
        case ERR_ABRT: return "connection timed out";
        case ERR_CLSD: return "connection closed";
        case ERR_CONN: return "broken pipe";
        case ERR_MEM: return "out of memory";
        case ERR_RTE: return "no route to host";
        case ERR_USE: return "address in use";
        default: return "network error " + std::to_string(err);
    }
}

}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

TcpConnection::~TcpConnection() { close(); }

Status TcpConnection::connect(const net::IpAddr& address, std::uint16_t port, Deadline deadline,
                              const std::string& target) {
    auto fail = [&](const std::string& why) { return Error{"dial tcp " + target + ": " + why}; };
    if (Clock::now() >= deadline) return fail("i/o timeout");
    {
        CoreLock core;
        if (iface_->closed) return fail("network is down: the tunnel is closed");
        tcp_pcb* pcb = tcp_new_ip_type(address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
        if (pcb == nullptr) return fail("out of memory");
        tcp_bind_netif(pcb, &iface_->nif);
        ip_addr_t local = toLwip(iface_->address);
        ip_addr_t remote = toLwip(address);
        err_t err = tcp_bind(pcb, &local, 0);
        if (err == ERR_OK) {
            tcp_arg(pcb, this);
            tcp_recv(pcb, onRecv);
            tcp_sent(pcb, onSent);
            tcp_err(pcb, onError);
            tcp_nagle_disable(pcb);
            err = tcp_connect(pcb, &remote, port, onConnected);
        }
        if (err != ERR_OK) {
            tcp_arg(pcb, nullptr);
            tcp_err(pcb, nullptr);
            tcp_abort(pcb);
            return fail(describe(err, false));
        }
        pcb_ = pcb;
        iface_->conns.insert(this);
    }
    std::string why;
    {
        std::unique_lock lock(mutex_);
        auto settled = [&] { return connected_ || failure_ || closed_; };
        if (deadline == Deadline::max()) changed_.wait(lock, settled);
        else changed_.wait_until(lock, deadline, settled);
        if (closed_) why = "use of closed network connection";
        else if (failure_) why = *failure_;
        else if (!connected_) why = "i/o timeout";
        else return {};
    }
    close();
    return fail(why);
}

Result<std::size_t> TcpConnection::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    std::vector<pbuf*> done;
    std::size_t n = 0;
    bool caughtUp;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto failure = failureLocked()) return *failure;
            if (!received_.empty()) break;
            if (eof_) return std::size_t{0};
            waitLocked(lock, [&] { return !received_.empty() || eof_; });
        }
        while (n < buffer.size() && !received_.empty()) {
            pbuf* p = received_.front();
            auto take = static_cast<u16_t>(
                std::min<std::size_t>(buffer.size() - n, p->tot_len - frontOffset_));
            pbuf_copy_partial(p, buffer.data() + n, take, static_cast<u16_t>(frontOffset_));
            n += take;
            frontOffset_ += take;
            if (frontOffset_ == p->tot_len) {
                done.push_back(p);
                received_.pop_front();
                frontOffset_ = 0;
            }
        }
        caughtUp = received_.empty();
    }
    // Open the window again at once, so that the sender never waits on a reader that keeps up.
    CoreLock core;
    for (std::size_t left = n; pcb_ != nullptr && left > 0;) {
        auto k = static_cast<u16_t>(std::min(left, kMaxChunk));
        tcp_recved(pcb_, k);
        left -= k;
    }
    // lwIP announces a reopened window only once it grew by a threshold. A reader that has
    // taken everything is about to wait: when the window that the sender last learned is
    // nearly used up, the sender must learn the whole window now or it may sit on a closed
    // one. With most of it still open, the ACKs that the arriving data brings announce it;
    // an ACK on every read would cost another datagram through the tunnel each time.
    if (caughtUp && pcb_ != nullptr && pcb_->rcv_ann_right_edge - pcb_->rcv_nxt < TCP_WND / 4) {
        pcb_->flags |= TF_ACK_NOW;
        tcp_output(pcb_);
    }
    for (pbuf* p : done) pbuf_free(p);
    return n;
}

Status TcpConnection::write(std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        std::uint64_t seq;
        {
            CoreLock core;
            {
                std::lock_guard lock(mutex_);
                if (auto failure = failureLocked()) return failure;
                seq = sentSeq_;
            }
            if (pcb_ == nullptr) return Error{"connection closed"};
            for (;;) {
                std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb_), kMaxChunk);
                if (room == 0 || off == data.size()) break;
                auto n = static_cast<u16_t>(std::min(room, data.size() - off));
                u8_t flags = TCP_WRITE_FLAG_COPY;
                if (off + n < data.size()) flags |= TCP_WRITE_FLAG_MORE;
                err_t err = tcp_write(pcb_, data.data() + off, n, flags);
                if (err == ERR_MEM) {
                    // The send queue is full: wait for acknowledgements, unless nothing is in
                    // flight that could bring one.
                    if (pcb_->unsent == nullptr && pcb_->unacked == nullptr) return Error{"out of memory"};
                    break;
                }
                if (err != ERR_OK) return Error{describe(err, true)};
                off += n;
            }
            tcp_output(pcb_);
            if (off == data.size()) break;
        }
        std::unique_lock lock(mutex_);
        waitLocked(lock, [&] { return sentSeq_ != seq; });
    }
    return {};
}

void TcpConnection::close() { closeWith(false); }

// The peer sees a reset instead of an orderly end, and unsent bytes are dropped.
void TcpConnection::abort() { closeWith(true); }

void TcpConnection::closeWith(bool abortive) {
    {
        CoreLock core;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        if (tcp_pcb* pcb = releasePcbLocked()) {
            if (abortive || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        }
        iface_->conns.erase(this);
        dropReceivedLocked();
    }
    changed_.notify_all();
}

void TcpConnection::abortLocked(const char* reason) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = reason;
    }
    if (tcp_pcb* pcb = releasePcbLocked()) tcp_abort(pcb);
    dropReceivedLocked();
    changed_.notify_all();
}

void TcpConnection::setDeadline(Deadline deadline) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
        ++deadlineSeq_;
    }
    changed_.notify_all();
}

void TcpConnection::clearDeadline() { setDeadline(Deadline::max()); }

std::optional<Error> TcpConnection::failureLocked() const {
    if (closed_) return Error{"use of closed network connection"};
    if (failure_) return Error{*failure_};
    if (deadline_ != Deadline::max() && Clock::now() >= deadline_) return Error{"i/o timeout"};
    return std::nullopt;
}

template <class Ready>
void TcpConnection::waitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
    std::uint64_t seq = deadlineSeq_;
    auto wake = [&] { return ready() || closed_ || failure_.has_value() || deadlineSeq_ != seq; };
    if (deadline_ == Deadline::max()) changed_.wait(lock, wake);
    else changed_.wait_until(lock, deadline_, wake);
}

tcp_pcb* TcpConnection::releasePcbLocked() {
    tcp_pcb* pcb = pcb_;
    if (pcb != nullptr) {
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        pcb_ = nullptr;
    }
    return pcb;
}

void TcpConnection::dropReceivedLocked() {
    std::deque<pbuf*> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(received_);
        frontOffset_ = 0;
    }
    for (pbuf* p : dropped) pbuf_free(p);
}

// lwIP's callbacks: lwIP's thread, core lock held.

err_t TcpConnection::onConnected(void* arg, tcp_pcb*, err_t) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) return ERR_OK;
    {
        std::lock_guard lock(self->mutex_);
        self->connected_ = true;
    }
    self->changed_.notify_all();
    return ERR_OK;
}

err_t TcpConnection::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) {
        if (p != nullptr) {
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    {
        std::lock_guard lock(self->mutex_);
        if (p == nullptr) self->eof_ = true;
        else self->received_.push_back(p);
    }
    self->changed_.notify_all();
    return ERR_OK;
}

err_t TcpConnection::onSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) return ERR_OK;
    {
        std::lock_guard lock(self->mutex_);
        ++self->sentSeq_;
    }
    self->changed_.notify_all();
    return ERR_OK;
}

// lwIP has freed the control block already.
void TcpConnection::onError(void* arg, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) return;
    self->pcb_ = nullptr;
    {
        std::lock_guard lock(self->mutex_);
        if (!self->failure_) self->failure_ = describe(err, self->connected_);
    }
    self->dropReceivedLocked();
    self->changed_.notify_all();
}

}  // namespace corvel::netstack
