#include "corvel/platform/netstack/core.hpp"

#include <future>
#include <mutex>

extern "C" {
#include "lwip/tcpip.h"
}

namespace corvel::netstack {

namespace {

void coreStarted(void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }

}  // namespace

void startCore() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> started;
        tcpip_init(coreStarted, &started);
        started.get_future().wait();
    });
}

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }

CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

CoreTryLock::CoreTryLock() : held_(corvel_lwip_try_lock_core() != 0) {}

CoreTryLock::~CoreTryLock() {
    if (held_) UNLOCK_TCPIP_CORE();
}

}  // namespace corvel::netstack
