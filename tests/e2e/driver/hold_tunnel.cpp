// Holds one tunnel open through the C entry while standard input stays open, binding the
// library's functions by name as its C callers do.
// Usage: hold_tunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED HTTP_PORT [FORWARD_PORT TARGET]
// Prints "started" (or "start failed: <error text>" and exits 1), then "stopped" once standard
// input has ended and the tunnel is stopped.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using StartFn = char* (*)(char*, char*, int, char*, int, int, char*);
using StopFn = void (*)();

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 9) {
        std::fprintf(stderr,
                     "usage: hold_tunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED HTTP_PORT "
                     "[FORWARD_PORT TARGET]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto start = reinterpret_cast<StartFn>(dlsym(library, "CorvelStart"));
    auto stop = reinterpret_cast<StopFn>(dlsym(library, "CorvelStop"));
    std::ifstream file(argv[2], std::ios::binary);
    if (!start || !stop || !file) {
        std::fprintf(stderr, "cannot bind the library or read %s\n", argv[2]);
        return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string config = text.str();
    std::string forwardTarget = argc == 9 ? argv[8] : "";
    const int forwardPort = argc == 9 ? std::atoi(argv[7]) : 0;

    char* error = start(config.data(), argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]),
                        forwardPort, forwardTarget.data());
    if (error) {
        std::printf("start failed: %s\n", error);
        std::free(error);
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    stop();
    std::printf("stopped\n");
    return 0;
}
