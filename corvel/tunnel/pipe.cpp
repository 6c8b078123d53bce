// The two-way relay between a client connection and its target.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "corvel/platform/task/task.hpp"
#include "corvel/tunnel/relay.hpp"

namespace corvel::tunnel {
namespace {

constexpr std::size_t chunkSize = 32 * 1024;

enum class End { Stream, Failure };

// One relay's two connections and its completion signal, which only the first direction to
// end posts, once it has ended both connections: pipe then returns with both of them ended
// as that direction decided, and the callers' own closes cannot overtake them.
struct Relay {
    std::shared_ptr<net::Connection> client;
    std::shared_ptr<net::Connection> target;
    std::mutex lock;
    std::condition_variable posted;
    bool ended = false;
    bool done = false;

    // The first direction to end decides how both connections end, and ends them at once:
    // the client then sees the end without waiting for its handler to wake up. The other
    // direction fails only because of these closes and must not turn an ordinary end into a
    // cut. A cut must reach both peers as a reset, so that neither reads a broken transfer as
    // a whole one behind an orderly end of stream; it goes in the handlers' order, target
    // first. An ordinary end reaches the client first: a short request waits for nothing
    // else, and closing the target wakes its peer, which costs the client's end that long.
    void finish(End how) {
        {
            std::lock_guard guard(lock);
            if (ended) return;
            ended = true;
        }
        if (how == End::Failure) {
            target->abort();
            client->abort();
        } else {
            client->close();
            target->close();
        }
        {
            std::lock_guard guard(lock);
            done = true;
        }
        // Outside the lock, so the woken handler does not block on it at once.
        posted.notify_one();
    }
    void take() {
        std::unique_lock guard(lock);
        posted.wait(guard, [&] { return done; });
    }
};

// Passes every chunk read on whole before the next read. The chunk lives on the heap: stack
// pages touched this deep are handed back to the system each time a task ends, which costs
// every short relay page faults and a TLB flush.
End copy(net::Reader& from, net::Connection& to) {
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize);
    for (;;) {
        auto n = from.read(std::span(chunk.get(), chunkSize));
        if (!n) return End::Failure;
        if (n.value() == 0) return End::Stream;
        if (to.write(std::span(chunk.get(), n.value()))) return End::Failure;
    }
}

void copyTask(std::shared_ptr<net::Reader> from, std::shared_ptr<net::Connection> to,
              std::shared_ptr<Relay> relay) {
    auto how = End::Failure;
    recoverConn([&] { how = copy(*from, *to); });
    relay->finish(how);
}

}  // namespace

void pipe(std::shared_ptr<net::Connection> client, std::shared_ptr<net::Reader> clientReader,
          std::shared_ptr<net::Connection> target) {
    auto relay = std::make_shared<Relay>();
    relay->client = client;
    relay->target = target;
    startTask([=] { copyTask(clientReader, target, relay); });
    startTask([=] { copyTask(target, client, relay); });
    relay->take();
}

}  // namespace corvel::tunnel
