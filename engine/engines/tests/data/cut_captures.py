#!/usr/bin/python3
"""Writes into DIR the capture BASE (a little-endian microsecond pcap) in every form the offline import reads,
each ending inside a record as a capture does when its writer is killed, half an hour apart, and into WHOLE
what each holds, decompressed as far as it goes, as a plain file of the same form (its name and ".whole")
for tshark and capinfos, which read only the whole records of it. One line per form on standard output: "FILE REFERENCE".
   cut_captures.py BASE DIR WHOLE"""
import bz2
import gzip
import os
import random
import struct
import sys
import zlib


def records(path):
    """[(seconds, microseconds, wire length, bytes)] of a little-endian microsecond pcap."""
    with open(path, 'rb') as f:
        data = f.read()
    out, at = [], 24
    while at + 16 <= len(data):
        seconds, micros, caplen, wire = struct.unpack_from('<IIII', data, at)
        out.append((seconds, micros, wire, data[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return out


def pcap(recs, order, nano):
    """A classic pcap of `recs` in byte order `order` ('<' or '>'), its fractions in ns when `nano`."""
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    out = [struct.pack(order + 'IHHiIII', magic, 2, 4, 0, 0, 65535, 1)]
    for seconds, micros, wire, data in recs:
        out.append(struct.pack(order + 'IIII', seconds, micros * 1000 if nano else micros, len(data), wire) + data)
    return b''.join(out)


def pcapng(recs, order):
    """A pcapng section in byte order `order`: one Ethernet interface of microsecond stamps, a packet block
    per record."""
    def block(kind, body):
        length = 12 + len(body)
        return struct.pack(order + 'II', kind, length) + body + struct.pack(order + 'I', length)
    out = [block(0x0A0D0D0A, struct.pack(order + 'IHHq', 0x1A2B3C4D, 1, 0, -1)),
           block(1, struct.pack(order + 'HHI', 1, 0, 0))]
    for seconds, micros, wire, data in recs:
        stamp = seconds * 1000000 + micros
        padded = data + bytes(-len(data) % 4)
        out.append(block(6, struct.pack(order + 'IIIII', 0, stamp >> 32, stamp & 0xFFFFFFFF, len(data), wire) + padded))
    return b''.join(out)


def lenient(data, kind):
    """What a decompressor gives of `data` before it stops, as the import's readers (zlib, libbz2) do."""
    if kind == 'gz':
        return zlib.decompressobj(wbits=31).decompress(data)
    if kind == 'bz2':
        out, rest = [], data
        while rest:
            d = bz2.BZ2Decompressor()
            try:
                out.append(d.decompress(rest))
            except (OSError, EOFError):
                break
            rest = d.unused_data if d.eof else b''
        return b''.join(out)
    return data


def main():
    base, directory, whole = sys.argv[1:4]
    recs = records(base)
    last_header = lambda data: len(data) - 16 - len(recs[-1][3])
    # (file, bytes, how they are compressed, what to cut of the result); the bytes are cut before they are
    # compressed unless the cut is of the compressed stream (a negative fraction of it).
    forms = [
        ('us-le.pcap', lambda r: pcap(r, '<', False), None, 10),
        ('us-le-in-header.pcap', lambda r: pcap(r, '<', False), None, 'header'),
        ('us-be.pcap', lambda r: pcap(r, '>', False), None, 10),
        ('ns-le.pcap', lambda r: pcap(r, '<', True), None, 10),
        ('ns-be.pcap', lambda r: pcap(r, '>', True), None, 10),
        ('ng-le.pcapng', lambda r: pcapng(r, '<'), None, 10),
        ('ng-be.pcapng', lambda r: pcapng(r, '>'), None, 10),
        ('us-le.pcap.gz', lambda r: pcap(r, '<', False), 'gz', 10),
        ('ns-be.pcap.gz', lambda r: pcap(r, '>', True), 'gz', 10),
        ('ng-le.pcapng.gz', lambda r: pcapng(r, '<'), 'gz', 10),
        ('us-be.pcap.bz2', lambda r: pcap(r, '>', False), 'bz2', 10),
        ('ns-le.pcap.bz2', lambda r: pcap(r, '<', True), 'bz2', 10),
        ('ng-be.pcapng.bz2', lambda r: pcapng(r, '>'), 'bz2', 10),
        # The compressed stream itself cut short, as when the compressor was killed.
        ('us-le-stream.pcap.gz', lambda r: pcap(r, '<', False), 'gz', -0.6),
        ('ns-le-stream.pcap.gz', lambda r: pcap(r, '<', True), 'gz', -0.6),
        ('us-le-stream.pcap.bz2', lambda r: pcap(r, '<', False), 'bz2', -0.6),
    ]
    noise = random.Random(7)
    for i, (name, make, kind, cut) in enumerate(forms):
        shifted = [(s + 1800 * i, us, wire, d) for s, us, wire, d in recs]
        if kind == 'bz2' and cut != 'header' and cut < 0:
            # bzip2 gives nothing of a block cut short: eight rounds of the capture, two minutes apart, of bytes
            # that compress little make several blocks of its smallest size.
            shifted = [(s + 120 * k, us, wire, d[:54] + noise.randbytes(len(d) - 54))
                       for k in range(8) for s, us, wire, d in shifted]
        data = make(shifted)
        if cut == 'header':
            data = data[:last_header(data) + 9]
        elif cut > 0:
            data = data[:-cut]
        if kind == 'gz':
            data = gzip.compress(data)
        elif kind == 'bz2':
            data = bz2.compress(data, 1)
        if cut != 'header' and cut < 0:
            data = data[:int(len(data) * -cut)]
        path = os.path.join(directory, name)
        with open(path, 'wb') as f:
            f.write(data)
        reference = os.path.join(whole, name + '.whole')
        with open(reference, 'wb') as f:
            f.write(lenient(data, kind))
        print(path, reference)


main()
