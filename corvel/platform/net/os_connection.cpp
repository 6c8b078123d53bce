#include "corvel/platform/net/os_connection.hpp"

namespace corvel::net {

const char* OsConnection::verb(Direction d) { return d == Reading ? "read" : "write"; }

Status OsConnection::acquire() {
    std::lock_guard lock(mutex_);
    if (closed_) return os::closedError();
    ++users_;
    return {};
}

void OsConnection::release() {
    std::lock_guard lock(mutex_);
    if (--users_ == 0 && closed_ && socket_ != os::invalidSocket) {
        os::closeSocket(socket_);
        socket_ = os::invalidSocket;
    }
}

void OsConnection::close() {
    std::lock_guard lock(mutex_);
    closeLocked(false);
}

void OsConnection::abort() {
    std::lock_guard lock(mutex_);
    closeLocked(true);
}

void OsConnection::closeLocked(bool abortive) {
    if (closed_) return;
    closed_ = true;
    if (socket_ == os::invalidSocket) return;
    if (abortive) os::dropUnsentOnClose(socket_);
    if (users_ == 0) {
        // Nobody waits; later reads and writes fail on the flag.
        os::closeSocket(socket_);
        socket_ = os::invalidSocket;
        return;
    }
    // An abortive close waits for the users instead: a shutdown would send an orderly end
    // behind the unsent bytes. The peer's end goes out before our own waiters are woken, so
    // it does not wait for their wake-up.
    if (!abortive) os::shutdownSocket(socket_);
    // Stays raised: every wait from now on ends at once, and the users leave.
    wake_.raise();
}

void OsConnection::setDeadline(Deadline deadline) { setDeadlineValue(deadline); }

void OsConnection::clearDeadline() { setDeadlineValue(std::nullopt); }

void OsConnection::setDeadlineValue(std::optional<Deadline> deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    if (closed_ || !(waiting_[Reading] || waiting_[Writing])) return;
    for (int d : {Reading, Writing}) unseenChange_[d] = unseenChange_[d] || waiting_[d];
    wake_.raise();
}

Status OsConnection::usable(Direction d) {
    std::lock_guard lock(mutex_);
    return unusableLocked(d);
}

Status OsConnection::unusableLocked(Direction d) const {
    if (closed_) return os::closedError();
    if (failure_) return os::socketError(verb(d), failure_);
    if (deadline_ && Clock::now() >= *deadline_) return os::timeoutError();
    return {};
}

Error OsConnection::failed(Direction d, int code) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = code;
    return os::socketError(verb(d), failure_);
}

Result<std::size_t> OsConnection::endOfStream() {
    std::lock_guard lock(mutex_);
    if (failure_) return os::socketError(verb(Reading), failure_);
    return std::size_t{0};
}

Result<std::optional<long long>> OsConnection::enterWait(Direction d) {
    std::lock_guard lock(mutex_);
    if (auto s = unusableLocked(d)) return *s;
    waiting_[d] = true;
    return os::millisecondsUntil(deadline_);
}

void OsConnection::leaveWait(Direction d) {
    std::lock_guard lock(mutex_);
    waiting_[d] = false;
    if (!unseenChange_[d]) return;
    unseenChange_[d] = false;
    if (!closed_ && !unseenChange_[Reading] && !unseenChange_[Writing]) wake_.lower();
}

Result<std::size_t> OsConnection::read(std::span<std::uint8_t> buffer) {
    std::lock_guard serial(readMutex_);
    if (auto s = acquire()) return *s;
    Use use(*this);
    if (buffer.empty()) {
        if (auto s = usable(Reading)) return *s;
        return std::size_t{0};
    }
    return readSome(buffer);
}

Status OsConnection::write(std::span<const std::uint8_t> data) {
    std::lock_guard serial(writeMutex_);
    if (auto s = acquire()) return *s;
    Use use(*this);
    if (data.empty()) return usable(Writing);
    while (!data.empty()) {
        auto n = writeSome(data);
        if (!n) return n.error();
        data = data.subspan(*n);
    }
    return {};
}

std::optional<os::Socket> OsConnection::nativeSocket() const {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    return socket_;
}

}  // namespace corvel::net
