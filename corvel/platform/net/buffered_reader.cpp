#include "corvel/platform/net/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace corvel::net {

BufferedReader::BufferedReader(std::shared_ptr<Reader> source) : source_(std::move(source)) {}

Status BufferedReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    auto n = source_->read(std::span(buffer_).subspan(end_));
    if (!n) return n.error();
    if (*n == 0) return Error{"unexpected end of stream"};
    end_ += *n;
    return {};
}

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (begin_ == end_) {
        // Large reads go straight to the source; there is nothing to keep in order.
        if (out.size() >= Size) return source_->read(out);
        begin_ = end_ = 0;
        auto n = source_->read(buffer_);
        if (!n || *n == 0) return n;
        end_ = *n;
    }
    const std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

Status BufferedReader::readFull(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) return n.error();
        if (*n == 0) return Error{"unexpected end of stream"};
        done += *n;
    }
    return {};
}

Result<std::uint8_t> BufferedReader::readByte() {
    std::uint8_t b = 0;
    if (auto s = readFull(std::span(&b, 1))) return *s;
    return b;
}

Result<std::string> BufferedReader::readLine() {
    std::size_t scanned = 0;  // bytes after begin_ known to hold no line feed
    for (;;) {
        const auto* first = buffer_.data() + begin_ + scanned;
        const auto* last = buffer_.data() + end_;
        const auto* lf = std::find(first, last, std::uint8_t{'\n'});
        if (lf != last) {
            std::size_t len = static_cast<std::size_t>(lf - (buffer_.data() + begin_));
            std::string line(reinterpret_cast<const char*>(buffer_.data() + begin_), len);
            begin_ += len + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        scanned = end_ - begin_;
        if (scanned == Size) return Error{"line too long"};
        if (auto s = fill()) return *s;
    }
}

}  // namespace corvel::net
