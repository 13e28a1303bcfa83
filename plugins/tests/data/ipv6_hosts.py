#!/usr/bin/python3
"""Writes a pcap of two IPv6 hosts, fd00::1 and fd00::2, from START on: three ICMPv6 echo requests and their
replies, then twenty short TCP conversations (handshake, a request, an answer, both FINs).
   ipv6_hosts.py PATH START"""
import struct
import sys

A = bytes.fromhex('fd000000000000000000000000000001')
B = bytes.fromhex('fd000000000000000000000000000002')


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(src, dst, next_header, l4):
    pseudo = src + dst + struct.pack('!IxxxB', len(l4), next_header)
    at = 2 if next_header == 58 else 16
    l4 = l4[:at] + struct.pack('!H', checksum(pseudo + l4)) + l4[at + 2:]
    ip = struct.pack('!IHBB', 6 << 28, len(l4), next_header, 64) + src + dst
    macs = (bytes([2, 0, 0, 0, 6, dst[-1]]) + bytes([2, 0, 0, 0, 6, src[-1]]))
    return macs + b'\x86\xdd' + ip + l4


def echo(src, dst, kind, seq):
    return frame(src, dst, 58, struct.pack('!BBHHH', kind, 0, 0, 0x77, seq) + bytes(56))


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b''):
    return frame(src, dst, 6, struct.pack('!HHIIBBHHH', sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload)


def main():
    path, start = sys.argv[1], int(sys.argv[2])
    packets = []
    for i in range(3):
        packets += [echo(A, B, 128, i), echo(B, A, 129, i)]
    for c in range(20):
        port = 40000 + c
        packets += [tcp(A, B, port, 80, 100, 0, 0x02), tcp(B, A, 80, port, 500, 101, 0x12),
                    tcp(A, B, port, 80, 101, 501, 0x10), tcp(A, B, port, 80, 101, 501, 0x18, bytes(20 + c)),
                    tcp(B, A, 80, port, 501, 121 + c, 0x18, bytes(100 + 3 * c)),
                    tcp(A, B, port, 80, 121 + c, 601 + 3 * c, 0x11), tcp(B, A, 80, port, 601 + 3 * c, 122 + c, 0x11),
                    tcp(A, B, port, 80, 122 + c, 602 + 3 * c, 0x10)]
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, data in enumerate(packets):
            t = i * 20000
            out.write(struct.pack('<IIII', start + t // 1000000, t % 1000000, len(data), len(data)) + data)


main()
