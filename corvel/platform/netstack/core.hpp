// The process's one lwIP core: its thread starts on first use and runs for the life of the
// process. Every call into lwIP made outside that thread holds the core lock.
#pragma once

namespace corvel::netstack {

// Starts lwIP and its thread once per process; later calls return at once.
void startCore();

// Holds lwIP's core lock for its scope. lwIP's thread holds the same lock while it handles
// inbound packets, timers and callbacks, so whoever holds it has the stack to itself.
class CoreLock {
public:
    CoreLock();
    ~CoreLock();
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// Holds the core lock for its scope if it was free at once; held() tells.
class CoreTryLock {
public:
    CoreTryLock();
    ~CoreTryLock();
    CoreTryLock(const CoreTryLock&) = delete;
    CoreTryLock& operator=(const CoreTryLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

}  // namespace corvel::netstack
