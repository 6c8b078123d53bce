#include "corvel/platform/wireguard/endpoint.hpp"

#include "corvel/platform/net/host_port.hpp"

namespace corvel::wg {
namespace {

Error invalid(std::string_view text) {
    return Error{"invalid endpoint \"" + std::string(text) + "\""};
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid(text);
    std::string_view host = text.substr(0, colon);
    Endpoint e;
    auto port = net::parsePort(text.substr(colon + 1));
    if (!port) return invalid(text);
    e.port = *port;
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
