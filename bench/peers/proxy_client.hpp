// A client of a loopback proxy for the benchmarks: opens a TCP connection to a target through
// a SOCKS5 proxy, an HTTP CONNECT proxy, or directly, with every wait bounded.
#pragma once

#include <string>

namespace bench {

enum class Mode { Socks, Http, Direct };

struct Target {
    Mode mode;
    std::string proxyHost;  // unused for Direct
    int proxyPort;
    std::string host;  // an IPv4 address
    int port;
};

Mode parseMode(const std::string& text);  // "socks", "http" or "direct"; exits on anything else

// A connected socket whose proxy has agreed to relay, or -1 with the reason in error.
int open(const Target& target, std::string& error);

// Writes all of data; false on failure.
bool sendAll(int fd, const std::string& data);

// One GET of path through a fresh connection until its first answered byte. Empty on success,
// else the reason.
std::string firstByte(const Target& target, const std::string& path);

}  // namespace bench
