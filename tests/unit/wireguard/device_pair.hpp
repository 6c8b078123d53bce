// Two of our own devices over loopback UDP, each over an in-memory interface and a binding
// that records what flows: a (10.0.0.1) knows b's endpoint; b (10.0.0.2) learns a's from the
// handshake.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/device_impl.hpp"
#include "tests/unit/wireguard/keys.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"
#include "tests/unit/wireguard/recording_bind.hpp"

namespace corvel::wg::testing {

struct Side {
    std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
    RecordingBind* bind = nullptr;
    std::shared_ptr<Device> device;
    KeyPair keys = generateKeyPair();

    Side() {
        auto b = std::make_unique<RecordingBind>();
        bind = b.get();
        device = Device::create(tun, std::move(b), Logger{LogLevel::Silent, ""});
    }
    ~Side() { device->close(); }
    DeviceImpl& impl() { return static_cast<DeviceImpl&>(*device); }

    // The port the device listens on, as its configuration reports it.
    std::string port() const {
        const std::string dump = device->ipcGet().value();
        const auto at = dump.find("listen_port=");
        return dump.substr(at + 12, dump.find('\n', at) - at - 12);
    }
    int keepalivesSent() const {
        int n = 0;
        for (const auto& s : bind->sent()) n += s.bytes[0] == kTypeTransport && s.bytes.size() == 32;
        return n;
    }
    int keepalivesReceived() const {
        int n = 0;
        for (const auto& s : bind->received()) {
            n += s.bytes[0] == kTypeTransport && s.bytes.size() == 32;
        }
        return n;
    }
};

inline ::testing::AssertionResult applied(Status status, const char* what) {
    if (status) return ::testing::AssertionFailure() << what << ": " << status->message;
    return ::testing::AssertionSuccess();
}

// b comes up with a as its one peer, which owns `aRoute`; a's endpoint is left to learn.
inline ::testing::AssertionResult listenFor(Side& b, const Side& a, const std::string& aRoute) {
    auto set = applied(b.device->ipcSet("private_key=" + b.keys.privateHex + "\npublic_key=" +
                                        a.keys.publicHex + "\nallowed_ip=" + aRoute + "\n"),
                       "listener's configuration");
    return set ? applied(b.device->up(), "listener's bring-up") : set;
}

// a comes up with b as its one peer, reached at `bHost` on b's port, which owns `bRoute`.
inline ::testing::AssertionResult reach(Side& a, const Side& b, const std::string& bHost,
                                        const std::string& bRoute) {
    auto set = applied(a.device->ipcSet("private_key=" + a.keys.privateHex + "\npublic_key=" +
                                        b.keys.publicHex + "\nendpoint=" + bHost + ":" +
                                        b.port() + "\nallowed_ip=" + bRoute + "\n"),
                       "initiator's configuration");
    return set ? applied(a.device->up(), "initiator's bring-up") : set;
}

inline ::testing::AssertionResult bringUp(Side& a, Side& b,
                                          const std::string& aRoute = "10.0.0.1/32",
                                          const std::string& bRoute = "10.0.0.2/32",
                                          const std::string& bHost = "127.0.0.1") {
    auto listening = listenFor(b, a, aRoute);
    return listening ? reach(a, b, bHost, bRoute) : listening;
}

// The pair, up before each test.
class DevicePair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bringUp(a, b)); }

    Side a, b;
};

}  // namespace corvel::wg::testing
