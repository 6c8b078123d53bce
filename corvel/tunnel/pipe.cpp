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

// Room for one signal from each direction, so posting never waits, whether or not anybody
// still waits for a signal.
struct CompletionQueue {
    std::mutex lock;
    std::condition_variable posted;
    int signals = 0;

    void post() {
        std::lock_guard guard(lock);
        ++signals;
        posted.notify_one();
    }
    void take() {
        std::unique_lock guard(lock);
        posted.wait(guard, [&] { return signals > 0; });
        --signals;
    }
};

// Passes every chunk read on whole before the next read; a failure either way ends it like
// the end of the stream. The chunk lives on the heap: stack pages touched this deep are
// handed back to the system each time a task ends, which costs every short relay page faults
// and a TLB flush.
void copy(net::Reader& from, net::Connection& to) {
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize);
    for (;;) {
        auto n = from.read(std::span(chunk.get(), chunkSize));
        if (!n || n.value() == 0) return;
        if (to.write(std::span(chunk.get(), n.value()))) return;
    }
}

void copyTask(std::shared_ptr<net::Reader> from, std::shared_ptr<net::Connection> to,
              std::shared_ptr<CompletionQueue> done) {
    recoverConn([&] { copy(*from, *to); });
    done->post();
}

}  // namespace

void pipe(std::shared_ptr<net::Connection> client, std::shared_ptr<net::Reader> clientReader,
          std::shared_ptr<net::Connection> target) {
    auto done = std::make_shared<CompletionQueue>();
    startTask([=] { copyTask(clientReader, target, done); });
    startTask([=] { copyTask(target, client, done); });
    done->take();
}

}  // namespace corvel::tunnel
