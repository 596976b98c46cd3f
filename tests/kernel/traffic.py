#!/usr/bin/env python3
"""Bounded UDP/TCP endpoints for the real-kernel tests; every mode stops by itself.
Listening modes print "ready" once bound, so callers can wait for it, and
print every datagram or finished connection at once, so callers may stop
them as soon as the senders are done.

  traffic.py udprecv ADDR PORT SECS
      bind ADDR:PORT, print "ready", then one "udprecv: from IP:PORT 'DATA'"
      line per datagram until SECS pass, then "udprecv: N datagrams"
  traffic.py udpsend SRC SPORT DST DPORT COUNT
      send COUNT datagrams "probe-<i>" from SRC:SPORT (0.0.0.0 0: any)
  traffic.py tcpserve ADDR PORT SECS
      accept one connection, read one line, answer "pong <peer>", read to
      EOF, close; prints "tcpserve: peer IP:PORT said 'LINE', closed cleanly"
  traffic.py tcpclient SRC SPORT DST DPORT SECS
      connect from SRC:SPORT, send "ping", read the answer line, close;
      prints "tcpclient: answer 'LINE', closed cleanly" or "tcpclient: failed: ..."
  traffic.py tcpsink ADDR PORT SECS
      accept one connection, read to EOF; prints
      "tcpsink: connection from IP:PORT, received N bytes"
  traffic.py tcpsend DST DPORT BYTES SECS [small]
      connect, send BYTES in one write (bulk: the stack may build GSO
      super-packets) or, with "small", in 1000-byte writes 10 ms apart with
      TCP_NODELAY (every segment below the MSS), close
  traffic.py tcpbulk DST DPORT SENDING SECS
      connect, send for SENDING seconds in writes of up to 1 MiB (the stack
      hands the egress hook segmentation super-packets), half-close, wait
      until the receiver has read everything and closed; prints
      "tcpbulk: sent N bytes in S s, G Mbit/s" (S from the first write to
      the receiver's close) or "tcpbulk: failed: ..."
  traffic.py udpgso DST DPORT SENDS SEGMENT SEGMENTS
      SENDS sends of SEGMENTS x SEGMENT bytes with UDP_SEGMENT (each one
      super-packet at the egress hook, cut into SEGMENTS datagrams later);
      prints "udpgso: N of SENDS sends accepted" and the first refusal
  traffic.py udpcount ADDR PORT SECS [EXPECT]
      bind ADDR:PORT, print "ready", count datagrams until SECS pass,
      SIGTERM comes or EXPECT have arrived; then print "udpcount: N
      datagrams of L bytes from IP" per source and length, and "udpcount: N
      datagrams"
"""
import select
import signal
import socket
import sys
import time


SO_RCVBUFFORCE = 33  # from asm-generic/socket.h


def datagrams(addr, port, secs):
    """Binds ADDR:PORT, prints "ready", then yields (data, peer) for every
    datagram until SECS pass."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # A burst of segmented datagrams must not overflow the socket while this
    # process is slow to run (the guest has one CPU): a large buffer, past
    # net.core.rmem_max where the rights allow it.
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((addr, port))
    print("ready", flush=True)
    end = time.time() + secs
    while True:
        left = end - time.time()
        if left <= 0:
            return
        s.settimeout(left)
        try:
            yield s.recvfrom(65535)
        except socket.timeout:
            return


def udprecv(addr, port, secs):
    n = 0
    for data, peer in datagrams(addr, port, secs):
        n += 1
        print(f"udprecv: from {peer[0]}:{peer[1]} {data.decode(errors='replace')!r}", flush=True)
    print(f"udprecv: {n} datagrams", flush=True)


def udpsend(src, sport, dst, dport, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((src, sport))
    for i in range(count):
        s.sendto(b"probe-%d" % i, (dst, dport))
        time.sleep(0.05)
    print(f"udpsend: sent {count} datagrams to {dst}:{dport}", flush=True)


def read_line(conn):
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace").strip()


def listen_tcp(addr, port, backlog, secs):
    """A TCP socket listening on ADDR:PORT whose accept waits at most SECS;
    prints "ready" once it listens.  Also used by tests/bpf/veth_peer.py."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(backlog)
    print("ready", flush=True)
    s.settimeout(secs)
    return s


def tcpserve(addr, port, secs):
    s = listen_tcp(addr, port, 4, secs)
    try:
        conn, peer = s.accept()
        conn.settimeout(secs)
        line = read_line(conn)
        conn.sendall(f"pong {peer[0]}:{peer[1]}\n".encode())
        rest = conn.recv(4096)
        tail = "closed cleanly" if not rest else f"unexpected data {rest!r}"
        # Printed before the close: the peer waits for it, and the caller
        # may stop this process as soon as the peer is done.
        print(f"tcpserve: peer {peer[0]}:{peer[1]} said {line!r}, {tail}", flush=True)
        conn.close()
    except OSError as e:
        print(f"tcpserve: failed: {e}", flush=True)


