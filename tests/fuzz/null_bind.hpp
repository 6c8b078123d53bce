// A UDP binding without sockets: it opens on any port, receives nothing and drops what the
// engine sends, so a target can feed datagrams to the engine directly.
#pragma once

#include <atomic>

#include "corvel/platform/wireguard/bind.hpp"

namespace corvel::fuzz {

class NullBind final : public wg::Bind {
public:
    std::optional<wg::BindError> open(std::uint16_t port, std::uint16_t& bound) override {
        bound = port ? port : 51820;
        return std::nullopt;
    }
    void interrupt() override {}
    void close() override {}
    bool has(wg::Family) const override { return false; }
    std::optional<std::size_t> receive(wg::Family, std::span<std::uint8_t>,
                                       wg::Endpoint&) override {
        return std::nullopt;
    }
    bool send(const wg::Endpoint&, std::span<const std::uint8_t> datagram) override {
        sent += datagram.size();
        return true;
    }
    void setMark(std::uint32_t) override {}

    std::atomic<std::size_t> sent{0};
};

}  // namespace corvel::fuzz
