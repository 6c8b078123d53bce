// The two-way byte stream that every kind of TCP connection offers: accepted loopback
// connections, direct operating-system connections and connections through the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvel/platform/result.hpp"

namespace corvel::net {

// A source of bytes. read() returns the number of bytes read (at least 1 for a non-empty
// buffer), 0 at the end of the stream, or an error.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// close() is safe at any moment, from any thread and more than once; it makes every
// pending and later read or write fail promptly. One reader and one writer may run at the
// same time. A closed connection stays a valid object until its last holder releases it.
class Connection : public Reader {
public:
    // Writes all of data, or fails.
    virtual Status write(std::span<const std::uint8_t> data) = 0;
    virtual void close() = 0;
    // A close that tells the peer the stream was cut rather than ended: bytes not yet sent
    // are dropped and the peer sees a reset. A kind that cannot tell the two apart closes.
    virtual void abort() { close(); }
    // One deadline for reads and writes; a read or write still pending at the deadline fails.
    virtual void setDeadline(Deadline deadline) = 0;
    virtual void clearDeadline() = 0;
};

}  // namespace corvel::net
