// A WireGuard device in user space: one virtual interface, one UDP binding, one logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvel/platform/result.hpp"
#include "corvel/platform/wireguard/bind.hpp"
#include "corvel/platform/wireguard/logger.hpp"
#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::wg {

class Device {
public:
    // Starts the engine's own threads; the device starts down. Cannot fail.
    static std::shared_ptr<Device> create(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                          Logger logger);
    virtual ~Device() = default;

    // The set operation of the cross-platform configuration protocol, fed the whole text.
    // Errors read "IPC error %d: %v" and are also logged.
    virtual Status ipcSet(std::string_view text) = 0;
    // The get operation: the configuration dump.
    virtual Result<std::string> ipcGet() = 0;
    // Opens the UDP sockets; bring-up of a device that is up succeeds and changes nothing.
    virtual Status up() = 0;
    // Closes the UDP sockets, waits for the receiving threads, opens new ones on the same port.
    virtual Status bindUpdate() = 0;
    // Synchronous: closes the virtual interface first, then the UDP sockets, and returns
    // after the engine's threads have ended. A second close does nothing.
    virtual void close() = 0;
};

}  // namespace corvel::wg
