#!/usr/bin/python3
"""The main job as a user runs it: what it prints equals what tshark counts on the same captures (forms of
capture written here record by record), a capture it cannot import fails with the engine's own reason, and
every program it started has ended when it returns. Jobs run four side by side.
    main_job_test.py BINDIR"""
import bz2
import concurrent.futures
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, 'scripts', 'example', 'example.pcap')
BIN = None
SIDE_BY_SIDE = 4
BASE_TIME = 1_700_000_000


def run_main_job(work, capture, run_mode=None, keep=True, bin_dir=None):
    """Kept by default: most tests read the job's logs afterwards."""
    env = dict(os.environ, VELTOR_BIN=bin_dir or BIN, VELTOR_MAIN_JOB_DIR=work)
    env.pop('VELTOR_RUN_MODE', None)
    if run_mode:
        env['VELTOR_RUN_MODE'] = run_mode
    return subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'main-job.sh')] + (['--keep'] if keep else []) +
                          ([capture] if capture else []), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)


def run_side_by_side(jobs):
    """[(work, capture)] run SIDE_BY_SIDE at a time; their results in the same order."""
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        return list(pool.map(lambda job: run_main_job(*job), jobs))


def tshark_lines(capture, *arguments):
    return subprocess.run(['tshark', '-r', capture] + list(arguments), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True).stdout.splitlines()


def tshark_endpoints(captures):
    """{address: [packets, bytes]} from tshark's IPv4 endpoint statistics, added up over the captures."""
    hosts = {}
    for capture in captures:
        for line in tshark_lines(capture, '-q', '-z', 'endpoints,ip'):
            fields = line.split()
            if len(fields) >= 3 and re.fullmatch(r'\d+\.\d+\.\d+\.\d+', fields[0]):
                count = hosts.setdefault(fields[0], [0, 0])
                count[0] += int(fields[1])
                count[1] += int(fields[2])
    return hosts


def tshark_totals(captures):
    """(frames, bytes on the wire) over the captures."""
    lengths = [int(n) for c in captures for n in tshark_lines(c, '-T', 'fields', '-e', 'frame.len')]
    return len(lengths), sum(lengths)


def tshark_macs(captures):
    """{MAC: [transmit bytes, receive bytes]} from tshark's Ethernet endpoint statistics."""
    macs = {}
    for capture in captures:
        for line in tshark_lines(capture, '-n', '-q', '-z', 'endpoints,eth'):
            fields = line.split()
            if len(fields) >= 7 and re.fullmatch(r'([0-9a-f]{2}:){5}[0-9a-f]{2}', fields[0]):
                count = macs.setdefault(fields[0].upper(), [0, 0])
                count[0] += int(fields[4])
                count[1] += int(fields[6])
    return macs


def tshark_icmp_types(captures):
    """{type and code as four hex digits: [packets, bytes]} of the IPv4 ICMP messages (the outer one)."""
    types = {}
    for capture in captures:
        for line in tshark_lines(capture, '-Y', 'icmp', '-T', 'fields', '-E', 'aggregator=;', '-e', 'frame.len',
                                 '-e', 'icmp.type', '-e', 'icmp.code'):
            length, kind, code = (f.split(';')[0] for f in line.split('\t'))
            count = types.setdefault('%02X%02X' % (int(kind), int(code)), [0, 0])
            count[0] += 1
            count[1] += int(length)
    return types


def printed_groups(output):
    """{title: [row fields]} of the group tables printed after the total."""
    tables, title = {}, None
    for line in output.splitlines():
        if line.startswith('Top ') and not line.startswith('Top hosts by bytes'):
            title = line
            tables[title] = []
        elif title and re.match(r'\s+\S', line):
            if line.split()[-1].isdigit():  # not the column names
                tables[title].append(line.split())
        else:
            title = None
    return tables


def top_ten(hosts):
    ranked = sorted(hosts.items(), key=lambda item: (-item[1][1], -item[1][0], ip4(item[0])))
    return [(h, p, b) for h, (p, b) in ranked[:10]]


def printed_table(output):
    """The top hosts [(host, packets, bytes)] and the total (packets, bytes) the main job printed."""
    hosts, total, section = [], None, None
    for line in output.splitlines():
        if line.startswith('Top hosts by bytes'):
            section = 'hosts'
        elif line.startswith('Total traffic'):
            section = 'total'
        elif section == 'hosts' and re.match(r'\s+\d', line):
            fields = line.split()
            hosts.append((fields[0], int(fields[1]), int(fields[2])))
        elif section == 'total' and line.strip().startswith('all frames'):
            fields = line.split()
            total = (int(fields[2]), int(fields[3]))
    return hosts, total


