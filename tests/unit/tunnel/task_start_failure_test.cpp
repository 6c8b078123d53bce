// A start whose listener task cannot be started gives an error and leaves nothing running: no
// listener that queues clients, no device. The failure is forced by a pthread_create that
// fails on request (fail_task_start.c), in a fresh process, so that the first task the start
// needs is a new thread. Usage: task_start_failure_test <libcorvel.so>
#include <cstddef>
#include <cstdio>
#include <string>

#include "corvel/platform/task/task.hpp"
#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/loopback.hpp"

extern "C" void corvelArmTaskStartFailure(std::size_t stackSize);

namespace {

using namespace corvel::testing;

char* c(std::string& s) { return s.data(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <libcorvel.so>\n", argv[0]);
        return 2;
    }
    auto lib = bindCEntries(loadLibrary(argv[1]));
    if (!lib) return 2;

    // No peer: an empty configuration brings up a device without keys, which is all a start
    // needs to reach its listeners.
    std::string config, address = "10.99.0.2", allowed = "10.99.0.0/24", target = "10.99.0.1:7";
    int http = freePort();
    int fwd = freePort();

    corvelArmTaskStartFailure(corvel::TaskStackSize);
    std::string err = take(lib->start(c(config), c(address), 1420, c(allowed), http, fwd, c(target)));
    corvelArmTaskStartFailure(0);
    check("a start whose listener task cannot start fails (" + err + ")", err != "<null>");
    check("after that failure no listener accepts clients", !answers(http) && !answers(fwd));
    check("after that failure nothing runs", take(lib->set(nullptr)) == "not running");

    check("the next start succeeds on the same ports",
          take(lib->start(c(config), c(address), 1420, c(allowed), http, fwd, c(target))) == "<null>");
    check("its listeners accept clients", answers(http) && answers(fwd));
    lib->stop();
    check("after the stop nothing runs", take(lib->set(nullptr)) == "not running");
    return checksResult();
}
