// corvel.dll under Wine, loaded by name and bound by name as its Windows callers do, against
// the fixture's WireGuard peer. Error texts are released with the C runtime's free, so a block
// from another heap would show here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture_env.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace corvel::testing;

CEntries lib;

char* c(std::string& s) { return s.data(); }

bool running() { return take(lib.set(nullptr)) != "not running"; }

}  // namespace

int main() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    auto bound = bindCEntries(loadLibrary("corvel.dll"));
    if (!bound) return 2;
    lib = *bound;

    std::string config = peerConfig();
    check("read the fixture's configuration", !config.empty());
    std::string address = env("CORVEL_TUNNEL_ADDR");
    std::string inner = env("CORVEL_PEER_INNER");
    std::string target = inner + ":" + env("CORVEL_ECHO_PORT");
    std::string allowed = inner + "/24";
    std::string key = "private_key=" + env("CORVEL_CLIENT_PRIVATE_KEY");

    check("handshake is 0 before any start", lib.handshake() == 0);
    check("set before any start reads \"not running\"", !running());

    int fwd = freePort();
    check("start returns null",
          take(lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target))) == "<null>");
    check("the forward reaches the echo server inside the tunnel", echoOnce(fwd, "hello"));
    long long shaken = lib.handshake();
    long long now = static_cast<long long>(std::time(nullptr));
    check("handshake after traffic is a recent time", shaken > now - 300 && shaken <= now + 5);

    std::string bad = key + "\r\nbogus\r\n";
    check("a line without '=' gives the -71 error",
          take(lib.set(c(bad))) == "IPC error -71: failed to parse line \"bogus\"");
    check("a valid set succeeds", take(lib.set(c(key))) == "<null>");

    lib.bump();
    check("traffic flows after the rebind", echoOnce(fwd, "after bump"));

    SOCKET relay = echo(fwd, "relay");
    check("a relay is open before the stop", relay != INVALID_SOCKET);
    lib.stop();
    check("stop closes the relay", relay != INVALID_SOCKET && endsWithoutBytes(relay, 10000));
    if (relay != INVALID_SOCKET) closesocket(relay);
    check("stop closes the listener", !answers(fwd));
    check("nothing runs after stop", !running() && lib.handshake() == 0);

    check("restart returns null",
          take(lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target))) == "<null>");
    check("the restarted tunnel carries traffic", echoOnce(fwd, "restarted"));
    int http = freePort();
    check("two rows on the same port fail",
          take(lib.start(c(config), c(address), 1420, c(allowed), http, http, c(target))) != "<null>");
    check("after that failure nothing runs or listens", !running() && !answers(http) && !answers(fwd));
    check("a port above 65535 fails",
          take(lib.start(c(config), c(address), 1420, c(allowed), 0, 70000, c(target))) != "<null>");
    check("after that failure nothing runs", !running());

    // A target inside the tunnel that never answers (the peer carries no such address): the
    // dial's 20-second limit ends the attempt, not the stack's count of SYN retransmissions.
    std::string silent = "10.77.0.9:" + env("CORVEL_ECHO_PORT");
    bool started = take(lib.start(c(config), c(address), 1420, nullptr, 0, fwd, c(silent))) == "<null>";
    auto opened = std::chrono::steady_clock::now();
    SOCKET client = started ? connectLoopback(fwd) : INVALID_SOCKET;
    bool ended = client != INVALID_SOCKET && endsWithoutBytes(client, 30000);
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    check("a silent target holds the client for 20 s, then closes it without a byte (" +
              std::to_string(held) + " s)",
          ended && held >= 19.5 && held <= 20.5);
    if (client != INVALID_SOCKET) closesocket(client);
    lib.stop();

    return checksResult();
}
