#!/usr/bin/python3
"""Writes a pcap of FLOWS short UDP conversations, one request and one answer each, 10 ms apart from START
on, between hosts 10.8.0.1 to 10.8.0.250 and 10.7.0.1: enough flows that an exporter needs many datagrams.
   many_flows.py PATH START FLOWS"""
import struct
import sys


def checksum(data):
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(src, dst, sport, dport, payload):
    udp = struct.pack('!HHHH', sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes(src), bytes(dst))
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    return bytes([2, 0, 0, 0, 8, 2]) + bytes([2, 0, 0, 0, 8, 1]) + b'\x08\x00' + ip + udp


def main():
    path, start, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    server = [10, 7, 0, 1]
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(flows):
            client = [10, 8, i // 250, i % 250 + 1]
            at = i * 10000
            for k, data in enumerate((frame(client, server, 20000 + i, 7000, bytes(40 + i % 200)),
                                      frame(server, client, 7000, 20000 + i, bytes(100 + i % 300)))):
                t = at + k * 1000
                out.write(struct.pack('<IIII', start + t // 1000000, t % 1000000, len(data), len(data)) + data)


main()
