// The machinery the loopback services share: the accepting task, the fault barrier and the
// two-way relay.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "corvel/platform/net/connection.hpp"
#include "corvel/platform/net/tcp.hpp"

namespace corvel::tunnel {

// Serves one accepted client connection and closes it on every way out.
using Handler = std::function<void(std::shared_ptr<net::Connection> client)>;

// The accepting task of one listener: registers each accepted connection in `conns`, then
// serves it on a task of its own. Returns when accepting fails.
void serve(std::shared_ptr<net::Listener> listener, Handler handler);

// Waits, for at most a short bound, until no accept is still running on any of these closed
// listeners, so that their ports are free again when a teardown returns.
void awaitAcceptsLeft(const std::vector<std::shared_ptr<net::Listener>>& closed);

// The fault barrier: runs body and ends an internal fault (an exception) escaping it without
// any report. Exit actions registered outside body run after it.
void recoverConn(const std::function<void()>& body);

// Copies client -> target (reading clientReader, whose buffered bytes go first) and
// target -> client; returns once the first direction to end has closed both connections:
// aborted, target first, when that direction ended by a failure rather than the end of its
// stream, closed otherwise, client first. The callers' own closes then have no effect.
void pipe(std::shared_ptr<net::Connection> client, std::shared_ptr<net::Reader> clientReader,
          std::shared_ptr<net::Connection> target);

}  // namespace corvel::tunnel
