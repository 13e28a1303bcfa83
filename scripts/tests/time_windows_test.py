#!/usr/bin/python3
"""What the hub answers for a window of time, after the main job as a user runs it: captures whose packets come
in groups with gaps between them (minutes, hours, across midnight UTC, a confirmed jump of 400 days, a lone far
stamp kept because it is the last packet), imported with the job's back ends and workers (the first once more
on one core, with one of each), then asked of the built query daemon for windows around each group and between them. Each window's link total and hosts (the
counter groups), toppers and flows are what tshark counts of the packets whose time it holds. Small captures
whose last slab opens a later minute, and a pcapng that begins with a simple packet block, are imported with
the job's back ends and workers and on one core, and asked for each packet's minute.
    time_windows_test.py BINDIR"""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import main_job_test as job  # noqa: E402

ROOT = job.ROOT
sys.path.insert(0, os.path.join(ROOT, 'scripts'))
import vrpc  # noqa: E402

DAY = 86400
MIDNIGHT = 1_700_092_800  # 2023-11-16 00:00:00 UTC
HOSTS = vrpc.HOSTS
SESSIONS = '{99A78737-4B41-4387-8F31-8077DB917336}'
# A bucket's samples are stamped with its end and a topper period's with its end: a window that holds a group
# holds them too when it reaches a minute before its first packet and ten after its last.
BEFORE, AFTER = 60, 600


class Group:
    """`count` UDP packets from 10.<net>.0.1-3 to 10.9.0.1, `spacing` seconds apart from `first` on."""

    def __init__(self, first, count, spacing, net):
        self.first, self.count, self.spacing, self.net = first, count, spacing, net
        self.last = first + (count - 1) * spacing

    def packets(self):
        return [(self.first + i * self.spacing,
                 job.ethernet(job.udp4('10.%d.0.%d' % (self.net, 1 + i % 3), '10.9.0.1', 40 + i % 5)))
                for i in range(self.count)]


def windows_of(groups):
    """(from, to, wide) around each group, and between groups far enough apart; a wide window holds whole topper
    periods, so its toppers are judged too."""
    windows = [(int(g.first) - BEFORE, int(g.last) + AFTER, True) for g in groups]
    for a, b in zip(groups, groups[1:]):
        if b.first - a.last > BEFORE + 2 * AFTER:
            windows.append((int(a.last) + AFTER + BEFORE, int(b.first) - BEFORE, True))
    return windows


def cases():
    """[(name, groups, windows)]: the windows around and between the groups and further ones, or only the ones
    given where the groups are closer than a topper period."""
    t = MIDNIGHT - DAY + 2 * 3600 + 5  # 2023-11-15 02:00:05 UTC
    minute = MIDNIGHT - DAY + 10 * 3600  # 10:00:00
    return [
        # The issue's own windows: an hour around the first group and ten minutes from it, the hour around the
        # second.
        ('three-hours', *around([Group(t, 50, 0.2, 1), Group(t + 3 * 3600, 50, 0.2, 2)],
                                (t - 3600, t + 3600, True), (t, t + 600, True),
                                (t + 3 * 3600 - 1800, t + 3 * 3600 + 1800, True))),
        # The first packet's minute, the minute between (which holds neither packet nor its bucket's end) and
        # the second packet's minute; both packets lie in one topper period.
        ('import-start', [Group(minute + 5, 1, 0, 1), Group(minute + 125, 1, 0, 2)],
         [(minute, minute + 60, False), (minute + 61, minute + 119, False), (minute + 120, minute + 180, False),
          (minute - 60, minute + 725, True)]),
        # A first slice of the day with two groups, the second just before midnight, then the next day's.
        ('across-midnight', *around([Group(MIDNIGHT - 2 * 3600 + 5, 20, 0.5, 1), Group(MIDNIGHT - 20, 20, 0.5, 2),
                                     Group(MIDNIGHT + 1200 + 5, 20, 0.5, 3)])),
        ('jump-of-401-days', *around([Group(t, 20, 0.5, 1), Group(t + 401 * DAY, 20, 0.5, 2)])),
        ('far-last-packet', *around([Group(t, 50, 0.2, 1), Group(t + 500 * DAY, 1, 0, 2)])),
    ]


class Singles(Group):
    """`count` one-packet flows from 10.<net>.0.1, each from a port of its own, `spacing` seconds apart."""

    def packets(self):
        return [(self.first + i * self.spacing,
                 job.ethernet(job.udp4('10.%d.0.1' % self.net, '10.9.0.1', 40, 1000 + i)))
                for i in range(self.count)]


FLOWS, COUNTERS = 'flows', 'counters'


