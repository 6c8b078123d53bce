// The configuration text: set and get round trip, line rules, and each error with its text.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "corvel/platform/wireguard/device.hpp"
#include "corvel/platform/wireguard/hex_key.hpp"
#include "tests/unit/wireguard/keys.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"
#include "tests/unit/wireguard/recording_bind.hpp"

namespace corvel::wg {
namespace {

using testing::generateKeyPair;
using testing::MemoryTun;
using testing::RecordingBind;

std::shared_ptr<Device> newDevice() {
    return Device::create(std::make_shared<MemoryTun>(), makeDefaultBind(),
                          Logger{LogLevel::Silent, "corvel: "});
}

std::string errorOf(const Status& s) { return s ? s->message : "<none>"; }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A key text that fails anywhere leaves zeros, never the bytes read before the fault: they
// would be most of a private or preshared key.
TEST(HexKey, FailureLeavesNoDecodedBytes) {
    const std::string good = generateKeyPair().privateHex;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"bad digit first", "g" + good.substr(1)},
        {"bad digit half-way", good.substr(0, 33) + "x" + good.substr(34)},
        {"bad digit last", good.substr(0, 63) + "-"},
        {"too short", good.substr(0, 62)},
        {"too long", good + "0"},
    };
    for (const auto& c : cases) {
        crypto::Key out;
        out.fill(0xee);
        EXPECT_FALSE(parseHexKey(c.text, out)) << c.name;
        EXPECT_EQ(out, crypto::Key{}) << c.name;
    }
    crypto::Key out{};
    ASSERT_TRUE(parseHexKey(good, out));
    EXPECT_EQ(hexKey(out), good);
    std::string upper = good;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    crypto::Key again{};
    ASSERT_TRUE(parseHexKey(upper, again));
    EXPECT_EQ(again, out);
}

TEST(IpcSet, RoundTripShowsWhatWasSet) {
    auto dev = newDevice();
    const auto self = generateKeyPair();
    const auto peer = generateKeyPair();
    const auto psk = generateKeyPair();
    const std::string text = "private_key=" + self.privateHex +
                             "\nlisten_port=0\nfwmark=7\nreplace_peers=true\npublic_key=" +
                             peer.publicHex + "\npreshared_key=" + psk.privateHex +
                             "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=25"
                             "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.0/24"
                             "\nallowed_ip=fd77::1/64\nprotocol_version=1\n";
    ASSERT_EQ(errorOf(dev->ipcSet(text)), "<none>");
    auto dump = dev->ipcGet();
    ASSERT_TRUE(dump.ok());
    const std::string expected = "private_key=" + self.privateHex + "\nfwmark=7\npublic_key=" +
                                 peer.publicHex + "\npreshared_key=" + psk.privateHex +
                                 "\nprotocol_version=1\nendpoint=127.0.0.1:51820"
                                 "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0"
                                 "\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25"
                                 "\nallowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64\n";
    EXPECT_EQ(*dump, expected);
    dev->close();
}

TEST(IpcSet, LineRules) {
    const auto self = generateKeyPair();
    const auto peer = generateKeyPair();
    struct Case {
        const char* name;
        std::string text;
        bool peerPresent;
    };
    const Case cases[] = {
        {"crlf lines", "public_key=" + peer.publicHex + "\r\nallowed_ip=10.0.0.0/8\r\n", true},
        {"no final line feed", "public_key=" + peer.publicHex, true},
        {"empty line ends the text", "private_key=" + self.privateHex + "\n\npublic_key=" +
                                         peer.publicHex + "\n",
         false},
        {"empty text", "", false},
        {"update_only for an absent peer", "public_key=" + peer.publicHex +
                                               "\nupdate_only=true\nallowed_ip=10.0.0.0/8\n",
         false},
        {"remove", "public_key=" + peer.publicHex + "\npublic_key=" + peer.publicHex +
                       "\nremove=true\n",
         false},
        {"own key is no peer", "private_key=" + self.privateHex + "\npublic_key=" +
                                   self.publicHex + "\n",
         false},
    };
    for (const auto& c : cases) {
        auto dev = newDevice();
        EXPECT_EQ(errorOf(dev->ipcSet(c.text)), "<none>") << c.name;
        const std::string dump = dev->ipcGet().value();
        EXPECT_EQ(contains(dump, "public_key=" + peer.publicHex), c.peerPresent) << c.name;
        dev->close();
    }
}

