/* lwIP options of the tunnel's TCP/IP stack: one configuration for Linux and Windows.
 *
 * Based on the options of Debian's Linux build (an operating system underneath, core
 * locking, the C library's allocator for every pool), cut down to what the tunnel needs:
 * IPv4, IPv6 and TCP over one point-to-point interface per tunnel, without link layer,
 * autoconfiguration, forwarding, DNS, UDP or sockets. The TCP windows and buffers are sized
 * for one fast stream through the tunnel. */
#ifndef CORVEL_LWIPOPTS_H
#define CORVEL_LWIPOPTS_H

/* An operating system with threads underneath; the application calls into the core while
 * holding the core lock, lwIP's own thread runs timers and inbound packets. */
#define NO_SYS                      0
#define LWIP_TCPIP_CORE_LOCKING     1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define SYS_LIGHTWEIGHT_PROT        1
#define LWIP_SOCKET                 0
#define LWIP_NETCONN                0
#define TCPIP_MBOX_SIZE             1024
#define TCPIP_THREAD_STACKSIZE      0
#define TCPIP_THREAD_PRIO           0

/* Every pool and the heap come from the C library's allocator: no fixed pool runs dry under
 * load, and freeing from any thread is safe. */
#define MEM_LIBC_MALLOC             1
#define MEMP_MEM_MALLOC             1
#define MEM_USE_POOLS               0
#define MEM_ALIGNMENT               8

/* Whole packets to the interface, so that outbound packets need no gathering copy. */
#define LWIP_NETIF_TX_SINGLE_PBUF   1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* Modules. */
#define LWIP_IPV4                   1
#define LWIP_IPV6                   1
#define LWIP_ICMP                   1
#define LWIP_ICMP6                  1
#define LWIP_TCP                    1
#define LWIP_UDP                    0
#define LWIP_UDPLITE                0
#define LWIP_RAW                    0
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_IGMP                   0
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define LWIP_DNS                    0
#define LWIP_IPV6_MLD               0
#define LWIP_IPV6_DHCP6             0
#define LWIP_HAVE_LOOPIF            0
#define LWIP_NETIF_LOOPBACK         0
#define LWIP_SINGLE_NETIF           0

/* The tunnel is a host, not a router, and takes no configuration from the far side. */
#define IP_FORWARD                  0
#define LWIP_IPV6_FORWARD           0
#define LWIP_IPV6_AUTOCONFIG        0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_ALLOW_RA_UPDATES   0
#define LWIP_IPV6_NUM_ADDRESSES     3
/* 64-bit pointers do not fit into the fragment header: reassembly copies it aside. */
#define IPV6_FRAG_COPYHEADER        1

/* TCP. The MSS fits the usual tunnel MTU of 1420 (1420 - 40 for IPv4); a smaller MTU
 * lowers the effective MSS per connection. A 1 MiB window (scaled) in each direction keeps
 * one stream at full speed over the tunnel. */
#define TCP_MSS                     1380
#define LWIP_WND_SCALE              1
#define TCP_RCV_SCALE               5
#define TCP_WND                     (1024 * 1024)
#define TCP_SND_BUF                 (1024 * 1024)
#define TCP_SND_QUEUELEN            ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define MEMP_NUM_TCP_SEG            TCP_SND_QUEUELEN
#define TCP_SNDLOWAT                (8 * TCP_MSS)
#define TCP_QUEUE_OOSEQ             1
#define LWIP_TCP_SACK_OUT           1
#define LWIP_TCP_MAX_SACK_NUM       4
/* lwIP resends an unanswered SYN every 3 s without backing off and drops the connection
 * after this many resends. Its default of 6 gives up after about 19 s, before the 20-second
 * limit of our dials, which is the one that must decide; 12, the most lwIP allows, keeps
 * the attempt alive for about 39 s. */
#define TCP_SYNMAXRTX               12
#define TCP_LISTEN_BACKLOG          0
#define LWIP_TCP_KEEPALIVE          0
#define LWIP_CHECKSUM_ON_COPY       1
#define TCP_CALCULATE_EFF_SEND_MSS  1

/* No statistics; argument errors are returned, not asserted. */
#define LWIP_STATS                  0
#define LWIP_STATS_DISPLAY          0
#define LWIP_NOASSERT_ON_ERROR      1

#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct ip6_addr;
struct pbuf;
struct tcp_hdr;
struct tcp_pcb;
void corvel_lwip_assert_core_locked(void);
void corvel_lwip_mark_tcpip_thread(void);
int corvel_lwip_try_lock_core(void);
struct netif* corvel_lwip_route_by_source4(const struct ip4_addr* src, const struct ip4_addr* dest);
struct netif* corvel_lwip_route_by_source6(const struct ip6_addr* src, const struct ip6_addr* dest);
int corvel_lwip_tcp_segment_in(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p);
uint32_t* corvel_lwip_tcp_out_options(struct pbuf* p, struct tcp_hdr* hdr, const struct tcp_pcb* pcb,
                                      uint32_t* opts);
#ifdef __cplusplus
}
#endif

/* Every call into the core is checked to hold the core lock. */
#define LWIP_ASSERT_CORE_LOCKED()   corvel_lwip_assert_core_locked()
#define LWIP_MARK_TCPIP_THREAD()    corvel_lwip_mark_tcpip_thread()

/* A packet leaves through the interface that holds its source address: each tunnel's
 * interface holds exactly one address, and its traffic never crosses to another one. */
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) corvel_lwip_route_by_source4((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest)     corvel_lwip_route_by_source6((src), (dest))

/* A pure ACK never carries a sequence number beyond the window the far end announced (see
 * ack_sequence.cpp); lwIP calls this hook for every segment it sends, before the checksum. */
#define LWIP_HOOK_TCP_OUT_ADD_TCPOPTS(p, hdr, pcb, opts) \
    corvel_lwip_tcp_out_options((p), (hdr), (pcb), (opts))

/* Full-sized segments in order are acknowledged one in four instead of one in two (see
 * delayed_ack.cpp); the hook keeps its count in the connection's extra argument. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS   1
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
    corvel_lwip_tcp_segment_in((pcb), (hdr), (p))

#endif /* CORVEL_LWIPOPTS_H */