def tcpclient(src, sport, dst, dport, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(secs)
    try:
        s.bind((src, sport))
        s.connect((dst, dport))
        s.sendall(b"ping\n")
        line = read_line(s)
        s.shutdown(socket.SHUT_WR)
        rest = s.recv(4096)
        s.close()
        tail = "closed cleanly" if not rest else f"unexpected data {rest!r}"
        print(f"tcpclient: answer {line!r}, {tail}", flush=True)
    except OSError as e:
        print(f"tcpclient: failed: {e}", flush=True)


def tcpsink(addr, port, secs):
    s = listen_tcp(addr, port, 1, secs)
    try:
        conn, peer = s.accept()
        conn.settimeout(secs)
        total = 0
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            total += len(chunk)
        print(f"tcpsink: connection from {peer[0]}:{peer[1]}, received {total} bytes", flush=True)
        conn.close()
    except OSError as e:
        print(f"tcpsink: failed: {e}", flush=True)


def tcpsend(dst, dport, nbytes, secs, small):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(secs)
    try:
        if small:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect((dst, dport))
        if small:
            for i in range(0, nbytes, 1000):
                s.sendall(b"y" * min(1000, nbytes - i))
                time.sleep(0.01)
        else:
            s.sendall(b"x" * nbytes)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)
        s.close()
        print(f"tcpsend: sent {nbytes} bytes to {dst}:{dport}, closed cleanly", flush=True)
    except OSError as e:
        print(f"tcpsend: failed: {e}", flush=True)


def tcpbulk(dst, dport, sending, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(secs)
    chunk = b"b" * (1 << 20)
    try:
        s.connect((dst, dport))
        start = time.monotonic()
        end = start + sending
        sent = 0
        # Each write takes what the socket has room for, never waiting past
        # the end of the sending time: a stalled path sends less, not longer.
        s.setblocking(False)
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([], [s], [], left)[1]:
                break
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                pass
        s.settimeout(secs)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the receiver closes once it has read everything
        elapsed = time.monotonic() - start
        s.close()
        print(f"tcpbulk: sent {sent} bytes in {elapsed:.3f} s, {sent * 8 / elapsed / 1e6:.1f} Mbit/s",
              flush=True)
    except OSError as e:
        print(f"tcpbulk: failed: {e}", flush=True)


UDP_SEGMENT = 103  # from linux/udp.h


def udpgso(dst, dport, sends, segment, segments):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, segment)
    payload = b"g" * (segment * segments)
    accepted, refusal = 0, ""
    for _ in range(sends):
        try:
            s.sendto(payload, (dst, dport))
            accepted += 1
        except OSError as e:
            refusal = refusal or f", first refusal: {e}"
        time.sleep(0.01)
    print(f"udpgso: {accepted} of {sends} sends accepted{refusal}", flush=True)


class Stop(Exception):
    pass


def udpcount(addr, port, secs, expect):
    def stop(*_):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    counts = {}
    try:
        for data, peer in datagrams(addr, port, secs):
            key = (peer[0], len(data))
            counts[key] = counts.get(key, 0) + 1
            if sum(counts.values()) == expect:
                break
    except Stop:
        pass
    for (source, length), n in sorted(counts.items()):
        print(f"udpcount: {n} datagrams of {length} bytes from {source}", flush=True)
    print(f"udpcount: {sum(counts.values())} datagrams", flush=True)


def main():
    mode, a = sys.argv[1], sys.argv[2:]
    if mode == "udprecv":
        udprecv(a[0], int(a[1]), float(a[2]))
    elif mode == "udpsend":
        udpsend(a[0], int(a[1]), a[2], int(a[3]), int(a[4]))
    elif mode == "tcpserve":
        tcpserve(a[0], int(a[1]), float(a[2]))
    elif mode == "tcpclient":
        tcpclient(a[0], int(a[1]), a[2], int(a[3]), float(a[4]))
    elif mode == "tcpsink":
        tcpsink(a[0], int(a[1]), float(a[2]))
    elif mode == "tcpsend":
        tcpsend(a[0], int(a[1]), int(a[2]), float(a[3]), a[4:] == ["small"])
    elif mode == "tcpbulk":
        tcpbulk(a[0], int(a[1]), float(a[2]), float(a[3]))
    elif mode == "udpgso":
        udpgso(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif mode == "udpcount":
        udpcount(a[0], int(a[1]), float(a[2]), int(a[3]) if len(a) > 3 else 0)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
