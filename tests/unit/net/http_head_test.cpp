#include "corvel/platform/net/http_head.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/net/byte_source.hpp"

using corvel::net::BufferedReader;
using corvel::net::readRequestHead;
using corvel::net::testing::ChunkSource;

namespace {

struct HeadCase {
    std::string text;
    bool ok;
    const char* method;
    const char* host;
};

std::string rest(BufferedReader& r) {
    std::string out;
    std::uint8_t buf[256];
    for (int i = 0; i < 1000; ++i) {
        auto n = r.read(buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    return out;
}

TEST(RequestHead, AcceptsAndRejects) {
    const HeadCase cases[] = {
        // CONNECT in authority form: the target is the host, whatever the Host field says.
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: other:1\r\n\r\n", true, "CONNECT", "example.com:443"},
        {"CONNECT 10.1.2.3:0443 HTTP/1.1\r\n\r\n", true, "CONNECT", "10.1.2.3:0443"},
        {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", true, "CONNECT", "[2001:db8::1]:443"},
        {"CONNECT [::ffff:10.1.2.3]:443 HTTP/1.1\r\n\r\n", true, "CONNECT", "[::ffff:10.1.2.3]:443"},
        {"CONNECT :443 HTTP/1.1\r\n\r\n", true, "CONNECT", ":443"},
        // Without a port, with an empty port or a port above 65535 the head is readable;
        // the dial refuses it.
        {"CONNECT example.com HTTP/1.1\r\n\r\n", true, "CONNECT", "example.com"},
        {"CONNECT example.com: HTTP/1.1\r\n\r\n", true, "CONNECT", "example.com:"},
        {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", true, "CONNECT", "example.com:99999"},
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", true, "CONNECT", "[::1]"},
        // A port that is not all digits does not parse.
        {"CONNECT example.com:44a HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT example.com:+443 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT [::1]:x HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT [::1]x:443 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT user@host:443 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT http://host:443 HTTP/1.1\r\n\r\n", false, "", ""},
        // A target beginning with "/": the Host field, or nothing.
        {"CONNECT /x HTTP/1.1\r\nHost: 10.1.2.3:80\r\n\r\n", true, "CONNECT", "10.1.2.3:80"},
        {"CONNECT /x HTTP/1.1\r\nhOsT:   10.1.2.3:80 \t\r\n\r\n", true, "CONNECT", "10.1.2.3:80"},
        {"CONNECT /x HTTP/1.1\r\n\r\n", true, "CONNECT", ""},
        // Other methods are read; the handler refuses them.
        {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", true, "GET", "example.com"},
        {"connect example.com:443 HTTP/1.1\r\n\r\n", true, "connect", ""},
        {"GET http://example.com/ HTTP/1.0\r\n\r\n", true, "GET", ""},
        {"CONNECT a:1 HTTP/1.0\r\n\r\n", true, "CONNECT", "a:1"},
        {"CONNECT a:1 HTTP/1.1\n\n", true, "CONNECT", "a:1"},  // bare line feeds
        {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nContent-Length: 5\r\n\r\n",
         true, "CONNECT", "a:1"},
        {"CONNECT a:1 HTTP/1.1\r\nX-Empty:\r\n\r\n", true, "CONNECT", "a:1"},
        // More than one Host field.
        {"CONNECT /x HTTP/1.1\r\nHost: a:1\r\nHost: a:1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nHOST: b:2\r\n\r\n", false, "", ""},
        // Request lines that are not method SP target SP version.
        {"CONNECT  a:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a:1  HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1 \r\n\r\n", false, "", ""},
        {" CONNECT a:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT\ta:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a:1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1 extra\r\n\r\n", false, "", ""},
        {"\r\nCONNECT a:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CON(NECT a:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a\x01:1 HTTP/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/11\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.12\r\n\r\n", false, "", ""},
        {"CONNECT a:1 http/1.1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/x.1\r\n\r\n", false, "", ""},
        // Header lines that are not name ":" value.
        {"CONNECT a:1 HTTP/1.1\r\nNo colon here\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1\r\nHost : a:1\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1\r\n: value\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", false, "", ""},
        // The stream ends before the empty line.
        {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n", false, "", ""},
        {"CONNECT a:1 HTTP/1.1", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        BufferedReader r(std::make_shared<ChunkSource>(std::deque<std::string>{c.text}));
        auto head = readRequestHead(r);
        EXPECT_EQ(head.ok(), c.ok) << c.text;
        if (head.ok() && c.ok) {
            EXPECT_EQ(head->method, c.method) << c.text;
            EXPECT_EQ(head->host, c.host) << c.text;
        }
    }
}

TEST(RequestHead, BytesAfterTheHeadStayInTheReader) {
    // The head arrives in pieces, with the start of a TLS handshake behind the empty line.
    auto source = std::make_shared<ChunkSource>(std::deque<std::string>{
        "CONNECT example.com:443 HT", "TP/1.1\r\nHost: exa", "mple.com:443\r\n\r\n\x16\x03\x01",
        "later"});
    BufferedReader r(source);
    auto head = readRequestHead(r);
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_EQ(head->target, "example.com:443");
    EXPECT_EQ(rest(r), "\x16\x03\x01later");
}

TEST(RequestHead, OverlongLineFailsWithoutGrowing) {
    const std::string longField = "X-Long: " + std::string(BufferedReader::Size, 'a') + "\r\n";
    BufferedReader r(std::make_shared<ChunkSource>(
        std::deque<std::string>{"CONNECT a:1 HTTP/1.1\r\n" + longField + "\r\n"}));
    EXPECT_FALSE(readRequestHead(r).ok());

    const std::string longTarget = "CONNECT " + std::string(5000, 'a') + ":1 HTTP/1.1\r\n\r\n";
    BufferedReader r2(std::make_shared<ChunkSource>(std::deque<std::string>{longTarget}));
    EXPECT_FALSE(readRequestHead(r2).ok());
}

TEST(RequestHead, ReadFailureIsAnError) {
    BufferedReader r(std::make_shared<ChunkSource>(
        std::deque<std::string>{"CONNECT a:1 HTTP/1.1\r\n"}, /*failAtEnd=*/true));
    EXPECT_FALSE(readRequestHead(r).ok());
}

}  // namespace
