// One engine device for a fuzz target: an in-memory interface, no sockets, silent logger,
// with the private key and one peer given in the configuration text.
#pragma once

#include <memory>
#include <string>

#include "corvel/platform/crypto/crypto.hpp"
#include "corvel/platform/wireguard/device_impl.hpp"
#include "tests/fuzz/null_bind.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"

namespace corvel::fuzz {

inline std::shared_ptr<wg::DeviceImpl> makeDevice() {
    crypto::initialize();
    auto device = wg::Device::create(std::make_shared<wg::testing::MemoryTun>(),
                                     std::make_unique<NullBind>(),
                                     wg::Logger{wg::LogLevel::Silent, "corvel: "});
    return std::static_pointer_cast<wg::DeviceImpl>(device);
}

}  // namespace corvel::fuzz
