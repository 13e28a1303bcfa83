#!/usr/bin/python3
"""The capture recorders of the tests (tests/data/record_*.sh and their kin, on common/tests/support/recorder.sh)
when a step fails: each row runs one recorder with one of its programs failing (a stand-in first on PATH that
exits 1, in place of a client, an exporter, or the head that writes a served file, as on a full disk), or sends
it SIGTERM once its capture runs. The row passes only when the failure came while the recorder's tcpdump ran,
and the recorder then ended within its bound with its output closed (no program left holding the pipe its
caller reads), with a status that says it failed, leaving no process and no network namespace behind.

The programs of a row are known by a mark in their environment; this process is the subreaper of them all, so
a program that lost its parent is still found. Needs root (network namespaces); skipped without it."""

import concurrent.futures
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARK = 'VELTOR_RECORDER_RUN'
BOUND = 120  # seconds a failed recorder may take to end, its clean-up included
PR_SET_CHILD_SUBREAPER = 36
# The names the recorders that make named namespaces give them, each ending in the recorder's pid.
OWN_NAMESPACE = re.compile(r'^(vfx-[sc]-|vtcap[ab]|vtex-(srv|cli)-)[0-9]+$')

# A stand-in that fails, having noted which programs of its row ran at that moment.
FAILING = '''#!/bin/sh
for f in $(grep -lsz "^%s=$%s\\$" /proc/[0-9]*/environ); do cat "${f%%environ}comm"; done >"$0.running" 2>/dev/null
echo "$0: failing on purpose" >&2
exit 1
''' % (MARK, MARK)


def data(path):
    return os.path.join(ROOT, path)


def unshared(script, *args):
    return ['unshare', '-n', 'sh', data(script)] + list(args)


# (script, command line ({dir}: the row's directory), the program that fails or 'SIGTERM', fixture files).
ROWS = [
    ('engine/reassembly/tests/data/record_http_files.sh',
     ['sh', data('engine/reassembly/tests/data/record_http_files.sh'), '{dir}', '{dir}/c.pcap'], 'curl', {}),
    ('engine/reassembly/tests/data/record_lossy_transfer.sh',
     unshared('engine/reassembly/tests/data/record_lossy_transfer.sh', '{dir}/c.pcap'), 'curl', {}),
    ('engine/reassembly/tests/data/record_tcp_clients.sh',
     unshared('engine/reassembly/tests/data/record_tcp_clients.sh', '{dir}/c.pcap'), 'curl', {}),
    ('engine/reassembly/tests/data/record_udp_flow.sh',
     unshared('engine/reassembly/tests/data/record_udp_flow.sh', '{dir}/c.pcap'), 'SIGTERM', {}),
    ('engine/engines/tests/data/record_content.sh',
     unshared('engine/engines/tests/data/record_content.sh', '{dir}/c.pcap', '40000'), 'curl', {}),
    ('engine/engines/tests/data/record_early_reply.sh',
     unshared('engine/engines/tests/data/record_early_reply.sh', '{dir}', '{dir}/c.pcap'), 'curl',
     {'body.bin': b'b' * 300000}),
    ('engine/engines/tests/data/record_traffic_text.sh',
     unshared('engine/engines/tests/data/record_traffic_text.sh', '{dir}/c.pcap'), 'curl', {}),
    ('engine/engines/tests/data/record_uploads.sh',
     unshared('engine/engines/tests/data/record_uploads.sh', '{dir}', '{dir}/c.pcap'), 'curl',
     {'www/page.txt': b'page\n'}),
    ('engine/metering/tests/data/record_loopback.sh',
     unshared('engine/metering/tests/data/record_loopback.sh', '{dir}/c.pcap'), 'curl', {}),
    ('engine/metering/tests/data/record_loopback.sh',
     unshared('engine/metering/tests/data/record_loopback.sh', '{dir}/c.pcap'), 'SIGTERM', {}),
    ('engine/packetstore/tests/data/record_bulk_clients.sh',
     unshared('engine/packetstore/tests/data/record_bulk_clients.sh', '{dir}/c.pcap'), 'head', {}),
    ('engine/sessions/tests/data/record_sessions.sh',
     unshared('engine/sessions/tests/data/record_sessions.sh', '{dir}/c.pcap'), 'curl', {}),
    ('hub/queries/tests/data/record_web.sh',
     unshared('hub/queries/tests/data/record_web.sh', '{dir}/c.pcap', data('plugins/tests/data/dns_responder.py')),
     'curl', {}),
    ('hub/queries/tests/data/make_namespace_pcap.sh', [data('hub/queries/tests/data/make_namespace_pcap.sh'),
                                                       '{dir}/c.pcap'], 'ping', {}),
    ('tools/probe/tests/data/record_paced_clients.sh',
     unshared('tools/probe/tests/data/record_paced_clients.sh', '{dir}/c.pcap'), 'curl', {}),
    ('tools/probe/tests/data/record_http_bodies.sh',
     unshared('tools/probe/tests/data/record_http_bodies.sh', '{dir}/c.pcap'), 'curl', {}),
    ('tools/probe/tests/data/record_search_http.sh',
     unshared('tools/probe/tests/data/record_search_http.sh', '{dir}'), 'curl', {}),
    ('plugins/tests/data/record_netflow.sh',
     unshared('plugins/tests/data/record_netflow.sh', '{dir}/in.pcap', '{dir}/c.pcap', '{dir}', '5'), 'softflowd',
     {}),
    ('plugins/tests/data/record_sflow.sh',
     unshared('plugins/tests/data/record_sflow.sh', '{dir}/in.pcap', '{dir}/c.pcap', '1'), 'pmacctd', {}),
    ('plugins/tests/data/record_dns.sh', unshared('plugins/tests/data/record_dns.sh', '{dir}/c.pcap'), 'dig', {}),
    ('plugins/tests/data/record_web.sh', unshared('plugins/tests/data/record_web.sh', '{dir}/c.pcap', '{dir}'),
     'curl', {}),
    ('plugins/tests/data/make_captures.sh', ['bash', data('plugins/tests/data/make_captures.sh'), '{dir}'], 'curl',
     {}),
    ('scripts/example/make-capture.sh', ['bash', data('scripts/example/make-capture.sh'), '{dir}/c.pcap'], 'dig',
     {}),
]


