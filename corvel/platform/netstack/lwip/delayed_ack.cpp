// Delayed ACKs for bulk data: lwIP acknowledges every second full-sized segment, and each ACK
// is one more encrypted datagram through the tunnel. Full-sized segments that arrive in order
// are acknowledged one in four instead; everything else (small segments, out of order, FIN,
// RST, SYN) keeps lwIP's own rule, and lwIP's fast timer still sends a held ACK within its
// interval, as for any delayed ACK.
#include <cstdint>

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"
}

namespace {

constexpr std::uintptr_t kSegmentsPerAck = 4;
constexpr unsigned kMaxOptions = 40;

// The slot of the connection's extra arguments that holds its count, taken on the first
// segment (under the core lock); every connection's slots start empty.
std::uint8_t countSlot() {
    static const std::uint8_t slot = tcp_ext_arg_alloc_id();
    return slot;
}

bool fullInOrderData(const tcp_pcb* pcb, const tcp_hdr* hdr, const pbuf* p) {
    if (pcb->state != ESTABLISHED) return false;
    if ((TCPH_FLAGS(hdr) & (TCP_FIN | TCP_RST | TCP_SYN | TCP_URG)) != 0) return false;
    // tcp_input has turned the sequence number to host order before the hook runs.
    if (hdr->seqno != pcb->rcv_nxt || pcb->ooseq != nullptr) return false;
    // Full-sized: the sender's segment size less what its options may take (timestamps).
    return p->tot_len + kMaxOptions >= pcb->mss && p->tot_len <= pcb->rcv_wnd;
}

}  // namespace

extern "C" {

// Called with the core lock held, before lwIP handles a segment for pcb. lwIP's own rule: a
// segment finds the delayed-ACK flag clear and sets it, or finds it set and sends the ACK.
// Here, while fewer than four full segments are held, the flag is cleared before the segment
// so that lwIP sets it again instead of sending; the count of held segments beyond the first
// lives in the extra argument. A clear flag means that nothing is held.
int corvel_lwip_tcp_segment_in(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p) {
    if (pcb == nullptr || pcb->state == LISTEN) return ERR_OK;
    const std::uint8_t slot = countSlot();
    if (!fullInOrderData(pcb, hdr, p) || (pcb->flags & TF_ACK_DELAY) == 0) {
        tcp_ext_arg_set(pcb, slot, nullptr);
        return ERR_OK;
    }
    const auto extra = reinterpret_cast<std::uintptr_t>(tcp_ext_arg_get(pcb, slot));
    // Held so far: 1 + extra; with this one, 2 + extra.
    if (2 + extra < kSegmentsPerAck) {
        tcp_clear_flags(pcb, TF_ACK_DELAY);
        tcp_ext_arg_set(pcb, slot, reinterpret_cast<void*>(extra + 1));
    } else {
        tcp_ext_arg_set(pcb, slot, nullptr);
    }
    return ERR_OK;
}

}  // extern "C"
