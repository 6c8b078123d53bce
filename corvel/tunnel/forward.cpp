// The fixed forward: every client is joined to one address inside the tunnel.
#include <chrono>

#include "corvel/tunnel/exit_action.hpp"
#include "corvel/tunnel/handlers.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

namespace corvel::tunnel {
namespace {

constexpr auto dialTimeout = std::chrono::seconds(20);

}  // namespace

void forward(std::shared_ptr<net::Connection> client, const std::string& forwardTarget) {
    ExitAction closeClient([&] { client->close(); });
    recoverConn([&] {
        auto network = tunnel();
        if (!network) return;
        // Always through the tunnel, whatever the routed prefixes say; the client gets no
        // deadline and no byte of ours.
        auto dialled = network->dial(forwardTarget, Clock::now() + dialTimeout);
        if (!dialled) return;
        auto target = dialled.value();
        ExitAction closeTarget([&] { target->close(); });
        pipe(client, client, target);
    });
}

}  // namespace corvel::tunnel
