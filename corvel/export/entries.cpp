// The C entries, for callers that bind functions by name. Error texts are blocks from the C
// runtime's malloc that the caller frees.
#include <cstdint>
#include <exception>
#include <string>

#include "corvel/platform/result.hpp"
#include "corvel/tunnel/boundary.hpp"
#include "corvel/tunnel/reconfigure.hpp"
#include "corvel/tunnel/relay.hpp"
#include "corvel/tunnel/state.hpp"

#if defined(_WIN32)
#define CORVEL_EXPORT __declspec(dllexport)
#else
#define CORVEL_EXPORT __attribute__((visibility("default")))
#endif

namespace {

std::string text(const char* chars) { return chars ? std::string(chars) : std::string(); }

// Null for no error, else the message in a block of exactly its length plus one.
char* cerr(const corvel::Status& error) {
    if (!error) return nullptr;
    return corvel::tunnel::mallocText(error->message);
}

// A fault must not unwind into a C caller; it comes back as an error, never as success.
template <class F>
char* guarded(F operation) {
    try {
        return cerr(operation());
    } catch (...) {
        return cerr(corvel::Error{"corvel: " +
                                  corvel::tunnel::faultValue(std::current_exception())});
    }
}

}  // namespace

extern "C" {

// Opens the HTTP CONNECT proxy and the forward, never the SOCKS5 proxy.
CORVEL_EXPORT char* CorvelStart(char* config, char* address, int mtu, char* allowed,
                                int httpPort, int forwardPort, char* forwardTarget) {
    return guarded([&] {
        auto configText = text(config);
        auto addressText = text(address);
        auto allowedText = text(allowed);
        auto targetText = text(forwardTarget);
        return corvel::tunnel::start(configText, addressText, mtu, allowedText, httpPort, 0,
                                     forwardPort, targetText);
    });
}

CORVEL_EXPORT char* CorvelSet(char* config) {
    return guarded([&] { return corvel::tunnel::setPeer(text(config)); });
}

CORVEL_EXPORT long long CorvelHandshake() {
    try {
        return corvel::tunnel::handshake();
    } catch (...) {
        return 0;
    }
}

CORVEL_EXPORT void CorvelBump() {
    corvel::tunnel::recoverConn([] { corvel::tunnel::bump(); });
}

CORVEL_EXPORT void CorvelStop() {
    corvel::tunnel::recoverConn([] { corvel::tunnel::stop(); });
}

}  // extern "C"
