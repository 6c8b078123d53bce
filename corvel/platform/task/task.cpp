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

// A thread between two tasks. It lives on that thread's stack and is listed in the pool only
// while the thread waits, under the pool's lock.
struct Parked {
    std::condition_variable wake;
    Body next;
    bool handed = false;
};

// Never destroyed: a waiting thread may still use it while the process exits.
struct Pool {
    std::mutex lock;
    std::vector<Parked*> waiting;  // the most recently parked last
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

// Waits up to TaskParkTime for another task; false when none came or enough threads wait.
bool park(Body& next) {
    Parked self;
    std::unique_lock guard(pool.lock);
    if (pool.waiting.size() >= MaxParkedTasks) return false;
    pool.waiting.push_back(&self);
    if (!self.wake.wait_for(guard, TaskParkTime, [&] { return self.handed; })) {
        std::erase(pool.waiting, &self);
        return false;
    }
    next = std::move(self.next);
    return true;
}

void* runTasks(void* arg) {
    Body body = std::move(*std::unique_ptr<Body>(static_cast<Body*>(arg)));
    do {
        runOne(body);
    } while (park(body));
    return nullptr;
}

// Hands body to the thread that parked last, which is the likeliest to be still warm.
bool handToParked(Body& body) {
    std::lock_guard guard(pool.lock);
    if (pool.waiting.empty()) return false;
    Parked* parked = pool.waiting.back();
    pool.waiting.pop_back();
    parked->next = std::move(body);
    parked->handed = true;
    // Under the lock: the parked thread cannot leave its wait, and so its stack, before.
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
