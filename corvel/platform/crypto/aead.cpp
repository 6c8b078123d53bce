// ChaCha20-Poly1305 over one open libgcrypt cipher handle: the key is set once, and each
// message costs only setiv, authenticate, encrypt or decrypt, and the tag.
#include <gcrypt.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/gcrypt_check.hpp"
#include "corvel/platform/crypto/primitives.hpp"

namespace corvel::crypto {

namespace {

bool overlap(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::less<const std::uint8_t*> before;
    return n != 0 && before(a, b + n) && before(b, a + n);
}

// Puts the input where the output goes, so that the cipher always runs either in place or
// between disjoint buffers (libgcrypt handles both, but not a shifted overlap).
const std::uint8_t* stage(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (in == out || !overlap(in, out, n)) return in;
    std::memmove(out, in, n);
    return out;
}

class Cipher {
public:
    explicit Cipher(const Key& key) {
        initialize();
        check(gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0),
              "ChaCha20-Poly1305 open");
        gcry_error_t err = gcry_cipher_setkey(handle_, key.data(), key.size());
        if (err) gcry_cipher_close(handle_);
        check(err, "ChaCha20-Poly1305 key");
    }
    // Closing wipes the key schedule.
    ~Cipher() { gcry_cipher_close(handle_); }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    void seal(const Nonce& nonce, Bytes plain, Bytes aad, MutableBytes out) {
        const std::size_t n = plain.size();
        if (out.size() < n + TagSize) throw std::invalid_argument("seal: output too small");
        start(nonce, aad);
        if (n != 0) {
            const std::uint8_t* in = stage(plain.data(), out.data(), n);
            if (in == out.data()) {
                check(gcry_cipher_encrypt(handle_, out.data(), n, nullptr, 0), "encrypt");
            } else {
                check(gcry_cipher_encrypt(handle_, out.data(), n, in, n), "encrypt");
            }
        }
        check(gcry_cipher_gettag(handle_, out.data() + n, TagSize), "tag");
    }

    bool open(const Nonce& nonce, Bytes sealed, Bytes aad, MutableBytes out) {
        if (sealed.size() < TagSize) return false;
        const std::size_t n = sealed.size() - TagSize;
        if (out.size() < n) throw std::invalid_argument("open: output too small");
        // Kept aside: the output may cover the tag.
        std::array<std::uint8_t, TagSize> tag;
        std::memcpy(tag.data(), sealed.data() + n, TagSize);
        start(nonce, aad);
        if (n != 0) {
            const std::uint8_t* in = stage(sealed.data(), out.data(), n);
            if (in == out.data()) {
                check(gcry_cipher_decrypt(handle_, out.data(), n, nullptr, 0), "decrypt");
            } else {
                check(gcry_cipher_decrypt(handle_, out.data(), n, in, n), "decrypt");
            }
        }
        if (gcry_cipher_checktag(handle_, tag.data(), TagSize) == 0) return true;
        // Plaintext that failed its tag never leaves.
        wipe(out.first(n));
        return false;
    }

private:
    void start(const Nonce& nonce, Bytes aad) {
        check(gcry_cipher_setiv(handle_, nonce.data(), nonce.size()), "nonce");
        if (!aad.empty()) check(gcry_cipher_authenticate(handle_, aad.data(), aad.size()), "aad");
    }

    gcry_cipher_hd_t handle_ = nullptr;
};

}  // namespace

struct Aead::Handle : Cipher {
    using Cipher::Cipher;
};

Nonce counterNonce(std::uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Aead::Aead(const Key& key) : handle_(std::make_unique<Handle>(key)) {}

Aead::~Aead() = default;

void Aead::seal(std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out) {
    handle_->seal(counterNonce(counter), plain, aad, out);
}

bool Aead::open(std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out) {
    return handle_->open(counterNonce(counter), sealed, aad, out);
}

void chachaPolySeal(const Key& key, const Nonce& nonce, Bytes plain, Bytes aad, MutableBytes out) {
    Cipher(key).seal(nonce, plain, aad, out);
}

bool chachaPolyOpen(const Key& key, const Nonce& nonce, Bytes sealed, Bytes aad, MutableBytes out) {
    return Cipher(key).open(nonce, sealed, aad, out);
}

void aeadSeal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out) {
    chachaPolySeal(key, counterNonce(counter), plain, aad, out);
}

bool aeadOpen(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out) {
    return chachaPolyOpen(key, counterNonce(counter), sealed, aad, out);
}

}  // namespace corvel::crypto
