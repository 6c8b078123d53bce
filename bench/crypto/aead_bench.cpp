// Seal and open of one 1420-byte packet per iteration, on one core: libgcrypt's own calls on
// an open handle, then the same work through Aead. The ratio Aead/raw is the figure to watch.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "corvel/platform/crypto/crypto.hpp"

namespace {

using namespace corvel::crypto;

constexpr std::size_t PacketSize = 1420;

Key benchKey() {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return key;
}

void fillNonce(std::uint8_t* nonce, std::uint64_t counter) {
    for (int i = 0; i < 4; ++i) nonce[i] = 0;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

struct RawHandle {
    gcry_cipher_hd_t hd = nullptr;
    RawHandle() {
        initialize();
        Key key = benchKey();
        if (gcry_cipher_open(&hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) ||
            gcry_cipher_setkey(hd, key.data(), key.size())) {
            throw std::runtime_error("libgcrypt cipher set-up failed");
        }
    }
    ~RawHandle() { gcry_cipher_close(hd); }
};

void RawSeal(benchmark::State& state) {
    RawHandle raw;
    std::vector<std::uint8_t> plain(PacketSize, 0x42), out(PacketSize + TagSize);
    std::uint8_t nonce[12];
    std::uint64_t counter = 0;
    for (auto _ : state) {
        fillNonce(nonce, counter++);
        gcry_cipher_setiv(raw.hd, nonce, sizeof nonce);
        gcry_cipher_encrypt(raw.hd, out.data(), PacketSize, plain.data(), PacketSize);
        gcry_cipher_gettag(raw.hd, out.data() + PacketSize, TagSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PacketSize));
}

void RawOpen(benchmark::State& state) {
    RawHandle raw;
    std::vector<std::uint8_t> plain(PacketSize, 0x42), sealed(PacketSize + TagSize), out(PacketSize);
    aeadSeal(benchKey(), 7, plain, {}, sealed);
    std::uint8_t nonce[12];
    for (auto _ : state) {
        fillNonce(nonce, 7);
        gcry_cipher_setiv(raw.hd, nonce, sizeof nonce);
        gcry_cipher_decrypt(raw.hd, out.data(), PacketSize, sealed.data(), PacketSize);
        if (gcry_cipher_checktag(raw.hd, sealed.data() + PacketSize, TagSize)) {
            state.SkipWithError("tag failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PacketSize));
}

void AeadSeal(benchmark::State& state) {
    Aead aead(benchKey());
    std::vector<std::uint8_t> plain(PacketSize, 0x42), out(PacketSize + TagSize);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        aead.seal(counter++, plain, {}, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PacketSize));
}

void AeadOpen(benchmark::State& state) {
    Aead aead(benchKey());
    std::vector<std::uint8_t> plain(PacketSize, 0x42), sealed(PacketSize + TagSize), out(PacketSize);
    aead.seal(7, plain, {}, sealed);
    for (auto _ : state) {
        if (!aead.open(7, sealed, {}, out)) {
            state.SkipWithError("tag failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PacketSize));
}

// In place, as the data path does it inside the packet buffer.
void AeadSealInPlace(benchmark::State& state) {
    Aead aead(benchKey());
    std::vector<std::uint8_t> buffer(PacketSize + TagSize, 0x42);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        aead.seal(counter++, Bytes(buffer.data(), PacketSize), {}, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PacketSize));
}

BENCHMARK(RawSeal);
BENCHMARK(AeadSeal);
BENCHMARK(AeadSealInPlace);
BENCHMARK(RawOpen);
BENCHMARK(AeadOpen);

}  // namespace

BENCHMARK_MAIN();
