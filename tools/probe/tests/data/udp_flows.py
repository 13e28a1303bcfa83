#!/usr/bin/python3
"""Writes a pcap file of Ethernet/IPv4/UDP frames: udp_flows.py OUT SPEC...; each SPEC is
"FLOW:LENGTH" with FLOW a small number (flow n runs from 10.0.0.n port 1000+n to 10.9.9.9 port 53) and LENGTH
the frame's captured length; one frame per SPEC, one second apart."""
import struct
import sys


def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def frame(flow, length):
    payload = bytes(length - 42)
    udp = struct.pack("!HHHH", 1000 + flow, 53, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), flow, 0, 64, 17, 0, bytes([10, 0, 0, flow]),
                     bytes([10, 9, 9, 9]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + udp


def main():
    out, specs = sys.argv[1], sys.argv[2:]
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, spec in enumerate(specs):
            flow, length = (int(x) for x in spec.split(":"))
            data = frame(flow, length)
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(data), len(data)))
            f.write(data)


main()