def leftover_programs(work):
    """The processes still running whose command line names the scratch directory."""
    out = subprocess.run(['pgrep', '-a', '-f', work], stdout=subprocess.PIPE, text=True).stdout
    return [line for line in out.splitlines() if 'pgrep' not in line]


def failed_requests(work):
    """The log lines, of every program the job ran, of a request answered with an error."""
    lines = []
    for path in glob.glob(os.path.join(work, 'log', '**', '*.log'), recursive=True):
        with open(path, errors='replace') as log:
            lines += [path + ': ' + line.strip() for line in log if 'S/R dispatch error' in line]
    return lines


# ---- captures written record by record

def ip4(address):
    return bytes(int(part) for part in address.split('.'))


def udp4(source, destination, payload, source_port=40000):
    """An IPv4/UDP packet of `payload` bytes of data."""
    udp = struct.pack('!HHHH', source_port, 53, 8 + payload, 0) + bytes(payload)
    return struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, ip4(source),
                       ip4(destination)) + udp


def ethernet(packet, tags=(), ethertype=0x0800):
    frame = b'\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02'
    for tag in tags:
        frame += struct.pack('!HH', tag, 7)
    return frame + struct.pack('!H', ethertype) + packet


def gre(inner, key):
    """An Ethernet/IPv4/GRE frame carrying the Ethernet frame `inner` (transparent bridging)."""
    header = struct.pack('!HH', 0x2000 if key else 0, 0x6558) + (struct.pack('!I', 9) if key else b'')
    body = header + inner
    outer = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(body), 1, 0, 64, 47, 0, ip4('192.0.2.1'),
                        ip4('192.0.2.2'))
    return ethernet(outer + body)


def pcap_bytes(records, link_type=1, snap=65535):
    """A microsecond pcap file of (seconds, frame) records."""
    out = [struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, snap, link_type)]
    for seconds, frame in records:
        out.append(struct.pack('<IIII', int(seconds), int(round(seconds % 1 * 1e6)) % 1000000, len(frame),
                               len(frame)))
        out.append(frame)
    return b''.join(out)


def pcapng_bytes(interfaces, packets):
    """A pcapng file: interfaces are (link type, snap length[, time offset in seconds]), packets (interface,
    seconds, frame); seconds None makes a simple packet block, which has no time (and is of the first
    interface)."""
    def block(kind, body):
        body += bytes(-len(body) % 4)
        return struct.pack('<II', kind, len(body) + 12) + body + struct.pack('<I', len(body) + 12)
    out = [block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))]
    for link_type, snap, *offset in interfaces:
        options = struct.pack('<HHq', 14, 8, offset[0]) + bytes(4) if offset else b''
        out.append(block(1, struct.pack('<HHI', link_type, 0, snap) + options))
    for interface, seconds, frame in packets:
        if seconds is None:
            out.append(block(3, struct.pack('<I', len(frame)) + frame))
            continue
        stamp = int(round(seconds * 1e6))
        out.append(block(6, struct.pack('<IIIII', interface, stamp >> 32, stamp & 0xFFFFFFFF, len(frame),
                                        len(frame)) + frame))
    return b''.join(out)


def write(path, data):
    with open(path, 'wb') as out:
        out.write(data)
    return path


