#!/usr/bin/python3
"""The shipped templates run as an installation uses them. A scratch prefix that `cmake --install` of this
build filled; the installed shells lay out a one-machine domain (the hub's domain and hub0 from
share/veltor-hub, probe0 with its colocated geo node from share/veltor-probe and share/veltor-geo); the agents'
create context makes each context from the context templates (the debug ones for debug0); and each program of
a context runs in every run mode its template offers: the hub context's veltor_flushd and veltor_vrpd, the
probe context's engine in initdb, offline (an import of the example capture) and live in the run mode a new
context starts in (on a veth pair of the test's own network namespace; root only), and the geo server its
agent started from its template. Each is seen to run (its PID file, its start line, an answer: the flush
daemon takes the engine's flushes, the query daemon and the geo server answer on their sockets) and to stop
without an ERROR line in its log.

As root the whole run is the first process of network, mount and process-id namespaces of its own: nothing
reaches the machine's interfaces, and every daemon ends with the run, also when ctest stops it at its
time-out.
    templates_run_test.py BINDIR"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'cli/tests'))
sys.path.insert(0, os.path.join(ROOT, 'cli/tests/support'))
import hub_install_test  # noqa: E402
from hub_install_test import HUB, PROBE, Installed, program_args, read, wait_until, xpath  # noqa: E402
from shelldomain import veth_pair, vrp  # noqa: E402
import vrpc  # noqa: E402

CAPTURE = os.path.join(ROOT, 'scripts/example/example.pcap')
# The ends of the test's veth pair: frames go into the first, the live engine captures the second.
SEND_END, CAPTURE_END = 'vtmpl0', 'vtmpl1'
# The severities of an error line, as the shells' last-run check takes them.
ERROR_LINE = re.compile(r'^.*\s(EMERG|FATAL|ALERT|CRIT|ERROR)\s.*$', re.M)
NAMESPACES = 'VELTOR_TEMPLATES_NAMESPACES'


class LogWatch:
    """What the log files of a pattern gained since the watch was made (files new since then whole), or
    everything they hold."""

    def __init__(self, pattern, whole=False):
        self.pattern = pattern
        # By file, not by name: a roll-over renames a log under the next number while the watch lasts.
        self.sizes = {}
        if not whole:
            for path in glob.glob(pattern):
                st = os.stat(path)
                self.sizes[st.st_ino] = st.st_size

    def text(self):
        out = ''
        for path in sorted(glob.glob(self.pattern)):
            try:
                with open(path, 'rb') as f:
                    st = os.fstat(f.fileno())
                    seen = self.sizes.get(st.st_ino, 0)
                    f.seek(seen if seen <= st.st_size else 0)
                    out += f.read().decode(errors='replace')
            except FileNotFoundError:
                pass  # rolled away between the listing and the open
        return out

    def errors(self):
        return [m.group(0) for m in ERROR_LINE.finditer(self.text())]


def live_unavailable():
    """Why the live run cannot be made here ("" when it can)."""
    if os.geteuid() != 0:
        return 'needs root: captures on a veth pair in a network namespace of its own'
    return '' if shutil.which('tcpreplay') else 'needs tcpreplay'


# CAP_NET_ADMIN (12) and CAP_NET_RAW (13): what the probe agent keeps of root's rights, for its engines.
CAPTURE_CAPS = (1 << 12) | (1 << 13)


def capabilities(pid):
    """The capability sets of a process as /proc shows them ({'CapEff': int, ...}) and its real user id."""
    fields = dict(line.split(':', 1) for line in read('/proc/%d/status' % pid).splitlines() if ':' in line)
    caps = {k: int(v, 16) for k, v in fields.items() if k.startswith('Cap')}
    return caps, int(fields['Uid'].split()[0])


def started_line(pid, pid_file):
    """The line a program logs once it runs and has written its PID file."""
    return 'PID %d written to file %s' % (pid, pid_file)


def filled_from(template, made):
    """Whether `made` is the template with each of its placeholders replaced by a text."""
    parts = re.split(r'VX[A-Z]+', read(template))
    return re.fullmatch('[^<]*'.join(re.escape(part) for part in parts), read(made)) is not None


def gone(pid):
    stat = read('/proc/%d/stat' % pid)
    return not stat or stat.rsplit(')', 1)[-1].split()[:1] == ['Z']


def pid_in(pid_file):
    try:
        return int(read(pid_file).strip())
    except ValueError:
        return None


class Templates(unittest.TestCase):
    """One domain for the whole run; the one test walks the table of contexts and run modes."""

    @classmethod
    def setUpClass(cls):
        if 'VRPC_GEN' not in os.environ:
            # The generated VRP classes, in a directory of this run's own.
            os.environ['VRPC_GEN'] = tempfile.mkdtemp(prefix='vtmpl-vrpc.', dir='/tmp')
            cls.addClassCleanup(shutil.rmtree, os.environ['VRPC_GEN'], True)
        cls.p = p = Installed()
        # VTMPL_KEEP=1 leaves the prefix in place for a look at its logs (the daemons end all the same).
        cls.addClassCleanup(p.stop_everything if os.environ.get('VTMPL_KEEP') else p.cleanup)
        for program in (HUB, PROBE, 'veltor', 'veltor_cp_geo', 'veltor_geoserver', 'veltor_flushd', 'veltor_vrpd'):
            if not os.path.isfile(os.path.join(p.bin, program)):
                raise unittest.SkipTest(program + ' is not built')
        # The hub: its domain from share/veltor-hub/domain.xml, its agents started by the hub shell.
        p.hub_domain(contexts=())
        cls.ok(p.run('start domain'))
        if not wait_until(lambda: sorted(p.agents()) == ['config0', 'hub0', 'router0'], 30):
            raise RuntimeError('the hub agents did not start: %s' % p.agents())
        # The probe with its colocated geo node, from share/veltor-probe and share/veltor-geo.
        cls.ok(p.run('install domain %s/domain0.cert' % p.share, program=PROBE))
        cls.ok(p.run('create probe domain0', 'probe0\nthe probe\n', program=PROBE))
        certs = {os.path.basename(c): c for c in glob.glob(p.tree('share/*/*.cert'))}
        cls.ok(p.run('connect domain domain0;install probe ' + certs['probe0.cert'], program=PROBE))
        cls.ok(p.run('authorize probe ' + certs['probe0.cert']))
        cls.ok(p.run('authorize geo ' + certs['geo0.cert']))
        cls.ok(p.run('start domain', program=PROBE))
        for node, tree in (('probe0', 'veltor-probe'), ('geo0', 'veltor-geo')):
            logs = p.tree('var/log', tree, 'domain0', node, '*.log')
            if not wait_until(lambda: 'REGISTRATION SUCCESS' in ''.join(read(f) for f in glob.glob(logs)), 60):
                raise RuntimeError(node + ' did not register: ' + ''.join(read(f) for f in glob.glob(logs)))
        cls.vrp = vrp()

    @staticmethod
    def ok(result):
        code, out, err = result
        if code != 0:
            raise RuntimeError(out + err)
        return out

    def shell(self, line):
        """The probe shell on the domain; its output."""
        return self.ok(self.p.run('connect domain domain0;' + line, program=PROBE))

    def probe_file(self, ctx):
        return self.p.tree('etc/veltor-probe/domain0/probe0', ctx, 'veltorProbeConfig.xml')

    def hub_file(self, ctx):
        return self.p.tree('etc/veltor-hub/domain0/hub0', ctx, 'veltorHubConfig.xml')

    def test_every_template_runs_in_each_of_its_run_modes(self):
        contexts = (
            ('tmpl', 'context_tmpl', 'veltorProbeConfig.xml', 'veltorHubConfig.xml'),
            ('debug0', 'context_debug0', 'veltorProbeConfig_Debug.xml', 'veltorHubConfig_Debug.xml'),
        )
        for name, ctx, probe_template, hub_template in contexts:
            with self.subTest(context=name):
                # create context makes the context on every node, each agent from its node's template.
                self.shell('create context ' + name)
                probe_cfg, hub_cfg = self.probe_file(ctx), self.hub_file(ctx)
                for template, cfg in ((self.p.tree('share/veltor-probe', probe_template), probe_cfg),
                                      (self.p.tree('share/veltor-hub', hub_template), hub_cfg)):
                    self.assertTrue(filled_from(template, cfg), read(cfg))
                    self.assertNotRegex(read(cfg), 'VX[A-Z]+', cfg)
                hub = self.start_hub(name, hub_cfg)
                for mode in ('initdb', 'offline', 'online_rxring'):
                    with self.subTest(context=name, mode=mode):
                        if mode.startswith('online') and live_unavailable():
                            self.skipTest(live_unavailable())
                        self.run_engine(name, probe_cfg, mode, hub)
                self.stop_hub(name, hub)
        with self.subTest(program='veltor_geoserver'):
            self.geo_server()

    def start_hub(self, name, cfg):
        """Starts the hub context's daemons (create context's initdb run may have started them already); their
        PID files, start lines and the query daemon's answer."""
        logdir = xpath(cfg, '//Logging/Logdir')
        # Every log of the new context, whole: the two daemons' and those of the tasks the flush daemon starts.
        watch = LogWatch(os.path.join(logdir, '*.log'), whole=True)
        out = self.shell('start context %s@hub0 nolog=true' % name)
        pids = {}
        for program, key, log in (('veltor_flushd', '//StatsEngine/PidFile', '//Logging/FlusherLogfile'),
                                  ('veltor_vrpd', '//Server/PidFile', '//Logging/VrpLogfile')):
            pid_file = xpath(cfg, key)
            args = wait_until(lambda: program_args(pid_file, program), 30)
            self.assertTrue(args, '%s: %s %s' % (program, out, watch.text()))
            self.assertIn(cfg.encode(), args)
            pids[program] = pid_in(pid_file)
            own = LogWatch(os.path.join(logdir, xpath(cfg, log).replace('?', '[0-9]')), whole=True)
            self.assertTrue(wait_until(lambda: started_line(pids[program], pid_file) in own.text(), 30), own.text())
        endpoint = xpath(cfg, '//Server/ZmqConnection')
        request = self.vrp.Message()
        request.command = self.vrp.Message.TIMESLICES_REQUEST
        request.time_slices_request.SetInParent()
        reply = vrpc.exchange(endpoint, request, 30)
        self.assertIsNotNone(reply, 'veltor_vrpd did not answer at ' + endpoint)
        self.assertEqual(reply.command, self.vrp.Message.TIMESLICES_RESPONSE, str(reply))
        return {'cfg': cfg, 'watch': watch, 'pids': pids}

    def stop_hub(self, name, hub):
        self.shell('stop context %s@hub0' % name)
        for program, pid in hub['pids'].items():
            self.assertTrue(wait_until(lambda: gone(pid), 60), program + ' did not stop')
        self.assertEqual(hub['watch'].errors(), [], hub['watch'].text())

    def run_engine(self, name, cfg, mode, hub):
        """One run of the probe context's engine: started through the probe agent, seen running, stopped."""
        pid_file = xpath(cfg, '//App/PidFile')
        engine_log = LogWatch(os.path.join(xpath(cfg, '//Logging/Logdir'), '*.log'))
        flushd_log = LogWatch(os.path.join(xpath(hub['cfg'], '//Logging/Logdir'),
                                           xpath(hub['cfg'], '//Logging/FlusherLogfile').replace('?', '[0-9]')))
        before = pid_in(pid_file)
        if mode == 'offline':
            self.shell('start context %s@probe0 mode=offline pcap=%s nolog=true' % (name, CAPTURE))
        elif mode == 'initdb':
            self.shell('start context %s@probe0 mode=initdb nolog=true' % name)
        else:
            # A new context runs in the agent's default mode; its interface is set as an operator sets it.
            self.shell('set config %s interface=%s' % (name, CAPTURE_END))
            self.shell('start context %s@probe0 nolog=true' % name)
        # A single-job mode may end, and take its PID file with it, between two looks at the file: its log line
        # stays (the watch holds only what came after the start command).
        def new_engine():
            pid = pid_in(pid_file)
            if pid not in (None, before):
                return pid
            m = re.search(r'PID (\d+) written to file %s\b' % re.escape(pid_file), engine_log.text())
            return int(m.group(1)) if m else None
        started = wait_until(new_engine, 60)
        self.assertTrue(started, engine_log.text())
        self.assertTrue(wait_until(lambda: started_line(started, pid_file) in engine_log.text(), 30), engine_log.text())
        self.assertIn('-mode ' + mode, engine_log.text())
        debug = xpath(hub['cfg'], '//App/DebugMode') == 'true'
        # The hub's answer: the engine's back ends opened there, and a run of packets flushed its counters.
        answer = 'OPEN_ENGINE' if mode == 'initdb' else 'ENGINE_FLUSH:'
        if mode.startswith('online'):
            self.assertTrue(program_args(pid_file, 'veltor'), engine_log.text())
            # The installed engine as the agent started it: the domain's account, with the capture rights
            # and nothing else of root's; the agent holds them without using them.
            caps, uid = capabilities(started)
            self.assertNotEqual(uid, 0)
            self.assertEqual((caps['CapEff'], caps['CapPrm'], caps['CapAmb']), (CAPTURE_CAPS,) * 3, caps)
            agent_caps, _ = capabilities(pid_in(self.p.tree('var/lib/veltor-probe/domain0/probe0/run/veltor_cp_probe.pid')))
            self.assertEqual((agent_caps['CapEff'], agent_caps['CapPrm']), (0, CAPTURE_CAPS), agent_caps)
            self.assertTrue(wait_until(lambda: ' : takes frames from ' in engine_log.text(), 60), engine_log.text())
            replay = subprocess.run(['tcpreplay', '-q', '--pps=2000', '-i', SEND_END, CAPTURE], capture_output=True,
                                    text=True)
            self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
            # A live engine flushes each slice as it closes: one flush before the stop shows it metered the replay.
            if not debug:
                self.assertTrue(wait_until(lambda: answer in flushd_log.text(), 150), flushd_log.text())
            self.shell('stop context %s@probe0' % name)
        self.assertTrue(wait_until(lambda: gone(started), 120), engine_log.text())
        text = engine_log.text()
        if mode == 'offline':
            self.assertIn('PCAP Import Success', text)
        if debug:
            # A debug context's flush daemon drops whatever it takes: the engine reached its endpoint.
            endpoint = xpath(hub['cfg'], '//StatsEngine/Flushers/Flusher/Connection')
            self.assertIn('ZMQ Success! Engine [0] to endpt [%s]' % endpoint, text)
        else:
            self.assertTrue(wait_until(lambda: answer in flushd_log.text(), 60), flushd_log.text())
        self.assertEqual(engine_log.errors(), [], text)

    def geo_server(self):
        p = self.p
        cfg = p.tree('etc/veltor-geo/domain0/veltorGeoConfig.xml')
        pid_file = xpath(cfg, '//GeoServer/PidFile')
        args = wait_until(lambda: program_args(pid_file, 'veltor_geoserver'), 30)
        self.assertTrue(args, read(pid_file))
        self.assertIn(cfg.encode(), args)
        watch = LogWatch(os.path.join(xpath(cfg, '//Logging/Logdir'), '*.log'), whole=True)
        self.assertTrue(wait_until(lambda: started_line(pid_in(pid_file), pid_file) in watch.text(), 30), watch.text())
        request = self.vrp.Message()
        request.command = self.vrp.Message.IP_LOOKUP_REQUEST
        request.ip_lookup_request.addresses.append('192.0.2.1')
        reply = vrpc.exchange(xpath(cfg, '//GeoServer/ZmqConnection'), request, 30)
        self.assertIsNotNone(reply)
        self.assertEqual(reply.command, self.vrp.Message.IP_LOOKUP_RESPONSE, str(reply))
        pid = pid_in(pid_file)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: gone(pid), 60), watch.text())
        self.assertEqual(watch.errors(), [], watch.text())


