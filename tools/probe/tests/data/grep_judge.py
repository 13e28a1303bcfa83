#!/usr/bin/python3
"""Outside judge of veltor_greptool on a capture: which TCP flows hold a pattern, or a body with a listed MD5
digest, found from tshark's own reassembly ("-z follow,tcp,raw,N" per stream) and not from the tool.

  grep_judge.py CAPTURE pattern HEX      lines "SECONDS KEY" of the flows whose searched bytes hold the pattern
  grep_judge.py CAPTURE md5 LISTFILE     lines "SECONDS KEY MD5:DIGEST" for each listed digest of a flow

A flow opens with its SYN (SECONDS: that packet's second; KEY: the probe's session key, the higher port's
end first). Each direction is searched on its own. On port 80 a direction is read as HTTP messages: headers
up to their blank line (names in any case), bodies by Content-Length or chunked coding (de-chunked), gzip
bodies inflated with zlib; a message with neither has no body, and what follows it is read as the next
header. A body is read in pieces of at most 524288 bytes, so a piece the capture ends in the middle of is
not read. Other ports are searched as raw bytes, and their digest is that of the whole direction."""
import hashlib
import re
import subprocess
import sys
import zlib

PIECE = 524288


def flows(capture):
    fields = subprocess.run(['tshark', '-r', capture, '-Y', 'tcp', '-T', 'fields', '-e', 'tcp.stream', '-e',
                             'frame.time_epoch', '-e', 'ip.src', '-e', 'tcp.srcport', '-e', 'ip.dst', '-e',
                             'tcp.dstport', '-e', 'tcp.flags'], capture_output=True, text=True, check=True).stdout
    out = {}
    for line in fields.splitlines():
        stream, t, a, pa, z, pz, flags = line.split('\t')
        flags = int(flags, 16)
        if int(stream) in out or not flags & 0x02 or flags & 0x10:
            continue
        ip = lambda x: '.'.join('%02X' % int(o) for o in x.split('.'))
        ends = sorted([(int(pa), ip(a)), (int(pz), ip(z))], reverse=True)
        key = '06A:%s:p-%04X_%s:p-%04X' % (ends[0][1], ends[0][0], ends[1][1], ends[1][0])
        out[int(stream)] = {'seconds': int(t.split('.')[0]), 'key': key, 'http': 80 in (int(pa), int(pz))}
    return out


def directions(capture, streams):
    """stream -> [initiator's bytes, responder's bytes]"""
    args = ['tshark', '-r', capture, '-q']
    for s in streams:
        args += ['-z', 'follow,tcp,raw,%d' % s]
    text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    out = {}
    for block in text.split('Follow: tcp,raw')[1:]:
        stream = int(re.search(r'Filter: tcp.stream eq (\d+)', block).group(1))
        data = [b'', b'']
        for line in block.split('\n'):
            if re.fullmatch(r'\t?[0-9a-f]+', line):
                data[1 if line.startswith('\t') else 0] += bytes.fromhex(line.strip())
        out[stream] = data
    return out


def header_value(header, name):
    m = re.search(rb'(?im)^' + name + rb':[ \t]*([^\r\n]*)', header)
    return m.group(1) if m else None


def http_read(data, responses):
    """(searched byte pieces, finished body digests) of one HTTP direction."""
    pieces, digests = [], []
    pos, digest = 0, None
    while True:
        end = data.find(b'\r\n\r\n', pos)
        if end < 0:
            break
        header = data[pos:end + 4]
        if digest is not None:
            digests.append(digest.hexdigest().upper())
        pieces.append(header)
        digest = hashlib.md5()
        pos = end + 4
        length = header_value(header, b'content-length')
        coding = header_value(header, b'transfer-encoding') or b''
        inflater = zlib.decompressobj(31) if (header_value(header, b'content-encoding') or b'').startswith(b'gzip') else None

        def body(piece):
            out = inflater.decompress(piece) if inflater else piece
            pieces.append(out)
            digest.update(out)

        def read(n):
            nonlocal pos
            while n > 0:
                take = min(n, PIECE)
                if len(data) - pos < take:
                    return False
                body(data[pos:pos + take])
                pos += take
                n -= take
            return True

        if length is not None:
            if not read(int(re.match(rb'\d*', length).group(0) or b'0')):
                break
            digests.append(digest.hexdigest().upper())
            digest = None
        elif coding.lower().startswith(b'chunked'):
            complete = False
            while True:
                line_end = data.find(b'\r\n', pos)
                if line_end < 0:
                    break
                size = int(re.match(rb'[0-9a-fA-F]*', data[pos:line_end]).group(0) or b'0', 16)
                pos = line_end + 2
                if size == 0:
                    pos += 2
                    complete = True
                    break
                if not read(size) or len(data) - pos < 2:
                    break
                pos += 2
            if not complete:
                break
            digests.append(digest.hexdigest().upper())
            digest = None
        elif responses and not re.match(rb'HTTP/\S+ (1\d\d|204|304)', header):
            if pos < len(data):
                body(data[pos:])
            break
    if digest is not None:
        digests.append(digest.hexdigest().upper())
    return pieces, digests


def searched(flow, data, responses):
    if flow['http']:
        return http_read(data, responses)
    return [data] if data else [], [hashlib.md5(data).hexdigest().upper()]


def main():
    capture, mode, arg = sys.argv[1:4]
    found = flows(capture)
    data = directions(capture, sorted(found))
    lines = []
    if mode == 'pattern':
        pattern = bytes.fromhex(arg)
        for s, flow in found.items():
            pieces = [searched(flow, d, i == 1)[0] for i, d in enumerate(data[s])]
            if any(p and pattern in b''.join(p) for p in pieces):
                lines.append('%d %s' % (flow['seconds'], flow['key']))
    else:
        wanted = {w.upper() for w in open(arg).read().split()}
        for s, flow in found.items():
            for i, d in enumerate(data[s]):
                for digest in searched(flow, d, i == 1)[1]:
                    if digest in wanted:
                        lines.append('%d %s MD5:%s' % (flow['seconds'], flow['key'], digest))
    print('\n'.join(sorted(lines)))


main()
