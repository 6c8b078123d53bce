#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "corvel/tunnel/reconfigure.hpp"

namespace corvel::tunnel {
namespace {

constexpr auto maxS = std::numeric_limits<std::int64_t>::max();
constexpr auto minS = std::numeric_limits<std::int64_t>::min();

struct DumpCase {
    const char* name;
    std::string dump;
    std::int64_t expected;
};

class HandshakeDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HandshakeDumpTest, YieldsTheNewestTime) {
    EXPECT_EQ(newestHandshake(GetParam().dump), GetParam().expected);
}

const std::string peerA =
    "public_key=aa\nendpoint=127.0.0.1:51820\nlast_handshake_time_sec=1700000000\n"
    "last_handshake_time_nsec=999\n";
const std::string peerB =
    "public_key=bb\nlast_handshake_time_sec=1700000100\nlast_handshake_time_nsec=5\n";

INSTANTIATE_TEST_SUITE_P(
    Dumps, HandshakeDumpTest,
    ::testing::Values(
        DumpCase{"Empty", "", 0},
        DumpCase{"NoPeers", "private_key=00\nlisten_port=51820\n", 0},
        DumpCase{"NeverShaken", "public_key=aa\nlast_handshake_time_sec=0\n", 0},
        DumpCase{"TwoPeersLaterWins", "listen_port=1\n" + peerA + peerB, 1700000100},
        DumpCase{"OrderDoesNotMatter", peerB + peerA, 1700000100},
        DumpCase{"PlusSign", "last_handshake_time_sec=+42\n", 42},
        DumpCase{"NothingAfterKey", "last_handshake_time_sec=\nlast_handshake_time_sec=", 0},
        DumpCase{"Letters", "last_handshake_time_sec=12ab\n", 0},
        DumpCase{"SignAlone", "last_handshake_time_sec=-\nlast_handshake_time_sec=+\n", 0},
        DumpCase{"Blank", "last_handshake_time_sec= 5\nlast_handshake_time_sec=5 \n", 0},
        DumpCase{"Underscore", "last_handshake_time_sec=1_000\n", 0},
        DumpCase{"CarriageReturnSpoilsLine", "last_handshake_time_sec=77\r\n", 0},
        DumpCase{"NegativeNeverLowers", "last_handshake_time_sec=-5\n", 0},
        DumpCase{"NegativeBesidePositive",
                 "last_handshake_time_sec=-9223372036854775808\nlast_handshake_time_sec=3\n", 3},
        DumpCase{"LeadingBlankNotRead", " last_handshake_time_sec=50\n", 0},
        DumpCase{"NsecNotRead", "last_handshake_time_nsec=50\n", 0},
        DumpCase{"KeyCaseMatters", "LAST_HANDSHAKE_TIME_SEC=50\n", 0},
        DumpCase{"KeyWithoutEquals", "last_handshake_time_sec\n", 0},
        DumpCase{"LastLineWithoutFeed", "x=1\nlast_handshake_time_sec=9", 9},
        DumpCase{"LargestSigned", "last_handshake_time_sec=9223372036854775807\n", maxS},
        DumpCase{"AboveSignedSaturates", "last_handshake_time_sec=9223372036854775808\n", maxS},
        DumpCase{"AboveUnsignedSaturates", "last_handshake_time_sec=18446744073709551616\n", maxS},
        DumpCase{"OverflowBeforeJunkSaturates",
                 "last_handshake_time_sec=99999999999999999999x\n", maxS},
        DumpCase{"JunkBeforeOverflowIsZero",
                 "last_handshake_time_sec=9x9999999999999999999999\n", 0},
        DumpCase{"NegativeOverflowNeverCounts",
                 "last_handshake_time_sec=-99999999999999999999999\nlast_handshake_time_sec=3\n",
                 3},
        DumpCase{"LeadingZeros", "last_handshake_time_sec=000123\n", 123}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative values never reach the newest time, so how they are read shows only here.
TEST(HandshakeSeconds, NegativeNumbersAndTheirLowerLimit) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"-5", -5},
        {"-0", 0},
        {"-9223372036854775807", minS + 1},
        {"-9223372036854775808", minS},
        {"-9223372036854775809", minS},
        {"-18446744073709551616", minS},
        {"-99999999999999999999999", minS},
        {"-99999999999999999999x", minS},
        {"-9x999999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(handshakeSeconds(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace corvel::tunnel
