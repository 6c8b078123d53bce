// Cryptokey routing: which peer owns an address, by longest prefix match over the allowed IPs
// of all peers. A prefix belongs to one peer at most; adding it for another peer moves it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvel/platform/net/ip.hpp"

namespace corvel::wg {

// Clears the address bits beyond the prefix length.
inline net::IpPrefix maskedPrefix(net::IpPrefix p) {
    const int total = p.addr.bitLength();
    for (int bit = p.bits; bit < total; ++bit) {
        p.addr.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return p;
}

// Owner is a pointer-like handle of a peer, compared by identity.
template <class Owner>
class AllowedIps {
public:
    void insert(const net::IpPrefix& prefix, Owner owner) {
        const net::IpPrefix p = maskedPrefix(prefix);
        auto same = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.prefix == p; });
        if (same != entries_.end()) {
            same->owner = owner;
            same->order = nextOrder_++;
            return;
        }
        // Longest prefixes first, so the first match is the longest.
        auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.prefix.bits < p.bits;
        });
        entries_.insert(at, Entry{p, owner, nextOrder_++});
    }

    void removeOwner(Owner owner) {
        std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
    }

    void clear() { entries_.clear(); }

    // The owner of the address, or a default Owner when none holds it.
    Owner lookup(const net::IpAddr& addr) const {
        return addr.v6 ? lookupBytes(true, addr.bytes.data()) : lookupBytes(false, addr.bytes.data());
    }

    // Hot path: the address as raw bytes (4 for IPv4, 16 for IPv6).
    Owner lookupBytes(bool v6, const std::uint8_t* bytes) const {
        for (const Entry& e : entries_) {
            if (e.prefix.addr.v6 == v6 && matches(e.prefix, bytes)) return e.owner;
        }
        return Owner{};
    }

    // The prefixes of one owner, in the order they were added.
    std::vector<net::IpPrefix> prefixesOf(Owner owner) const {
        std::vector<const Entry*> mine;
        for (const Entry& e : entries_) {
            if (e.owner == owner) mine.push_back(&e);
        }
        std::sort(mine.begin(), mine.end(),
                  [](const Entry* a, const Entry* b) { return a->order < b->order; });
        std::vector<net::IpPrefix> out;
        out.reserve(mine.size());
        for (const Entry* e : mine) out.push_back(e->prefix);
        return out;
    }

private:
    struct Entry {
        net::IpPrefix prefix;  // masked
        Owner owner;
        std::uint64_t order;
    };

    static bool matches(const net::IpPrefix& p, const std::uint8_t* bytes) {
        const int whole = p.bits / 8;
        if (std::memcmp(p.addr.bytes.data(), bytes, whole) != 0) return false;
        const int rest = p.bits % 8;
        if (rest == 0) return true;
        const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
        return (bytes[whole] & mask) == p.addr.bytes[whole];
    }

    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace corvel::wg
