#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/platform/netstack/endpoint.hpp"

namespace corvel::netstack {
namespace {

TEST(Endpoint, ParsesIpLiteralsWithPorts) {
    struct Case { const char* text; const char* address; int port; };
    for (auto c : std::vector<Case>{{"10.77.0.1:7000", "10.77.0.1", 7000},
                                    {"0.0.0.0:1", "0.0.0.0", 1},
                                    {"[fd77::1]:65535", "fd77::1", 65535},
                                    {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80},
                                    {"10.77.0.1:007", "10.77.0.1", 7},
                                    {"10.77.0.1:0", "10.77.0.1", 0},
                                    {"[fd77::1]:000000000443", "fd77::1", 443}}) {
        auto e = parseEndpoint(c.text);
        ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().message;
        EXPECT_EQ(e->address, net::parseAddress(c.address).value()) << c.text;
        EXPECT_EQ(e->port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace corvel::netstack