TEST(IpcSet, ErrorsHaveTheirCodeAndText) {
    const auto peer = generateKeyPair();
    const std::string pk = "public_key=" + peer.publicHex + "\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"no_equals_sign\n", "IPC error -71: failed to parse line \"no_equals_sign\""},
        {"say \"hi\"\\\t\x01\n", "IPC error -71: failed to parse line \"say \\\"hi\\\"\\\\\\t\\x01\""},
        {"caf\xc3\xa9 \xff\n", "IPC error -71: failed to parse line \"caf\xc3\xa9 \\xff\""},
        {"cr\rinside\n", "IPC error -71: failed to parse line \"cr\\rinside\""},
        {std::string(65536, 'a') + "\n", "IPC error -5: failed to read input: line longer than 65535 bytes"},
        {"bogus=1\n", "IPC error -22: invalid device key \"bogus\""},
        {"listen_port=65536\n", "IPC error -22: failed to parse listen_port \"65536\""},
        {"listen_port=-1\n", "IPC error -22: failed to parse listen_port \"-1\""},
        {"fwmark=x\n", "IPC error -22: failed to parse fwmark \"x\""},
        {"replace_peers=false\n", "IPC error -22: invalid value for replace_peers: \"false\""},
        {"public_key=abc\n", "IPC error -22: failed to parse public_key \"abc\""},
        {pk + "listen_port=1\n", "IPC error -22: invalid peer key \"listen_port\""},
        {pk + "endpoint=10.0.0.1\n", "IPC error -22: failed to parse endpoint \"10.0.0.1\""},
        {pk + "endpoint=[10.0.0.1]:5\n", "IPC error -22: failed to parse endpoint \"[10.0.0.1]:5\""},
        {pk + "persistent_keepalive_interval=70000\n",
         "IPC error -22: failed to parse persistent_keepalive_interval \"70000\""},
        {pk + "allowed_ip=10.0.0.0/33\n", "IPC error -22: failed to parse allowed_ip \"10.0.0.0/33\""},
        {pk + "protocol_version=2\n", "IPC error -22: invalid protocol_version \"2\""},
        {pk + "remove=yes\n", "IPC error -22: invalid value for remove: \"yes\""},
        {pk + "update_only=1\n", "IPC error -22: invalid value for update_only: \"1\""},
        {pk + "replace_allowed_ips=no\n", "IPC error -22: invalid value for replace_allowed_ips: \"no\""},
    };
    for (const auto& c : cases) {
        auto dev = newDevice();
        EXPECT_EQ(errorOf(dev->ipcSet(c.text)), c.error) << c.text.substr(0, 60);
        dev->close();
    }
}

TEST(IpcSet, BadKeyValuesAreNamedNeverShown) {
    const std::string secretish = "5ecre7" + std::string(57, 'f');  // 63 characters
    const auto peer = generateKeyPair();
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"private_key=" + secretish + "\n", "IPC error -22: failed to set private_key: invalid key"},
        {"private_key=" + secretish + "g\n", "IPC error -22: failed to set private_key: invalid key"},
        {"public_key=" + peer.publicHex + "\npreshared_key=" + secretish + "\n",
         "IPC error -22: failed to set preshared_key: invalid key"},
    };
    for (const auto& c : cases) {
        auto dev = newDevice();
        const std::string err = errorOf(dev->ipcSet(c.text));
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(contains(err, "5ecre7"));
        dev->close();
    }
}

