#!/usr/bin/python3
"""Writes a pcap of MINUTES minutes from the minute mark START on: 10.9.0.1 sends 10.9.0.2 a 1,400-byte TCP
frame every 5 s (12 a minute), 10.9.0.3 sends 10.9.0.4 a 100-byte UDP frame every 20 s.
   steady_hosts.py PATH START MINUTES"""
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(src, dst, protocol, length, ident):
    """An Ethernet frame of `length` bytes carrying TCP (6) or UDP (17) from src to dst (last octets)."""
    l4 = b''
    payload = length - 14 - 20 - (20 if protocol == 6 else 8)
    if protocol == 6:
        l4 = struct.pack("!HHIIBBHHH", 40000, 80, 1 + ident // 5 * payload, 1, 5 << 4, 0x18, 65535, 0, 0)
    else:
        l4 = struct.pack('!HHHH', 40000, 9999, 8 + payload, 0)
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(l4) + payload, ident & 0xFFFF, 0, 64, protocol, 0,
                     bytes([10, 9, 0, src]), bytes([10, 9, 0, dst]))
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    ether = bytes([2, 0, 0, 0, 9, dst]) + bytes([2, 0, 0, 0, 9, src]) + b'\x08\x00'
    return ether + ip + l4 + bytes(payload)


def main():
    path, start, minutes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    records = []
    for second in range(0, minutes * 60, 5):
        records.append((start + second, frame(1, 2, 6, 1400, second)))
        if second % 20 == 0:
            records.append((start + second, frame(3, 4, 17, 100, second)))
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (t, data) in enumerate(records):
            # A few hundred microseconds apart within a second, in capture order.
            out.write(struct.pack('<IIII', t, 100 * (i % 2), len(data), len(data)) + data)


main()
