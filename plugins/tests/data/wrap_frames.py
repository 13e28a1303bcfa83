"""Rewrites the Ethernet frames of a classic pcap file into another link form.

  pppoe  Ethernet type 0x8864, PPPoE session header, PPP protocol 0x0021, then the IPv4 packet
  mpls   Ethernet type 0x8847, a stack of two labels (the second with the bottom bit), then the IPv4 packet
  sll    a Linux cooked capture file (link type 113): the 16-byte header in place of the Ethernet header
"""
import struct
import sys


def frames(path):
    with open(path, "rb") as f:
        header = f.read(24)
        magic, = struct.unpack("<I", header[:4])
        assert magic == 0xA1B2C3D4, "a little-endian microsecond pcap file"
        while True:
            record = f.read(16)
            if len(record) < 16:
                return
            sec, usec, caplen, wirelen = struct.unpack("<IIII", record)
            yield sec, usec, wirelen, f.read(caplen)


def pppoe(frame):
    payload = b"\x00\x21" + frame[14:]
    return frame[:12] + b"\x88\x64" + struct.pack("!BBHH", 0x11, 0, 0x1234, len(payload)) + payload


def mpls(frame):
    labels = struct.pack("!II", (1000 << 12) | (0 << 9) | 64, (2000 << 12) | (0 << 9) | 0x100 | 64)
    return frame[:12] + b"\x88\x47" + labels + frame[14:]


def sll(frame):
    # Packet type 4 (sent by us), ARPHRD_ETHER, the source MAC as the address, the Ethernet type.
    return struct.pack("!HHH", 4, 1, 6) + frame[6:12] + b"\x00\x00" + frame[12:14] + frame[14:]


def main():
    form, source, target = sys.argv[1:4]
    wrap = {"pppoe": pppoe, "mpls": mpls, "sll": sll}[form]
    link = 113 if form == "sll" else 1
    with open(target, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link))
        for sec, usec, wirelen, frame in frames(source):
            wrapped = wrap(frame)
            grown = len(wrapped) - len(frame)
            out.write(struct.pack("<IIII", sec, usec, len(wrapped), wirelen + grown))
            out.write(wrapped)


if __name__ == "__main__":
    main()