def own_namespaces():
    """As root: this run again, as the first process of network, mount and process-id namespaces of its own.
    ctest's process becomes unshare itself, so that when ctest stops it, the kernel ends every process of the
    namespace with it."""
    if os.geteuid() != 0 or os.environ.get(NAMESPACES):
        return
    os.environ[NAMESPACES] = '1'
    os.execvp('unshare', ['unshare', '--net', '--pid', '--fork', '--kill-child', '--mount-proc', '--',
                          sys.executable, os.path.abspath(__file__)] + sys.argv[1:])


def namespace_network():
    """The loopback the domain's router listens on, and the veth pair of the live engine, IPv6 off so that
    the kernel sends no frames of its own on it."""
    veth_pair(SEND_END, CAPTURE_END)


def reap_orphans_while(child):
    """As the namespace's first process: reaps every process handed to it (the daemons detach) until the
    child that runs the tests ends; returns that child's exit status."""
    while True:
        pid, status = os.wait()
        if pid == child:
            return os.waitstatus_to_exitcode(status)


if __name__ == '__main__':
    own_namespaces()
    hub_install_test.BIN = os.path.abspath(sys.argv.pop(1))
    if os.environ.get(NAMESPACES) and os.getpid() == 1:
        namespace_network()
        child = os.fork()
        if child:
            sys.exit(reap_orphans_while(child))
    unittest.main(verbosity=2)
