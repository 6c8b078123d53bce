// The configuration text: set and get round trip, line rules, and each error with its text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "corvel/platform/wireguard/device.hpp"
#include "tests/unit/wireguard/keys.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"

namespace corvel::wg {
namespace {

using testing::generateKeyPair;
using testing::MemoryTun;

std::shared_ptr<Device> newDevice() {
    return Device::create(std::make_shared<MemoryTun>(), makeDefaultBind(),
                          Logger{LogLevel::Silent, "corvel: "});
}

std::string errorOf(const Status& s) { return s ? s->message : "<none>"; }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

TEST(IpcSet, PortInUseIsAddressInUse) {
    auto holder = newDevice();
    ASSERT_FALSE(holder->ipcSet("listen_port=0\n"));
    ASSERT_FALSE(holder->up());
    const std::string dump = holder->ipcGet().value();
    const auto at = dump.find("listen_port=");
    ASSERT_NE(at, std::string::npos);
    const std::string port = dump.substr(at + 12, dump.find('\n', at) - at - 12);
    ASSERT_NE(port, "0");

    // At bring-up.
    auto second = newDevice();
    ASSERT_FALSE(second->ipcSet("listen_port=" + port + "\n"));
    const std::string upError = errorOf(second->up());
    EXPECT_EQ(upError.rfind("IPC error -98: failed to bind listen_port " + port + ": ", 0), 0u) << upError;
    // On a device that is up.
    auto third = newDevice();
    ASSERT_FALSE(third->up());
    const std::string setError = errorOf(third->ipcSet("listen_port=" + port + "\n"));
    EXPECT_EQ(setError.rfind("IPC error -98: failed to set listen_port " + port + ": ", 0), 0u) << setError;
    // A later set of a free port brings the sockets back.
    EXPECT_EQ(errorOf(third->ipcSet("listen_port=0\n")), "<none>");
    for (auto& d : {holder, second, third}) d->close();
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
