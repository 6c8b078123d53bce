// How a relay ends, as both of its peers see it over real sockets: a relay cut by a failure (a
// stop, a reset on either side) ends the other side with a reset too, so that a cut transfer
// never reads as whole; an ordinary end of stream stays an orderly end. Each case runs through
// the HTTP CONNECT proxy to a server of this program, once on the loopback interface (dialled
// directly) and once on the peer's inner address (through the tunnel).
// Usage, under tests/fixture/with-peer: relay_end_test <path of libcorvel.so>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/load/tunnel_client.hpp"
#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture_env.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace corvel::testing;

CEntries lib;

char* c(std::string& s) { return s.data(); }

enum class Ending { Orderly, Reset, Silence };

const char* name(Ending e) {
    switch (e) {
        case Ending::Orderly: return "an orderly end";
        case Ending::Reset: return "a reset";
        default: return "nothing";
    }
}

struct Drained {
    Ending how;
    std::size_t bytes;
};

// Reads whatever comes until the stream ends, fails or stays quiet for timeoutMs.
Drained drain(int s, int timeoutMs) {
    std::size_t bytes = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        if (pollIn(s, timeoutMs) <= 0) return {Ending::Silence, bytes};
        ssize_t got = recv(s, buf.data(), buf.size(), 0);
        if (got == 0) return {Ending::Orderly, bytes};
        if (got < 0) return {errno == ECONNRESET ? Ending::Reset : Ending::Silence, bytes};
        bytes += static_cast<std::size_t>(got);
    }
}

std::string describe(const Drained& d) {
    return std::string(name(d.how)) + " after " + std::to_string(d.bytes) + " bytes";
}

