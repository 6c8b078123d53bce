// The HTTP/1.1 request-head reader: request line and header lines, read through a buffered
// reader; the bytes after the head stay in the buffer.
#pragma once

#include <string>

#include "corvel/platform/net/buffered_reader.hpp"
#include "corvel/platform/result.hpp"

namespace corvel::net {

struct RequestHead {
    std::string method;
    std::string target;   // the request target as written
    // For a CONNECT request in authority form, the target (host:port); otherwise the value of
    // the Host header field, or empty text when there is none.
    std::string host;
};

// Fails on a request line that is not method, target and version separated by single blanks,
// a method outside the token set, a version other than HTTP/d.d, a target that does not parse
// (an authority-form target whose port holds anything but digits), more than one Host field,
// or the end of the stream before the empty line.
Result<RequestHead> readRequestHead(BufferedReader& reader);

}  // namespace corvel::net
