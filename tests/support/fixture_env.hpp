// What tests/fixture/with-peer hands a test program: its variables and the peer's configuration
// for our side, natively and under Wine (whose drive Z: is the Linux root).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvel::testing {

// The variable's value; a program run without the fixture ends at once with exit code 2.
inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) {
        std::fprintf(stderr, "missing %s (run under tests/fixture/with-peer)\n", name);
        std::exit(2);
    }
    return v;
}

// A Linux path from the fixture as this program opens it.
inline std::string fixturePath(const std::string& linuxPath) {
#ifdef _WIN32
    return "Z:" + linuxPath;
#else
    return linuxPath;
#endif
}

// The configuration text for our side of the tunnel (empty when it cannot be read).
inline std::string peerConfig() {
    std::ifstream in(fixturePath(env("CORVEL_PEER_CONFIG")), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvel::testing
