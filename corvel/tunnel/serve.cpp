// The accepting task of a loopback listener, the per-connection task and the fault barrier.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "corvel/platform/task/task.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

// Accepts still running, per listener. A closed listener's socket may be released only when
// its accept returns; the teardown waits for that so a restart can listen on the same port.
// Taken after stateLock or alone, never the other way round. Never destroyed, like the state.
std::mutex& acceptLock = *new std::mutex;
std::condition_variable& acceptLeft = *new std::condition_variable;
std::unordered_map<const net::Listener*, int>& acceptsInside =
    *new std::unordered_map<const net::Listener*, int>;

constexpr auto acceptLeaveBound = std::chrono::seconds(2);

Result<std::shared_ptr<net::Connection>> acceptTracked(net::Listener& listener) {
    {
        std::lock_guard lock(acceptLock);
        ++acceptsInside[&listener];
    }
    auto accepted = listener.accept();
    {
        std::lock_guard lock(acceptLock);
        if (--acceptsInside[&listener] == 0) acceptsInside.erase(&listener);
    }
    acceptLeft.notify_all();
    return accepted;
}

// Registers conn while its listener still belongs to the state. A connection that was
// accepted before a teardown but arrives here after it would escape that teardown, so it is
// refused instead.
bool registerConn(const std::shared_ptr<net::Listener>& listener,
                  const std::shared_ptr<net::Connection>& conn) {
    std::lock_guard lock(stateLock);
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) return false;
    conns.insert(conn);
    return true;
}

void unregisterConn(const std::shared_ptr<net::Connection>& conn) {
    std::lock_guard lock(stateLock);
    conns.erase(conn);
}

void connectionTask(std::shared_ptr<net::Connection> conn, const Handler& handler) {
    // The handler owns the client and closes it; the barrier is for a handler that lets a
    // fault escape anyway, so the connection still leaves the registry.
    recoverConn([&] { handler(conn); });
    unregisterConn(conn);
}

}  // namespace

void awaitAcceptsLeft(const std::vector<std::shared_ptr<net::Listener>>& closed) {
    std::unique_lock lock(acceptLock);
    acceptLeft.wait_for(lock, acceptLeaveBound, [&] {
        return std::none_of(closed.begin(), closed.end(),
                            [](const auto& l) { return acceptsInside.contains(l.get()); });
    });
}

void recoverConn(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
    }
}

void serve(std::shared_ptr<net::Listener> listener, Handler handler) {
    recoverConn([&] {
        for (;;) {
            auto accepted = acceptTracked(*listener);
            if (!accepted) break;
            auto conn = accepted.value();
            if (!registerConn(listener, conn)) {
                conn->close();
                continue;
            }
            try {
                startTask([=] { connectionTask(conn, handler); });
            } catch (...) {
                // No task for it: the client is refused, and accepting goes on.
                conn->close();
                unregisterConn(conn);
            }
        }
    });
    // Also when accepting failed for another reason than the teardown: later clients are
    // then refused instead of waiting in the system's queue.
    listener->close();
}

}  // namespace corvel::tunnel
