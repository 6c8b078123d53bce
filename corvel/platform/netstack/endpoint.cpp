#include "corvel/platform/netstack/endpoint.hpp"

#include <string>

namespace corvel::netstack {

namespace {

Result<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return Error{"invalid port \"" + std::string(text) + "\""};
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error{"invalid port \"" + std::string(text) + "\""};
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Error{"invalid port \"" + std::string(text) + "\""};
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view hostport) {
    std::string_view host, port;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return Error{"missing ']' in address"};
        if (close + 1 >= hostport.size() || hostport[close + 1] != ':')
            return Error{"missing port in address"};
        host = hostport.substr(1, close - 1);
        port = hostport.substr(close + 2);
        auto address = net::parseAddress(host);
        if (!address || !address->v6) return Error{"invalid IPv6 address \"" + std::string(host) + "\""};
        auto number = parsePort(port);
        if (!number) return number.error();
        return Endpoint{*address, *number};
    }
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return Error{"missing port in address"};
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error{"too many colons in address"};
    auto number = parsePort(port);
    if (!number) return number.error();
    auto address = net::parseAddress(host);
    if (!address) {
        if (host.empty()) return Error{"missing host in address"};
        return Error{"lookup " + std::string(host) + ": no DNS servers"};
    }
    return Endpoint{*address, *number};
}

}  // namespace corvel::netstack
