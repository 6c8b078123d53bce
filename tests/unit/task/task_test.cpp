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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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

// A thread parks once its task's body has returned, which a loaded machine may delay: each
// try gives it another moment. A thread of its own for every task never shows a mark.
TEST(Tasks, AFinishedTasksThreadTakesTheNextTask) {
    int mark = 1;
    runMarkingTask(mark);
    bool reused = false;
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        std::this_thread::sleep_for(20ms);
        reused = runMarkingTask(mark + 1) == mark;
        ++mark;
    }
    EXPECT_TRUE(reused);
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

// Runs n tasks that all wait at one gate, so each has a thread of its own; returns how many
// of those threads had run a task before (their mark is set), and marks them all.
int runBlockedTogether(int n) {
    Gate gate;
    Finished done;
    std::atomic<int> marked{0};
    for (int i = 0; i < n; ++i) {
        startTask([&] {
            if (taskMark != 0) ++marked;
            taskMark = 1;
            gate.arriveAndWait();
            done.one();
        });
    }
    EXPECT_TRUE(gate.awaitArrivals(n, 20s));
    gate.open();
    EXPECT_TRUE(done.await(n, 20s));
    return marked.load();
}

// Of many threads that finish at once, no more than the bound wait for another task; the
// rest end. Counted by the marks a later burst of tasks finds, which needs no timing.
TEST(Tasks, WaitingThreadsAreBounded) {
    constexpr int kTasks = 2 * static_cast<int>(MaxParkedTasks);
    runBlockedTogether(kTasks);
    std::this_thread::sleep_for(100ms);
    const int reused = runBlockedTogether(kTasks);
    EXPECT_GT(reused, 0);
    EXPECT_LE(reused, static_cast<int>(MaxParkedTasks));
}

#ifndef _WIN32
bool threadExists(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Once the park time has passed without a task, every waiting thread has ended. Counted by
// the threads' own ids: a sanitizer may start threads of its own meanwhile.
TEST(Tasks, WaitingThreadsEnd) {
    constexpr int kTasks = static_cast<int>(MaxParkedTasks);
    std::mutex lock;
    std::vector<pid_t> ran;
    Gate gate;
    Finished done;
    for (int i = 0; i < kTasks; ++i) {
        startTask([&] {
            {
                std::lock_guard guard(lock);
                ran.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
            }
            gate.arriveAndWait();
            done.one();
        });
    }
    ASSERT_TRUE(gate.awaitArrivals(kTasks, 20s));
    gate.open();
    ASSERT_TRUE(done.await(kTasks, 20s));

    const auto until = std::chrono::steady_clock::now() + TaskParkTime + 10s;
    auto alive = [&] { return std::count_if(ran.begin(), ran.end(), threadExists); };
    while (alive() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(alive(), 0);
}
#endif

}  // namespace
}  // namespace corvel
