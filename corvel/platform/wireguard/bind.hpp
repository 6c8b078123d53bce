// The UDP binding of a device: IPv4 and IPv6 sockets on one port.
#pragma once

#include <memory>

namespace corvel::wg {

// The engine's binding; its interface is the engine's own (see the engine's sources).
class Bind;

// The binding for this platform: ordinary UDP sockets. Creating it cannot fail; its sockets
// open at bring-up.
std::unique_ptr<Bind> makeDefaultBind();

}  // namespace corvel::wg