TEST(IpcSet, LinesBeforeAFailureStayApplied) {
    auto dev = newDevice();
    const auto peer = generateKeyPair();
    const std::string text = "public_key=" + peer.publicHex +
                             "\nallowed_ip=10.1.0.0/16\nallowed_ip=nonsense\nallowed_ip=10.2.0.0/16\n";
    EXPECT_EQ(errorOf(dev->ipcSet(text)), "IPC error -22: failed to parse allowed_ip \"nonsense\"");
    const std::string dump = dev->ipcGet().value();
    EXPECT_TRUE(contains(dump, "allowed_ip=10.1.0.0/16\n"));
    EXPECT_FALSE(contains(dump, "10.2.0.0"));
    dev->close();
}

TEST(IpcSet, AllowedIpMovesBetweenPeersAndReplaceClears) {
    auto dev = newDevice();
    const auto a = generateKeyPair();
    const auto b = generateKeyPair();
    ASSERT_FALSE(dev->ipcSet("public_key=" + a.publicHex + "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.9.0.0/16\n"
                             "public_key=" + b.publicHex + "\nallowed_ip=10.0.0.0/24\n"));
    std::string dump = dev->ipcGet().value();
    const auto bAt = dump.find("public_key=" + b.publicHex);
    const auto aAt = dump.find("public_key=" + a.publicHex);
    const auto prefixAt = dump.find("allowed_ip=10.0.0.0/24");
    ASSERT_NE(prefixAt, std::string::npos);
    // The prefix is listed once, under b.
    EXPECT_EQ(dump.find("allowed_ip=10.0.0.0/24", prefixAt + 1), std::string::npos);
    EXPECT_TRUE(bAt < prefixAt && (aAt < bAt ? true : prefixAt < aAt));
    ASSERT_FALSE(dev->ipcSet("public_key=" + a.publicHex + "\nreplace_allowed_ips=true\n"));
    EXPECT_FALSE(contains(dev->ipcGet().value(), "10.9.0.0/16"));
    ASSERT_FALSE(dev->ipcSet("replace_peers=true\n"));
    EXPECT_FALSE(contains(dev->ipcGet().value(), "public_key="));
    dev->close();
}

std::string listenPortOf(Device& dev) {
    const std::string dump = dev.ipcGet().value();
    const auto at = dump.find("listen_port=");
    if (at == std::string::npos) return "";
    return dump.substr(at + 12, dump.find('\n', at) - at - 12);
}

