#!/usr/bin/python3
"""Reads one block of a flow store without the store's own code: the ZFLOWBLOCKS row with Python's sqlite3,
the blob from its file, LZ4 block decompression (python3-lz4), and the plain layout-8 column buffer at its
offsets. Prints the header, then one tab-separated line per record until the first empty one."""
import sqlite3
import struct
import sys

import lz4.block

RECORDS = 4096
# (name, start, width, kind) of the layout-8 columns; kind: text, or a struct format.
COLUMNS = [
    ("flow_id", 16, 8, "<Q"), ("ip_a", 32784, 32, "text"), ("port_a", 163856, 6, "text"),
    ("ip_z", 188432, 32, "text"), ("port_z", 319504, 6, "text"), ("protocol", 344080, 2, "text"),
    ("time_from_sec", 352272, 4, "<I"), ("time_to_sec", 368656, 4, "<I"), ("az_bytes", 385040, 8, "<Q"),
    ("za_bytes", 417808, 8, "<Q"), ("az_packets", 450576, 8, "<Q"), ("za_packets", 483344, 8, "<Q"),
    ("nf_routerid", 516112, 12, "text"), ("nf_ifindex_in", 565264, 8, "text"),
    ("nf_ifindex_out", 598032, 8, "text"), ("flow_flags", 630800, 2, "<H"), ("aux0", 638992, 8, "text"),
    ("aux1", 671760, 8, "text"), ("tags", 704528, 256, "text"), ("az_payload_bytes", 1753104, 8, "<Q"),
    ("za_payload_bytes", 1785872, 8, "<Q"), ("setup_rtt", 1818640, 8, "<Q"), ("retransmissions", 1851408, 8, "<Q"),
    ("time_from_usec", 1949712, 4, "<I"), ("time_to_usec", 1966096, 4, "<I"),
]


def main():
    store_dir, block = sys.argv[1], int(sys.argv[2])
    db = sqlite3.connect("file:%s/0.flw?mode=ro" % store_dir, uri=True)
    uri, offset, size, code, plain_size = db.execute(
        "SELECT ZBLK_URI, ZBLK_OFFSET, ZBLK_SZ, ZBLK_COMPRESSOR_CODE, ZBLK_UNCOMPRESSED_SZ FROM ZFLOWBLOCKS "
        "WHERE BLK=?", (block,)).fetchone()
    with open("%s/%s" % (store_dir, uri), "rb") as f:
        f.seek(offset)
        blob = f.read(size)
    if code == "none":
        plain = blob
    else:
        plain = lz4.block.decompress(blob, uncompressed_size=plain_size)
    assert len(plain) == 1982480, len(plain)
    capacity, counters, version = struct.unpack_from("<IBB", plain, 0)
    print("header\t%d\t%d\t%d\t%d" % (capacity, counters, version, len(plain)))
    for i in range(RECORDS):
        values = []
        for name, start, width, kind in COLUMNS:
            slot = plain[start + i * width:start + (i + 1) * width]
            if kind == "text":
                values.append(slot.split(b"\0", 1)[0].decode("latin-1"))
            else:
                values.append(str(struct.unpack(kind, slot)[0]))
        # A flow may lie at second 0: a slot is empty when its flow id, times and addresses all are.
        if values[0] == "0" and values[1] == "" and values[3] == "" and values[6] == "0" and values[7] == "0":
            break
        print("\t".join(values))


if __name__ == "__main__":
    main()
