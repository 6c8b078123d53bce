#include "corvel/platform/net/ip.hpp"

#include <gtest/gtest.h>

using corvel::net::parseAddress;
using corvel::net::parsePrefix;

namespace {

struct AddressCase {
    const char* text;
    bool ok;
    const char* canonical;  // toString() of the parsed address
};

TEST(IpAddress, ParsesOnlyTheStrictForms) {
    const AddressCase cases[] = {
        {"10.1.2.3", true, "10.1.2.3"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"256.1.1.1", false, ""},
        {"10.01.2.3", false, ""},
        {"10.1.2", false, ""},
        {"10.1.2.3.4", false, ""},
        {" 10.1.2.3", false, ""},
        {"10.1.2.3 ", false, ""},
        {"", false, ""},
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"1::", true, "1::"},
        {"2001:DB8::1", true, "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", true, "2001:db8::2:1"},
        {"1:0:0:2:0:0:0:3", true, "1:0:0:2::3"},
        {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
        {"1:0:3:4:5:6:7:8", true, "1:0:3:4:5:6:7:8"},
        {"::ffff:10.1.2.3", true, "::ffff:a01:203"},
        {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7:8:9", false, ""},
        {"1:2:3:4:5:6:7::8", false, ""},
        {"1::2::3", false, ""},
        {"1:::2", false, ""},
        {":1", false, ""},
        {"1:", false, ""},
        {"12345::1", false, ""},
        {"fe80::1%eth0", false, ""},
        {"[::1]", false, ""},
        {"g::1", false, ""},
    };
    for (const auto& c : cases) {
        auto r = parseAddress(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) EXPECT_EQ(r->toString(), c.canonical) << c.text;
    }
}

TEST(IpAddress, ZoneIsAcceptedOnlyWhenAskedAndDropped) {
    auto r = parseAddress("fe80::1%eth0", true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->toString(), "fe80::1");
    EXPECT_FALSE(parseAddress("fe80::1%", true).ok());
    EXPECT_FALSE(parseAddress("10.1.2.3%eth0", true).ok());
}

TEST(IpAddress, MappedAddressesYieldTheirIPv4) {
    auto mapped = parseAddress("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped.ok());
    EXPECT_TRUE(mapped->v6);
    EXPECT_TRUE(mapped->isV4Mapped());
    auto v4 = mapped->asV4();
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ((*v4)[0], 10);
    EXPECT_EQ((*v4)[3], 3);
    EXPECT_FALSE(parseAddress("2001:db8::1")->asV4().has_value());
}

struct PrefixCase {
    const char* text;
    bool ok;
    int bits;
};

TEST(IpPrefix, ParsesAddressSlashLength) {
    const PrefixCase cases[] = {
        {"10.1.0.0/16", true, 16},
        {"192.168.7.9/24", true, 24},
        {"0.0.0.0/0", true, 0},
        {"10.0.0.0/32", true, 32},
        {"10.0.0.0/33", false, 0},
        {"10.0.0.0/08", false, 0},
        {"10.0.0.0/+8", false, 0},
        {"10.0.0.0/", false, 0},
        {"10.0.0.0", false, 0},
        {"::/0", true, 0},
        {"fd00::/128", true, 128},
        {"fd00::/129", false, 0},
        {"fe80::1%eth0/64", false, 0},
        {"::ffff:10.0.0.0/104", true, 104},
        {"10.0.0.0/8/8", false, 0},
    };
    for (const auto& c : cases) {
        auto r = parsePrefix(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) EXPECT_EQ(r->bits, c.bits) << c.text;
    }
}

TEST(IpPrefix, ContainmentLooksOnlyAtTheFirstBitsAndTheFamily) {
    auto p = parsePrefix("10.1.2.3/16").value();
    EXPECT_EQ(p.toString(), "10.1.2.3/16");  // host bits kept
    EXPECT_TRUE(p.contains(parseAddress("10.1.200.7").value()));
    EXPECT_FALSE(p.contains(parseAddress("10.2.0.1").value()));
    EXPECT_FALSE(p.contains(parseAddress("::ffff:10.1.0.1").value()));
    auto all = parsePrefix("0.0.0.0/0").value();
    EXPECT_TRUE(all.contains(parseAddress("203.0.113.9").value()));
    auto odd = parsePrefix("10.1.128.0/17").value();
    EXPECT_TRUE(odd.contains(parseAddress("10.1.255.1").value()));
    EXPECT_FALSE(odd.contains(parseAddress("10.1.127.1").value()));
}

}  // namespace