void abortiveClose(int s) {
    linger cut{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    close(s);
}

bool sendAll(int s, const std::string& data) {
    return corvel::testing::sendAll(s, data.data(), data.size());
}

// Sends without end until told to stop or the connection fails; never blocks for long, so it
// can be stopped while nobody reads.
class Uploader {
public:
    explicit Uploader(int s) : thread_([this, s] { run(s); }) {}
    ~Uploader() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(int s) {
        std::string chunk(16 * 1024, 'u');
        while (!stop_) {
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads exactly n bytes within the time-out; false when fewer arrive.
bool readAtLeast(int s, std::size_t n) {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    while (got < n) {
        if (pollIn(s, 20000) <= 0) return false;
        ssize_t k = recv(s, buf.data(), std::min(buf.size(), n - got), 0);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// A running tunnel with one relay: the user's client of the proxy and the target server's end.
struct Relay {
    int user = -1;
    int server = -1;
    bool ok() const { return user >= 0 && server >= 0; }
    ~Relay() {
        if (user >= 0) close(user);
        if (server >= 0) close(server);
    }
};

struct Setup {
    std::string config, address, allowed, target;
};
Setup setup;

// Starts a fresh tunnel and joins a new client through it to a server listening on host.
void openRelay(const std::string& host, Relay& relay) {
    lib.stop();
    // The peer ignores an initiation that follows the last one within 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int http = freePort();
    if (take(lib.start(c(setup.config), c(setup.address), 1420, c(setup.allowed), http, 0,
                       c(setup.target))) != "<null>")
        return;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listener);
        return;
    }
    std::string hostPort = host + ":" + std::to_string(ntohs(a.sin_port));

    relay.user = connectLoopback(http);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (relay.user >= 0 &&
        sendAll(relay.user, "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n") &&
        readSome(relay.user, established.size(), 20000) == established &&
        pollIn(listener, 20000) > 0)
        relay.server = accept(listener, nullptr, nullptr);
    close(listener);
}

// Each case cuts or ends the relay in one way and tells what each side then saw.
struct Case {
    const char* what;
    // Runs the case on an open relay; returns what the side that matters saw.
    Drained (*run)(Relay&);
    Ending expected;
    // Through the tunnel a stop takes the device down at once: what the target's server then
    // sees is a reset, if one still got out, or nothing; never an orderly end.
    bool silenceWillDoThroughTheTunnel;
};

constexpr std::size_t uploadBeforeCut = 1 << 20;
constexpr int quietMs = 3000;

Drained stopDuringUpload(Relay& r) {
    Uploader up(r.user);
    if (!readAtLeast(r.server, uploadBeforeCut)) return {Ending::Silence, 0};
    lib.stop();
    auto seen = drain(r.server, quietMs);
    up.finish();
    return seen;
}

Drained clientResetsDuringUpload(Relay& r) {
    Uploader up(r.user);
    bool moving = readAtLeast(r.server, uploadBeforeCut);
    up.finish();
    abortiveClose(r.user);
    r.user = -1;
    if (!moving) return {Ending::Silence, 0};
    return drain(r.server, quietMs);
}

Drained targetResetsDuringDownload(Relay& r) {
    if (!sendAll(r.server, std::string(64 * 1024, 'd')) || !readAtLeast(r.user, 1000))
        return {Ending::Silence, 0};
    abortiveClose(r.server);
    r.server = -1;
    return drain(r.user, quietMs);
}

// The whole download arrives, then an orderly end.
Drained targetEndsDownload(Relay& r) {
    if (!sendAll(r.server, std::string(100000, 'd'))) return {Ending::Silence, 0};
    close(r.server);
    r.server = -1;
    auto seen = drain(r.user, quietMs);
    return seen.bytes == 100000 ? seen : Drained{Ending::Silence, seen.bytes};
}

// The client's half-close ends the relay; both sides see an orderly end, the client too,
// although the relay's other direction fails on the closes that follow.
Drained clientEndsUpload(Relay& r) {
    if (!sendAll(r.user, std::string(100000, 'u'))) return {Ending::Silence, 0};
    shutdown(r.user, SHUT_WR);
    auto atServer = drain(r.server, quietMs);
    auto atUser = drain(r.user, quietMs);
    if (atServer.bytes != 100000 || atUser.how != Ending::Orderly)
        return {atUser.how == Ending::Orderly ? Ending::Silence : atUser.how, atServer.bytes};
    return atServer;
}

const Case cases[] = {
    {"a stop during an upload: the target's server sees", stopDuringUpload, Ending::Reset, true},
    {"a client reset during an upload: the target's server sees", clientResetsDuringUpload,
     Ending::Reset, false},
    {"a target reset during a download: the client sees", targetResetsDuringDownload,
     Ending::Reset, false},
    {"a download that ends: the client sees all of it and", targetEndsDownload, Ending::Orderly,
     false},
    {"an upload that the client ends: server and client see", clientEndsUpload, Ending::Orderly,
     false},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <libcorvel.so>\n", argv[0]);
        return 2;
    }
    auto bound = bindCEntries(loadLibrary(argv[1]));
    if (!bound) return 2;
    lib = *bound;

    std::string inner = env("CORVEL_PEER_INNER");
    setup = {peerConfig(), env("CORVEL_TUNNEL_ADDR"), inner + "/24",
             inner + ":" + env("CORVEL_ECHO_PORT")};
    struct Route {
        const char* name;
        std::string host;
        bool tunnel;
    };
    const Route routes[] = {{"direct", "127.0.0.1", false}, {"tunnel", inner, true}};

    for (const auto& route : routes) {
        for (const auto& k : cases) {
            Relay relay;
            openRelay(route.host, relay);
            bool silenceWillDo = route.tunnel && k.silenceWillDoThroughTheTunnel;
            std::string what = std::string(route.name) + ": " + k.what + " " +
                               (silenceWillDo ? "no orderly end" : name(k.expected));
            if (!relay.ok()) {
                check(what + " (no relay)", false);
                continue;
            }
            auto seen = k.run(relay);
            bool ok = seen.how == k.expected || (silenceWillDo && seen.how == Ending::Silence);
            check(what + " (" + describe(seen) + ")", ok);
        }
    }
    lib.stop();
    return checksResult();
}
