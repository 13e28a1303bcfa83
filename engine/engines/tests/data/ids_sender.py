#!/usr/bin/python3
"""Sends IDS alert records to a unix datagram socket, as an IDS sensor does, then the end-of-pipeline datagram.

ids_sender.py SOCKET snort|unified2 [COUNT]
COUNT > 0 sends that many TCP alerts as fast as it can (no end datagram) and prints the time taken.
"""
import socket
import struct
import sys
import time


def ipv4(proto, src, sport, dst, dport):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, 0, 64, proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return head + struct.pack("!HH", sport, dport) + bytes(16)


def snort(message, pkt, sid, cid, prio, sec, usec, event=1, rev=3):
    body = message.encode()[:256].ljust(256, b"\0")
    # time, lengths, link/net/transport/payload offsets, flags (no "no packet" bit)
    body += struct.pack("<9I", sec, usec, len(pkt), len(pkt), 0, 0, 20, 40, 0)
    body += pkt.ljust(65535, b"\0") + b"\0"
    body += struct.pack("<9I", 1, sid, rev, cid, prio, event, 0, sec, usec)
    assert len(body) == 65864
    return body


def unified2(message, pkt, sid, cid, prio, sec, usec, event=1, rev=3):
    body = message.encode()[:256].ljust(256, b"\0")
    body += struct.pack("<QQ7I", sec, usec, len(pkt), len(pkt), 0, 0, 20, 40, 0)
    body += pkt.ljust(1514, b"\0") + b"\0\0"
    body += struct.pack("!9I", 7, event, sec, usec, sid, 1, rev, cid, prio) + bytes(4)
    assert len(body) == 1856
    return body


def main():
    path, kind = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    make = snort if kind == "snort" else unified2
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    now = int(time.time())
    if count > 0:
        rec = make("bench", ipv4(6, "10.0.0.1", 1234, "10.0.0.2", 80), 1, 1, 1, now, 0)
        start = time.monotonic()
        for _ in range(count):
            sock.sendto(rec, path)
        print(time.monotonic() - start)
        return
    alerts = [
        ("ET TCP", ipv4(6, "10.0.0.1", 1234, "10.0.0.2", 80), 2001, 3, 2),
        ("ET UDP", ipv4(17, "10.0.0.3", 53, "10.0.0.4", 53), 2002, 4, 1),
        ("ET ICMP", ipv4(1, "10.0.0.5", 0, "10.0.0.6", 0), 2003, 5, 3),
        ("M" * 255, ipv4(6, "10.0.0.1", 4000, "10.0.0.2", 443), 2004, 3, 2),
    ]
    for i, (msg, pkt, sid, cid, prio) in enumerate(alerts):
        sock.sendto(make(msg, pkt, sid, cid, prio, now, i, event=i + 1), path)
    if kind == "snort":
        sock.sendto(b"VELTOR_PIPEEOF", path)


if __name__ == "__main__":
    main()
