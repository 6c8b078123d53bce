// Tasks on reused threads: a start never waits, blocked tasks hold up no other, a finished
// task's thread takes the next task, and waiting threads end within the park time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "corvel/platform/task/task.hpp"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace corvel {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it, with a count of tasks that arrived.
class Gate {
public:
    void arriveAndWait() {
        std::unique_lock guard(lock_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_; });
    }
    bool awaitArrivals(int n, std::chrono::milliseconds within) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, within, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Counts the tasks that have ended.
class Finished {
public:
    void one() {
        std::lock_guard guard(lock_);
        ++count_;
        changed_.notify_all();
    }
    bool await(int n, std::chrono::milliseconds within) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, within, [&] { return count_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

#ifndef _WIN32
std::size_t threadsOfProcess() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}
#endif

// Marks the thread a task runs on; a new thread starts unmarked, even where the system
// hands it the identity of one that ended.
thread_local int taskMark = 0;

// Runs one task to its end; returns the mark its thread had before the task set one.
int runMarkingTask(int mark) {
    int before = -1;
    Finished done;
    startTask([&] {
        before = taskMark;
        taskMark = mark;
        done.one();
    });
    EXPECT_TRUE(done.await(1, 5s));
    return before;
}

// More tasks than threads may wait: each blocks until every one of them runs, so a start
// that waited for a thread to come free, or a bounded set of threads, never gets there.
TEST(Tasks, ManyBlockedTasksRunAtOnce) {
    constexpr int kTasks = 3 * static_cast<int>(MaxParkedTasks);
    Gate gate;
    Finished done;
    for (int i = 0; i < kTasks; ++i) {
        startTask([&] {
            gate.arriveAndWait();
            done.one();
        });
    }
    const bool allArrived = gate.awaitArrivals(kTasks, 20s);
    gate.open();
    EXPECT_TRUE(allArrived);
    EXPECT_TRUE(done.await(kTasks, 20s));
}

TEST(Tasks, AFinishedTasksThreadTakesTheNextTask) {
    runMarkingTask(1);
    // The thread parks once its body has returned; give it that moment.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runMarkingTask(2), 1);
}

TEST(Tasks, WhatATaskCapturedIsReleasedWhenItEnds) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Finished done;
    startTask([held = std::move(held), &done] { done.one(); });
    ASSERT_TRUE(done.await(1, 5s));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!watch.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "a parked thread still holds its last task's captures";
}

#ifndef _WIN32
// Waiting threads are bounded, and all of them end once the park time has passed.
TEST(Tasks, WaitingThreadsAreBoundedAndEnd) {
    std::this_thread::sleep_for(TaskParkTime + 500ms);  // earlier tests' threads are gone
    const std::size_t baseline = threadsOfProcess();
    constexpr int kTasks = 2 * static_cast<int>(MaxParkedTasks);
    Gate gate;
    Finished done;
    for (int i = 0; i < kTasks; ++i) {
        startTask([&] {
            gate.arriveAndWait();
            done.one();
        });
    }
    ASSERT_TRUE(gate.awaitArrivals(kTasks, 20s));
    gate.open();
    ASSERT_TRUE(done.await(kTasks, 20s));
    std::this_thread::sleep_for(200ms);  // the surplus threads end at once
    EXPECT_LE(threadsOfProcess(), baseline + MaxParkedTasks);

    std::this_thread::sleep_for(TaskParkTime + 500ms);
    EXPECT_EQ(threadsOfProcess(), baseline);
}
#endif

}  // namespace
}  // namespace corvel
