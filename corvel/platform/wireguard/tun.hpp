// The virtual interface under a WireGuard device: the engine hands it decrypted inbound IP
// packets, and it hands the engine the outbound IP packets of the stack above it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace corvel::wg {

class Tun {
public:
    // Receives one outbound IP packet (IPv4 or IPv6, starting with its IP header). The
    // packet's memory is only valid during the call.
    using Output = std::function<void(std::span<const std::uint8_t> packet)>;

    virtual ~Tun() = default;

    virtual int mtu() const = 0;

    // Sets the receiver of outbound packets; the device calls it once before bring-up.
    // An empty Output detaches: outbound packets are then dropped.
    virtual void setOutput(Output output) = 0;

    // Hands one inbound IP packet to the stack; copies it before returning. Dropped after close.
    virtual void write(std::span<const std::uint8_t> packet) = 0;

    // Removes the interface: every connection through it fails at once, later connection
    // attempts fail, and once close() returns the Output is neither running nor called again.
    // A second close does nothing.
    virtual void close() = 0;
};

}  // namespace corvel::wg
