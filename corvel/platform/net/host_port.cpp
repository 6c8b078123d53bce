#include "corvel/platform/net/host_port.hpp"

namespace corvel::net {
namespace {

Error addressError(std::string_view text, const char* why) {
    return Error{"address " + std::string(text) + ": " + why};
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return addressError(text, "missing port in address");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);

    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return addressError(text, "missing ']' in address");
        if (close != host.size() - 1) {
            // Text after the "]" other than the port's colon.
            return addressError(text, host[close + 1] == ':' ? "too many colons in address"
                                                           : "missing port in address");
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return addressError(text, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos) {
        return addressError(text, "unexpected bracket in address");
    }
    return HostPort{std::string(host), std::string(port)};
}

Result<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return Error{"invalid port \"\": empty"};
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error{"invalid port \"" + std::string(text) + "\""};
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return Error{"invalid port \"" + std::string(text) + "\": out of range"};
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace corvel::net
