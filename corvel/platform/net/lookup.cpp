#include "corvel/platform/net/lookup.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <netdb.h>
#endif

namespace corvel::net {
namespace {

struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int code = 0;
    std::vector<os::SocketAddress> addresses;
};

int systemResolve(const std::string& host, int family, std::vector<os::SocketAddress>& out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (code != 0) return code;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        os::SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = static_cast<os::SockLen>(a->ai_addrlen);
        out.push_back(address);
    }
    ::freeaddrinfo(list);
    return 0;
}

// Runs on a detached thread: the lookup's state is shared, so a lookup that ends after its
// caller gave up writes into state that is still alive.
void runLookup(const ResolveFunction& resolve, const std::shared_ptr<Lookup>& lookup,
               const std::string& host, int family) {
    std::vector<os::SocketAddress> addresses;
    const int code = resolve(host, family, addresses);
    std::lock_guard lock(lookup->mutex);
    lookup->finished = true;
    lookup->code = code;
    lookup->addresses = std::move(addresses);
    lookup->done.notify_all();
}

Error lookupError(std::string_view host, const std::string& why) {
    return Error{"lookup " + std::string(host) + ": " + why};
}

}  // namespace

Result<std::vector<os::SocketAddress>> lookupHost(std::string_view host, int family,
                                                  Deadline deadline) {
    os::startup();
    return lookupHostWith(systemResolve, host, family, deadline);
}

Result<std::vector<os::SocketAddress>> lookupHostWith(ResolveFunction resolve, std::string_view host,
                                                      int family, Deadline deadline) {
    if (host.find('\0') != std::string_view::npos) return lookupError("", "invalid host name");
    if (Clock::now() >= deadline) return lookupError(host, os::timeoutError().message);
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread(runLookup, std::move(resolve), lookup, std::string(host), family).detach();
    } catch (const std::system_error&) {
        return lookupError(host, "cannot start the lookup");
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        return lookupError(host, os::timeoutError().message);
    }
    if (lookup->code != 0) return lookupError(host, "no such host");
    if (lookup->addresses.empty()) return lookupError(host, "no addresses");
    return std::move(lookup->addresses);
}

}  // namespace corvel::net
