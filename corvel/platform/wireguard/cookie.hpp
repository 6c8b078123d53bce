// mac1, mac2 and cookie replies: the handshake's defence against floods.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/constants.hpp"
#include "corvel/platform/wireguard/endpoint.hpp"

namespace corvel::wg {

// Checks the macs of handshake messages sent to us, and makes cookie replies.
class CookieChecker {
public:
    // Our static public key; the keys of mac1 and of the cookie's encryption derive from it.
    void setPublicKey(const crypto::Key& ourPublic);

    // msg is a whole initiation or response.
    bool mac1Valid(std::span<const std::uint8_t> msg) const;
    bool mac2Valid(std::span<const std::uint8_t> msg, const Endpoint& source);
    // The cookie reply to msg, whose sender index is `receiver`.
    void makeReply(std::span<const std::uint8_t> msg, std::uint32_t receiver,
                   const Endpoint& source, std::span<std::uint8_t, kCookieReplySize> out);

private:
    crypto::Mac cookieFor(const Endpoint& source);

    mutable std::mutex mutex_;
    crypto::Hash mac1Key_{};
    crypto::Key encryptionKey_{};
    crypto::SecretKey secret_;
    Clock::time_point secretBorn_{};
    bool secretSet_ = false;
};

// Adds the macs to handshake messages we send to one peer, and keeps the cookie it sent us.
class CookieGenerator {
public:
    void setPeerKey(const crypto::Key& peerPublic);

    // Writes mac1 and, with a cookie younger than its lifetime, mac2 into msg.
    void addMacs(std::span<std::uint8_t> msg);
    // Takes a cookie reply to the last message we sent; false when it does not open.
    bool consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply);
    bool hasCookie() const;

private:
    mutable std::mutex mutex_;
    crypto::Hash mac1Key_{};
    crypto::Key decryptionKey_{};
    crypto::Mac lastMac1_{};
    bool lastMac1Set_ = false;
    crypto::Mac cookie_{};
    Clock::time_point cookieBorn_{};
    bool cookieSet_ = false;
};

}  // namespace corvel::wg
