// An in-memory virtual interface: the test injects outbound packets and collects inbound ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "corvel/platform/wireguard/tun.hpp"

namespace corvel::wg::testing {

using Packet = std::vector<std::uint8_t>;

class MemoryTun final : public Tun {
public:
    explicit MemoryTun(int mtu = 1420) : mtu_(mtu) {}

    int mtu() const override { return mtu_; }

    void setOutput(Output output) override {
        std::lock_guard lock(outputMutex_);
        output_ = std::move(output);
    }

    void write(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        inbound_.emplace_back(packet.begin(), packet.end());
        arrived_.notify_all();
    }

    void close() override {
        std::lock_guard out(outputMutex_);
        std::lock_guard lock(mutex_);
        closed_ = true;
        output_ = nullptr;
        arrived_.notify_all();
    }

    // Hands a packet to the device as if the stack above had sent it; false once closed.
    bool inject(std::span<const std::uint8_t> packet) {
        std::lock_guard lock(outputMutex_);
        if (!output_) return false;
        output_(packet);
        return true;
    }

    // The first inbound packet that matches, waiting up to the timeout; others stay queued.
    std::optional<Packet> waitFor(std::chrono::milliseconds timeout,
                                  const std::function<bool(const Packet&)>& match = {}) {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = inbound_.begin(); it != inbound_.end(); ++it) {
                if (!match || match(*it)) {
                    Packet p = std::move(*it);
                    inbound_.erase(it);
                    return p;
                }
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (auto it = inbound_.begin(); it != inbound_.end(); ++it) {
                    if (!match || match(*it)) {
                        Packet p = std::move(*it);
                        inbound_.erase(it);
                        return p;
                    }
                }
                return std::nullopt;
            }
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    const int mtu_;
    std::mutex outputMutex_;  // held while the device's Output runs
    Output output_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Packet> inbound_;
    bool closed_ = false;
};

}  // namespace corvel::wg::testing
