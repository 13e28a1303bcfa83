#!/usr/bin/python3
"""Walks a pipeline trace file record by record by the length at offset 2 of each record.

Prints "records N bytes B end E" (E is "exact" when the last record ends at the file's end, else the
offset where the walk stopped), then one line per record type "type 0xTTTT count", then one line
"cg {GUID} key" per distinct counter group and key of the counter updates (single 0xA3 and multi-meter
0x80A3 records), and "sg {GUID} key" per distinct session group and flow key of the session updates (0xA5
and 0x80A5).
"""
import struct
import sys
import uuid


def key_text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def main(path):
    data = open(path, "rb").read()
    at = records = 0
    types = {}
    keys = set()
    flows = set()
    while at + 32 <= len(data):
        msgtype, size = struct.unpack_from("<HH", data, at)
        if size < 32 or at + size > len(data):
            break
        guid = "{" + str(uuid.UUID(bytes_le=data[at + 16:at + 32])).upper() + "}"
        if msgtype == 0xA3:
            keys.add((guid, key_text(data[at + 48:at + 112])))
        elif msgtype == 0x80A3:
            keys.add((guid, key_text(data[at + 300:at + size])))
        elif msgtype == 0xA5:
            flows.add((guid, key_text(data[at + 48:at + size])))
        elif msgtype == 0x80A5:
            flows.add((guid, key_text(data[at + 300:at + size])))
        types[msgtype] = types.get(msgtype, 0) + 1
        records += 1
        at += size
    print("records %d bytes %d end %s" % (records, at, "exact" if at == len(data) else str(at)))
    for t in sorted(types):
        print("type 0x%04X %d" % (t, types[t]))
    for guid, key in sorted(keys):
        print("cg %s %s" % (guid, key))
    for guid, key in sorted(flows):
        print("sg %s %s" % (guid, key))


if __name__ == "__main__":
    main(sys.argv[1])
