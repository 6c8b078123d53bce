#include "corvel/platform/wireguard/endpoint.hpp"

namespace corvel::wg {
namespace {

Error invalid(std::string_view text) {
    return Error{"invalid endpoint \"" + std::string(text) + "\""};
}

bool parsePort(std::string_view s, std::uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid(text);
    std::string_view host = text.substr(0, colon);
    Endpoint e;
    if (!parsePort(text.substr(colon + 1), e.port)) return invalid(text);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    auto addr = net::parseAddress(host, bracketed);
    if (!addr || addr->v6 != bracketed) return invalid(text);
    e.addr = *addr;
    if (auto v4 = e.addr.asV4(); v4 && e.addr.v6) e.addr = net::IpAddr::fromV4(*v4);
    e.valid = true;
    return e;
}

std::string formatEndpoint(const Endpoint& e) {
    std::string host = e.addr.toString();
    return net::joinHostPort(host, e.port);
}

}  // namespace corvel::wg
