// A real UDP binding that also keeps a copy of every datagram it sends and the type of every
// datagram it receives, so tests can replay traffic and see which messages flowed.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "corvel/platform/wireguard/bind.hpp"

namespace corvel::wg::testing {

class RecordingBind final : public Bind {
public:
    struct Sent {
        Endpoint to;
        std::vector<std::uint8_t> bytes;
    };

    std::optional<BindError> open(std::uint16_t port, std::uint16_t& bound) override {
        return inner_->open(port, bound);
    }
    void interrupt() override { inner_->interrupt(); }
    void close() override {
        inner_->close();
        if (auto then = std::exchange(afterClose_, nullptr)) then();
    }
    bool has(Family f) const override { return inner_->has(f); }
    void setMark(std::uint32_t m) override { inner_->setMark(m); }

    std::optional<std::size_t> receive(Family f, std::span<std::uint8_t> buffer,
                                       Endpoint& from) override {
        auto n = inner_->receive(f, buffer, from);
        if (n && *n > 0) {
            std::lock_guard lock(mutex_);
            receivedTypes_.push_back(buffer[0]);
            received_.push_back({from, {buffer.begin(), buffer.begin() + *n}});
        }
        return n;
    }

    bool send(const Endpoint& to, std::span<const std::uint8_t> datagram) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({to, {datagram.begin(), datagram.end()}});
            if (holding_) {
                held_.push_back(sent_.back());
                return true;
            }
        }
        return inner_->send(to, datagram);
    }

    // While holding, what the device sends is recorded but kept back, so a test can deliver it
    // late, in an order of its own, changed, or not at all.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        holding_ = on;
    }
    // The datagrams kept back so far, which are now the caller's.
    std::vector<Sent> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }

    // Runs once, right after the next close: a test can take the port in a rebind's gap.
    void afterNextClose(std::function<void()> then) { afterClose_ = std::move(then); }

    // Sends a datagram again, as an attacker on the path could.
    bool resend(const Sent& s) { return inner_->send(s.to, s.bytes); }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Copies taken before the device decrypted them in place.
    std::vector<Sent> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int sentOfType(std::uint8_t type) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
            return !s.bytes.empty() && s.bytes[0] == type;
        }));
    }
    int receivedOfType(std::uint8_t type) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(receivedTypes_.begin(), receivedTypes_.end(), type));
    }

private:
    std::unique_ptr<Bind> inner_ = makeDefaultBind();
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<std::uint8_t> receivedTypes_;
    std::vector<Sent> received_;
    bool holding_ = false;
    std::vector<Sent> held_;
    std::function<void()> afterClose_;
};

}  // namespace corvel::wg::testing
