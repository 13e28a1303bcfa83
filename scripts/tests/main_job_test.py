#!/usr/bin/python3
"""The main job as a user runs it: what it prints equals what tshark counts on the same capture, and every
program it started has ended when it returns, also after a failed step.
    main_job_test.py BINDIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, 'scripts', 'example', 'example.pcap')
BIN = None


def run_main_job(work, capture):
    env = dict(os.environ, VELTOR_BIN=BIN, VELTOR_MAIN_JOB_DIR=work)
    return subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'main-job.sh'), capture], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)


def tshark_endpoints(capture):
    """{address: (packets, bytes)} from tshark's IPv4 endpoint statistics."""
    out = subprocess.run(['tshark', '-r', capture, '-q', '-z', 'endpoints,ip'], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True).stdout
    hosts = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and re.fullmatch(r'\d+\.\d+\.\d+\.\d+', fields[0]):
            hosts[fields[0]] = (int(fields[1]), int(fields[2]))
    return hosts


def capture_totals(capture):
    fields = subprocess.run(['capinfos', '-T', '-r', '-c', '-d', capture], stdout=subprocess.PIPE, text=True,
                            check=True).stdout.strip().split('\t')
    return int(fields[1]), int(fields[2])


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


class MainJob(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='veltor-main-job-test.')

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_prints_what_tshark_counts_and_stops_everything(self):
        result = run_main_job(self.work, EXAMPLE)
        self.assertEqual(result.returncode, 0, result.stdout)
        for step in range(1, 7):
            self.assertIn('[main-job] %d/6 ' % step, result.stdout)
        self.assertRegex(result.stdout, r'imported 386 packets in [\d.]+ s, .* at \d+ packets/s')

        hosts, total = printed_table(result.stdout)
        self.assertEqual(total, capture_totals(EXAMPLE), result.stdout)
        expected = tshark_endpoints(EXAMPLE)
        by_bytes = sorted(expected.items(), key=lambda item: -item[1][1])
        self.assertEqual([(h, p, b) for h, (p, b) in by_bytes[:10]], hosts, result.stdout)
        self.assertEqual(leftover_programs(self.work), [])

    def test_a_failed_step_says_which_shows_the_log_and_stops_everything(self):
        broken = os.path.join(self.work, 'broken.pcap')
        with open(broken, 'wb') as f:
            f.write(b'not a capture file at all' * 10)
        result = run_main_job(os.path.join(self.work, 'job'), broken)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn('[main-job] FAILED at step: 5/6 importing broken.pcap', result.stdout)
        self.assertIn('[main-job] last lines of ', result.stdout)
        self.assertEqual(leftover_programs(self.work), [])


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