def edge_cases():
    """[(name, groups, windows)] of flows at the edges of windows and slices. A window (from, to, what) judges
    the flows it holds, and with COUNTERS the link total and hosts too (its ends lie just past a minute and on
    the next, so that it holds the bucket of that minute alone, and no packet lies on a minute), with True the
    toppers as well; a window of FLOWS is shorter than a bucket, whose samples are stamped with its end."""
    minute = MIDNIGHT - DAY + 10 * 3600  # 10:00:00, the import's first slice
    first, half = minute + 5, minute + 20  # a flow at a whole second, one half a second into it
    lagged = MIDNIGHT - 151  # its flow times out after midnight, in the next day's slice
    end = 2 ** 32 - 1  # the last second of the 32-bit seconds, in 2106
    return [
        # Windows that start or end on a flow's own second, and windows inside the slice's first minute, which
        # its first flush's stamp closes.
        ('own-seconds', [Group(first, 1, 0, 1), Group(half + 0.5, 1, 0, 2), Group(minute + 305, 5, 0.2, 3)],
         [(first, first + 600, FLOWS), (first - 120, first, FLOWS), (first, first, FLOWS), (half, half, FLOWS),
          (first - 1, minute + 59, FLOWS), (first + 1, half - 1, FLOWS), (half + 1, minute + 59, FLOWS),
          (minute + 1, minute + 60, COUNTERS), (minute + 301, minute + 360, COUNTERS)]),
        # One-packet flows every 10 s across midnight UTC: those of the minutes before it time out after it and
        # are written into the next day's slice, minutes before its first flush.
        ('before-the-first-flush', [Singles(MIDNIGHT - 195, 51, 10, 2), Group(lagged + 0.5, 1, 0, 1)],
         [(lagged, lagged, FLOWS), (lagged - 1, lagged + 58, FLOWS), (lagged - 120, lagged, FLOWS),
          (lagged, lagged + 600, FLOWS), (MIDNIGHT - 179, MIDNIGHT - 120, COUNTERS),
          (MIDNIGHT - 59, MIDNIGHT, COUNTERS), (MIDNIGHT - 260, MIDNIGHT + 600, True)]),
        # The last minute of the 32-bit seconds, its last second twice: that slice's flush is stamped at its end.
        ('end-of-the-seconds', [Group(end - 10, 1, 0, 1), Group(end - 5 + 0.25, 1, 0, 2), Group(end, 2, 0.5, 3)],
         [(end, end, FLOWS), (end - 5, end - 5, FLOWS), (end - 60, end, FLOWS), (end - 5, end, FLOWS),
          (end - 59, end - 11, FLOWS), (end - 15, end, COUNTERS)]),
    ]


def around(groups, *further):
    return groups, windows_of(groups) + list(further)


def minute(start):
    """The minute after `start`: its packets, and its bucket, which is stamped with its end. A flow's second is
    never its first or last."""
    return (start + 1, start + 60, False)


def last_slab_cases():
    """[(name, groups, windows)]: the fewest packets whose import ends in a slab of a later minute than the slab
    before it (three packets half a second apart, then two in the next minute, after a gap of two minutes, and
    500 days on): with several workers the slab before the last may still be in flight when the last is
    taken, so the two hold their updates in different slab contexts. Each minute of packets, the empty minutes
    between and the wide windows around the groups (around both where they share a topper period)."""
    start = MIDNIGHT - DAY + 10 * 3600  # 10:00:00
    cases = []
    for name, later in (('slab-next-minute', 60), ('slab-after-gap', 180),
                        ('slab-500-days-on', 500 * DAY + 60)):
        groups = [Group(start + 52, 3, 0.25, 1), Group(start + later + 2.2, 2, 0.01, 2)]
        minutes = [minute(start), minute(start + later)] + ([minute(start + later - 60)] if later > 60 else [])
        # The flows on their own seconds and inside their minute, before the flush that closes it.
        minutes += [(start + 52, start + 52, FLOWS), (start + 51, start + 59, FLOWS),
                    (start + later + 2, start + later + 2, FLOWS)]
        if later < AFTER:
            cases.append((name, groups, [(int(groups[0].first) - BEFORE, int(groups[1].last) + AFTER, True)] + minutes))
        else:
            cases.append((name, *around(groups, *minutes)))
    return cases


def simple_block_first():
    """(name, groups, windows, first): a pcapng whose first block is a simple packet block (no time of its own:
    dated 0, 1970's first second) from 10.3.0.1, then packets a minute apart and two days later. Its minute
    and each later packet's, and the block's own second."""
    start = MIDNIGHT - DAY + 10 * 3600
    groups = [Group(start + 5, 3, 60, 1), Group(start + 2 * DAY + 5, 2, 60, 2)]
    minutes = [minute(int(p[0]) - 5) for g in groups for p in g.packets()]
    first = (None, job.ethernet(job.udp4('10.3.0.1', '10.9.0.1', 40)))
    return ('simple-first', *around(groups, (0, 60, False), (0, 0, FLOWS), *minutes), first)


