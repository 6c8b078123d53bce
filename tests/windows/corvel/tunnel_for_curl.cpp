// Starts a corvel.dll tunnel against the fixture's peer with an HTTP CONNECT port and a
// forward to the peer's HTTP server, and holds it while a Linux client uses it: the ports go to
// READY_FILE, and the tunnel stops once DONE_FILE exists (or after 120 s). Both paths are Linux
// paths, reached through Wine's drive Z:.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/c_entries.hpp"
#include "tests/support/fixture_env.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace corvel::testing;

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tunnel_for_curl READY_FILE DONE_FILE\n");
        return 2;
    }
    std::string ready = fixturePath(argv[1]);
    std::string done = fixturePath(argv[2]);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    auto lib = bindCEntries(loadLibrary("corvel.dll"));
    if (!lib) return 2;

    std::string config = peerConfig();
    std::string address = env("CORVEL_TUNNEL_ADDR");
    std::string allowed = env("CORVEL_PEER_INNER") + "/24";
    std::string target = env("CORVEL_PEER_INNER") + ":" + env("CORVEL_HTTP_PORT");
    int http = freePort();
    int fwd = freePort();
    while (fwd == http) fwd = freePort();

    char* error = lib->start(config.data(), address.data(), 1420, allowed.data(), http, fwd,
                             target.data());
    if (error) {
        std::fprintf(stderr, "CorvelStart failed: %s\n", error);
        std::free(error);
        return 1;
    }
    {
        std::string partial = ready + ".part";
        std::ofstream out(partial, std::ios::binary);
        out << "HTTP_PORT=" << http << "\nFWD_PORT=" << fwd << "\n";
        out.close();
        MoveFileA(partial.c_str(), ready.c_str());
    }
    int waited = 0;
    while (!exists(done) && waited < 1200) {
        Sleep(100);
        ++waited;
    }
    lib->stop();
    if (waited >= 1200) {
        std::fprintf(stderr, "no done file after 120 s\n");
        return 1;
    }
    return 0;
}
