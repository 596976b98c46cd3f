#!/usr/bin/env python3
"""Small bounded peers for the veth delivery check. Every mode ends by itself.

  veth_peer.py udp-recv ADDR PORT SECS
      bind a UDP socket to ADDR:PORT, print "ready", then one line
      "udp <peer-addr> <peer-port> <text>" for each datagram until SECS pass;
      a padded datagram (see udp-send) adds its size: "<text> <bytes>"
  veth_peer.py udp-send SRC SPORT DST DPORT TEXT [BYTES]
      send one datagram from SRC:SPORT with the kernel's own checksum; with
      BYTES, TEXT is padded to that many bytes (a blank, then dots) and the
      datagram may be fragmented on its way out, never refused for its size
  veth_peer.py tcp-accept ADDR PORT SECS
      listen on ADDR:PORT, print "ready", accept one connection and print
      "tcp <peer-addr> <peer-port> <text>" with the first data it carries
  veth_peer.py tcp-raw IFACE SRC SPORT DST DPORT TEXT SECS
      open a TCP connection by hand with raw packets: SYN, wait on IFACE for
      the SYN-ACK (from any address), then ACK with TEXT as data. SRC need
      not be an address of this host, so no kernel socket answers for it.
      Prints "synack <addr> <port>" for the SYN-ACK seen.
"""
import os
import socket
import struct
import sys
import time

# The listening socket is set up as by the real-kernel tests' own helper.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from traffic import listen_tcp  # noqa: E402

ETH_P_IP = 0x0800
IP_MTU_DISCOVER = 10  # <linux/in.h>; not exported by the socket module
IP_PMTUDISC_DONT = 0


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(w for (w,) in struct.iter_unpack("!H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip_header(src, dst, proto, payload_len, ident):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, ident, 0x4000, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:]


def tcp_segment(src, dst, sport, dport, seq, ack, flags, data=b""):
    h = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 64240, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(h) + len(data))
    c = csum(pseudo + h + data)
    return h[:16] + struct.pack("!H", c) + h[18:] + data


def udp_recv(addr, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    print("ready", flush=True)
    end = time.time() + secs
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            data, peer = s.recvfrom(65535)
        except socket.timeout:
            break
        text, padded, _ = data.partition(b" ")
        size = f" {len(data)}" if padded else ""
        print(f"udp {peer[0]} {peer[1]} {text.decode(errors='replace')}{size}", flush=True)


def udp_send(src, sport, dst, dport, text, size=None):
    data = text.encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if size is not None:
        data += b" " + b"." * (size - len(data) - 1)
        s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    s.bind((src, sport))
    s.sendto(data, (dst, dport))


def tcp_accept(addr, port, secs):
    s = listen_tcp(addr, port, 1, secs)
    try:
        c, peer = s.accept()
        c.settimeout(secs)
        data = c.recv(65535)
    except socket.timeout:
        print("tcp timeout", flush=True)
        return
    print(f"tcp {peer[0]} {peer[1]} {data.decode(errors='replace')}", flush=True)
    c.close()


def tcp_raw(iface, src, sport, dst, dport, text, secs):
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    cap.bind((iface, ETH_P_IP))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    seq = 0x1000_0000

    def send(flags, ack, data=b"", s=seq):
        seg = tcp_segment(src, dst, sport, dport, s, ack, flags, data)
        raw.sendto(ip_header(src, dst, 6, len(seg), 0x4242) + seg, (dst, 0))

    send(0x02, 0)  # SYN
    end = time.time() + secs
    while time.time() < end:
        cap.settimeout(max(0.01, end - time.time()))
        try:
            pkt = cap.recv(65535)
        except socket.timeout:
            break
        ihl = (pkt[0] & 0x0F) * 4
        if len(pkt) < ihl + 20 or pkt[9] != 6:
            continue
        psrc, pdst = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20])
        tsport, tdport, tseq, tack, _, tflags = struct.unpack("!HHIIBB", pkt[ihl:ihl + 14])
        if pdst != src or tdport != sport or tflags & 0x12 != 0x12 or tack != seq + 1:
            continue
        print(f"synack {psrc} {tsport}", flush=True)
        send(0x18, tseq + 1, text.encode(), seq + 1)  # PSH|ACK with data
        return
    print("synack none", flush=True)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "udp-recv":
        udp_recv(args[0], int(args[1]), float(args[2]))
    elif mode == "udp-send":
        udp_send(args[0], int(args[1]), args[2], int(args[3]), args[4], int(args[5]) if len(args) > 5 else None)
    elif mode == "tcp-accept":
        tcp_accept(args[0], int(args[1]), float(args[2]))
    elif mode == "tcp-raw":
        tcp_raw(args[0], args[1], int(args[2]), args[3], int(args[4]), args[5], float(args[6]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
