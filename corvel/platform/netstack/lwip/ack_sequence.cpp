// The sequence number of lwIP's pure ACKs, kept inside the window the far end announced.
//
// lwIP stamps a pure ACK with snd_nxt, the highest sequence number it has sent. That is one
// past the byte of a zero-window probe, and after a retransmission timeout it stays at what
// was sent before, while the data goes out again from the first unacknowledged byte. A
// receiver whose window is closed at that byte (it dropped the rest, or shrank its window)
// finds such an ACK outside its window and discards it, acknowledgement number and all; Linux
// also drops zero-window probes while its receive queue is not empty. When the far end is
// itself waiting for those acknowledgements before it reads again, both ends wait forever.
// A pure ACK therefore carries no sequence number beyond the right edge of the window the far
// end last announced (its last acknowledgement plus its window), which it always accepts.
#include <cstdint>

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"
}

extern "C" u32_t* corvel_lwip_tcp_out_options(pbuf* p, tcp_hdr* hdr, const tcp_pcb* pcb, u32_t* opts) {
    if (pcb == nullptr || pcb->state < ESTABLISHED) return opts;  // also LISTEN pcbs
    const bool pureAck = TCPH_FLAGS(hdr) == TCP_ACK && p->tot_len == TCPH_HDRLEN_BYTES(hdr);
    if (!pureAck) return opts;
    const u32_t rightEdge = pcb->lastack + static_cast<u32_t>(pcb->snd_wnd);
    if (TCP_SEQ_LT(rightEdge, lwip_ntohl(hdr->seqno))) hdr->seqno = lwip_htonl(rightEdge);
    return opts;
}
