// The engine's receive path: any UDP datagram, handed to the device as its receive threads
// would. The first byte picks a mode: bit 0 writes a valid mac1 over a handshake message so
// the input reaches the handshake itself; bit 1 puts the device under load, so initiations
// without a valid mac2 are answered with cookie replies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvel/platform/wireguard/cookie.hpp"
#include "tests/fuzz/engine.hpp"
#include "tests/unit/wireguard/keys.hpp"

namespace {

struct Setup {
    std::shared_ptr<corvel::wg::DeviceImpl> device;
    corvel::wg::CookieGenerator ourMacs;  // macs as a sender to this device computes them
};

Setup& setup() {
    static Setup out;
    static bool done = [] {
        using namespace corvel;
        out.device = fuzz::makeDevice();
        auto ours = wg::testing::generateKeyPair();
        auto peer = wg::testing::generateKeyPair();
        auto config = "private_key=" + ours.privateHex + "\nlisten_port=51820\npublic_key=" +
                      peer.publicHex + "\nendpoint=127.0.0.1:51821\nallowed_ip=10.77.0.0/24\n" +
                      "allowed_ip=fd77::/64\n";
        if (out.device->ipcSet(config)) std::abort();
        crypto::SecretKey priv;
        for (std::size_t i = 0; i < priv.bytes().size(); ++i)
            priv.bytes()[i] = static_cast<std::uint8_t>(
                std::stoi(ours.privateHex.substr(i * 2, 2), nullptr, 16));
        out.ourMacs.setPeerKey(crypto::x25519Public(priv));
        return true;
    }();
    (void)done;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel::wg;
    auto& s = setup();
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    const bool handshakeSized =
        datagram.size() == kInitiationSize || datagram.size() == kResponseSize;
    if ((mode & 1) && handshakeSized) s.ourMacs.addMacs(datagram);
    s.device->setHandshakeLoadLimit(mode & 2 ? 0 : 1u << 30);
    Endpoint from;
    if (auto e = parseEndpoint("127.0.0.1:51821")) from = *e;
    s.device->onDatagram(datagram, from);
    return 0;
}
