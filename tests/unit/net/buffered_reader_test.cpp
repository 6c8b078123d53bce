#include "corvel/platform/net/buffered_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/net/byte_source.hpp"

using corvel::net::BufferedReader;
using corvel::net::testing::ChunkSource;

namespace {

std::string readAll(BufferedReader& r) {
    std::string out;
    std::uint8_t buf[7];
    for (int i = 0; i < 100000; ++i) {
        auto n = r.read(buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    return out;
}

TEST(BufferedReader, LinesThenBufferedBytesThenTheRestInOrder) {
    auto source = std::make_shared<ChunkSource>(
        std::deque<std::string>{"GET / HTTP/1.1\r\nHo", "st: a\n\r\npayload-1", "|payload-2"});
    BufferedReader r(source);
    EXPECT_EQ(r.readLine().value(), "GET / HTTP/1.1");
    EXPECT_EQ(r.readLine().value(), "Host: a");  // a bare line feed ends a line too
    EXPECT_EQ(r.readLine().value(), "");
    EXPECT_EQ(r.buffered(), std::string("payload-1").size());
    EXPECT_EQ(readAll(r), "payload-1|payload-2");
}

TEST(BufferedReader, ReadFullAndReadByteAcrossChunks) {
    auto source = std::make_shared<ChunkSource>(std::deque<std::string>{"\x05", "\x01\x02", "\x03xyz"});
    BufferedReader r(source);
    EXPECT_EQ(r.readByte().value(), 5);
    std::uint8_t three[3];
    ASSERT_FALSE(r.readFull(three));
    EXPECT_EQ(std::vector<std::uint8_t>(three, three + 3), (std::vector<std::uint8_t>{1, 2, 3}));
    std::uint8_t none[1];
    EXPECT_FALSE(r.readFull(std::span<std::uint8_t>(none, 0)));  // nothing asked, nothing read
    std::uint8_t four[4];
    EXPECT_TRUE(r.readFull(four)) << "the stream ends after 3 of 4 bytes";
}

TEST(BufferedReader, EndAndFailureOfTheSource) {
    {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{}));
        EXPECT_FALSE(r.readByte().ok());
        EXPECT_FALSE(r.readLine().ok());
        std::uint8_t b[4];
        auto n = r.read(b);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, 0u);
    }
    {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{"no line feed"}));
        EXPECT_FALSE(r.readLine().ok()) << "the stream ended inside the line";
    }
    {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{"ab"}, true));
        std::uint8_t b[4];
        EXPECT_EQ(r.read(b).value(), 2u);
        EXPECT_FALSE(r.read(b).ok());
    }
}

TEST(BufferedReader, LineLimitIsTheBuffer) {
    // 4095 bytes and the line feed fill the buffer exactly; one more byte does not fit.
    const std::string fits(BufferedReader::Size - 1, 'a');
    {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{fits + "\nnext\n"}));
        EXPECT_EQ(r.readLine().value(), fits);
        EXPECT_EQ(r.readLine().value(), "next");
    }
    {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{fits + "a\n"}));
        EXPECT_FALSE(r.readLine().ok());
    }
    {
        // A long line after a short one: the buffer is compacted first.
        auto source = std::make_shared<ChunkSource>(
            std::deque<std::string>{"x\n" + fits.substr(0, 3000), fits.substr(3000) + "\n"});
        BufferedReader r(source);
        EXPECT_EQ(r.readLine().value(), "x");
        EXPECT_EQ(r.readLine().value(), fits);
    }
}

TEST(BufferedReader, LargeReadOfAnEmptyBufferGoesStraightToTheSource) {
    const std::string big(10000, 'z');
    auto source = std::make_shared<ChunkSource>(std::deque<std::string>{"ab\n", big});
    BufferedReader r(source);
    EXPECT_EQ(r.readLine().value(), "ab");
    std::vector<std::uint8_t> out(big.size());
    auto n = r.read(out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, big.size());
}

}  // namespace
