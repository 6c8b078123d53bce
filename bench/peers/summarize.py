"""summarize.py RAW HEADER: the table of bench/run from the lines "<figure> ours|peer <value>".

Each figure's ratio is ours / peer's per round; the table shows medians with min..max.
The cipher's figure has no rounds of its own beside ours: its ratio takes our data path's
cost per byte from the tunnel downloads.
"""

import statistics
import sys
from collections import defaultdict

# figure, what, unit, peer's name, target for the ratio
ROWS = [
    ("download_socks", "1. download through the tunnel, SOCKS5", "MB/s", "wireguard-go + Linux TCP", ">= 1"),
    ("download_http", "1. download through the tunnel, HTTP CONNECT", "MB/s", "wireguard-go + Linux TCP", ">= 1"),
    ("relay_socks", "2. direct relay throughput, SOCKS5", "MB/s", "microsocks", ">= 1"),
    ("relay_http", "2. direct relay throughput, HTTP CONNECT", "MB/s", "tinyproxy", ">= 1"),
    ("requests_socks_1", "2. sequential connection rate, SOCKS5", "req/s", "microsocks", ">= 1"),
    ("requests_http_1", "2. sequential connection rate, HTTP CONNECT", "req/s", "tinyproxy", ">= 1"),
    ("first_byte_ms_socks", "3. start to first byte, SOCKS5", "ms", "fresh wireguard-go", "<= 1"),
    ("first_byte_ms_http", "3. start to first byte, HTTP CONNECT", "ms", "fresh wireguard-go", "<= 1"),
    ("rss_idle_mb", "4. resident memory, idle tunnel", "MB", "wireguard-go", "<= 1"),
    ("rss_relays_mb", "4. resident memory, 200 idle relays", "MB", "wireguard-go", "<= 1"),
    ("cpu_per_gb_socks", "5. CPU per GB through the tunnel, SOCKS5", "s/GB", "wireguard-go client", "<= 0.5"),
    ("cpu_per_gb_http", "5. CPU per GB through the tunnel, HTTP CONNECT", "s/GB", "wireguard-go client", "<= 0.5"),
    ("cipher", "5. data path per byte vs cipher alone", "ns/B", "libgcrypt open, 1 core", "-"),
    ("streams_1", "6. throughput, 1 stream", "MB/s", "wireguard-go + Linux TCP", ">= 1"),
    ("streams_8", "6. throughput, 8 streams", "MB/s", "wireguard-go + Linux TCP", ">= 1"),
    ("streams_64", "6. throughput, 64 streams", "MB/s", "wireguard-go + Linux TCP", ">= 1"),
    ("requests_socks_8", "6. connection rate, 8 clients, SOCKS5", "req/s", "microsocks", ">= 1"),
    ("requests_socks_64", "6. connection rate, 64 clients, SOCKS5", "req/s", "microsocks", ">= 1"),
    ("requests_http_8", "6. connection rate, 8 clients, HTTP CONNECT", "req/s", "tinyproxy", ">= 1"),
    ("requests_http_64", "6. connection rate, 64 clients, HTTP CONNECT", "req/s", "tinyproxy", ">= 1"),
]


def spread(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.4g} ({min(values):.4g}..{max(values):.4g})"


def main():
    raw, header = sys.argv[1], sys.argv[2]
    seen = defaultdict(lambda: defaultdict(list))
    for line in open(raw):
        figure, side, value = line.split()
        seen[figure][side].append(float(value))
    # Our data path per byte: CPU of our process per byte of either download.
    seen["cipher"]["ours"] = seen["ns_per_byte_socks"]["ours"] + seen["ns_per_byte_http"]["ours"]
    seen["cipher"]["peer"] = seen["cipher_ns_per_byte"]["peer"]

    print(f"# bench/run\n\n{header}\n")
    print("| figure | unit | ours, median (min..max) | peer | peer, median (min..max) "
          "| ratio ours/peer, median (min..max) | target |")
    print("|---|---|---|---|---|---|---|")
    for figure, what, unit, peer, target in ROWS:
        ours, theirs = seen[figure]["ours"], seen[figure]["peer"]
        if figure == "cipher":
            med = statistics.median(theirs) if theirs else 0
            ratios = [o / med for o in ours] if med else []
        else:
            ratios = [o / p for o, p in zip(ours, theirs) if p]
        print(f"| {what} | {unit} | {spread(ours)} | {peer} | {spread(theirs)} "
              f"| {spread(ratios)} | {target} |")


main()
