// A buffered reader over a Reader; bytes already buffered are handed on first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corvel/platform/net/connection.hpp"

namespace corvel::net {

class BufferedReader : public Reader {
public:
    static constexpr std::size_t Size = 4096;

    explicit BufferedReader(std::shared_ptr<Reader> source);

    // Hands out buffered bytes first; reads the source only when the buffer is empty.
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    // Exactly out.size() bytes, or an error (also when the stream ends first).
    Status readFull(std::span<std::uint8_t> out);
    Result<std::uint8_t> readByte();
    // One line up to and without its line feed (a carriage return before it is dropped).
    Result<std::string> readLine();  // lines longer than the buffer fail

    std::size_t buffered() const { return end_ - begin_; }

private:
    Status fill();

    std::shared_ptr<Reader> source_;
    std::array<std::uint8_t, Size> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace corvel::net
