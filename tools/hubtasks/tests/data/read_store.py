#!/usr/bin/python3
# Reads a traffic-interval store as a reader does: from "combined.blki" when it exists, else from the
# interval files. Prints "interval key v1,v2,..." per record, sorted. With --blocks COPYDIR it checks instead
# that every block of "combined.blki" is byte for byte the interval file of that number in COPYDIR, and that
# every interval file there has its block. With --header it prints "interval_secs from to epoch maxintervals".
import mmap, os, struct, sys

def varints(b):
    out, v, shift = [], 0, 0
    for c in b:
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            out.append(v)
            v, shift = 0, 0
    assert shift == 0, 'truncated varint'
    return out

d = sys.argv[1]
with open(os.path.join(d, 'bfilters.tbl'), 'rb') as f:
    mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
(version, szheader, szsegment, sztable, nhashbits, nhashmask, nslots, maxint, secs, ifrom, ito, _,
 epoch) = struct.unpack_from('<IIIIIIIIIiiIq', mm, 0)

if len(sys.argv) > 2 and sys.argv[2] == '--header':
    print(secs, ifrom, ito, epoch, maxint)
    sys.exit(0)

blocks = {}
packed = os.path.join(d, 'combined.blki')
if os.path.exists(packed):
    data = open(packed, 'rb').read()
    magic, _, ver, maxblocks, active, _, nfiles, nbytes = struct.unpack_from('<4sIQQQQQQ', data, 0)
    assert magic == b'CBKI', 'bad magic'
    for i in range(maxblocks):
        interval, off, size, _ = struct.unpack_from('<qqqq', data, 56 + 32 * i)
        if size > 0:
            assert interval == i and off + size <= len(data), 'block %d outside the file' % i
            blocks[i] = data[off:off + size]
else:
    for i in range(maxint):
        p = os.path.join(d, '%d.blki' % i)
        if os.path.exists(p):
            blocks[i] = open(p, 'rb').read()

if len(sys.argv) > 3 and sys.argv[2] == '--blocks':
    copy = sys.argv[3]
    files = {int(n[:-5]): open(os.path.join(copy, n), 'rb').read() for n in os.listdir(copy) if n.endswith('.blki')}
    assert files, 'no interval files in the copy'
    assert sorted(files) == sorted(blocks), 'blocks %s, files %s' % (sorted(blocks), sorted(files))
    for i, b in files.items():
        assert blocks[i] == b, 'block %d differs from its interval file' % i
    print('blocks ok %d' % len(files))
    sys.exit(0)

lines = []
for interval, data in blocks.items():
    for slot in range(nslots):
        e = struct.unpack_from('<Q', mm, szsegment + (slot * maxint + interval) * 8)[0]
        if e == 0:
            continue
        off, ln = e >> 32, e & 0xFFFFFFFF
        assert off + ln <= len(data), 'entry past the data of interval %d' % interval
        p = off
        while p < off + ln:
            rl, kl = struct.unpack_from('<HH', data, p)
            key = data[p + 4:p + 4 + kl]
            lines.append('%d %s %s' % (interval, key.decode(), ','.join(str(v) for v in varints(data[p + 4 + kl:p + rl]))))
            p += rl
for line in sorted(lines):
    print(line)
