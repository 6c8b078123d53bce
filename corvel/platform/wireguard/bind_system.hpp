// The system calls under the UDP binding, one set a platform: bind_posix.cpp over the POSIX
// socket API, bind_windows.cpp over Winsock. bind_udp.cpp holds the flow they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvel/platform/wireguard/bind.hpp"

namespace corvel::wg::udp {

// A descriptor, or a Winsock SOCKET, which fits the same width; -1 is INVALID_SOCKET too.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Readies the system's sockets for this process; more calls do nothing.
void startSockets();

// A UDP socket of the family, readied for the engine, in `s`; or the system's error code.
// Nothing and kNoSocket in `s` when the system has no IPv6.
std::optional<int> openSocket(Family family, Socket& s);
// Binds to the port on every address of the family; the system's error code on failure.
std::optional<int> bindAny(Socket s, Family family, std::uint16_t port);
std::uint16_t localPort(Socket s);
void closeSocket(Socket s);

bool addressInUse(int error);
// A bind error that only says that the system has no IPv6 to bind to.
bool noIPv6(int error);
std::string describe(int error);

// Makes a receive blocked on the socket, bound to the port, return.
void wake(Socket s, Family family, std::uint16_t port);
// The firewall mark of the socket's sends, where the system has one; 0 clears it.
void applyMark(Socket s, std::uint32_t mark);

enum class Received { Datagram, Again, Failed };
// One datagram of `n` bytes from `from`; Again for an error or wake-up to read past.
Received receiveFrom(Socket s, std::span<std::uint8_t> buffer, std::size_t& n, Endpoint& from);
bool sendTo(Socket s, const Endpoint& to, std::span<const std::uint8_t> datagram);

}  // namespace corvel::wg::udp
