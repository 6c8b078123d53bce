// Holds one tunnel open through the C entry while standard input stays open, binding the
// library's functions by name as its C callers do.
// Usage: hold_tunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED HTTP_PORT [FORWARD_PORT TARGET]
// Prints "started" (or "start failed: <error text>" and exits 1). Each line "handshake" on
// standard input prints "handshake=<CorvelHandshake()>"; once standard input has ended the
// tunnel is stopped and "stopped" printed.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using StartFn = char* (*)(char*, char*, int, char*, int, int, char*);
using HandshakeFn = long long (*)();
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
    auto handshake = reinterpret_cast<HandshakeFn>(dlsym(library, "CorvelHandshake"));
    std::ifstream file(argv[2], std::ios::binary);
    if (!start || !stop || !handshake || !file) {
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
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::string(line) == "handshake\n") {
            std::printf("handshake=%lld\n", handshake());
            std::fflush(stdout);
        }
    }
    stop();
    std::printf("stopped\n");
    return 0;
}
