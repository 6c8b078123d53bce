// Holds one tunnel open through the C entry while standard input stays open, binding the
// library's functions by name as its C callers do.
// Usage: hold_tunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED HTTP_PORT [FORWARD_PORT TARGET]
// Prints "started" (or "start failed: <error text>" and exits 1). Each line "handshake" on
// standard input prints "handshake=<CorvelHandshake()>"; once standard input has ended the
// tunnel is stopped and "stopped" printed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/c_entries.hpp"

using namespace corvel::testing;

int main(int argc, char** argv) {
    if (argc != 7 && argc != 9) {
        std::fprintf(stderr,
                     "usage: hold_tunnel LIBRARY CONFIG_FILE ADDRESS MTU ALLOWED HTTP_PORT "
                     "[FORWARD_PORT TARGET]\n");
        return 2;
    }
    auto lib = bindCEntries(loadLibrary(argv[1]));
    if (!lib) return 2;
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string config = text.str();
    std::string forwardTarget = argc == 9 ? argv[8] : "";
    const int forwardPort = argc == 9 ? std::atoi(argv[7]) : 0;

    char* error = lib->start(config.data(), argv[3], std::atoi(argv[4]), argv[5],
                             std::atoi(argv[6]), forwardPort, forwardTarget.data());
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
            std::printf("handshake=%lld\n", lib->handshake());
            std::fflush(stdout);
        }
    }
    lib->stop();
    std::printf("stopped\n");
    return 0;
}
