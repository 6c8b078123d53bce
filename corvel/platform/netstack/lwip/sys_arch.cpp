// lwIP's operating-system layer over the C++ standard library: threads, semaphores,
// mailboxes, mutexes, the millisecond clock, the lightweight protection lock and the random
// source. The same code serves Linux and MinGW-w64 (posix threads).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
}

struct corvel_sys_sem {
    std::mutex m;
    std::condition_variable cv;
    unsigned count = 0;
};

struct corvel_sys_mutex {
    std::mutex m;
    std::atomic<std::thread::id> owner{};
};

struct corvel_sys_mbox {
    std::mutex m;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<void*> queue;
    std::size_t capacity = 1;
};

struct corvel_sys_thread {};

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point clockOrigin = Clock::now();

std::recursive_mutex& protectLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::atomic<std::thread::id> tcpipThread{};

u32_t elapsedMs(Clock::time_point since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    // SYS_ARCH_TIMEOUT is the all-ones value: a real wait never reports it.
    return ms >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : static_cast<u32_t>(ms);
}

// Waits on cv until ready() holds; timeoutMs 0 waits without limit. False on time-out.
template <class Lock, class Ready>
bool waitFor(std::condition_variable& cv, Lock& lock, u32_t timeoutMs, Ready ready) {
    if (timeoutMs == 0) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace

extern "C" {

void sys_init(void) {}

u32_t sys_now(void) { return static_cast<u32_t>(elapsedMs(clockOrigin)); }

sys_prot_t sys_arch_protect(void) {
    protectLock().lock();
    return 0;
}

void sys_arch_unprotect(sys_prot_t) { protectLock().unlock(); }

// Semaphores.

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    *sem = new (std::nothrow) corvel_sys_sem;
    if (*sem == nullptr) return ERR_MEM;
    (*sem)->count = count;
    return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem) {
    delete *sem;
    *sem = nullptr;
}

void sys_sem_signal(sys_sem_t* sem) {
    {
        std::lock_guard lock((*sem)->m);
        ++(*sem)->count;
    }
    (*sem)->cv.notify_one();
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    auto start = Clock::now();
    std::unique_lock lock((*sem)->m);
    if (!waitFor((*sem)->cv, lock, timeout, [&] { return (*sem)->count > 0; }))
        return SYS_ARCH_TIMEOUT;
    --(*sem)->count;
    return elapsedMs(start);
}

// Mutexes. The owner is kept so that calls into the core can be checked to hold its lock.

err_t sys_mutex_new(sys_mutex_t* mutex) {
    *mutex = new (std::nothrow) corvel_sys_mutex;
    return *mutex == nullptr ? ERR_MEM : ERR_OK;
}

void sys_mutex_free(sys_mutex_t* mutex) {
    delete *mutex;
    *mutex = nullptr;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    (*mutex)->m.lock();
    (*mutex)->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    (*mutex)->owner.store(std::thread::id{}, std::memory_order_relaxed);
    (*mutex)->m.unlock();
}

// Mailboxes: bounded queues of message pointers.

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    *mbox = new (std::nothrow) corvel_sys_mbox;
    if (*mbox == nullptr) return ERR_MEM;
    (*mbox)->capacity = size > 0 ? static_cast<std::size_t>(size) : 1;
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    delete *mbox;
    *mbox = nullptr;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    corvel_sys_mbox& b = **mbox;
    {
        std::unique_lock lock(b.m);
        b.notFull.wait(lock, [&] { return b.queue.size() < b.capacity; });
        b.queue.push_back(msg);
    }
    b.notEmpty.notify_one();
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    corvel_sys_mbox& b = **mbox;
    {
        std::lock_guard lock(b.m);
        if (b.queue.size() >= b.capacity) return ERR_MEM;
        b.queue.push_back(msg);
    }
    b.notEmpty.notify_one();
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    corvel_sys_mbox& b = **mbox;
    auto start = Clock::now();
    void* got;
    {
        std::unique_lock lock(b.m);
        if (!waitFor(b.notEmpty, lock, timeout, [&] { return !b.queue.empty(); })) {
            if (msg != nullptr) *msg = nullptr;
            return SYS_ARCH_TIMEOUT;
        }
        got = b.queue.front();
        b.queue.pop_front();
    }
    b.notFull.notify_one();
    if (msg != nullptr) *msg = got;
    return elapsedMs(start);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    corvel_sys_mbox& b = **mbox;
    void* got;
    {
        std::lock_guard lock(b.m);
        if (b.queue.empty()) return SYS_MBOX_EMPTY;
        got = b.queue.front();
        b.queue.pop_front();
    }
    b.notFull.notify_one();
    if (msg != nullptr) *msg = got;
    return 0;
}

// Threads: lwIP's threads run for the life of the process.

sys_thread_t sys_thread_new(const char*, lwip_thread_fn thread, void* arg, int, int) {
    static corvel_sys_thread token;
    std::thread(thread, arg).detach();
    return &token;
}

void corvel_lwip_mark_tcpip_thread(void) {
    tcpipThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// Every call into the core must hold the core lock; a call without it is a bug of ours that
// would corrupt the stack, so it ends the process at once with a clear report. lwIP's own
// start-up runs before the lock exists.
void corvel_lwip_assert_core_locked(void) {
    if (lock_tcpip_core == nullptr) return;
    if (lock_tcpip_core->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        corvel_lwip_assert("lwIP core called without the core lock", __FILE__, __LINE__);
}

// Takes the core lock only if it is free at once; nonzero when it was taken. A thread that
// already holds it is inside the core and does not take it again.
int corvel_lwip_try_lock_core(void) {
    if (lock_tcpip_core == nullptr) return 0;
    if (lock_tcpip_core->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return 0;
    if (!lock_tcpip_core->m.try_lock()) return 0;
    lock_tcpip_core->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return 1;
}

unsigned int corvel_lwip_rand(void) {
    static std::mutex lock;
    static std::random_device source;
    std::lock_guard guard(lock);
    return source();
}

void corvel_lwip_assert(const char* message, const char* file, int line) {
    std::fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}

void corvel_lwip_diag(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // extern "C"
