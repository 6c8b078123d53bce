// dialTcp: the direct connection to a host and port, with the second address family tried
// 300 ms after the first.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "corvel/platform/net/dialer.hpp"
#include "corvel/platform/net/host_port.hpp"
#include "corvel/platform/net/ip.hpp"
#include "corvel/platform/net/lookup.hpp"
#include "corvel/platform/net/os_connection.hpp"
#include "corvel/platform/net/socket_address.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::net {
namespace {

using Addresses = std::vector<os::SocketAddress>;

constexpr auto fallbackDelay = std::chrono::milliseconds(300);
// Each address gets an even share of the time left, but no less than this.
constexpr auto minimumAttempt = std::chrono::seconds(2);

Result<Addresses> addressesOf(const std::string& host, std::uint16_t port, Deadline deadline) {
    if (host.empty()) {
        // The local machine: its loopback addresses.
        return Addresses{toSocketAddress(IpAddr::fromV4({127, 0, 0, 1}), port),
                         toSocketAddress(IpAddr::fromV6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), port)};
    }
    if (auto literal = parseAddress(host)) return Addresses{toSocketAddress(*literal, port)};
    auto found = lookupHost(host, AF_UNSPEC, deadline);
    if (!found) return found.error();
    for (auto& a : *found) setPort(a, port);
    return found;
}

// Tries the addresses one after the other until one connects.
Result<os::Socket> dialSerial(const Addresses& addresses, Deadline deadline,
                              const os::WakeSignal& cancel) {
    Error first{"connect: no address"};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto now = Clock::now();
        if (now >= deadline) return i == 0 ? Error{"connect: " + os::timeoutError().message} : first;
        const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
        const auto attempt = std::min(deadline, now + std::max<Clock::duration>(share, minimumAttempt));
        auto s = os::connectTo(addresses[i], attempt, cancel);
        if (s) return s;
        if (i == 0) first = s.error();
    }
    return first;
}

struct Race {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<os::Socket> winner;
    bool over = false;  // the caller has its answer; later successes are closed
    int running = 0;
    bool primaryFailed = false;
    std::optional<Error> firstError;
    os::WakeSignal cancel;
};

void runRacer(const std::shared_ptr<Race>& race, Addresses addresses, Deadline deadline,
              bool primary) {
    auto s = dialSerial(addresses, deadline, race->cancel);
    std::lock_guard lock(race->mutex);
    --race->running;
    if (s) {
        if (race->over || race->winner) {
            os::closeSocket(*s);
        } else {
            race->winner = *s;
        }
    } else {
        if (primary) race->primaryFailed = true;
        if (primary || !race->firstError) race->firstError = s.error();
    }
    race->changed.notify_all();
}

bool startRacer(const std::shared_ptr<Race>& race, Addresses addresses, Deadline deadline,
                bool primary) {
    std::lock_guard lock(race->mutex);
    try {
        std::thread(runRacer, race, std::move(addresses), deadline, primary).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++race->running;
    return true;
}

// The primary family starts at once, the fallback family 300 ms later or as soon as the
// primary has failed; the first connection wins and the rest are cancelled or closed.
Result<os::Socket> dialParallel(const Addresses& primaries, const Addresses& fallbacks,
                                Deadline deadline) {
    auto race = std::make_shared<Race>();
    if (!race->cancel.valid()) return Error{"connect: out of system handles"};
    if (!startRacer(race, primaries, deadline, true)) {
        Addresses all = primaries;
        all.insert(all.end(), fallbacks.begin(), fallbacks.end());
        return dialSerial(all, deadline, race->cancel);
    }

    std::unique_lock lock(race->mutex);
    race->changed.wait_until(lock, std::min(deadline, Clock::now() + fallbackDelay),
                             [&] { return race->winner || race->primaryFailed; });
    if (!race->winner && Clock::now() < deadline) {
        lock.unlock();
        startRacer(race, fallbacks, deadline, false);
        lock.lock();
    }
    // The racers give up at the deadline by themselves; the margin only guards against a
    // racer that could not report.
    race->changed.wait_until(lock, deadline + std::chrono::seconds(1),
                             [&] { return race->winner || race->running == 0; });
    race->over = true;
    race->cancel.raise();
    if (race->winner) return *race->winner;
    return race->firstError.value_or(Error{"connect: " + os::timeoutError().message});
}

}  // namespace

Result<std::shared_ptr<Connection>> dialAddresses(const Addresses& addresses, Deadline deadline) {
    if (addresses.empty()) return Error{"no address"};
    const int firstFamily = addresses.front().family();
    Addresses primaries, fallbacks;
    for (const auto& a : addresses) (a.family() == firstFamily ? primaries : fallbacks).push_back(a);

    Result<os::Socket> socket = Error{""};
    if (fallbacks.empty()) {
        // One signal that is never raised serves every such dial: a signal of its own per
        // dial would cost each connection two more system calls. Never destroyed, since a
        // dial may still run while the process exits.
        static const os::WakeSignal& never = *new os::WakeSignal;
        socket = dialSerial(primaries, deadline, never);
    } else {
        socket = dialParallel(primaries, fallbacks, deadline);
    }
    if (!socket) return socket.error();
    auto conn = std::make_shared<OsConnection>(*socket);
    if (!conn->ready()) return Error{"out of system handles"};
    return std::shared_ptr<Connection>(std::move(conn));
}

Result<std::shared_ptr<Connection>> dialTcp(std::string_view hostport, Deadline deadline) {
    const auto fail = [&](const Error& e) {
        return Error{"dial tcp " + std::string(hostport) + ": " + e.message};
    };
    auto split = splitHostPort(hostport);
    if (!split) return fail(split.error());
    auto port = parsePort(split->port);
    if (!port) return fail(port.error());

    os::startup();
    auto addresses = addressesOf(split->host, *port, deadline);
    if (!addresses) return fail(addresses.error());
    auto conn = dialAddresses(*addresses, deadline);
    if (!conn) return fail(conn.error());
    return conn;
}

}  // namespace corvel::net
