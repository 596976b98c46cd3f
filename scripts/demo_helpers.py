#!/usr/bin/env python3
"""Small helpers of scripts/demo.sh, one per first argument:

  decode-map                   `bpftool -j map dump` of the rule map on stdin,
                               printed as addresses and ports (key: ifindex in
                               host order, address, protocol, reserved, port
                               in host order; value: rewrite address)
  report PAYLOAD               the engine's output on stdin, its report as a
                               table
  receive PORT READY SENT ADDR...
                               one-shot UDP receiver on ADDR:PORT sockets;
                               creates READY once bound, gives up 2 s after
                               SENT appears
  send SRC SPORT DST DPORT TEXT
                               one UDP datagram
  serve-once ADDR PORT READY   answers one datagram, says whom it came from
  ask SRC SPORT DST DPORT TEXT sends one datagram and waits for the reply
  first-rule PAYLOAD OUT       the payload with its first rule only
"""
import json, os, select, socket, sys

def decode_map():
    names = {}
    for n in os.listdir("/sys/class/net"):
        try:
            names[int(open(f"/sys/class/net/{n}/ifindex").read())] = n
        except OSError:
            pass
    protos = {0: "all", 1: "icmp", 4: "ipip", 6: "tcp", 17: "udp", 47: "gre", 50: "esp"}
    entries = json.load(sys.stdin)
    print(f"{len(entries)} entr{'y' if len(entries) == 1 else 'ies'}:")
    for e in entries:
        k = bytes(int(b, 16) for b in e["key"])
        v = bytes(int(b, 16) for b in e["value"])
        ifindex = int.from_bytes(k[0:4], sys.byteorder)
        port = int.from_bytes(k[10:12], sys.byteorder)
        print(f"  {names.get(ifindex, '?')} (ifindex {ifindex}): to {socket.inet_ntoa(k[4:8])},"
              f" {protos.get(k[8], k[8])}, from port {port or 'any'}"
              f"  ->  destination becomes {socket.inet_ntoa(v)}")
        print(f"      key {' '.join(f'{b:02x}' for b in k)}  value {' '.join(f'{b:02x}' for b in v)}")

def report(payload):
    rules = {r["id"]: r for r in json.load(open(payload))["rules"]}
    line = sys.stdin.read().strip().splitlines()[-1]
    for r in json.loads(line):
        label = rules.get(r["id"], {}).get("label", "")
        message = " / ".join(r["message"].splitlines())
        print(f"rule {r['id']}  {'ok    ' if r['ok'] else 'not ok'}  {label:<28} {message}")

def receive(port, ready, sent, *addrs):
    socks = {}
    for a in addrs:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a, int(port)))
        socks[s] = a
    open(ready, "w").close()
    # Wait until the datagram is there, or until 2 s after the sender ended.
    waited_after_send = 0.0
    while True:
        r, _, _ = select.select(list(socks), [], [], 0.2)
        if r:
            break
        if os.path.exists(sent):
            waited_after_send += 0.2
            if waited_after_send >= 2.0:
                print("nothing arrived (waited 2 s after the datagram was sent)")
                sys.exit(1)
    for s in r:
        data, peer = s.recvfrom(2048)
        print(f"socket bound to {socks[s]}:{port} received {data.decode()!r} from {peer[0]}:{peer[1]}")

def send(src, sport, dst, dport, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((src, int(sport)))
    s.sendto(text.encode(), (dst, int(dport)))

def serve_once(addr, port, ready):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    open(ready, "w").close()
    s.settimeout(30)
    data, peer = s.recvfrom(2048)
    print(f"service {addr}:{port} received {data.decode()!r} from {peer[0]}:{peer[1]}; replying")
    s.sendto(b"reply to " + data, peer)

def ask(src, sport, dst, dport, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, int(sport)))
    s.settimeout(5)
    s.sendto(text.encode(), (dst, int(dport)))
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        print(f"socket bound to {src}:{sport} got no reply within 5 s")
        sys.exit(1)
    print(f"socket bound to {src}:{sport} received {data.decode()!r} from {peer[0]}:{peer[1]}")

def first_rule(payload, out):
    p = json.load(open(payload))
    p["rules"] = p["rules"][:1]
    json.dump(p, open(out, "w"))

{"decode-map": decode_map, "report": report, "receive": receive,
 "send": send, "serve-once": serve_once, "ask": ask, "first-rule": first_rule}[sys.argv[1]](*sys.argv[2:])
