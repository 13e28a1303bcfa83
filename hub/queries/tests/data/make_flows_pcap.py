#!/usr/bin/python3
"""Writes a capture of bidirectional TCP and UDP flows among many hosts: each flow is a few packets each way,
with its own sizes, and flows start spread over the span given. Usage: make_flows_pcap.py OUT FLOWS START SPAN
[SEED] [--one-packet]. With --one-packet every flow is one packet from its A side (the higher port) to its Z side."""
import random
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(src, dst, proto, sport, dport, payload_len, flags=0x18):
    if proto == 6:
        l4 = struct.pack("!HHIIBBHHH", sport, dport, 1, 1, 5 << 4, flags, 65535, 0, 0)
    else:
        l4 = struct.pack("!HHHH", sport, dport, 8 + payload_len, 0)
    body = l4 + b"\x00" * payload_len
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0x4000, 64, proto, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
    return eth + ip + body


def main():
    out, flows, start, span = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 and not sys.argv[5].startswith("--") else 1
    one = "--one-packet" in sys.argv
    rng = random.Random(seed)
    packets = []
    used = set()
    hosts = max(50, flows // 20)
    for n in range(flows):
        while True:
            a = bytes([10, rng.randrange(0, 4), rng.randrange(0, 256), rng.randrange(1, 255)])
            z = bytes([172, 16, rng.randrange(0, hosts // 200 + 1), rng.randrange(1, 255)])
            proto = 6 if rng.random() < 0.6 else 17
            aport = rng.randrange(20000, 60000)
            zport = rng.choice([53, 80, 443, 123, 8080, 993, 22]) if proto == 6 else rng.choice([53, 123, 161, 514])
            k = (a, z, proto, aport, zport)
            if k not in used:
                used.add(k)
                break
        t = start + rng.randrange(0, span)
        if one:
            packets.append((t, 0, frame(a, z, proto, aport, zport, 40 + n % 1400)))
            continue
        for i in range(rng.randrange(1, 4)):
            us = rng.randrange(0, 1000000)
            packets.append((t + i, us, frame(a, z, proto, aport, zport, rng.randrange(0, 1200))))
            packets.append((t + i, min(us + 500, 999999), frame(z, a, proto, zport, aport, rng.randrange(0, 1200))))
    packets.sort(key=lambda p: (p[0], p[1]))
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for sec, usec, data in packets:
            f.write(struct.pack("<IIII", sec, usec, len(data), len(data)))
            f.write(data)


main()
