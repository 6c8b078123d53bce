// The stack's acknowledgements against a far end whose window closes below what the stack has
// already sent: the far end must accept them, or a far end that waits for them before it
// reads again never reopens its window.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "corvel/platform/netstack/stack.hpp"
#include "scripted_far_end.hpp"

namespace corvel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedFarEnd;
using testing::Segment;

constexpr std::uint16_t kPort = 7100;
constexpr std::uint32_t kTheirIsn = 1000;

struct WindowCase {
    const char* label;  // the case's name in the test's name
    const char* name;
    std::uint16_t openingWindow;  // in the far end's SYN-ACK
    // What the stack sends into it first: data segments into an open window, or a
    // zero-window probe into a closed one.
    std::function<bool(const Segment&)> sent;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowEdge : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowEdge, PureAcksStayInsideTheWindowTheFarEndLastAnnounced) {
    const WindowCase& c = GetParam();
    const auto ours = net::parseAddress("10.91.0.2").value();
    const auto theirs = net::parseAddress("10.91.0.1").value();
    auto stack = createStack(ours, 1420);
    ASSERT_TRUE(stack.ok()) << stack.error().message;
    ScriptedFarEnd far(*stack->tun, ours, theirs, kPort);

    auto dialled = std::async(std::launch::async, [&] {
        return stack->network->dial("10.91.0.1:" + std::to_string(kPort), Clock::now() + 10s);
    });
    auto accepted = far.acceptSyn(kTheirIsn, c.openingWindow);
    ASSERT_TRUE(accepted);
    const std::uint32_t firstByte = *accepted;
    auto conn = dialled.get();
    ASSERT_TRUE(conn.ok()) << conn.error().message;

    std::vector<std::uint8_t> payload(16 * 1024, 'x');
    ASSERT_FALSE((*conn)->write(payload));
    auto first = far.next([&](const Segment& s) { return c.sent(s); }, 5s);
    ASSERT_TRUE(first) << c.name << ": the stack sent nothing into the window";
    ASSERT_EQ(first->seq, firstByte);

    // The far end has taken nothing of it and closes its window at the first byte, while it
    // sends data of its own that the stack must acknowledge.
    const std::vector<std::uint8_t> theirData(100, 'y');
    far.send({.seq = kTheirIsn + 1, .ack = firstByte, .flags = Segment::kAck | Segment::kPsh,
              .window = 0, .data = theirData});
    const std::uint32_t theirNext = kTheirIsn + 1 + static_cast<std::uint32_t>(theirData.size());
    auto ack = far.next([&](const Segment& s) { return s.pureAck() && s.ack == theirNext; }, 5s);
    ASSERT_TRUE(ack) << c.name << ": the far end's data was never acknowledged";
    EXPECT_EQ(ack->seq, firstByte) << c.name;
    (*conn)->close();
}

INSTANTIATE_TEST_SUITE_P(
    Netstack, WindowEdge,
    ::testing::Values(
        WindowCase{"ShrunkWindow", "window shrunk below sent data", 65535,
                   [](const Segment& s) { return s.data.size() > 1; }},
        WindowCase{"ProbedWindow", "closed window after a probe", 0,
                   [](const Segment& s) { return s.data.size() == 1; }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvel::netstack
