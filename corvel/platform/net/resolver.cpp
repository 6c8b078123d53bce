#include "corvel/platform/net/resolver.hpp"

#include <cstring>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/lookup.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#endif

namespace corvel::net {

std::vector<Ip4> resolveIPv4(std::string_view host, Deadline deadline) {
    if (host.empty()) return {};
    if (auto literal = parseAddress(host, /*allowZone=*/true)) {
        if (auto v4 = literal->asV4()) return {*v4};
        return {};
    }
    auto found = lookupHost(host, AF_INET, deadline);
    if (!found) return {};
    std::vector<Ip4> out;
    for (const auto& a : *found) {
        if (a.family() != AF_INET) continue;
        Ip4 ip{};
        const auto& sin = reinterpret_cast<const sockaddr_in&>(a.storage);
        std::memcpy(ip.data(), &sin.sin_addr, 4);
        out.push_back(ip);
    }
    return out;
}

}  // namespace corvel::net
