#!/usr/bin/python3
# Reads a traffic-interval store: the header fields, then one line per record ("interval key v1,v2,...") in
# file order, checking that every record lies in the slot of its key and that the entries cover each file.
# With --partial-ok, an interval file with bytes outside the entries (its writer ended before setting them)
# is reported as "partial <interval>" instead of failing.
import mmap, os, struct, sys

def murmur2(data, seed):
    m = 0x5BD1E995
    h = (seed ^ len(data)) & 0xFFFFFFFF
    n = len(data) // 4 * 4
    for i in range(0, n, 4):
        k = struct.unpack_from('<I', data, i)[0]
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
    rest = data[n:]
    if len(rest) == 3: h ^= rest[2] << 16
    if len(rest) >= 2: h ^= rest[1] << 8
    if len(rest) >= 1:
        h ^= rest[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h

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

partial_ok = '--partial-ok' in sys.argv[2:]
d = sys.argv[1]
table = os.path.join(d, 'bfilters.tbl')
with open(table, 'rb') as f:
    mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
(version, szheader, szsegment, sztable, nhashbits, nhashmask, nslots, maxint, secs, ifrom, ito, _,
 epoch) = struct.unpack_from('<IIIIIIIIIiiIq', mm, 0)
print('header %x %d %d %d %d %d %d %d %d %d %d %d size=%d' % (version, szheader, szsegment, sztable, nhashbits,
      nhashmask, nslots, maxint, secs, ifrom, ito, epoch, os.path.getsize(table)))
for interval in range(maxint):
    path = os.path.join(d, '%d.blki' % interval)
    if not os.path.exists(path):
        continue
    data = open(path, 'rb').read()
    covered = 0
    for slot in range(nslots):
        e = struct.unpack_from('<Q', mm, szsegment + (slot * maxint + interval) * 8)[0]
        if e == 0:
            continue
        off, ln = e >> 32, e & 0xFFFFFFFF
        covered += ln
        p = off
        while p < off + ln:
            rl, kl = struct.unpack_from('<HH', data, p)
            key = data[p + 4:p + 4 + kl]
            assert murmur2(key, 0x4B3893D9) & nhashmask == slot, 'record outside its slot'
            print('%d %s %s' % (interval, key.decode(), ','.join(str(v) for v in varints(data[p + 4 + kl:p + rl]))))
            p += rl
        assert p == off + ln, 'records overrun their entry'
    if partial_ok and covered != len(data):
        print('partial %d' % interval)
        continue
    assert covered == len(data), 'bytes outside the table entries in %s' % path