def run_job(work, capture, one_core):
    """The main job on the capture; on one core (it takes its back ends and workers from the cores it may
    use), with one back end and one pipeline worker."""
    if not one_core:
        return job.run_main_job(work, capture)
    everywhere = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(everywhere)})  # this thread's, which the job's programs inherit
    try:
        return job.run_main_job(work, capture)
    finally:
        os.sched_setaffinity(0, everywhere)


def tshark_packets(capture):
    """[(second, source, source port, destination, destination port, frame length)] of the capture. A packet
    that tshark gives no time (a pcapng simple packet block) is dated as the engine's docs date it: the packet
    before it, or 0 before any."""
    rows = []
    for line in job.tshark_lines(capture, '-T', 'fields', '-e', 'frame.time_epoch', '-e', 'ip.src', '-e',
                                 'udp.srcport', '-e', 'ip.dst', '-e', 'udp.dstport', '-e', 'frame.len'):
        stamp, source, sport, destination, dport, length = line.split('\t')
        second = int(float(stamp)) if stamp else (rows[-1][0] if rows else 0)
        rows.append((second, source, sport, destination, dport, int(length)))
    return rows


def key_of(address):
    return '%02X.%02X.%02X.%02X' % tuple(int(part) for part in address.split('.'))


def expected(packets, window):
    """What tshark counts of the packets whose second the window holds: the link total (packets, bytes), the
    top hosts as the report prints them, the hosts' bytes by key, and the flows (5-tuples) with their packets."""
    start, end = window[:2]
    inside = [p for p in packets if start <= p[0] <= end]
    hosts = {}
    for _, source, _, destination, _, length in inside:
        for address in (source, destination):
            count = hosts.setdefault(address, [0, 0])
            count[0] += 1
            count[1] += length
    flows = {}
    for _, source, sport, destination, dport, _ in inside:
        flows[(source, sport, destination, dport)] = flows.get((source, sport, destination, dport), 0) + 1
    return {'total': (len(inside), sum(p[5] for p in inside)),
            'hosts': job.top_ten(hosts),
            'toppers': {key_of(a): b for a, (_, b) in hosts.items()},
            'flows': sorted(flows.values())}


class QueryDaemon:
    """The built veltor_vrpd on a kept job's hub context, answering on its own socket until stopped."""

    def __init__(self, work):
        self.hub = os.path.join(work, 'run', 'hub0', 'context_main')
        self.endpoint = 'ipc://' + os.path.join(self.hub, 'run', 'vrp.sock')
        config = os.path.join(work, 'etc', 'veltor-probe', 'domain0', 'hub0', 'context_main',
                              'veltorHubConfig.xml')
        self.log = open(os.path.join(work, 'vrpd-test.out'), 'w')
        self.process = subprocess.Popen([os.path.join(job.BIN, 'veltor_vrpd'), '-nodemon', config],
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        vrp = vrpc.vrp_module()
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                raise AssertionError('the query daemon ended with %d' % self.process.returncode)
            if os.path.exists(self.endpoint[len('ipc://'):]):
                reply = vrpc.exchange(self.endpoint, vrp.Message(command=vrp.Message.HELLO_REQUEST), 2)
                if reply is not None:
                    break
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError('the query daemon did not answer within 60 s')
            time.sleep(0.05)

    def ask(self, request, answer):
        reply = vrpc.exchange(self.endpoint, request, 60)
        assert reply is not None, 'no answer from the query daemon'
        vrp = vrpc.vrp_module()
        assert reply.command != vrp.Message.ERROR_RESPONSE, reply.error_response.error_message
        return getattr(reply, answer)

    def report(self, window):
        """The report the main job prints, for the window: its top hosts and total."""
        result = subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'scripts', 'vrpc.py'), 'report',
                                 self.endpoint, str(window[0]), str(window[1]), self.hub],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        assert result.returncode == 0, result.stdout
        return job.printed_table(result.stdout)

    def toppers(self, window):
        vrp = vrpc.vrp_module()
        request = vrp.Message(command=vrp.Message.COUNTER_GROUP_TOPPER_REQUEST)
        topper = request.counter_group_topper_request
        topper.counter_group, topper.meter, topper.maxitems = HOSTS, vrpc.HOST_BYTES, 100
        getattr(topper.time_interval, 'from').tv_sec = window[0]
        topper.time_interval.to.tv_sec = window[1]
        keys = self.ask(request, 'counter_group_topper_response').keys
        return {k.key: k.metric for k in keys if not k.key.startswith('SYS:') and k.metric != 0}

    def flows(self, window):
        """The packets of each flow the window holds, sorted."""
        vrp = vrpc.vrp_module()
        request = vrp.Message(command=vrp.Message.QUERY_SESSIONS_REQUEST)
        query = request.query_sessions_request
        query.session_group, query.maxitems = SESSIONS, 1000
        getattr(query.time_interval, 'from').tv_sec = window[0]
        query.time_interval.to.tv_sec = window[1]
        sessions = self.ask(request, 'query_sessions_response').sessions
        return sorted(s.az_packets + s.za_packets for s in sessions)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        return self.process.returncode


