#include "corvel/platform/net/host_port.hpp"

#include <gtest/gtest.h>

using corvel::net::parsePort;
using corvel::net::splitHostPort;

namespace {

struct SplitCase {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
};

TEST(HostPort, SplitsAtTheLastColonWithBracketsForIPv6) {
    const SplitCase cases[] = {
        {"example.com:443", true, "example.com", "443"},
        {"10.1.2.3:0443", true, "10.1.2.3", "0443"},
        {"[::1]:80", true, "::1", "80"},
        {"[::ffff:10.1.2.3]:443", true, "::ffff:10.1.2.3", "443"},
        {"[name]:80", true, "name", "80"},  // a bracketed host need not be IPv6
        {":80", true, "", "80"},
        {"[]:80", true, "", "80"},
        {"host:", true, "host", ""},  // the port parser rejects the empty port
        {"host:http", true, "host", "http"},
        {"host", false, "", ""},
        {"", false, "", ""},
        {"::1:80", false, "", ""},
        {"a:b:80", false, "", ""},
        {"[::1]80", false, "", ""},
        {"[::1]x:80", false, "", ""},
        {"[::1", false, "", ""},
        {"[::1]:8]0", false, "", ""},
        {"[a]:b]:80", false, "", ""},
        {"a[b:80", false, "", ""},
        {"ab]:80", false, "", ""},
        {"x[::1]:80", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = splitHostPort(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->host, c.host) << c.text;
            EXPECT_EQ(r->port, c.port) << c.text;
        }
    }
}

TEST(HostPort, PortIsSixteenBitDecimal) {
    const struct {
        const char* text;
        int value;  // -1: rejected
    } cases[] = {
        {"0", 0},     {"443", 443},  {"0443", 443}, {"65535", 65535}, {"00000000065535", 65535},
        {"65536", -1}, {"99999999999999999999", -1}, {"", -1}, {"+80", -1}, {"-1", -1},
        {" 80", -1},  {"80 ", -1},   {"8a", -1},    {"http", -1},
    };
    for (const auto& c : cases) {
        auto r = parsePort(c.text);
        EXPECT_EQ(r.ok(), c.value >= 0) << c.text;
        if (r.ok() && c.value >= 0) EXPECT_EQ(*r, c.value) << c.text;
    }
}

}  // namespace
