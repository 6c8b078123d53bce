// Winsock specifics of the socket layer: error texts carry the system's own (here translated)
// words as UTF-8, and a loopback listener keeps its port to itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/socket_address.hpp"
#include "corvel/platform/net/socket_os.hpp"
#include "corvel/platform/net/tcp.hpp"
#include "tests/unit/net/native_socket.hpp"

namespace corvel::net {
namespace {

using namespace std::chrono_literals;

// The text in UTF-16 when it is valid UTF-8; nothing otherwise.
std::optional<std::wstring> fromUtf8(const std::string& text) {
    if (text.empty()) return std::wstring{};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
    return wide;
}

// The system's message for the code in the user's language, without its line end.
std::wstring systemWords(DWORD code) {
    wchar_t text[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, 512, nullptr);
    std::wstring words(text, n);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ')) {
        words.pop_back();
    }
    return words;
}

bool hasNonAscii(const std::wstring& text) {
    for (wchar_t c : text) {
        if (c > 0x7f) return true;
    }
    return false;
}

TEST(WindowsSockets, ErrorTextsAreTheSystemsWordsInUtf8) {
    // Without a translated message the cases would prove nothing about the code page.
    const char* locale = std::getenv("LC_ALL");
    ASSERT_TRUE(hasNonAscii(systemWords(WSAECONNREFUSED)))
        << "no translated system message: is the locale " << (locale ? locale : "(unset)")
        << " generated (scripts/bootstrap)?";

    auto taken = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(taken.ok());
    const std::string inUse = "127.0.0.1:" + std::to_string((*taken)->port());
    auto closedListener = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(closedListener.ok());
    const std::string nobody = "127.0.0.1:" + std::to_string((*closedListener)->port());
    (*closedListener)->close();

    const struct {
        const char* what;
        DWORD code;
        std::function<Status()> fail;
    } cases[] = {
        {"connect to a port nobody listens on", WSAECONNREFUSED,
         [&] { return dialTcp(nobody, Clock::now() + 10s).status(); }},
        // Wine has no message for this code: the text falls back to its number.
        {"listen on a port in use", WSAEADDRINUSE, [&] { return listenTcp(inUse).status(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring words = systemWords(c.code);
        if (words.empty()) words = L"error " + std::to_wstring(c.code);
        const Status error = c.fail();
        ASSERT_TRUE(error.has_value());
        const auto wide = fromUtf8(error->message);
        ASSERT_TRUE(wide.has_value()) << "not valid UTF-8: " << error->message;
        EXPECT_NE(wide->find(words), std::wstring::npos) << error->message;
    }
}

TEST(WindowsSockets, NoOtherSocketTakesTheListenersPort) {
    os::startup();
    auto listener = os::listenOn(toSocketAddress(IpAddr::fromV4({127, 0, 0, 1}), 0));
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    auto port = os::localPort(*listener);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(testing::intOption(*listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);

    // A program that asks to share addresses must not get the port, on this address or any.
    for (const IpAddr& ip : {IpAddr::fromV4({127, 0, 0, 1}), IpAddr::fromV4({0, 0, 0, 0})}) {
        SCOPED_TRACE(ip.toString());
        const os::Socket other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(other, os::invalidSocket);
        const BOOL on = TRUE;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        const os::SocketAddress address = toSocketAddress(ip, static_cast<std::uint16_t>(*port));
        EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&address.storage), address.length), 0);
        os::closeSocket(other);
    }
    os::closeSocket(*listener);
}

}  // namespace
}  // namespace corvel::net
