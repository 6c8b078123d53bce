// Cryptokey routing table: longest prefix match over IPv4 and IPv6, prefixes moving owners.
#include <gtest/gtest.h>

#include "corvel/platform/wireguard/allowed_ips.hpp"

namespace corvel::wg {
namespace {

net::IpPrefix prefix(const char* text) { return net::parsePrefix(text).value(); }
net::IpAddr addr(const char* text) { return net::parseAddress(text).value(); }

TEST(AllowedIps, LongestPrefixWins) {
    AllowedIps<int> table;  // owner 0 means none
    table.insert(prefix("0.0.0.0/0"), 1);
    table.insert(prefix("10.0.0.0/8"), 2);
    table.insert(prefix("10.1.2.3/24"), 3);  // host bits are dropped
    table.insert(prefix("10.1.2.128/25"), 4);
    table.insert(prefix("10.1.2.200/32"), 5);
    table.insert(prefix("fd00::/8"), 6);
    table.insert(prefix("fd77::/64"), 7);
    table.insert(prefix("fd77::2/128"), 8);
    table.insert(prefix("::ffff:0:0/96"), 9);
    struct Case {
        const char* address;
        int owner;
    };
    const Case cases[] = {
        {"192.0.2.1", 1},     {"10.200.0.1", 2},  {"10.1.2.1", 3},   {"10.1.2.127", 3},
        {"10.1.2.128", 4},    {"10.1.2.200", 5},  {"10.1.2.201", 4}, {"fd12::1", 6},
        {"fd77::1", 7},       {"fd77::2", 8},     {"fd77:0:0:1::2", 6},
        {"2001:db8::1", 0},   {"::ffff:10.1.2.3", 9},  // a mapped address is IPv6 here
    };
    for (const auto& c : cases) EXPECT_EQ(table.lookup(addr(c.address)), c.owner) << c.address;
}

TEST(AllowedIps, NonOctetLengths) {
    AllowedIps<int> table;
    table.insert(prefix("172.16.0.0/12"), 1);
    table.insert(prefix("2001:db8:8000::/33"), 2);
    EXPECT_EQ(table.lookup(addr("172.31.255.255")), 1);
    EXPECT_EQ(table.lookup(addr("172.32.0.0")), 0);
    EXPECT_EQ(table.lookup(addr("172.15.255.255")), 0);
    EXPECT_EQ(table.lookup(addr("2001:db8:ffff::1")), 2);
    EXPECT_EQ(table.lookup(addr("2001:db8:7fff::1")), 0);
}

TEST(AllowedIps, PrefixMovesToTheLatestOwner) {
    AllowedIps<int> table;
    table.insert(prefix("10.0.0.0/24"), 1);
    table.insert(prefix("10.0.1.0/24"), 1);
    table.insert(prefix("10.0.0.7/24"), 2);  // the same prefix once masked
    EXPECT_EQ(table.lookup(addr("10.0.0.1")), 2);
    EXPECT_EQ(table.prefixesOf(1), std::vector<net::IpPrefix>{prefix("10.0.1.0/24")});
    EXPECT_EQ(table.prefixesOf(2), std::vector<net::IpPrefix>{prefix("10.0.0.0/24")});
    table.removeOwner(2);
    EXPECT_EQ(table.lookup(addr("10.0.0.1")), 0);
    EXPECT_EQ(table.lookup(addr("10.0.1.1")), 1);
}

TEST(AllowedIps, PrefixesOfKeepInsertionOrder) {
    AllowedIps<int> table;
    table.insert(prefix("10.0.0.0/8"), 1);
    table.insert(prefix("fd77::/64"), 1);
    table.insert(prefix("10.7.0.1/32"), 1);
    const std::vector<net::IpPrefix> expected{prefix("10.0.0.0/8"), prefix("fd77::/64"),
                                              prefix("10.7.0.1/32")};
    EXPECT_EQ(table.prefixesOf(1), expected);
}

}  // namespace
}  // namespace corvel::wg
