#include "corvel/platform/task/task.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace corvel {
namespace {

using Body = std::function<void()>;

// A thread between two tasks, made once for the thread's life. Each has its own lock, so a
// hand-over wakes only its thread and the pool's lock is never held while anybody waits; the
// pool holds it by shared ownership, so the hand-over's notify never outlives it.
struct Parked {
    std::mutex lock;
    std::condition_variable wake;
    Body next;
    bool handed = false;
};

// Never destroyed: a waiting thread may still use it while the process exits.
struct Pool {
    std::mutex lock;
    std::vector<std::shared_ptr<Parked>> waiting;  // the most recently parked last
};
Pool& pool = *new Pool;

void runOne(Body& body) {
    try {
        body();
    } catch (...) {
        std::terminate();
    }
    // What the task captured (connections among them) is released before the thread waits.
    body = nullptr;
}

bool enlist(const std::shared_ptr<Parked>& self) {
    std::lock_guard guard(pool.lock);
    if (pool.waiting.size() >= MaxParkedTasks) return false;
    pool.waiting.push_back(self);
    return true;
}

// False when self was still listed, and so is no longer; true when a hand-over took it.
bool delist(const std::shared_ptr<Parked>& self) {
    std::lock_guard guard(pool.lock);
    auto it = std::find(pool.waiting.begin(), pool.waiting.end(), self);
    if (it == pool.waiting.end()) return true;
    pool.waiting.erase(it);
    return false;
}

// Waits up to TaskParkTime for another task; false when none came or enough threads wait.
bool park(const std::shared_ptr<Parked>& self, Body& next) {
    if (!enlist(self)) return false;
    std::unique_lock guard(self->lock);
    if (!self->wake.wait_for(guard, TaskParkTime, [&] { return self->handed; })) {
        guard.unlock();
        if (!delist(self)) return false;
        // Taken from the list at the last moment: its task is on the way.
        guard.lock();
        self->wake.wait(guard, [&] { return self->handed; });
    }
    self->handed = false;
    next = std::move(self->next);
    return true;
}

void* runTasks(void* arg) {
    Body body = std::move(*std::unique_ptr<Body>(static_cast<Body*>(arg)));
    const auto self = std::make_shared<Parked>();
    do {
        runOne(body);
    } while (park(self, body));
    return nullptr;
}

// Hands body to the thread that parked last, which is the likeliest to be still warm.
bool handToParked(Body& body) {
    std::shared_ptr<Parked> parked;
    {
        std::lock_guard guard(pool.lock);
        if (pool.waiting.empty()) return false;
        parked = std::move(pool.waiting.back());
        pool.waiting.pop_back();
    }
    {
        std::lock_guard guard(parked->lock);
        parked->next = std::move(body);
        parked->handed = true;
    }
    parked->wake.notify_one();
    return true;
}

// Owns a thread-attributes object for the length of one start.
class TaskAttributes {
public:
    TaskAttributes() {
        pthread_attr_init(&attr_);
        pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr_, TaskStackSize);
    }
    ~TaskAttributes() { pthread_attr_destroy(&attr_); }
    TaskAttributes(const TaskAttributes&) = delete;
    TaskAttributes& operator=(const TaskAttributes&) = delete;
    const pthread_attr_t* get() const { return &attr_; }

private:
    pthread_attr_t attr_;
};

void startThread(Body body) {
    TaskAttributes attributes;
    auto owned = std::make_unique<Body>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, attributes.get(), runTasks, owned.get());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a task");
    owned.release();  // the new thread owns it now
}

}  // namespace

void startTask(std::function<void()> body) {
    if (!handToParked(body)) startThread(std::move(body));
}

}  // namespace corvel
