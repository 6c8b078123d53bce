#include "corvel/platform/task/task.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>

namespace corvel {
namespace {

using Body = std::function<void()>;

void* runTask(void* arg) {
    std::unique_ptr<Body> body(static_cast<Body*>(arg));
    try {
        (*body)();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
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

}  // namespace

void startTask(std::function<void()> body) {
    TaskAttributes attributes;
    auto owned = std::make_unique<Body>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, attributes.get(), runTask, owned.get());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a task");
    owned.release();  // the new thread owns it now
}

}  // namespace corvel
