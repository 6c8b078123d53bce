// The address, prefix, prefix-list and host:port parsers on any text. What parses must come
// back the same through its text form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvel/platform/net/host_port.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/tunnel/prefix_list.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (bool zone : {false, true}) {
        if (auto a = net::parseAddress(text, zone)) {
            auto again = net::parseAddress(a->toString());
            require(again && *again == *a);
            require(a->v6 || text == a->toString());
        }
    }
    if (auto p = net::parsePrefix(text)) {
        require(p->bits >= 0 && p->bits <= p->addr.bitLength());
        auto again = net::parsePrefix(p->toString());
        require(again && *again == *p);
        require(p->contains(p->addr));
    }
    for (const auto& p : tunnel::parsePrefixList(text)) {
        auto again = net::parsePrefix(p.toString());
        require(again && *again == p);
    }
    if (auto hp = net::splitHostPort(text)) {
        require(hp->host.size() + hp->port.size() < text.size() || text.empty());
        require(hp->host.find(':') == std::string::npos || text.front() == '[');
        if (auto port = net::parsePort(hp->port)) {
            if (auto a = net::parseAddress(hp->host)) {
                auto joined = net::joinHostPort(a->toString(), *port);
                auto back = net::splitHostPort(joined);
                require(back && net::parseAddress(back->host).value() == *a &&
                        net::parsePort(back->port).value() == *port);
            }
        }
    }
    return 0;
}