class TimeWindows(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='veltor-tw.')
        os.environ['VRPC_GEN'] = os.path.join(self.work, 'vrpc')

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_every_window_counts_the_packets_whose_time_it_holds_whatever_the_gaps(self):
        # Each with the job's back ends and workers, and the first once more with one of each.
        all_cases = [case + (False,) for case in cases()]
        all_cases.append((all_cases[0][0] + '-on-one-core',) + all_cases[0][1:3] + (True,))
        runs = []
        for name, groups, windows, one_core in all_cases:
            packets = sorted(p for g in groups for p in g.packets())
            runs.append((name, job.write(os.path.join(self.work, name + '.pcap'), job.pcap_bytes(packets)),
                         windows, one_core))
        self.judge(runs)

    def test_each_packet_is_counted_in_its_own_minute_when_the_last_slab_opens_a_later_one(self):
        # Each with the job's back ends and workers and with one of each: the same windows in both.
        runs = []
        for name, groups, windows in last_slab_cases():
            capture = job.write(os.path.join(self.work, name + '.pcap'),
                                job.pcap_bytes(sorted(p for g in groups for p in g.packets())))
            runs += [(name, capture, windows, False), (name + '-on-one-core', capture, windows, True)]
        name, groups, windows, first = simple_block_first()
        capture = job.write(os.path.join(self.work, name + '.pcapng'), job.pcapng_bytes(
            [(1, 0)], [(0,) + first] + [(0, t, frame) for g in groups for t, frame in g.packets()]))
        runs += [(name, capture, windows, False), (name + '-on-one-core', capture, windows, True)]
        self.judge(runs)

    def judge(self, runs):
        """[(name, capture, windows, one_core)]: the main job on each capture, side by side, then the built query
        daemon asked for each window (from, to, what): the flows it holds, with anything but FLOWS the report's
        total and hosts too, and with True (a wide window, of whole topper periods) the toppers as well, each
        against tshark's count of the packets whose time the window holds."""
        jobs = [(os.path.join(self.work, 'job-' + name), capture, one_core) for name, capture, _, one_core in runs]
        with concurrent.futures.ThreadPoolExecutor(job.SIDE_BY_SIDE) as pool:
            results = list(pool.map(lambda j: run_job(*j), jobs))
        cores = len(os.sched_getaffinity(0))
        for (name, capture, windows, one_core), (work, _, _), result in zip(runs, jobs, results):
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, result.stdout)
                packets = tshark_packets(capture)
                self.assertRegex(result.stdout, r'imported %d packets in ' % len(packets))
                back_ends, workers = (1, 1) if one_core else (min(cores, 4), min(cores, 8))
                self.assertIn('with %d back ends and %d pipeline workers' % (back_ends, workers), result.stdout)
                daemon = QueryDaemon(work)
                try:
                    for window in windows:
                        want = expected(packets, window)
                        what = '%s, window %d..%d' % (name, window[0], window[1])
                        self.assertEqual(daemon.flows(window), want['flows'], what)
                        if window[2] == FLOWS:
                            continue
                        hosts, total = daemon.report(window)
                        self.assertEqual(total, want['total'], what)
                        # Hosts whose packets and bytes are 0 in the window are there for a meter of flows alone:
                        # the connections a flush closed come back through the feedback and are counted in the
                        # slice after it, which after a gap is the first slice after the gap.
                        self.assertEqual([h for h in hosts if h[1] or h[2]], want['hosts'], what)
                        if window[2] is True:
                            self.assertEqual(daemon.toppers(window), want['toppers'], what)
                finally:
                    self.assertEqual(daemon.stop(), 0, name)
                self.assertEqual(job.leftover_programs(work), [])
                self.assertEqual(job.failed_requests(work), [])

    def test_a_flow_is_found_by_every_window_that_holds_its_seconds_whatever_its_slice(self):
        # Each with the job's back ends and workers, and with one of each.
        runs = []
        for name, groups, windows in edge_cases():
            capture = job.write(os.path.join(self.work, name + '.pcap'),
                                job.pcap_bytes(sorted(p for g in groups for p in g.packets())))
            runs += [(name, capture, windows, False), (name + '-on-one-core', capture, windows, True)]
        self.judge(runs)


if __name__ == '__main__':
    job.BIN = os.path.abspath(sys.argv.pop(1))
    # Slices are days of the flush daemon's local time; midnight is UTC's.
    os.environ['TZ'] = 'UTC'
    unittest.main()
