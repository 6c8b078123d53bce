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

}  // namespace corvel::netstack
