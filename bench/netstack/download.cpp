// One TCP download through the tunnel's stack, timed: GET /bytes/N from the fixture's HTTP
// server. Prints the body's size, seconds and MB/s on one line.
//
//   netstack_download tunnel BYTES   under tests/fixture/with-peer: engine + lwIP to the peer
//   netstack_download tun BYTES      under tests/e2e/netstack/with-tun-namespace: lwIP over a
//                                    TUN device to the Linux stack in the namespace
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvel/platform/netstack/stack.hpp"
#include "corvel/platform/wireguard/device.hpp"
#ifdef CORVEL_BENCH_TUN
#include "tun_pump.hpp"
#endif

using namespace corvel;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "netstack_download: %s\n", message.c_str());
    return 1;
}

// Sends the request and reads to the end; returns the body's size or -1.
long long download(net::Connection& c, unsigned long long bytes) {
    std::string request = "GET /bytes/" + std::to_string(bytes) +
                          " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (c.write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) return -1;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::string head;
    long long body = -1, total = 0;
    for (;;) {
        auto r = c.read(buf);
        if (!r || *r == 0) break;
        total += static_cast<long long>(*r);
        if (body < 0) {
            head.append(reinterpret_cast<char*>(buf.data()), *r);
            auto end = head.find("\r\n\r\n");
            if (end != std::string::npos) body = static_cast<long long>(head.size() - end - 4);
        } else {
            body += static_cast<long long>(*r);
        }
    }
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: netstack_download tunnel|tun BYTES");
    std::string mode = argv[1];
    unsigned long long bytes = std::strtoull(argv[2], nullptr, 10);

    std::string local, server;
    std::shared_ptr<wg::Device> device;
    if (mode == "tunnel") {
        local = env("CORVEL_TUNNEL_ADDR", "10.77.0.2");
        server = env("CORVEL_PEER_INNER", "10.77.0.1");
    } else if (mode == "tun") {
        local = "10.77.0.2";
        server = "10.77.0.1";
    } else {
        return fail("unknown mode " + mode);
    }
    auto stack = netstack::createStack(net::parseAddress(local).value(), 1420);
    if (!stack) return fail(stack.error().message);

#ifdef CORVEL_BENCH_TUN
    std::unique_ptr<netstack::testing::TunPump> pump;
#endif
    if (mode == "tunnel") {
        std::ifstream in(env("CORVEL_PEER_CONFIG", ""), std::ios::binary);
        std::stringstream config;
        config << in.rdbuf();
        device = wg::Device::create(stack->tun, wg::makeDefaultBind(),
                                    wg::Logger{wg::LogLevel::Error, "corvel: "});
        if (auto err = device->ipcSet(config.str())) return fail(err->message);
        if (auto err = device->up()) return fail(err->message);
    } else {
#ifdef CORVEL_BENCH_TUN
        pump = std::make_unique<netstack::testing::TunPump>("cvtun0", 1420, "10.77.0.1/24",
                                                            "fd77::1/64");
        pump->attach(stack->tun);
#else
        return fail("this build has no TUN mode");
#endif
    }

    auto started = Clock::now();
    auto conn = stack->network->dial(server + ":" + env("CORVEL_HTTP_PORT", "8080"), Clock::now() + 20s);
    if (!conn) return fail(conn.error().message);
    long long body = download(*conn.value(), bytes);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    conn.value()->close();
    if (device) device->close();
    if (body != static_cast<long long>(bytes))
        return fail("got " + std::to_string(body) + " of " + std::to_string(bytes) + " bytes");
    std::printf("%llu bytes in %.3f s: %.1f MB/s\n", bytes, seconds, bytes / seconds / 1e6);
    return 0;
}
