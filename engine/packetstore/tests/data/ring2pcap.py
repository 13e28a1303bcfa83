#!/usr/bin/python3
"""Exports the packets of packet-store ring files as one pcap file, written from the file format alone.

ring2pcap.py PASSPHRASE OUT.pcap RING... ; prints one JSON line per block:
{"file", "block", "packets", "bytes", "first", "last", "index"} where "index" is the block's bitmap index
in hexadecimal, and the records' own counts ("records", "record_bytes") as read.
The key comes from `openssl kdf` (PBKDF2-HMAC-SHA256 with the salt and count in each file's header) and each
block's record region is decrypted by `openssl enc -aes-128-ctr` from its own counter block.
"""
import json
import struct
import subprocess
import sys

BLOCK_META_ENTRIES = 32768
INDEX_BYTES = 32768


def derive_key(passphrase, salt, iterations):
    out = subprocess.run(["openssl", "kdf", "-keylen", "16", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:" + passphrase,
                          "-kdfopt", "hexsalt:" + salt.hex(), "-kdfopt", "iter:%d" % iterations, "PBKDF2"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().replace(":", "").lower()


def decrypt(key_hex, counter, data):
    return subprocess.run(["openssl", "enc", "-d", "-aes-128-ctr", "-K", key_hex, "-iv", counter.hex(), "-nopad"],
                          input=data, check=True, capture_output=True).stdout


def main():
    passphrase, out_path, rings = sys.argv[1], sys.argv[2], sys.argv[3:]
    records = []
    link = None
    for path in rings:
        with open(path, "rb") as f:
            data = f.read()
        magic, version, block_size, block_count, write_head = struct.unpack_from("<IIIHH", data, 0)
        assert magic == 0xF00DBABA and version == 0x00040002, (hex(magic), hex(version))
        nonce = data[16:32]
        cipher = data[32:48].split(b"\0")[0].decode()
        page, = struct.unpack_from("<I", data, 48)
        salt = data[56:72]
        iterations, kdf_id = struct.unpack_from("<II", data, 72)
        encrypted = cipher.upper() == "AES-128-CTR"
        key = derive_key(passphrase, salt, iterations) if encrypted else None
        if encrypted:
            assert kdf_id == 1
        for k in range(write_head + 1):
            fs, fu, ls, lu, packets, nbytes = struct.unpack_from("<iiiiQQ", data, page + 32 * k)
            start = page + block_count * 32 + k * block_size
            index = data[start:start + INDEX_BYTES]
            region = data[start + INDEX_BYTES:start + INDEX_BYTES + nbytes]
            if encrypted and nbytes:
                counter = (int.from_bytes(nonce, "big") + k * (1 << 18)) % (1 << 128)
                region = decrypt(key, counter.to_bytes(16, "big"), region)
            at = 0
            count = 0
            while count < packets:
                sec, usec, caplen, wirelen, linktype, adapter, flags = struct.unpack_from("<qqIIHHI", region, at)
                assert 0 <= usec < 1000000
                frame = region[at + 32:at + 32 + caplen]
                assert len(frame) == caplen
                records.append((sec, usec, caplen, wirelen, frame))
                if link is None:
                    link = linktype
                at += 32 + caplen
                count += 1
            print(json.dumps({"file": path, "block": k, "packets": packets, "bytes": nbytes, "first": fs, "last": ls,
                              "records": count, "record_bytes": at, "index": index.hex()}))
    with open(out_path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link if link is not None else 1))
        for sec, usec, caplen, wirelen, frame in records:
            out.write(struct.pack("<IIII", sec, usec, caplen, wirelen))
            out.write(frame)


main()
