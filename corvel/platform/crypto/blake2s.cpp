// BLAKE2s (plain and keyed) from libgcrypt, and HMAC-BLAKE2s and the key derivation built on it.
#include <gcrypt.h>

#include <cstring>
#include <stdexcept>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/crypto/gcrypt_check.hpp"
#include "corvel/platform/crypto/primitives.hpp"

namespace corvel::crypto {

namespace {

constexpr std::size_t BlockSize = 64;
constexpr std::size_t MaxKeySize = 32;

int algorithmFor(std::size_t digestSize) {
    switch (digestSize) {
        case 16: return GCRY_MD_BLAKE2S_128;
        case 20: return GCRY_MD_BLAKE2S_160;
        case 28: return GCRY_MD_BLAKE2S_224;
        case 32: return GCRY_MD_BLAKE2S_256;
    }
    throw std::invalid_argument("BLAKE2s digest size must be 16, 20, 28 or 32 bytes");
}

// One running BLAKE2s computation; closing the handle wipes libgcrypt's state and key.
class Digest {
public:
    Digest(std::size_t digestSize, Bytes key) : algorithm_(algorithmFor(digestSize)) {
        if (key.size() > MaxKeySize) throw std::invalid_argument("BLAKE2s key longer than 32 bytes");
        initialize();
        check(gcry_md_open(&handle_, algorithm_, 0), "BLAKE2s open");
        if (!key.empty()) {
            gcry_error_t err = gcry_md_setkey(handle_, key.data(), key.size());
            if (err) gcry_md_close(handle_);
            check(err, "BLAKE2s key");
        }
    }
    ~Digest() { gcry_md_close(handle_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void write(Bytes part) {
        if (!part.empty()) gcry_md_write(handle_, part.data(), part.size());
    }
    void write(std::initializer_list<Bytes> parts) {
        for (Bytes part : parts) write(part);
    }
    void finish(MutableBytes out) {
        std::memcpy(out.data(), gcry_md_read(handle_, algorithm_), out.size());
    }

private:
    int algorithm_;
    gcry_md_hd_t handle_ = nullptr;
};

}  // namespace

void blake2sDigest(MutableBytes out, Bytes key, std::initializer_list<Bytes> parts) {
    Digest digest(out.size(), key);
    digest.write(parts);
    digest.finish(out);
}

Hash blake2s(std::initializer_list<Bytes> parts) {
    Hash out;
    blake2sDigest(out, {}, parts);
    return out;
}

Mac mac16(Bytes key, std::initializer_list<Bytes> parts) {
    Mac out;
    blake2sDigest(out, key, parts);
    return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
    std::array<std::uint8_t, BlockSize> block{};
    if (key.size() > BlockSize) {
        Hash hashed = blake2s({key});
        std::memcpy(block.data(), hashed.data(), hashed.size());
        wipe(hashed);
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }

    std::array<std::uint8_t, BlockSize> pad;
    for (std::size_t i = 0; i < BlockSize; ++i) pad[i] = block[i] ^ 0x36;
    Hash inner;
    {
        Digest digest(HashSize, {});
        digest.write(pad);
        digest.write(parts);
        digest.finish(inner);
    }
    for (std::size_t i = 0; i < BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    Hash out = blake2s({pad, inner});

    wipe(block);
    wipe(pad);
    wipe(inner);
    return out;
}

void kdf(Bytes chainingKey, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
    if (!out1) throw std::invalid_argument("kdf needs its first output");
    // Every output is computed before any is written, so outputs may alias the inputs.
    Hash secret = hmac(chainingKey, {input});
    const std::uint8_t one = 1, two = 2, three = 3;
    Hash t1 = hmac(secret, {Bytes(&one, 1)});
    Hash t2{}, t3{};
    if (out2 || out3) t2 = hmac(secret, {t1, Bytes(&two, 1)});
    if (out3) t3 = hmac(secret, {t2, Bytes(&three, 1)});

    *out1 = t1;
    if (out2) *out2 = t2;
    if (out3) *out3 = t3;
    wipe(secret);
    wipe(t1);
    wipe(t2);
    wipe(t3);
}

}  // namespace corvel::crypto
