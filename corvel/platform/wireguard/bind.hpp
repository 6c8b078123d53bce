// The UDP binding of a device: IPv4 and IPv6 sockets on one port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/endpoint.hpp"

namespace corvel::wg {

enum class Family { V4, V6 };

// Errors of opening the sockets.
struct BindError {
    bool addressInUse = false;
    std::string message;
};

// The engine's binding. open and close are called by one thread at a time; send from any
// thread; receive from one thread per family, and close only after interrupt() woke those
// threads and they have returned.
class Bind {
public:
    virtual ~Bind() = default;

    // Opens the IPv4 and IPv6 sockets on the port, or on one the system picks for both when
    // the port is 0. An IPv6 socket is skipped when the system has no IPv6. Returns the port.
    virtual std::optional<BindError> open(std::uint16_t port, std::uint16_t& bound) = 0;
    // Makes every receive return, now and later, until the next open.
    virtual void interrupt() = 0;
    // Releases the sockets.
    virtual void close() = 0;

    virtual bool has(Family family) const = 0;
    // One datagram into buffer; none when the binding was interrupted or failed for good.
    virtual std::optional<std::size_t> receive(Family family, std::span<std::uint8_t> buffer,
                                               Endpoint& from) = 0;
    // False when the datagram could not be handed to the system.
    virtual bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) = 0;
    // The firewall mark of later sends, where the system has one; 0 clears it.
    virtual void setMark(std::uint32_t mark) = 0;
};

// The binding for this platform: ordinary UDP sockets. Creating it cannot fail; its sockets
// open at bring-up.
std::unique_ptr<Bind> makeDefaultBind();

}  // namespace corvel::wg
