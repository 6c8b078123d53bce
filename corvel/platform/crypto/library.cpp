// libgcrypt's one-time set-up, and the byte helpers that every primitive uses.
#include <gcrypt.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "corvel/platform/crypto/crypto.hpp"

namespace corvel::crypto {

namespace {

constexpr const char* MinimumVersion = "1.10.0";
constexpr int SecureMemoryBytes = 32768;

void setUp() {
    if (!gcry_check_version(MinimumVersion)) {
        throw std::runtime_error(std::string("libgcrypt ") + MinimumVersion +
                                 " or later is required, found " + gcry_check_version(nullptr));
    }
    // Another part of the process may have set libgcrypt up already; it is then left as is.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, SecureMemoryBytes, 0);
    // Grow the secure pool instead of failing when many handshakes run at once.
    gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, SecureMemoryBytes, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

}  // namespace

void initialize() {
    static std::once_flag once;
    std::call_once(once, setUp);
}

void wipe(MutableBytes bytes) {
    if (bytes.empty()) return;
    std::memset(bytes.data(), 0, bytes.size());
    // The barrier makes the stores observable, so they survive even right before a free.
    asm volatile("" : : "r"(bytes.data()) : "memory");
}

bool equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= a[i] ^ b[i];
        // Hides diff's value from the optimiser, which could otherwise stop at the first
        // differing byte.
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

void randomBytes(MutableBytes out) {
    initialize();
    gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

bool SecretKey::isZero() const {
    std::uint8_t bits = 0;
    for (std::uint8_t b : key_) {
        bits |= b;
        asm volatile("" : "+r"(bits));
    }
    return bits == 0;
}

}  // namespace corvel::crypto