def traffic(first_host, hosts, seconds, sizes=(60, 300, 1200)):
    """Packets from hosts first_host.. to 10.9.0.1, one a millisecond from `seconds` on."""
    return [(seconds + i / 1000.0, udp4('10.%d.%d.%d' % (first_host, i % hosts // 250, 1 + i % hosts % 250),
                                        '10.9.0.1', sizes[i % len(sizes)]))
            for i in range(hosts * 3)]


def capture_forms(directory):
    """A directory of one capture of each form the import reads, and for each the capture tshark reads for the
    same hosts: the GRE frames' inner frames, as the import meters what the tunnel carries."""
    os.makedirs(directory)
    seen = []

    def add(name, data, expected=None):
        seen.append(expected or write(os.path.join(directory, name), data))
        if expected:
            write(os.path.join(directory, name), data)

    t = BASE_TIME
    add('tags.pcap', pcap_bytes([(s, ethernet(p, tags)) for tags in ((0x8100, 0x8100), (0x88A8, 0x8100), (0x88A8,))
                                 for s, p in traffic(11, 5, t)]))
    add('raw.pcap', pcap_bytes([(s, p) for s, p in traffic(12, 5, t + 1)], link_type=101))
    add('loopback.pcap', pcap_bytes([(s, struct.pack('<I', 2) + p) for s, p in traffic(13, 5, t + 2)], link_type=0))
    inner = [(s, ethernet(p)) for s, p in traffic(14, 6, t + 3)]
    add('gre.pcap', pcap_bytes([(s, gre(f, i % 2 == 0)) for i, (s, f) in enumerate(inner)]),
        write(os.path.join(os.path.dirname(directory), 'gre-inner.pcap'), pcap_bytes(inner)))
    add('gzip-named.pcap', gzip.compress(pcap_bytes([(s, ethernet(p)) for s, p in traffic(15, 5, t + 4)])))
    plain = pcap_bytes([(s, ethernet(p)) for s, p in traffic(16, 5, t + 5)])
    add('capture.pcap.bz2', bz2.compress(plain), write(os.path.join(os.path.dirname(directory), 'bz2-plain.pcap'), plain))
    # Interfaces of different link types and snap lengths, and records longer than the second's.
    add('two-interfaces.pcapng',
        pcapng_bytes([(1, 0), (101, 200)], [(i % 2, s, ethernet(p) if i % 2 == 0 else p)
                                             for i, (s, p) in enumerate(traffic(17, 6, t + 6))]))
    add('over-snap.pcap', pcap_bytes([(s, ethernet(p)) for s, p in traffic(18, 5, t + 7)], snap=256))
    # Frames of segmentation offload, the first of them.
    add('offload.pcap', pcap_bytes([(s, ethernet(p)) for s, p in traffic(19, 4, t + 8, sizes=(26000, 40000, 100))]))
    # A header alone, and a first record header cut short: nothing to import, and no failure.
    write(os.path.join(directory, 'header-only.pcap'), pcap_bytes([]))
    write(os.path.join(directory, 'cut-record.pcap'), pcap_bytes([])[:24] + b'\x00' * 8)
    return seen


def odd_captures(directory):
    """[(name, input, files)]: small captures whose totals the import once said but the hub did not store:
    stamps near the epoch and at both ends of the 32-bit seconds, and across 2^31 (pcap's seconds are
    unsigned), frames too short for their link layer, and pcapng simple packet blocks, which have no time."""
    os.makedirs(directory)
    path = lambda name: os.path.join(directory, name)
    short = path('short-frames')
    os.makedirs(short)
    short_files = [
        write(os.path.join(short, 'ethernet.pcap'), pcap_bytes(
            [(BASE_TIME + i / 1000.0, b'\x02\x00\x00' if i == 2 else ethernet(udp4('10.31.0.1', '10.9.0.1', 50)))
             for i in range(5)])),
        write(os.path.join(short, 'cooked.pcap'), pcap_bytes(
            [(BASE_TIME + 1 + i / 1000.0, b'\x00' if i == 2 else
              struct.pack('!HHH8sH', 0, 1, 6, bytes(8), 0x0800) + udp4('10.31.0.2', '10.9.0.1', 50))
             for i in range(5)], link_type=113)),
        write(os.path.join(short, 'raw.pcap'), pcap_bytes(
            [(BASE_TIME + 2 + i / 1000.0, b'\x45' if i == 2 else udp4('10.31.0.3', '10.9.0.1', 50))
             for i in range(5)], link_type=101)),
    ]
    frame = lambda i, first: ethernet(udp4('10.%d.0.%d' % (first, 1 + i % 4), '10.9.0.1', 60 + i))
    captures = [
        ('epoch-second', write(path('epoch-second.pcap'), pcap_bytes([(1, frame(0, 32))]))),
        ('stamps-0-1-max', write(path('stamps-0-1-max.pcap'),
                                 pcap_bytes([(0, frame(0, 33)), (1, frame(1, 33)), (0xFFFFFFFF, frame(2, 33))]))),
        ('across-2038', write(path('across-2038.pcap'),
                              pcap_bytes([(2 ** 31 - 1 + i * 0.2, frame(i, 34)) for i in range(10)]))),
        # The range's last second holds two of them.
        ('last-second', write(path('last-second.pcap'), pcap_bytes(
            [(4294967292, frame(0, 36)), (4294967295, frame(1, 36)), (4294967295.5, frame(2, 36))]))),
        # 260 packets, the last 5 of every 26 in simple packet blocks.
        ('simple-blocks', write(path('simple-blocks.pcapng'), pcapng_bytes(
            [(1, 0)], [(0, None if i % 26 >= 21 else BASE_TIME + i / 100.0, frame(i, 35)) for i in range(260)]))),
    ]
    return [(name, p, [p]) for name, p in captures] + [('short-frames', short, short_files)]


def bad_stamp_captures(directory):
    """[(name, input, what tshark reads as taken, the job's line of what was dropped)]: captures whose bad
    stamps, or records of no frame, once cost the packets after them, or were taken wrapped, or were imported
    but not stored, and a directory's file refused without a word. Each comes with the captures of what must be
    taken, for tshark."""
    os.makedirs(directory)
    path = lambda name: os.path.join(directory, name)
    frame = lambda i, first: ethernet(udp4('10.%d.0.%d' % (first, 1 + i % 4), '10.9.0.1', 60 + i % 7))
    t = 1_680_000_000
    # 200 packets over 100 s of 2023, the 21st of them stamped in 2046.
    packets = [(t + i / 2.0, frame(i, 41)) for i in range(200)]
    damaged = write(path('damaged.pcap'), pcap_bytes(packets[:20] + [(0x90000000, packets[20][1])] + packets[21:]))
    clean = write(path('damaged-taken.pcap'), pcap_bytes(packets[:20] + packets[21:]))
    # Each packet a second before the one before: none is more than 10 s before the last one taken.
    descending = write(path('descending.pcap'), pcap_bytes([(t + 100 - i, frame(i, 42)) for i in range(20)]))
    # An interface whose time offset of 2^32 - 1 s dates its packets in 2163.
    both = [(i % 2, t + i / 10.0, frame(i, 43 + i % 2)) for i in range(40)]
    offset = write(path('offset.pcapng'), pcapng_bytes([(1, 0), (1, 0, 2 ** 32 - 1)], both))
    offset_taken = write(path('offset-taken.pcapng'), pcapng_bytes([(1, 0)], [p for p in both if p[0] == 0]))
    # Records of no byte, of each link layer, among frames.
    empty = path('empty-records')
    os.makedirs(empty)
    udp = lambda i: udp4('10.45.0.%d' % (1 + i), '10.9.0.1', 50)
    forms = [('ethernet', 1, lambda i: ethernet(udp(i))), ('raw', 101, udp),
             ('cooked', 113, lambda i: struct.pack('!HHH8sH', 0, 1, 6, bytes(8), 0x0800) + udp(i))]
    taken = []
    for n, (name, link_type, make) in enumerate(forms):
        records = [(t + n + i / 10.0, make(i)) for i in range(4)]
        write(os.path.join(empty, name + '.pcap'), pcap_bytes(records[:2] + [(t + n + 0.25, b'')] + records[2:],
                                                                   link_type=link_type))
        taken.append(write(path(name + '-taken.pcap'), pcap_bytes(records, link_type=link_type)))
    # A simple packet block after a packet dropped as stamped back in time takes the time of the one before.
    spb = [(0, t, frame(0, 46)), (0, t - 100, frame(1, 46)), (0, None, frame(2, 46))]
    simple = write(path('simple-after-back.pcapng'), pcapng_bytes([(1, 0)], spb))
    simple_taken = write(path('simple-taken.pcapng'), pcapng_bytes([(1, 0)], [spb[0], spb[2]]))
    # A directory with a file whose first record's fraction is a whole second, between two good ones.
    refused = path('refused-file')
    os.makedirs(refused)
    good = [write(os.path.join(refused, 'a.pcap'), pcap_bytes([(t + i / 10.0, frame(i, 47)) for i in range(4)])),
            write(os.path.join(refused, 'c.pcap'), pcap_bytes([(t + 1 + i / 10.0, frame(i, 48)) for i in range(3)]))]
    fraction = bytearray(pcap_bytes([(t + 0.5 + i / 10.0, frame(i, 49)) for i in range(5)]))
    struct.pack_into('<I', fraction, 28, 1000000)
    fraction = os.path.realpath(write(os.path.join(refused, 'b.pcap'), fraction))
    refused_line = 'the engine refused %s, holding %d packets: Corrupted PCAP file (Code 2) %s' % (
        fraction, capinfos_packets([fraction]), fraction)
    bad = 'the engine dropped %d packets with a bad stamp, far from the packets around them or outside 1970-2106'
    return [('damaged', damaged, [clean], bad % 1), ('descending', descending, [descending], None),
            ('refused-file', refused, good, refused_line),
            ('offset', offset, [offset_taken], bad % 20),
            ('empty-records', empty, taken, 'the engine dropped 3 records of length 0, which hold no frame'),
            ('simple-after-back', simple, [simple_taken],
             'the engine dropped 1 packets stamped more than 10 s before the packets it had taken')]


def no_packet_captures(directory):
    """[(name, capture, the job's line of what was dropped)]: captures of which the import takes no packet, so
    that the engine sends no engine flush at all."""
    os.makedirs(directory)
    path = lambda name: os.path.join(directory, name)
    frame = ethernet(udp4('10.47.0.1', '10.9.0.1', 50))
    return [
        ('header-only', write(path('header-only.pcap'), pcap_bytes([])), None),
        ('length-0-only', write(path('length-0-only.pcap'), pcap_bytes([(BASE_TIME + i, b'') for i in range(3)])),
         'the engine dropped 3 records of length 0, which hold no frame'),
        ('past-2106', write(path('past-2106.pcapng'), pcapng_bytes([(1, 0)], [(0, 2 ** 32 + 100, frame)])),
         'the engine dropped 1 packets with a bad stamp, far from the packets around them or outside 1970-2106'),
    ]


def script_usage():
    """The main job's header comment, as its usage."""
    with open(os.path.join(ROOT, 'scripts', 'main-job.sh')) as script:
        lines = script.read().splitlines()[1:]
    usage = []
    for line in lines:
        if not line.startswith('#'):
            break
        usage.append(re.sub(r'^# ?', '', line))
    return '\n'.join(usage) + '\n'


def capinfos_packets(captures):
    out = subprocess.run(['capinfos', '-T', '-r', '-c'] + list(captures), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return sum(int(line.split('\t')[1]) for line in out.splitlines())


def tshark_span(captures):
    """The first and last whole seconds of the frames tshark gives a time."""
    seconds = [int(float(t)) for c in captures for t in tshark_lines(c, '-T', 'fields', '-e', 'frame.time_epoch')
               if t]
    return min(seconds), max(seconds)


def import_span(work):
    """The first and last seconds the engine's import summary names (its last import's)."""
    span = None
    for log in sorted(glob.glob(os.path.join(work, 'log', 'probe0', 'context_main', '*.log'))):
        with open(log, errors='replace') as lines:
            for line in lines:
                found = re.search(r'Offline : imported \d+ packets, .* first packet at (-?\d+), last at (-?\d+);', line)
                if found:
                    span = (int(found.group(1)), int(found.group(2)))
    return span


def rotating_hosts(path):
    """Hosts that rotate between topper periods: 60 hosts of about 26 KB in each 300-s period only, under
    which 30 hosts of 40 to 41 KB over the whole capture never rank in a period; 8 periods."""
    packets = []
    for period in range(8):
        start = BASE_TIME + 300 * period
        for i in range(60 * 20):
            packets.append((start + i * 0.2, udp4('10.21.%d.%d' % (period, 1 + i % 60), '10.9.0.2', 1272)))
        for i in range(30 * 4):
            packets.append((start + 250 + i * 0.3, udp4('10.22.0.%d' % (1 + i % 30), '10.9.0.2', 1228 + i % 30)))
    packets.sort(key=lambda p: p[0])
    return write(path, pcap_bytes([(s, ethernet(p)) for s, p in packets]))


def back_in_time(path):
    """212 packets, 40 of them stamped 30 s back in the middle."""
    packets = [(BASE_TIME + i * 0.01, udp4('10.23.0.%d' % (1 + i % 4), '10.9.0.1', 100)) for i in range(172)]
    back = [(BASE_TIME - 30 + i * 0.01, udp4('10.24.0.%d' % (1 + i % 4), '10.9.0.1', 100)) for i in range(40)]
    records = packets[:86] + back + packets[86:]
    return write(path, pcap_bytes([(s, ethernet(p)) for s, p in records]))


class MainJob(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='veltor-main-job-test.')

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def job_dir(self, name):
        return os.path.join(self.work, 'job-' + name)

    def assert_table(self, result, captures, name):
        self.assertEqual(result.returncode, 0, name + '\n' + result.stdout)
        hosts, total = printed_table(result.stdout)
        self.assertEqual(total, tshark_totals(captures), name + '\n' + result.stdout)
        self.assertEqual(hosts, top_ten(tshark_endpoints(captures)), name + '\n' + result.stdout)

    def assert_groups(self, result, captures, name):
        """The MAC and ICMP type tables against tshark's figures."""
        tables = printed_groups(result.stdout)
        macs = sorted(tshark_macs(captures).items(), key=lambda item: (-sum(item[1]), item[0]))
        self.assertEqual(tables.get('Top MAC addresses by bytes'),
                         [[mac, str(tx), str(rx)] for mac, (tx, rx) in macs[:10]], name + '\n' + result.stdout)
        icmp = sorted(tshark_icmp_types(captures).items(), key=lambda item: (-item[1][1], item[0]))
        self.assertEqual(tables.get('Top ICMP types by bytes'),
                         [[key, str(p), str(b)] for key, (p, b) in icmp[:10]], name + '\n' + result.stdout)
        for title in ('Top applications by bytes', 'Top IPv6 hosts by bytes'):
            self.assertIn(title, tables, name + '\n' + result.stdout)

    def test_prints_what_tshark_counts_over_every_form_of_capture(self):
        forms = os.path.join(self.work, 'forms')
        expected_forms = capture_forms(forms)
        rotating = rotating_hosts(os.path.join(self.work, 'rotating.pcap'))
        gzip_named = os.path.join(forms, 'gzip-named.pcap')
        cases = [('example', EXAMPLE, [EXAMPLE]), ('forms', forms, expected_forms),
                 ('rotating', rotating, [rotating]), ('one gzip named .pcap', gzip_named, [gzip_named])]
        results = run_side_by_side([(self.job_dir(str(i)), capture) for i, (_, capture, _) in enumerate(cases)])
        for (name, capture, expected), result in zip(cases, results):
            with self.subTest(name):
                for step in range(1, 7):
                    self.assertIn('[main-job] %d/6 ' % step, result.stdout)
                packets = tshark_totals(expected)[0]
                self.assertRegex(result.stdout, r'imported %d packets in [\d.]+ s, .*; \d+ packets/s from the first '
                                 r'packet read to the last engine flush stored' % packets)
                # The configuration it ran, and the start and the end beyond the import.
                cores = len(os.sched_getaffinity(0))
                self.assertIn('with %d back ends and %d pipeline workers' % (min(cores, 4), min(cores, 8)),
                              result.stdout)
                self.assertRegex(result.stdout, r'[\d.]+ s from the first packet read to the last flush stored, '
                                 r'[\d.]+ s of the engine\'s start before it, -?[\d.]+ s after it')
                self.assert_table(result, expected, name)
                if name in ('example', 'rotating'):
                    self.assert_groups(result, expected, name)
        self.assertIn('records longer than their snap length were cut to it', results[1].stdout)
        for i in range(len(cases)):
            self.assertEqual(leftover_programs(self.job_dir(str(i))), [])
            self.assertEqual(failed_requests(self.job_dir(str(i))), [])

    def test_odd_stamps_short_frames_and_simple_blocks_reach_the_hub_as_tshark_counts_them(self):
        """What the import says it took is what the hub stores: every frame counts under "all frames", a frame
        too short to decode too; stamps are unsigned seconds; a simple packet block is neither dropped nor
        moved out of its place."""
        cases = odd_captures(os.path.join(self.work, 'odd'))
        results = run_side_by_side([(self.job_dir(name), capture) for name, capture, _ in cases])
        for (name, capture, files), result in zip(cases, results):
            with self.subTest(name):
                self.assert_table(result, files, name)
                imported = re.search(r'imported (\d+) packets in', result.stdout)
                self.assertIsNotNone(imported, result.stdout)
                self.assertEqual(int(imported.group(1)), capinfos_packets(files), result.stdout)
                self.assertNotIn('the engine dropped', result.stdout)
                self.assertEqual(import_span(self.job_dir(name)), tshark_span(files))
                self.assertEqual(failed_requests(self.job_dir(name)), [])

    def test_a_bad_stamp_costs_only_itself_and_every_import_of_a_file_gives_the_same(self):
        """The import keeps one time line whatever its workers: a lone stamp far ahead, a pcapng time past 2106
        and a record of no byte are dropped alone and said, a simple block after a packet back in time takes
        the time of the packet before, a directory's file that is refused is said with its packets, and what
        the job prints is what tshark counts of the packets taken, the same on every run of the same file."""
        cases = bad_stamp_captures(os.path.join(self.work, 'bad'))
        runs = 4
        jobs = [(self.job_dir(name), capture) for name, capture, _, _ in cases]
        jobs += [(self.job_dir('damaged-%d' % i), cases[0][1]) for i in range(1, runs)]
        results = run_side_by_side(jobs)
        for (name, _, taken, dropped), result in zip(cases, results):
            with self.subTest(name):
                self.assert_table(result, taken, name)
                imported = re.search(r'imported (\d+) packets in', result.stdout)
                self.assertIsNotNone(imported, result.stdout)
                self.assertEqual(int(imported.group(1)), capinfos_packets(taken), result.stdout)
                self.assertEqual(import_span(self.job_dir(name)), tshark_span(taken))
                if dropped:
                    self.assertIn('[main-job] %s\n' % dropped, result.stdout)
                else:
                    self.assertNotIn('the engine dropped', result.stdout)
        # The same damaged file, four times at once: the same import and the same table each time.
        same = [results[0]] + results[len(cases):]
        for result in same:
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(re.search(r'imported \d+ packets', result.stdout).group(0), 'imported 199 packets')
            self.assertEqual(printed_table(result.stdout), printed_table(same[0].stdout), result.stdout)

    def test_a_capture_that_gives_no_packet_reports_empty_tables(self):
        """No packet taken, so no engine flush: the job still says what the engine took and dropped, asks the hub
        and ends with success."""
        cases = no_packet_captures(os.path.join(self.work, 'none'))
        results = run_side_by_side([(self.job_dir(name), capture) for name, capture, _ in cases])
        for (name, _, dropped), result in zip(cases, results):
            with self.subTest(name):
                self.assert_table(result, [], name)
                self.assertIn('[main-job] imported 0 packets in ', result.stdout)
                self.assertEqual([line for line in result.stdout.splitlines() if 'the engine dropped' in line],
                                 ['[main-job] ' + dropped] if dropped else [], result.stdout)
                self.assertEqual(printed_groups(result.stdout),
                                 {title: [] for title in ('Top applications by bytes', 'Top MAC addresses by bytes',
                                                          'Top IPv6 hosts by bytes', 'Top ICMP types by bytes')},
                                 result.stdout)
                self.assertEqual(leftover_programs(self.job_dir(name)), [])

    def test_help_prints_the_usage_and_another_option_is_refused(self):
        """Before anything is made: no scratch directory, no program."""
        usage = script_usage()
        self.assertIn('scripts/main-job.sh [--keep] [CAPTURE]', usage)
        cases = [('-h', 0, usage, ''), ('--help', 0, usage, ''),
                 ('--kep', 2, '', '[main-job] unknown option "--kep"\n' + usage)]
        for argument, status, out, err in cases:
            with self.subTest(argument):
                work = self.job_dir('option' + argument)
                result = subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'main-job.sh'), argument, EXAMPLE],
                                        env=dict(os.environ, VELTOR_BIN=BIN, VELTOR_MAIN_JOB_DIR=work),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, out, err))
                self.assertFalse(os.path.exists(work))

    def test_the_scratch_directory_is_removed_at_the_end_unless_kept(self):
        """A job that succeeds and one that fails both leave nothing behind; the failed one says why first."""
        bad = write(os.path.join(self.work, 'text.pcap'), b'not a capture file at all\n' * 10)
        jobs = [(self.job_dir('done'), EXAMPLE, None, False), (self.job_dir('failed'), bad, None, False)]
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            done, failed = pool.map(lambda job: run_main_job(*job), jobs)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn('[main-job] 6/6 ', done.stdout)
        self.assertNotEqual(failed.returncode, 0, failed.stdout)
        self.assertRegex(failed.stdout, r'\n    .*ERROR.*Unrecognized PCAP file format, bad magic number')
        self.assertIn('[main-job] FAILED at step: 5/6 importing text.pcap', failed.stdout)
        for (work, _, _, _), result in zip(jobs, (done, failed)):
            self.assertFalse(os.path.exists(work), result.stdout)
            self.assertNotIn('scratch directory kept', result.stdout)
            self.assertEqual(leftover_programs(work), [])

    def test_packets_stamped_back_in_time_are_reported(self):
        capture = back_in_time(os.path.join(self.work, 'back.pcap'))
        result = run_main_job(self.job_dir('back'), capture)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn('[main-job] scratch directory kept: ' + os.path.realpath(self.job_dir('back')) + '\n',
                      result.stdout)
        self.assertTrue(os.path.isdir(os.path.join(self.job_dir('back'), 'log')))
        taken = int(re.search(r'imported (\d+) packets', result.stdout).group(1))
        dropped = re.search(r'the engine dropped (\d+) packets stamped more than 10 s before', result.stdout)
        self.assertIsNotNone(dropped, result.stdout)
        self.assertGreater(int(dropped.group(1)), 0)
        self.assertEqual(taken + int(dropped.group(1)), 212)
        self.assertEqual(printed_table(result.stdout)[1][0], taken)

    def test_a_capture_it_cannot_import_fails_with_the_engines_reason(self):
        bad = os.path.join(self.work, 'bad')
        os.makedirs(bad)
        cases = [
            ('text.pcap', b'not a capture file at all\n' * 10, 'Unrecognized PCAP file format, bad magic number'),
            ('empty.pcap', b'', 'Cant read pcap header'),
            ('cut-header.pcap', pcap_bytes([])[:10], 'Cant read pcap header'),
            ('huge.pcap', pcap_bytes([])[:24] + struct.pack('<IIII', BASE_TIME, 0, 300000, 300000) + bytes(300000),
             'Corrupted PCAP file (Code 3)'),
            ('wifi.pcap', pcap_bytes([(BASE_TIME, b'\x00' * 60)], link_type=105), 'Unsupported link type found 105'),
            ('damaged.pcapng', pcapng_bytes([], [])[:28] + struct.pack('<II', 1, 7), 'Cant Open dump PCAP NG file'),
        ]
        jobs = [(self.job_dir(name), write(os.path.join(bad, name), data)) for name, data, _ in cases]
        for (name, _, reason), result in zip(cases, run_side_by_side(jobs)):
            with self.subTest(name):
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn('[main-job] the import of %s failed; the engine\'s errors:' % name, result.stdout)
                self.assertRegex(result.stdout, r'\n    .*ERROR.*' + re.escape(reason))
                self.assertIn('[main-job] FAILED at step: 5/6 importing ' + name, result.stdout)
                self.assertNotIn('unbound variable', result.stdout)
                self.assertEqual(leftover_programs(self.job_dir(name)), [])

    def test_nothing_the_hub_started_outlives_the_job(self):
        """A post-flush program still running at the stop (a stand-in veltor_archiver, which the flush daemon starts
        at every slide when it is installed) is ended by the flush daemon's stop, and a copy of itself it left
        running by the job's: when the job returns, nothing runs on its files."""
        build = os.path.join(self.work, 'build')
        bin_dir = os.path.join(build, 'bin')
        os.makedirs(bin_dir)
        for name in os.listdir(BIN):
            os.symlink(os.path.join(BIN, name), os.path.join(bin_dir, name))
        os.symlink(os.path.join(os.path.dirname(BIN), 'plugins'), os.path.join(build, 'plugins'))
        archiver = write(os.path.join(bin_dir, 'veltor_archiver'), b"""#!/bin/bash
# Leaves a copy of itself running, then runs until it is ended; both under the program's name.
[ "$1" = --left ] || "$0" --left "$@" >/dev/null 2>&1 &
exec -a "$0" /usr/bin/python3 -c 'import time; time.sleep(300)' "$@" >/dev/null 2>&1
""")
        os.chmod(archiver, 0o755)
        work = self.job_dir('tasks')
        try:
            result = run_main_job(work, EXAMPLE, bin_dir=bin_dir)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(leftover_programs(work), [])
            flushd = ''
            for path in glob.glob(os.path.join(work, 'log', 'hub0', 'context_main', '*.log')):
                with open(path, errors='replace') as log:
                    flushd += log.read()
            self.assertRegex(flushd, r"ending with SIGTERM the post-flush programs still running 3 s after the "
                                     r"daemon's stop: .*veltor_archiver \(pid \d+\)")
            # One copy left by each run of it (a slide each).
            self.assertRegex(result.stdout, r"\[main-job\] ending what the job's programs left running:"
                                            r"( veltor_archiver \(pid \d+\))+\n")
        finally:
            for line in leftover_programs(work):
                try:
                    os.kill(int(line.split()[0]), 9)
                except ProcessLookupError:
                    pass

    def test_a_pid_file_left_by_an_ended_program_stops_no_other_process(self):
        """The PID in it now belongs to another process, which the job's final stop must leave alone."""
        work = self.job_dir('stale')
        os.makedirs(os.path.join(work, 'run', 'hub0', 'context_main', 'run'))
        other = subprocess.Popen(['sleep', '120'])
        try:
            write(os.path.join(work, 'run', 'hub0', 'context_main', 'run', 'flushd.pid'), str(other.pid).encode())
            write(os.path.join(work, 'etc'), b'')  # step 1 cannot make its directories: the job stops at once
            result = run_main_job(work, EXAMPLE)
            self.assertIn('[main-job] FAILED at step: 1/6', result.stdout)
            self.assertIsNone(other.poll())
        finally:
            other.kill()
            other.wait()

    def test_an_input_script_feeds_the_engine_what_the_capture_holds(self):
        """The example's feed script replays the example capture in the lua run mode: the same tables."""
        result = run_main_job(self.job_dir('lua'), None, 'lua')
        self.assertIn('[main-job] 5/6 importing feed.lua', result.stdout)
        self.assertRegex(result.stdout, r'imported %d packets in [\d.]+ s' % tshark_totals([EXAMPLE])[0])
        self.assert_table(result, [EXAMPLE], 'lua')
        self.assert_groups(result, [EXAMPLE], 'lua')
        self.assertEqual(leftover_programs(self.job_dir('lua')), [])
        refused = run_main_job(self.job_dir('mode'), None, 'online')
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn('VELTOR_RUN_MODE must be offline or lua, not "online"', refused.stdout)

    def test_jobs_side_by_side_never_read_the_hub_early(self):
        expected = top_ten(tshark_endpoints([EXAMPLE]))
        totals = tshark_totals([EXAMPLE])
        for round in range(2):
            jobs = [(self.job_dir('%d-%d' % (round, i)), EXAMPLE) for i in range(SIDE_BY_SIDE)]
            for result in run_side_by_side(jobs):
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(printed_table(result.stdout), (expected, totals), result.stdout)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
