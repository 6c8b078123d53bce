// Load for the proxy benchmarks, and a small loopback server to aim it at.
//
//   load serve PORT
//       answers on 127.0.0.1:PORT: "GET /bytes/N" streams N bytes of byte i = i % 251, any
//       other request a 200 with a three-byte body; then closes. One thread per connection.
//   load download MODE PROXY_PORT HOST PORT BYTES STREAMS
//       STREAMS parallel downloads of BYTES/STREAMS each; prints "bytes=<n> seconds=<s>".
//   load requests MODE PROXY_PORT HOST PORT COUNT CLIENTS
//       COUNT small requests, each on its own connection, shared among CLIENTS parallel
//       clients that each run theirs one after another; prints "requests=<n> seconds=<s>".
//   load first MODE PROXY_PORT HOST PORT
//       one GET /whoami until the first byte of its answer.
//   load hold MODE PROXY_PORT HOST PORT N
//       opens N connections to an echo server, checks each with one byte, prints "held <n>",
//       keeps them open until standard input ends.
// MODE is socks, http or direct; the proxy listens on 127.0.0.1:PROXY_PORT. A short or failed
// transfer is an error (exit 1), never a figure.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers/proxy_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t Chunk = 64 * 1024;
constexpr long long MaxConnections = 10000;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: load serve PORT | load download|requests|hold MODE PROXY_PORT "
                         "HOST PORT N [STREAMS|CLIENTS]\n");
    std::exit(2);
}

long long number(const char* text, long long low, long long high) {
    char* end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    if (!*text || *end || n < low || n > high) usage();
    return n;
}

std::string readHead(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

void answer(int fd) {
    const std::string head = readHead(fd);
    unsigned long long bytes = 0;
    if (std::sscanf(head.c_str(), "GET /bytes/%llu ", &bytes) == 1) {
        std::string pattern(Chunk + 251, '\0');
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
        bench::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bytes) +
                               "\r\n\r\n");
        unsigned long long sent = 0;
        while (sent < bytes) {
            const size_t offset = sent % 251;
            const size_t size = static_cast<size_t>(std::min<unsigned long long>(Chunk, bytes - sent));
            ssize_t n = send(fd, pattern.data() + offset, size, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<unsigned long long>(n);
        }
    } else if (!head.empty()) {
        bench::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
    }
    shutdown(fd, SHUT_WR);
    char drain[256];
    while (recv(fd, drain, sizeof drain, 0) > 0) {
    }
    close(fd);
}

int serve(int port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval wait{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        std::thread(answer, fd).detach();
    }
}

// Reads the answer head and body to the end; the body's size, or -1 on a failed answer.
long long fetch(const bench::Target& target, unsigned long long bytes, bool checkPattern) {
    std::string error;
    int fd = bench::open(target, error);
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    const std::string path = bytes ? "/bytes/" + std::to_string(bytes) : "/";
    if (!bench::sendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: " + target.host + "\r\n\r\n")) {
        close(fd);
        return -1;
    }
    std::vector<char> buf(Chunk);
    std::string head;
    long long body = -1, offset = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        size_t from = 0;
        if (body < 0) {
            head.append(buf.data(), static_cast<size_t>(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (head.compare(0, 12, "HTTP/1.0 200") != 0 && head.compare(0, 12, "HTTP/1.1 200") != 0)
                break;
            body = 0;
            from = static_cast<size_t>(n) - (head.size() - end - 4);
        }
        for (size_t i = from; checkPattern && i < static_cast<size_t>(n); ++i, ++offset) {
            if (static_cast<unsigned char>(buf[i]) != offset % 251) {
                std::fprintf(stderr, "wrong byte at %lld\n", offset);
                close(fd);
                return -1;
            }
        }
        body += n - static_cast<ssize_t>(from);
    }
    close(fd);
    return body;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs work(i) on `threads` threads for i in [0, count); false when any call failed.
template <class F>
bool inParallel(long long count, long long threads, F work) {
    std::atomic<long long> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (long long t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (long long i; ok && (i = next++) < count;) {
                if (!work(i)) ok = false;
            }
        });
    }
    for (auto& thread : pool) thread.join();
    return ok;
}

int download(const bench::Target& target, unsigned long long bytes, long long streams) {
    const unsigned long long each = bytes / static_cast<unsigned long long>(streams);
    const auto begin = Clock::now();
    bool ok = inParallel(streams, streams, [&](long long i) {
        // The first stream checks every byte: a relay that garbles data gets no figure.
        return fetch(target, each, i == 0) == static_cast<long long>(each);
    });
    const double took = seconds(begin);
    if (!ok) {
        std::fprintf(stderr, "a download failed or came short\n");
        return 1;
    }
    std::printf("bytes=%llu seconds=%.6f\n", each * static_cast<unsigned long long>(streams), took);
    return 0;
}

int requests(const bench::Target& target, long long count, long long clients) {
    const auto begin = Clock::now();
    bool ok = inParallel(count, clients, [&](long long) { return fetch(target, 0, false) == 3; });
    const double took = seconds(begin);
    if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        return 1;
    }
    std::printf("requests=%lld seconds=%.6f\n", count, took);
    return 0;
}

int hold(const bench::Target& target, long long count) {
    std::vector<int> held;
    for (long long i = 0; i < count; ++i) {
        std::string error;
        int fd = bench::open(target, error);
        char c = 0;
        if (fd < 0 || !bench::sendAll(fd, "x") || recv(fd, &c, 1, 0) != 1 || c != 'x') {
            std::fprintf(stderr, "relay %lld: %s\n", i, fd < 0 ? error.c_str() : "no echo");
            return 1;
        }
        held.push_back(fd);
    }
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : held) close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(static_cast<int>(number(argv[2], 1, 65535)));
    if (argc < 6) usage();
    const std::string what = argv[1];
    bench::Target target{bench::parseMode(argv[2]), "127.0.0.1",
                         static_cast<int>(number(argv[3], 0, 65535)), argv[4],
                         static_cast<int>(number(argv[5], 1, 65535))};
    if (what == "first" && argc == 6) {
        auto error = bench::firstByte(target, "/whoami");
        if (error.empty()) return 0;
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (what == "download" && argc == 8)
        return download(target, static_cast<unsigned long long>(number(argv[6], 1, 1LL << 40)),
                        number(argv[7], 1, 1024));
    if (what == "requests" && argc == 8)
        return requests(target, number(argv[6], 1, 1000000), number(argv[7], 1, 1024));
    if (what == "hold" && argc == 7) return hold(target, number(argv[6], 1, MaxConnections));
    usage();
}
