#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/tunnel/prefix_list.hpp"

namespace corvel::tunnel {
namespace {

std::vector<std::string> texts(const Prefixes& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.toString());
    return out;
}

struct ListCase {
    const char* name;
    std::string allowed;
    std::vector<std::string> expected;
};

class PrefixListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(PrefixListTest, KeepsExactlyTheEntriesThatParseInOrder) {
    EXPECT_EQ(texts(parsePrefixList(GetParam().allowed)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Allowed, PrefixListTest,
    ::testing::Values(
        ListCase{"Empty", "", {}},
        ListCase{"BlanksOnly", "  \t ", {}},
        ListCase{"CommasOnly", ",,", {}},
        ListCase{"MixedJunk",
                 " 10.0.0.0/8 ,,bogus, 192.168.7.9 ,192.168.7.9/24,\t172.16.0.0/12\n",
                 {"10.0.0.0/8", "192.168.7.9/24", "172.16.0.0/12"}},
        ListCase{"HostBitsKept", "10.1.2.3/16", {"10.1.2.3/16"}},
        ListCase{"DuplicatesStay", "10.0.0.0/8,10.0.0.0/8", {"10.0.0.0/8", "10.0.0.0/8"}},
        ListCase{"LeadingZeroLength", "10.0.0.0/08,10.0.0.0/8", {"10.0.0.0/8"}},
        ListCase{"LengthAboveFamily", "10.0.0.0/33,fd00::/129,fd00::/128",
                 {"fd00::/128"}},
        ListCase{"ZeroLength", "0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}},
        ListCase{"ZoneSkipped", "fe80::1%eth0/64,fe80::/10", {"fe80::/10"}},
        ListCase{"SignedLength", "10.0.0.0/+8,10.0.0.0/-8", {}},
        ListCase{"LeadingZeroOctet", "010.0.0.0/8", {}},
        ListCase{"V4MappedIsV6", "::ffff:10.0.0.0/104", {"::ffff:a00:0/104"}},
        ListCase{"IPv6Forms", "2001:db8::/32, fd77:0:0:0:0:0:0:1/128",
                 {"2001:db8::/32", "fd77::1/128"}},
        ListCase{"LastSlashSplits", "10.0.0.0/8/8", {}},
        ListCase{"UnicodeBlanksTrimmed",
                 "\xC2\xA0" "10.0.0.0/8" "\xE3\x80\x80,\xE2\x80\xA8" "fd00::/8" "\xC2\x85",
                 {"10.0.0.0/8", "fd00::/8"}},
        ListCase{"InnerBlankSkipped", "10.0.0.0 /8", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TrimCase {
    const char* name;
    std::string text;
    std::string expected;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(std::string(trimSpace(GetParam().text)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TrimTest,
    ::testing::Values(
        TrimCase{"Ascii", "\t\n\v\f\r x y \r\n", "x y"},
        TrimCase{"Nel", "\xC2\x85x\xC2\x85", "x"},
        TrimCase{"NoBreakSpace", "\xC2\xA0x\xC2\xA0", "x"},
        TrimCase{"Ogham", "\xE1\x9A\x80x", "x"},
        TrimCase{"EnQuadToHairSpace", "\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8Ax", "x"},
        TrimCase{"LineAndParagraph", "x\xE2\x80\xA8\xE2\x80\xA9", "x"},
        TrimCase{"NarrowAndMath", "\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
        TrimCase{"Ideographic", "x\xE3\x80\x80", "x"},
        // Not white space: zero width space U+200B, U+180E, NUL, and a stray byte.
        TrimCase{"ZeroWidthKept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        TrimCase{"MongolianVowelKept", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        TrimCase{"NulKept", std::string("\0x", 2), std::string("\0x", 2)},
        TrimCase{"TruncatedFormKept", "x\x80\x80", "x\x80\x80"},
        TrimCase{"AllSpace", " \xC2\xA0 ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvel::tunnel
