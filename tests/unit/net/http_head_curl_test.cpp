// The request heads that a real HTTP proxy client sends: curl asking for a tunnel.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "corvel/platform/net/http_head.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::net {
namespace {

using namespace std::chrono_literals;

// Starts curl through the HTTP proxy on 127.0.0.1:proxyPort; it gives up after 10 s.
pid_t startCurl(std::uint16_t proxyPort, const std::string& url) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing from the environment may send it around the proxy.
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        ::execlp("curl", "curl", "-q", "-s", "-o", "/dev/null", "-m", "10", "--proxytunnel", "-x",
                 proxy.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(RequestHeadFromCurl, ConnectTargetsAndTheBytesBehind) {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto listener = *l;
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://127.0.0.1:9/", "127.0.0.1:9"},
        {"http://[::1]:9/", "[::1]:9"},
        {"http://routed.test:8080/", "routed.test:8080"},
    };
    for (const auto& c : cases) {
        const pid_t curl = startCurl(listener->port(), c.url);
        ASSERT_GT(curl, 0);
        auto pending = std::async(std::launch::async, [listener] { return listener->accept(); });
        if (pending.wait_for(15s) != std::future_status::ready) listener->close();  // never hang
        auto accepted = pending.get();
        ASSERT_TRUE(accepted.ok()) << c.url;
        auto client = *accepted;
        client->setDeadline(Clock::now() + 10s);
        BufferedReader reader(client);
        auto head = readRequestHead(reader);
        ASSERT_TRUE(head.ok()) << c.url << ": " << head.error().message;
        EXPECT_EQ(head->method, "CONNECT") << c.url;
        EXPECT_EQ(head->host, c.host) << c.url;
        EXPECT_EQ(reader.buffered(), 0u) << "curl waits for the reply before it sends more";

        // With the tunnel granted, the request that curl sends through it is read next.
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        EXPECT_FALSE(client->write({reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()}));
        auto inner = readRequestHead(reader);
        ASSERT_TRUE(inner.ok()) << c.url << ": " << inner.error().message;
        EXPECT_EQ(inner->method, "GET");
        EXPECT_EQ(inner->target, "/");
        EXPECT_EQ(inner->host, c.host);
        client->close();
        int status = 0;
        ::waitpid(curl, &status, 0);
    }
}

}  // namespace
}  // namespace corvel::net
#endif
