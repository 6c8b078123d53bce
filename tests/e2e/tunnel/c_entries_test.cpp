// Drives the tunnel library as a C caller does, loading it by path and binding its functions
// by name, against the fixture's WireGuard peer. Usage: c_entries_test <path of libcorvel.so>
#include <jni.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture_env.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace corvel::testing;

CEntries lib;

using JavaStartFn = jstring (*)(JNIEnv*, jobject, jstring, jstring, jint, jstring, jint, jint, jstring);
using JavaStopFn = void (*)(JNIEnv*, jobject);
JavaStartFn javaStart;
JavaStopFn javaStop;

// Just enough of a Java environment for the start entry: a string is its bytes.
struct Text : _jstring {
    std::string bytes;
};
const char* JNICALL utfChars(JNIEnv*, jstring s, jboolean*) { return static_cast<Text*>(s)->bytes.c_str(); }
void JNICALL releaseUtf(JNIEnv*, jstring, const char*) {}
jstring JNICALL newUtf(JNIEnv*, const char* chars) {
    auto* t = new Text;
    t->bytes = chars;
    return t;
}

char* c(std::string& s) { return s.data(); }

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Our UDP endpoint as the peer has last seen it.
std::string endpointSeenByPeer() {
    auto out = run("wg show " + env("CORVEL_PEER_IFACE") + " endpoints");
    auto tab = out.find('\t');
    if (tab == std::string::npos) return "";
    auto line = out.substr(tab + 1);
    return line.substr(0, line.find('\n'));
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

bool settlesAtOrBelow(const char* dir, std::size_t limit) {
    for (int i = 0; i < 200; ++i) {
        if (entries(dir) <= limit) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("  %s: %zu entries, expected at most %zu\n", dir, entries(dir), limit);
    return false;
}

bool running() { return take(lib.set(nullptr)) != "not running"; }

// The peer ignores an initiation from one key within 20 ms of the last, and a new tunnel
// would then wait five seconds for its retry: quick restarts keep this much apart.
void spaceHandshakes() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A process that exits while its tunnel runs, with a relay open, ends with its own exit code:
// nothing the running tunnel still uses is torn down under it. Run in a fresh process.
int exitWhileRunning(std::string& config, std::string& address, std::string& allowed,
                     std::string& target) {
    int fwd = freePort();
    char* err = lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target));
    if (err) return 20;
    int relay = echo(fwd, "exit soon");
    std::exit(relay >= 0 ? 0 : 21);
}