// True once a datagram sent to 127.0.0.1:port has reached the bind; a few tries, bounded.
bool receivesOn(const RecordingBind& bind, const std::string& port) {
    auto probe = makeDefaultBind();
    std::uint16_t probePort = 0;
    if (probe->open(0, probePort)) return false;
    Endpoint to;
    to.addr = net::parseAddress("127.0.0.1").value();
    to.port = static_cast<std::uint16_t>(std::stoi(port));
    to.valid = true;
    const std::uint8_t datagram[] = {9};
    bool received = false;
    for (int i = 0; i < 50 && !received; ++i) {
        if (!probe->send(to, datagram)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        received = !bind.received().empty();
    }
    probe->close();
    return received;
}

// A device that is up on a port the system picked, and holds it.
std::shared_ptr<Device> holdingAPort(std::string& port) {
    auto holder = newDevice();
    EXPECT_FALSE(holder->up());
    port = listenPortOf(*holder);
    EXPECT_NE(port, "");
    return holder;
}

// Makes this thread unable to bind port 80, as an unprivileged process is; when the tests run
// as root the thread drops the capability, which belongs to the thread alone. False where
// this cannot be arranged.
bool refusePrivilegedPortsOnThisThread() {
#if defined(__linux__)
    std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int firstFree = 1024;
    if (sysctl >> firstFree && firstFree <= 80) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
#else
    return false;
#endif
}

// Whatever the system's reason, a port that cannot be bound is -98, at bring-up and on a
// device that is up, and the reason stays in the text.
TEST(IpcSet, PortThatCannotBeBoundIsMinus98) {
    std::string held;
    auto holder = holdingAPort(held);
    std::thread([&] {
        struct Case {
            const char* name;
            std::string port;
            std::string reason;  // part of the system's text, where it is known
        };
        std::vector<Case> cases{{"in use", held, ""}};
        if (refusePrivilegedPortsOnThisThread()) {
            cases.push_back({"privileged", "80", "Permission denied"});
        }
        for (const auto& c : cases) {
            auto second = newDevice();
            ASSERT_FALSE(second->ipcSet("listen_port=" + c.port + "\n"));
            const std::string upPrefix = "IPC error -98: failed to bind listen_port " + c.port + ": ";
            const std::string upError = errorOf(second->up());
            EXPECT_EQ(upError.rfind(upPrefix, 0), 0u) << c.name << ": " << upError;
            EXPECT_GT(upError.size(), upPrefix.size()) << c.name;
            EXPECT_TRUE(contains(upError, c.reason)) << c.name << ": " << upError;

            auto third = newDevice();
            ASSERT_FALSE(third->up());
            const std::string setPrefix = "IPC error -98: failed to set listen_port " + c.port + ": ";
            const std::string setError = errorOf(third->ipcSet("listen_port=" + c.port + "\n"));
            EXPECT_EQ(setError.rfind(setPrefix, 0), 0u) << c.name << ": " << setError;
            EXPECT_GT(setError.size(), setPrefix.size()) << c.name;
            EXPECT_TRUE(contains(setError, c.reason)) << c.name << ": " << setError;
            second->close();
            third->close();
        }
    }).join();
    holder->close();
}

// After a failed bind the device is up with no sockets. A set that names a port then opens
// them, the port it had before included: a datagram sent to that port is received.
TEST(IpcSet, PortSetAfterAFailedBindOpensTheSockets) {
    std::string held;
    auto holder = holdingAPort(held);
    for (bool samePort : {false, true}) {
        auto recording = std::make_unique<RecordingBind>();
        RecordingBind* bind = recording.get();
        auto dev = Device::create(std::make_shared<MemoryTun>(), std::move(recording),
                                  Logger{LogLevel::Silent, ""});
        ASSERT_FALSE(dev->up());
        const std::string before = listenPortOf(*dev);
        ASSERT_EQ(errorOf(dev->ipcSet("listen_port=" + held + "\n")).rfind("IPC error -98: ", 0), 0u);

        const std::string asked = samePort ? before : "0";
        ASSERT_EQ(errorOf(dev->ipcSet("listen_port=" + asked + "\n")), "<none>") << asked;
        const std::string now = listenPortOf(*dev);
        ASSERT_NE(now, "") << "no port bound after listen_port=" << asked;
        if (samePort) EXPECT_EQ(now, before);

        EXPECT_TRUE(receivesOn(*bind, now)) << (samePort ? "the port it had, " : "a picked port, ") << now;
        dev->close();
    }
    holder->close();
}

// After a failed bind, a rebind opens the port that the device is meant to have: the one the
// configuration named, or else the one the system chose when the device came up. It never
// opens another one: while that port is held the rebind fails as every bind does, and the
// device stays without sockets.
TEST(Bump, RebindAfterAFailedBindOpensOnlyTheDevicesPort) {
    struct Case {
        const char* name;
        bool failedSet;  // else a rebind failed, the port taken in its gap
        bool portFreed;
    };
    const Case cases[] = {
        {"failed set, port freed", true, true},
        {"failed set, port still held", true, false},
        {"failed rebind, port freed", false, true},
        {"failed rebind, port still held", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_unique<RecordingBind>();
        RecordingBind* bind = recording.get();
        auto dev = Device::create(std::make_shared<MemoryTun>(), std::move(recording),
                                  Logger{LogLevel::Silent, ""});
        ASSERT_FALSE(dev->up());
        auto holder = makeDefaultBind();
        std::uint16_t held = 0;
        std::string port;  // where the device belongs
        if (c.failedSet) {
            ASSERT_FALSE(holder->open(0, held));
            port = std::to_string(held);
            ASSERT_EQ(errorOf(dev->ipcSet("listen_port=" + port + "\n")).rfind("IPC error -98: ", 0), 0u);
        } else {
            port = listenPortOf(*dev);  // the system chose it
            bind->afterNextClose([&] { EXPECT_FALSE(holder->open(std::stoi(port), held)); });
            ASSERT_EQ(errorOf(dev->bindUpdate()).rfind("IPC error -98: ", 0), 0u);
        }
        if (c.portFreed) holder->close();

        const std::string rebind = errorOf(dev->bindUpdate());
        if (c.portFreed) {
            EXPECT_EQ(rebind, "<none>");
            EXPECT_EQ(listenPortOf(*dev), port);
            EXPECT_TRUE(receivesOn(*bind, port));
        } else {
            EXPECT_EQ(rebind.rfind("IPC error -98: failed to bind listen_port " + port + ": ", 0), 0u)
                << rebind;
            EXPECT_FALSE(bind->has(Family::V4) || bind->has(Family::V6))
                << "bound elsewhere: " << listenPortOf(*dev);
        }
        dev->close();
        holder->close();
    }
}

int peersIn(const std::string& dump) {
    int n = 0;
    for (std::size_t at = dump.find("public_key="); at != std::string::npos;
         at = dump.find("public_key=", at + 1)) {
        ++n;
    }
    return n;
}

TEST(Device, GetNeverSeesAHalfAppliedSetAndCloseLeavesNoPeers) {
    auto dev = newDevice();
    ASSERT_FALSE(dev->up());
    const auto p1 = generateKeyPair(), p2 = generateKeyPair();
    const std::string text = "replace_peers=true\npublic_key=" + p1.publicHex +
                             "\nallowed_ip=10.1.0.0/16\npublic_key=" + p2.publicHex +
                             "\nallowed_ip=10.2.0.0/16\n";
    ASSERT_FALSE(dev->ipcSet(text));
    std::atomic<bool> closing{false};
    std::atomic<int> badDumps{0}, emptyDumps{0};
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            auto dump = dev->ipcGet();
            if (!dump) continue;
            const int n = peersIn(*dump);
            if (n == 0) {
                ++emptyDumps;
                if (!closing) ++badDumps;
                if (closing) break;
            } else if (n != 2) {
                ++badDumps;
            }
        }
    });
    for (int i = 0; i < 300; ++i) ASSERT_FALSE(dev->ipcSet(text));
    closing = true;
    dev->close();
    reader.join();
    EXPECT_EQ(badDumps, 0);
    EXPECT_EQ(peersIn(dev->ipcGet().value()), 0);
}

TEST(Device, CloseTwiceAndUpTwice) {
    auto tun = std::make_shared<MemoryTun>();
    auto dev = Device::create(tun, makeDefaultBind(), Logger{LogLevel::Silent, ""});
    ASSERT_FALSE(dev->up());
    const std::string before = dev->ipcGet().value();
    ASSERT_FALSE(dev->up());
    EXPECT_EQ(dev->ipcGet().value(), before);
    ASSERT_FALSE(dev->bindUpdate());
    EXPECT_EQ(dev->ipcGet().value(), before);  // the same port after a rebind
    dev->close();
    EXPECT_TRUE(tun->closed());
    dev->close();
    // A closed device fails its operations, except the dump, which has no peers.
    EXPECT_TRUE(dev->up().has_value());
    EXPECT_EQ(errorOf(dev->ipcSet("listen_port=0\n")), "IPC error -5: device is closed");
    EXPECT_FALSE(dev->bindUpdate());
    EXPECT_EQ(dev->ipcGet().value(), "");
}

}  // namespace
}  // namespace corvel::wg
