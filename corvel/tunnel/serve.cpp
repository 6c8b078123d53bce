// The accepting task of a loopback listener, the per-connection task and the fault barrier.
#include <algorithm>
#include <thread>

#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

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

void recoverConn(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
    }
}

void serve(std::shared_ptr<net::Listener> listener, Handler handler) {
    recoverConn([&] {
        for (;;) {
            auto accepted = listener->accept();
            if (!accepted) break;
            auto conn = accepted.value();
            if (!registerConn(listener, conn)) {
                conn->close();
                continue;
            }
            try {
                std::thread(connectionTask, conn, handler).detach();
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