bool exitWhileRunningIsClean(const char* self, const char* library) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", self, library, "--exit-while-running", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  child status 0x%x\n", status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <libcorvel.so>\n", argv[0]);
        return 2;
    }
    Library library = loadLibrary(argv[1]);
    auto bound = bindCEntries(library);
    if (!bound) return 2;
    lib = *bound;
    javaStart = bindEntry<JavaStartFn>(library, "Java_marlo_softphone_core_CorvelJni_start");
    javaStop = bindEntry<JavaStopFn>(library, "Java_marlo_softphone_core_CorvelJni_stop");
    if (!javaStart || !javaStop) return 2;

    std::string config = peerConfig();
    std::string address = env("CORVEL_TUNNEL_ADDR");
    std::string inner = env("CORVEL_PEER_INNER");
    std::string target = inner + ":" + env("CORVEL_ECHO_PORT");
    std::string privateKey = "private_key=" + env("CORVEL_CLIENT_PRIVATE_KEY");
    std::string allowed = inner + "/24";
    if (argc == 3) return exitWhileRunning(config, address, allowed, target);

    // Nothing running yet.
    check("handshake is 0 before any start", lib.handshake() == 0);
    lib.bump();
    lib.stop();
    check("set before any start reads \"not running\"",
          take(lib.set(c(privateKey))) == "not running");
    check("a null set text before any start reads \"not running\"",
          take(lib.set(nullptr)) == "not running");

    int fwd = freePort();
    check("start with the fixture's configuration returns null",
          take(lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target))) == "<null>");
    check("the forward reaches the echo server inside the tunnel", echoOnce(fwd, "hello"));
    long long shaken = lib.handshake();
    long long now = static_cast<long long>(std::time(nullptr));
    check("handshake after traffic is a recent time (" + std::to_string(shaken) + ")",
          shaken > now - 300 && shaken <= now + 5);

    // Clients that reset at once, before or just after their accept, leave the listener serving.
    for (int i = 0; i < 50; ++i) {
        int fd = connectLoopback(fwd);
        if (fd < 0) continue;
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
    }
    check("resetting clients leave the forward serving", echoOnce(fwd, "after resets"));

    // Reconfiguration.
    std::string empty;
    check("an empty set text succeeds", take(lib.set(c(empty))) == "<null>");
    std::string firstLineEmpty = "\nthis line is never read";
    check("a text whose first line is empty applies nothing and succeeds",
          take(lib.set(c(firstLineEmpty))) == "<null>");
    std::string bad = privateKey + "\nbogus\n";
    check("a line without '=' gives the -71 error",
          take(lib.set(c(bad))) == "IPC error -71: failed to parse line \"bogus\"");
    std::string badCrlf = privateKey + "\r\nbogus\r\n";
    check("CRLF lines read as lines",
          take(lib.set(c(badCrlf))) == "IPC error -71: failed to parse line \"bogus\"");
    std::string goodCrlf = privateKey + "\r\n";
    check("a CRLF text that is valid succeeds", take(lib.set(c(goodCrlf))) == "<null>");
    check("the tunnel keeps running after a rejected set", echoOnce(fwd, "still here"));

    // Two failing calls give two blocks of their own, each exactly the message.
    char* e1 = lib.set(c(bad));
    char* e2 = lib.set(c(bad));
    check("every failing call returns a block of its own", e1 && e2 && e1 != e2);
    std::free(e1);
    std::free(e2);

    // Rebind.
    std::string before = endpointSeenByPeer();
    lib.bump();
    check("traffic flows after the rebind", echoOnce(fwd, "after bump"));
    std::string after = endpointSeenByPeer();
    check("the rebind keeps the UDP port (" + before + " -> " + after + ")",
          !before.empty() && before == after);

    // Stop closes relays and listeners.
    int relay = echo(fwd, "relay");
    check("a relay is open before the stop", relay >= 0);
    long long known = lib.handshake();
    std::vector<long long> seen;
    std::thread query([&] {
        for (int i = 0; i < 2000; ++i) seen.push_back(lib.handshake());
    });
    lib.stop();
    query.join();
    bool oldOrZero = true;
    for (long long v : seen) oldOrZero = oldOrZero && (v == 0 || v == known);
    check("handshake during a stop gives the old time or 0", oldOrZero);
    check("stop closes the running relay", relay >= 0 && endsWithoutBytes(relay, 10000));
    if (relay >= 0) close(relay);
    check("stop closes the forward listener", !answers(fwd));
    check("handshake is 0 after stop", lib.handshake() == 0);
    check("set after stop reads \"not running\"", !running());
    // The stack's core task is process-wide and outlives the first stop; anything else that
    // stays behind from here on is a leak.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t fdBaseline = entries("/proc/self/fd");
    std::size_t taskBaseline = entries("/proc/self/task");

    // Restart, then a failed start while running.
    check("restart returns null",
          take(lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target))) == "<null>");
    check("the restarted tunnel carries traffic", echoOnce(fwd, "restarted"));
    int http = freePort();
    std::string sameTwice =
        take(lib.start(c(config), c(address), 1420, c(allowed), http, http, c(target)));
    check("two rows on the same port fail (" + sameTwice + ")", sameTwice != "<null>");
    check("after that failure nothing listens", !answers(http) && !answers(fwd));
    check("after that failure nothing runs", !running());

    std::string rejected = "no_equals_here\n";
    std::string rejectedErr =
        take(lib.start(c(rejected), c(address), 1420, c(allowed), 0, fwd, c(target)));
    check("a rejected configuration gives its IPC error (" + rejectedErr + ")",
          rejectedErr == "IPC error -71: failed to parse line \"no_equals_here\"");
    check("a rejected configuration leaves nothing running", !running());

    std::string blankAddr = " " + address;
    check("an address with a blank fails",
          take(lib.start(c(config), c(blankAddr), 1420, c(allowed), 0, fwd, c(target))) != "<null>");
    check("a null address fails",
          take(lib.start(c(config), nullptr, 1420, nullptr, 0, fwd, c(target))) != "<null>");
    check("a failed start leaves nothing running", !running() && !answers(fwd));

    // Targets the forward cannot join: the client is closed at once, no byte written.
    const char* badTargets[] = {"routed.test:7000", "", "10.77.0.1", "10.77.0.1:70000",
                                "[fd77::1]:7000"};
    for (const char* bad : badTargets) {
        std::string badTarget = bad;
        bool started = take(lib.start(c(config), c(address), 1420, nullptr, 0, fwd,
                                        c(badTarget))) == "<null>";
        int client = started ? connectLoopback(fwd) : -1;
        check("forward target \"" + badTarget + "\" closes the client without a byte",
              client >= 0 && endsWithoutBytes(client, 5000));
        if (client >= 0) close(client);
    }

    // A target inside the tunnel that never answers (the peer carries no such address): the
    // dial's 20-second limit ends the attempt, not the stack's count of SYN retransmissions.
    {
        std::string silent = "10.77.0.9:" + env("CORVEL_ECHO_PORT");
        bool started = take(lib.start(c(config), c(address), 1420, nullptr, 0, fwd,
                                        c(silent))) == "<null>";
        auto opened = std::chrono::steady_clock::now();
        int client = started ? connectLoopback(fwd) : -1;
        bool ended = client >= 0 && endsWithoutBytes(client, 30000);
        double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        check("a silent target holds the client for 20 s, then closes it without a byte (" +
                  std::to_string(held) + " s)",
              ended && held >= 19.5 && held <= 20.5);
        if (client >= 0) close(client);
    }
    lib.stop();

    check("a port above 65535 fails",
          take(lib.start(c(config), c(address), 1420, nullptr, 70000, 0, c(target))) != "<null>" &&
              !running());
    check("negative ports open nothing and start",
          take(lib.start(c(config), c(address), 1420, nullptr, -1, -80, c(target))) == "<null>" &&
              running());

    // An IPv6 tunnel address: the forward reaches the peer's IPv6 side only.
    std::string address6 = env("CORVEL_TUNNEL_ADDR6") + "%eth0";
    std::string target6 = "[" + env("CORVEL_PEER_INNER6") + "]:" + env("CORVEL_ECHO_PORT");
    check("an IPv6 address with a zone starts",
          take(lib.start(c(config), c(address6), 1420, nullptr, 0, fwd, c(target6))) == "<null>");
    check("the forward reaches the echo server over IPv6", echoOnce(fwd, "six"));
    check("an IPv6 tunnel has no IPv4 route",
          take(lib.start(c(config), c(address6), 1420, nullptr, 0, fwd, c(target))) == "<null>" &&
              !echoOnce(fwd, "four"));
    lib.stop();

    // A tunnel started through the Java entry is the same tunnel for the C entries.
    spaceHandshakes();
    {
        JNINativeInterface_ table{};
        table.GetStringUTFChars = utfChars;
        table.ReleaseStringUTFChars = releaseUtf;
        table.NewStringUTF = newUtf;
        JNIEnv jenv{};
        jenv.functions = &table;
        Text jconfig, jaddress, jallowed, jtarget;
        jconfig.bytes = config;
        jaddress.bytes = address;
        jallowed.bytes = allowed;
        jtarget.bytes = target;
        int socks = freePort();
        jstring err = javaStart(&jenv, nullptr, &jconfig, &jaddress, 1420, &jallowed, socks, fwd,
                                &jtarget);
        check("the Java entry starts a tunnel", err == nullptr);
        check("its SOCKS5 and forward listeners answer", answers(socks) && echoOnce(fwd, "java"));
        check("CorvelSet acts on it", take(lib.set(c(privateKey))) == "<null>");
        check("CorvelHandshake reports its handshake", lib.handshake() > 0);
        lib.bump();
        check("CorvelBump keeps it carrying traffic", echoOnce(fwd, "java bumped"));
        lib.stop();
        check("CorvelStop stops it", !answers(socks) && !answers(fwd) && !running());
        javaStop(nullptr, nullptr);
    }

    // A few more full cycles with traffic and an open relay at each stop.
    bool cycles = true;
    for (int i = 0; i < 5 && cycles; ++i) {
        spaceHandshakes();
        cycles = take(lib.start(c(config), c(address), 1420, c(allowed), 0, fwd, c(target))) ==
                 "<null>";
        int open = cycles ? echo(fwd, "cycle") : -1;
        cycles = cycles && open >= 0;
        lib.stop();
        if (open >= 0) close(open);
    }
    check("start, relay and stop five more times", cycles);

    check("a process that exits while its tunnel runs ends cleanly",
          exitWhileRunningIsClean(argv[0], argv[1]));

    check("no thread of the library outlives the stop", settlesAtOrBelow("/proc/self/task", taskBaseline));
    check("no descriptor of the library outlives the stop", settlesAtOrBelow("/proc/self/fd", fdBaseline));

    return checksResult();
}
