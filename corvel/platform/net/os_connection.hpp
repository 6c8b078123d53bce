// A Connection over an operating-system TCP socket: accepted loopback connections and direct
// dials. Internal to corvel_net.
#pragma once

#include <mutex>
#include <optional>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/socket_os.hpp"

namespace corvel::net {

// The socket is closed by close() as soon as no read or write is inside it, or else by the
// last of them on its way out; its number is never used after that, so it cannot reach a
// socket that reused the number. In the second case close() shuts the socket down first, so
// the peer sees the end at once.
class OsConnection final : public Connection {
public:
    // Takes ownership of a connected socket, already set up by setConnectionOptions.
    explicit OsConnection(os::Socket socket);
    ~OsConnection() override;
    OsConnection(const OsConnection&) = delete;
    OsConnection& operator=(const OsConnection&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Status write(std::span<const std::uint8_t> data) override;
    void close() override;
    void abort() override;
    void setDeadline(Deadline deadline) override;
    void clearDeadline() override;

    // False when its wait handles could not be made (the system is out of handles).
    bool ready() const;
    // For tests of the socket options: the socket while the connection is open.
    std::optional<os::Socket> nativeSocket() const;

private:
    enum Direction { Reading = 0, Writing = 1 };
    static const char* verb(Direction d);

    // Holds the socket open for one read or write.
    class Use {
    public:
        explicit Use(OsConnection& c) : c_(c) {}
        ~Use() { c_.release(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        OsConnection& c_;
    };

    void closeLocked(bool abortive);
    Status acquire();
    void release();
    void setDeadlineValue(std::optional<Deadline> deadline);
    // Fails when closed, failed or past the deadline; otherwise marks the direction as
    // waiting and gives the time to wait in milliseconds (nullopt: no limit).
    Result<std::optional<long long>> enterWait(Direction d);
    void leaveWait(Direction d);
    // Fails when closed, failed or past the deadline.
    Status usable(Direction d);
    Status unusableLocked(Direction d) const;
    // Keeps the first failure of the socket, so that every later read or write fails with it,
    // and returns it for direction d.
    Error failed(Direction d, int code);
    // The end of the stream, or the failure that came before it in the other direction.
    Result<std::size_t> endOfStream();

    Result<std::size_t> readSome(std::span<std::uint8_t> buffer);
    Result<std::size_t> writeSome(std::span<const std::uint8_t> data);

    // Readers queue behind one another, as do writers: a second concurrent reader (or writer)
    // waits instead of sharing the first one's wait state.
    std::mutex readMutex_;
    std::mutex writeMutex_;
    mutable std::mutex mutex_;  // guards everything below
    os::Socket socket_;
    bool closed_ = false;
    // The system's code of the first failed read or write. The system reports a reset to one
    // call only: the other direction would then read an orderly end of stream, or fail with a
    // broken pipe, where the peer cut the connection.
    int failure_ = 0;
    int users_ = 0;
    std::optional<Deadline> deadline_;
    // A deadline change wakes every waiting direction; the signal is lowered again once each
    // of them has seen it.
    bool waiting_[2] = {false, false};
    bool unseenChange_[2] = {false, false};
    os::WakeSignal wake_;
#ifdef _WIN32
    Result<std::size_t> awaitOverlapped(Direction d);
    WSAOVERLAPPED overlapped_[2]{};
#endif
};

}  // namespace corvel::net