def marked(mark, extra=None):
    """{pid: command name} of the processes whose environment carries the mark, or whose command line names
    `extra` (the row's directory), this process aside."""
    found = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open('/proc/%s/environ' % entry, 'rb') as f:
                ours = ('%s=%s' % (MARK, mark)).encode() in f.read().split(b'\0')
            if not ours and extra:
                with open('/proc/%s/cmdline' % entry, 'rb') as f:
                    ours = extra.encode() in f.read()
            if ours:
                with open('/proc/%s/comm' % entry) as f:
                    found[int(entry)] = f.read().strip()
        except OSError:
            continue
    return found


def end(pids, still_ours):
    """SIGKILL through a pidfd to each process that still_ours(pid) says is the one meant, opened before the
    check so that a number taken by another process meanwhile is never signalled; then each reaped if it is
    a child of this process (it is their subreaper)."""
    signalled = []
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if still_ours(pid):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
                signalled.append(pid)
        except OSError:
            pass
        finally:
            os.close(fd)
    for pid in signalled:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def stats(pids=None):
    """{pid: (command name, state, parent)} of the processes (every one by default)."""
    out = {}
    for pid in pids or [int(e) for e in os.listdir('/proc') if e.isdigit()]:
        try:
            with open('/proc/%d/stat' % pid) as f:
                name, fields = f.read().rsplit(')', 1)
            out[pid] = (name.split('(', 1)[1], fields.split()[0], int(fields.split()[1]))
        except (OSError, IndexError, ValueError):
            continue
    return out


def namespaces():
    r = subprocess.run(['ip', 'netns', 'list'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


def run_row(row):
    """Runs one row; the list of what went wrong (empty when it passed)."""
    script, argv, failing, files = row
    faults = []
    work = tempfile.mkdtemp(prefix='vrec.')
    try:
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            with open(os.path.join(work, name), 'wb') as f:
                f.write(content)
        fake = os.path.join(work, 'fakebin')
        os.makedirs(fake)
        if failing != 'SIGTERM':
            with open(os.path.join(fake, failing), 'w') as f:
                f.write(FAILING)
            os.chmod(os.path.join(fake, failing), 0o755)
        mark = uuid.uuid4().hex
        env = dict(os.environ, PATH=fake + ':' + os.environ['PATH'])
        env[MARK] = mark
        before = namespaces()
        proc = subprocess.Popen([a.replace('{dir}', work) for a in argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=work)
        if failing == 'SIGTERM':
            # The premise: a capture of the recorder's runs when the signal comes.
            deadline = time.monotonic() + BOUND
            while 'tcpdump' not in marked(mark).values() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if 'tcpdump' not in marked(mark).values():
                faults.append('no tcpdump of its own ran to be interrupted')
            proc.send_signal(signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            err = b''
            faults.append('its output was still open %d s after the failure (a program left holding it, or the '
                          'recorder waiting)' % BOUND)
        status = proc.poll()
        if failing == 'SIGTERM':
            if status != 128 + signal.SIGTERM:
                faults.append('status %s after SIGTERM, not %d' % (status, 128 + signal.SIGTERM))
        else:
            running = ''
            try:
                with open(os.path.join(fake, failing + '.running')) as f:
                    running = f.read()
            except OSError:
                faults.append('the failing %s was never run: %s' % (failing, err.decode(errors='replace')[-500:]))
            if running and 'tcpdump' not in running.split():
                faults.append('no tcpdump ran when %s failed (%s)' % (failing, ' '.join(running.split())))
            if status in (0, None):
                faults.append('status %s after %s failed' % (status, failing))
        # The recorder has ended: nothing of its own may run on.
        left = marked(mark, work)
        if left:
            faults.append('left running: ' + ', '.join('%s (%d)' % (name, pid) for pid, name in sorted(left.items())))
            end(left, lambda pid: pid in marked(mark, work))
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
        made = {ns for ns in namespaces() - before if OWN_NAMESPACE.match(ns) and ns.endswith(str(proc.pid))}
        if made:
            faults.append('left network namespaces: ' + ' '.join(sorted(made)))
            for ns in made:
                subprocess.run(['ip', 'netns', 'del', ns], stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return faults


@unittest.skipIf(os.geteuid() != 0, 'needs root for network namespaces')
class Recorders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def test_a_recorder_that_fails_ends_everything_it_started_and_fails(self):
        needed = {'nginx', 'softflowd', 'nfcapd', 'pmacctd', 'tshark', 'tcpdump', 'setsid', 'unshare'}
        missing = sorted(p for p in needed if not shutil.which(p))
        if missing:
            self.skipTest('missing: ' + ' '.join(missing))
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(run_row, ROWS))
        for (script, _, failing, _), faults in zip(ROWS, results):
            with self.subTest(script=script, failing=failing):
                self.assertEqual(faults, [])
        # Whatever lost its parent came to this process: none may stand.
        orphans = {pid: name for pid, (name, state, parent) in stats().items() if parent == os.getpid() and state != 'Z'}
        end(orphans, lambda pid: stats([pid]).get(pid, (0, 0, 0))[2] == os.getpid())
        self.assertEqual(orphans, {})


if __name__ == '__main__':
    unittest.main(verbosity=2)
