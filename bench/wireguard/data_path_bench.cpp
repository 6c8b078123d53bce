// One 1420-byte IP packet per iteration, sealed and opened on one core.
//  - RawSealOpen: libgcrypt's ChaCha20-Poly1305 on an open handle, seal then open.
//  - EngineDataPath: the packet enters device a from its interface (cryptokey routing,
//    padding, counter, seal), leaves through a binding that keeps it in memory, and enters
//    device b (index lookup, open in place, replay window, source check) up to b's interface.
// The figure to watch is EngineDataPath's bytes per second over RawSealOpen's, and
// allocs_per_packet, which must be 0.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "corvel/platform/wireguard/device_impl.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvel;
using namespace corvel::wg;

constexpr std::size_t kPacket = 1420;

// Keeps the last datagram sent; also carries the handshake between the two devices.
class MemoryBind final : public Bind {
public:
    std::optional<BindError> open(std::uint16_t, std::uint16_t& bound) override {
        bound = 1;
        return std::nullopt;
    }
    void interrupt() override {}
    void close() override {}
    bool has(Family) const override { return false; }  // no receive threads
    std::optional<std::size_t> receive(Family, std::span<std::uint8_t>, Endpoint&) override {
        return std::nullopt;
    }
    bool send(const Endpoint&, std::span<const std::uint8_t> d) override {
        std::memcpy(last.data(), d.data(), d.size());
        size = d.size();
        return true;
    }
    void setMark(std::uint32_t) override {}

    std::array<std::uint8_t, 65536> last{};
    std::size_t size = 0;
};

// Counts what reaches the interface, copying nothing.
class CountingTun final : public Tun {
public:
    int mtu() const override { return 1420; }
    void setOutput(Output o) override { output = std::move(o); }
    void write(std::span<const std::uint8_t> p) override { bytes += p.size(); }
    void close() override { output = nullptr; }
    Output output;
    std::uint64_t bytes = 0;
};

std::string hexOf(const crypto::Key& k) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (auto b : k) s += {d[b >> 4], d[b & 15]};
    return s;
}

std::vector<std::uint8_t> ipPacket(const char* src, const char* dst) {
    std::vector<std::uint8_t> p(kPacket, 0x42);
    p[0] = 0x45;
    p[2] = kPacket >> 8;
    p[3] = kPacket & 0xff;
    p[9] = 17;
    auto s = net::parseAddress(src).value(), t = net::parseAddress(dst).value();
    std::copy_n(s.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(t.bytes.begin(), 4, p.begin() + 16);
    return p;
}

void RawSealOpen(benchmark::State& state) {
    crypto::initialize();
    gcry_cipher_hd_t enc, dec;
    std::uint8_t key[32] = {1, 2, 3};
    gcry_cipher_open(&enc, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    gcry_cipher_open(&dec, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    gcry_cipher_setkey(enc, key, 32);
    gcry_cipher_setkey(dec, key, 32);
    std::vector<std::uint8_t> buf(kPacket + 16, 0x42);
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        gcry_cipher_setiv(enc, nonce, 12);
        gcry_cipher_encrypt(enc, buf.data(), kPacket, nullptr, 0);
        gcry_cipher_gettag(enc, buf.data() + kPacket, 16);
        gcry_cipher_setiv(dec, nonce, 12);
        gcry_cipher_decrypt(dec, buf.data(), kPacket, nullptr, 0);
        if (gcry_cipher_checktag(dec, buf.data() + kPacket, 16)) {
            state.SkipWithError("tag failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    gcry_cipher_close(enc);
    gcry_cipher_close(dec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}

void EngineDataPath(benchmark::State& state) {
    auto tunA = std::make_shared<CountingTun>(), tunB = std::make_shared<CountingTun>();
    auto bindA = std::make_unique<MemoryBind>(), bindB = std::make_unique<MemoryBind>();
    MemoryBind* wireA = bindA.get();
    MemoryBind* wireB = bindB.get();
    auto a = Device::create(tunA, std::move(bindA), Logger{LogLevel::Silent, ""});
    auto b = Device::create(tunB, std::move(bindB), Logger{LogLevel::Silent, ""});
    auto& implB = static_cast<DeviceImpl&>(*b);
    auto& implA = static_cast<DeviceImpl&>(*a);
    const auto ka = crypto::x25519GeneratePrivate(), kb = crypto::x25519GeneratePrivate();
    a->ipcSet("private_key=" + hexOf(ka.bytes()) + "\npublic_key=" +
              hexOf(crypto::x25519Public(kb)) + "\nendpoint=127.0.0.1:2\nallowed_ip=10.0.0.2/32\n");
    b->ipcSet("private_key=" + hexOf(kb.bytes()) + "\npublic_key=" +
              hexOf(crypto::x25519Public(ka)) + "\nendpoint=127.0.0.1:1\nallowed_ip=10.0.0.1/32\n");
    a->up();
    b->up();
    const Endpoint fromA{net::parseAddress("127.0.0.1").value(), 1, true};
    const Endpoint fromB{net::parseAddress("127.0.0.1").value(), 2, true};
    auto packet = ipPacket("10.0.0.1", "10.0.0.2");
    // Handshake by hand over the in-memory wires: initiation, response, first data.
    tunA->output(packet);
    implB.onDatagram({wireA->last.data(), wireA->size}, fromA);
    implA.onDatagram({wireB->last.data(), wireB->size}, fromB);
    implB.onDatagram({wireA->last.data(), wireA->size}, fromA);
    if (tunB->bytes == 0) {
        state.SkipWithError("no handshake");
        return;
    }
    const std::uint64_t allocBefore = allocations.load();
    for (auto _ : state) {
        tunA->output(packet);
        implB.onDatagram({wireA->last.data(), wireA->size}, fromA);
    }
    const std::uint64_t allocs = allocations.load() - allocBefore;
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
    if (tunB->bytes < state.iterations() * kPacket) state.SkipWithError("packets lost");
    a->close();
    b->close();
}

BENCHMARK(RawSealOpen)->MinTime(2.0);
BENCHMARK(EngineDataPath)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
