#include "corvel/platform/wireguard/cookie.hpp"

#include <cstring>

#include "corvel/platform/wireguard/noise.hpp"

namespace corvel::wg {
namespace {

using crypto::Bytes;

Bytes label(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

// The source as the cookie covers it: address bytes, then the port big-endian.
std::size_t sourceBytes(const Endpoint& e, std::array<std::uint8_t, 18>& out) {
    const std::size_t n = e.addr.v6 ? 16 : 4;
    std::memcpy(out.data(), e.addr.bytes.data(), n);
    out[n] = static_cast<std::uint8_t>(e.port >> 8);
    out[n + 1] = static_cast<std::uint8_t>(e.port);
    return n + 2;
}

Bytes beforeMac1(std::span<const std::uint8_t> msg) { return msg.first(msg.size() - 32); }
Bytes beforeMac2(std::span<const std::uint8_t> msg) { return msg.first(msg.size() - 16); }
Bytes mac1Of(std::span<const std::uint8_t> msg) { return msg.subspan(msg.size() - 32, 16); }
Bytes mac2Of(std::span<const std::uint8_t> msg) { return msg.subspan(msg.size() - 16, 16); }

}  // namespace

void CookieChecker::setPublicKey(const crypto::Key& ourPublic) {
    std::lock_guard lock(mutex_);
    mac1Key_ = crypto::blake2s({label(kLabelMac1), ourPublic});
    encryptionKey_ = crypto::blake2s({label(kLabelCookie), ourPublic});
}

bool CookieChecker::mac1Valid(std::span<const std::uint8_t> msg) const {
    crypto::Hash key;
    {
        std::lock_guard lock(mutex_);
        key = mac1Key_;
    }
    const crypto::Mac mac = crypto::mac16(key, {beforeMac1(msg)});
    return crypto::equal(mac, mac1Of(msg));
}

crypto::Mac CookieChecker::cookieFor(const Endpoint& source) {
    const auto now = Clock::now();
    if (!secretSet_ || now - secretBorn_ >= kCookieLifetime) {
        crypto::randomBytes(secret_.bytes());
        secretBorn_ = now;
        secretSet_ = true;
    }
    std::array<std::uint8_t, 18> src;
    const std::size_t n = sourceBytes(source, src);
    return crypto::mac16(secret_.bytes(), {Bytes(src.data(), n)});
}

bool CookieChecker::mac2Valid(std::span<const std::uint8_t> msg, const Endpoint& source) {
    std::lock_guard lock(mutex_);
    const crypto::Mac cookie = cookieFor(source);
    const crypto::Mac mac = crypto::mac16(cookie, {beforeMac2(msg)});
    return crypto::equal(mac, mac2Of(msg));
}

void CookieChecker::makeReply(std::span<const std::uint8_t> msg, std::uint32_t receiver,
                              const Endpoint& source,
                              std::span<std::uint8_t, kCookieReplySize> out) {
    std::lock_guard lock(mutex_);
    std::memset(out.data(), 0, out.size());
    out[0] = kTypeCookieReply;
    storeLe32(&out[4], receiver);
    auto nonce = out.subspan<8, crypto::XNonceSize>();
    crypto::randomBytes(nonce);
    const crypto::Mac cookie = cookieFor(source);
    crypto::xaeadSeal(encryptionKey_, nonce, cookie, mac1Of(msg), out.subspan(32, 32));
}

void CookieGenerator::setPeerKey(const crypto::Key& peerPublic) {
    std::lock_guard lock(mutex_);
    mac1Key_ = crypto::blake2s({label(kLabelMac1), peerPublic});
    decryptionKey_ = crypto::blake2s({label(kLabelCookie), peerPublic});
    cookieSet_ = false;
    lastMac1Set_ = false;
}

void CookieGenerator::addMacs(std::span<std::uint8_t> msg) {
    std::lock_guard lock(mutex_);
    const crypto::Mac mac1 = crypto::mac16(mac1Key_, {beforeMac1(msg)});
    std::memcpy(&msg[msg.size() - 32], mac1.data(), 16);
    lastMac1_ = mac1;
    lastMac1Set_ = true;
    if (cookieSet_ && Clock::now() - cookieBorn_ < kCookieLifetime) {
        const crypto::Mac mac2 = crypto::mac16(cookie_, {beforeMac2(msg)});
        std::memcpy(&msg[msg.size() - 16], mac2.data(), 16);
    } else {
        std::memset(&msg[msg.size() - 16], 0, 16);
    }
}

bool CookieGenerator::consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply) {
    std::lock_guard lock(mutex_);
    if (!lastMac1Set_) return false;
    crypto::Mac cookie;
    auto nonce = reply.subspan<8, crypto::XNonceSize>();
    if (!crypto::xaeadOpen(decryptionKey_, nonce, reply.subspan(32, 32), lastMac1_, cookie)) {
        return false;
    }
    cookie_ = cookie;
    cookieBorn_ = Clock::now();
    cookieSet_ = true;
    return true;
}

bool CookieGenerator::hasCookie() const {
    std::lock_guard lock(mutex_);
    return cookieSet_ && Clock::now() - cookieBorn_ < kCookieLifetime;
}

}  // namespace corvel::wg
