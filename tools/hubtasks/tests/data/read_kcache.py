#!/usr/bin/python3
# Reads a key cache ("kcache.0"): prints "key time v1,v2,..." per sample, in the file's key order.
import struct, sys
import lz4.block

data = open(sys.argv[1], 'rb').read()
version, szheader, szindex, indexoffset, maxkeys, nkeys = struct.unpack_from('<IIIIII', data, 0)
for k in range(nkeys):
    at = indexoffset + 172 * k
    keylen, = struct.unpack_from('<I', data, at)
    key = data[at + 4:at + 4 + min(keylen, 136)].decode()
    nmeters, nrecords = struct.unpack_from('<II', data, at + 140)
    offset, compressed, uncompressed = struct.unpack_from('<III', data, at + 156)
    raw = lz4.block.decompress(data[offset:offset + compressed], uncompressed_size=uncompressed)
    words = struct.unpack('<%dQ' % (uncompressed // 8), raw)
    stride = nmeters + 1
    assert len(words) == stride * nrecords, 'block of %s holds %d words' % (key, len(words))
    for r in range(nrecords):
        rec = words[r * stride:(r + 1) * stride]
        print('%s %d %s' % (key, rec[0], ','.join(str(v) for v in rec[1:])))
