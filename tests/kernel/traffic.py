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
"""
import socket
import sys
import time


def udprecv(addr, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    print("ready", flush=True)
    end, n = time.time() + secs, 0
    while True:
        left = end - time.time()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(65535)
        except socket.timeout:
            break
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
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
