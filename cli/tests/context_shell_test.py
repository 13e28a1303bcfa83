#!/usr/bin/python3
"""The probe shell's context commands (info context, show and set config, start and stop context, log) run
inline by the built veltorctl_probe against a one-node domain whose router, configuration and hub agents the
test starts and whose probe agent the shell's "start domain" starts; every answer is checked against what
the agents hold when the test asks them itself.
    context_shell_test.py BINDIR"""
import fcntl
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (CONTEXT_INFO_HEADER as HEADER, ROOT, OneNodeDomain, ShellPrefix, Terminal,  # noqa: E402
                         answers, args_of as alive_args, hold, hubtasks_logrotate, info_row, kill_checked, logrotate_debug,
                         pad, plain, processes, program_args as alive, read, vrp, wait_until, window_text)

BIN = None
# What the shell says of config0 held (SIGSTOP) while router0 answers.
SILENT_CONFIG0 = 'Timeout: config0 did not answer within 5 s (router0 did)'
PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe', 'cli_test_mkcert',
            'veltor_flushd', 'veltor_vrpd', 'veltor')
HOST = socket.gethostname()[:63]


class Contexts(unittest.TestCase):
    """domain0 with nf1 created on config0, hub0 and probe0 by the test itself."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, PROGRAMS)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        p = cls.prefix.path
        # The context templates, with logs named by their codes first, as the agents' log reader finds them.
        for template, data_dir in (('veltorHubConfig.xml', 'var/lib/veltor-hub/domain0'),
                                   ('veltorProbeConfig.xml', 'var/lib/veltor-probe/domain0')):
            text = read(os.path.join(ROOT, 'scripts/example', template))
            text = text.replace('flushd-???.log', 'fs-???.log').replace('vrpd-???.log', 'qs-???.log')
            text = text.replace('veltor-???.log', 'ns-???.log')
            text = text.replace('<BinDirectory>VXBINDIR</BinDirectory>',
                                '<BinDirectory>VXBINDIR</BinDirectory><DataDirectory>%s</DataDirectory>'
                                % os.path.join(p, 'share/veltor-hub'), 1) if 'Hub' in template else text
            with open(os.path.join(p, data_dir, template), 'w') as f:
                f.write(text)
        # The build's plug-ins (libraries, policy templates, their Lua directory) where the templates have the
        # engine look for them, beside bin/: an engine starts as an installed one does, without errors of its own.
        os.symlink(os.path.join(os.path.dirname(BIN), 'plugins'), os.path.join(p, 'plugins'))
        cls.logrotate_template = os.path.join(p, 'share/veltor-hub', 'hubtasks.logrotate')
        with open(cls.logrotate_template, 'w') as f:
            f.write('VXLOGDIR/*.log {\n    rotate 3\n    size 10M\n    missingok\n    copytruncate\n}\n')
        os.chmod(cls.logrotate_template, 0o644)
        d.start_all()
        code, out, err = cls.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            raise RuntimeError('start domain: ' + out + err)
        v = vrp()
        cls.ask_node(v.Message.SUBSYSTEM_INIT, 'config0')
        for node in ('config0', 'hub0', 'probe0'):
            reply = cls.ask_node(v.Message.CONTEXT_CREATE_REQUEST, node, context_create_request={'context_name': 'nf1'})
            if reply.command != v.Message.OK_RESPONSE:
                raise RuntimeError('create nf1 on %s: %s' % (node, reply))
        cls.hub_ctx = os.path.join(d.hub_tree, 'hub0', 'context_nf1', 'veltorHubConfig.xml')
        cls.probe_ctx = os.path.join(d.probe_tree, 'probe0', 'context_nf1', 'veltorProbeConfig.xml')

    @classmethod
    def tearDownClass(cls):
        # Every context's programs, also those of a context config0 does not list (one a failed test left).
        for node in ('hub0', 'probe0'):
            try:
                names = [i.context_name for i in cls.ask_node(vrp().Message.CONTEXT_INFO_REQUEST, node,
                                                              context_info_request={}).context_info_response.items]
            except AssertionError:
                continue
            for name in names:
                cls.prefix.run(['stop context %s@%s' % (name, node)])
        cls.domain.stop_all()
        cls.prefix.cleanup()

    @classmethod
    def ask_node(cls, command, destination, **fields):
        v = vrp()
        m = v.Message()
        m.command = command
        m.destination_node = destination
        for name, values in fields.items():
            getattr(m, name).SetInParent()
            for k, val in values.items():
                target = getattr(m, name)
                if isinstance(val, dict):
                    item = getattr(target, k).add()
                    for kk, vv in val.items():
                        setattr(item, kk, vv)
                else:
                    setattr(target, k, val)
        reply = cls.domain.ask(m)
        if reply is None:
            raise AssertionError('no reply from ' + destination)
        return reply

    def info_of(self, node, name='', detail=False):
        fields = {'get_size_on_disk': detail}
        if name:
            fields['context_name'] = name
        return self.ask_node(vrp().Message.CONTEXT_INFO_REQUEST, node, context_info_request=fields)

    def expected_rows(self, name='', detail=False, nodes=('config0', 'hub0', 'probe0')):
        rows = {}
        for node in nodes:
            rows[node] = [info_row(node, item, detail)
                          for item in self.info_of(node, name, detail).context_info_response.items]
        return rows

    def test_info_context(self):
        dashes = '-' * 123
        for line, name, detail, closing in (('info context', '', False, True), ('info context nf1', 'nf1', False, False),
                                            ('info context get-detail', '', True, True),
                                            ('info context nf1@hub0 get-detail', 'nf1', True, False)):
            code, out, err = self.prefix.run([line])
            self.assertEqual(code, 0, line + err)
            lines = out.splitlines()
            at = lines.index(HEADER)
            self.assertEqual(lines[at + 1], '-' * 136, line)
            body = [l for l in lines[at + 2:]]
            nodes = ('hub0',) if '@hub0' in line else ('config0', 'hub0', 'probe0')
            expected = []
            for node, rows in self.expected_rows(name, detail, nodes).items():
                self.assertTrue(rows, node)
                expected += rows + ([dashes] if closing else [])
            # Columns the agents fill from the clock (the window) are compared as each node answered just before.
            self.assertEqual([l.rstrip() for l in body], [l.rstrip() for l in expected], line)
        code, out, err = self.prefix.run(['info context nf1'])
        self.assertEqual([l for l in out.splitlines() if l.startswith('hub0')][0][15:40].rstrip(), 'nf1')
        self.assertIn(' DOWN', out)
        # A named context that no node lists is said to be missing, and the command fails.
        for line, message in (('info context nf9', 'Error : context [nf9] not found\n'),
                              ('info context nf9@hub0', 'Error : context [nf9] not found on hub0\n')):
            code, out, err = self.prefix.run([line])
            self.assertEqual((code, err), (1, message), line)

    def test_info_context_says_the_flushes_not_stored(self):
        # The line the hub's flush daemon leaves for a flush it began and did not store, under its data root.
        db_root = re.search(r'<DBRoot>([^<]*)</DBRoot>', read(self.hub_ctx)).group(1)
        states = os.path.join(db_root, 'run', 'backend_states', '0')
        os.makedirs(states, exist_ok=True)
        record = os.path.join(states, 'flush-probe0.lost')
        text = ('probe probe0, engine 0: the engine flush stamped 1773137100 (Tue Mar 10 10:05:00 2026 UTC), begun '
                'Tue Mar 10 10:05:01 2026 UTC, was not stored whole: the flush daemon ended before its end (killed); '
                'at least 1 of its messages taken')
        with open(record, 'w') as f:
            f.write(text + '\n')
        try:
            code, out, err = self.prefix.run(['info context nf1@hub0'])
            self.assertEqual((code, err), (0, ''), out)
            lines = out.splitlines()
            row = [i for i, l in enumerate(lines) if l.startswith('hub0 ')]
            self.assertEqual(len(row), 1, out)
            self.assertEqual(lines[row[0] + 1], '   ! flush not stored: ' + text, out)
        finally:
            os.remove(record)
        code, out, err = self.prefix.run(['info context nf1@hub0'])
        self.assertNotIn('flush not stored', out)

    def answers(self, node):
        return answers(self.domain.probe_req, node)

    def silent_config0(self, line):
        """The shell's answer to the line while config0 takes requests and never answers."""
        pid = self.domain.processes['config0'].pid
        hold(pid)
        try:
            return self.prefix.run([line])
        finally:
            os.kill(pid, signal.SIGCONT)
            self.assertTrue(self.answers('config0'))

    def test_info_context_with_a_stopped_agent(self):
        code, out, err = self.silent_config0('info context nf1')
        self.assertEqual(code, 0, err)
        self.assertIn(pad('config0', 10) + ' ** is not running ** (%s) \n' % SILENT_CONFIG0, out)
        for node in ('hub0', 'probe0'):
            self.assertIn(self.expected_rows('nf1', False, (node,))[node][0].rstrip(),
                          [l.rstrip() for l in out.splitlines()], out)
        # Ctrl-C while config0's answer is awaited is said as such, not as a node that is not running.
        router_log = self.domain.log_of('router0')
        asked = lambda: read(router_log).count('Frontend VRP CONTEXT_INFO_REQUEST')
        pid = self.domain.processes['config0'].pid
        t = Terminal(self.prefix, [self.prefix.shell()])
        hold(pid)
        try:
            p = 'veltor_probe:%s(domain0)> ' % HOST
            self.assertTrue(t.wait_for(re.escape(p.rstrip())), t.screen())
            self.assertTrue(t.command('set state timeout=3600', p), t.screen())
            before = asked()
            t.type('info context nf1')
            self.assertTrue(wait_until(lambda: asked() > before), t.screen())
            t.key('C-c')
            self.assertTrue(t.wait_for(r'config0 +\*\* not answered: interrupted \*\*\s*\n(.*\n)*<interrupted>$'),
                            t.screen())
            self.assertNotIn('is not running', t.screen())
        finally:
            os.kill(pid, signal.SIGCONT)
            t.close()
            self.ask_node(vrp().Message.HELLO_REQUEST, 'config0', hello_request={'station_id': 'test'})

    def test_timeouts(self):
        # Each command's own line, once, with its cause, and the nodes after it still answer; a node that did
        # not answer fails start, stop and show config.
        error = 'Error from  config0 msg=%s\n' % SILENT_CONFIG0
        code, out, err = self.silent_config0('stop context nf1')
        self.assertEqual((code, err), (1, error))
        for node in ('hub0', 'probe0'):
            self.assertRegex(out, r'(?m)^   \+ %s stopped ' % pad(node, 20), err)
        code, out, err = self.silent_config0('start context nf1@config0 nolog=true')
        self.assertEqual((code, err), (1, error))
        code, out, err = self.silent_config0('show config nf1')
        self.assertEqual((code, err), (1, error))
        self.assertEqual(out.count('Node info'), 2, out)
        code, out, err = self.silent_config0('log domain@config0 log=cf')
        self.assertEqual((code, err), (1, 'Error msg=%s\n' % SILENT_CONFIG0))
        code, out, err = self.prefix.run(['info context nf1@config0'])
        self.assertIn('config0        nf1', out)

    def test_timeouts_of_a_reset(self):
        # config0 is held once the question is asked: its reset gets no answer within the session's time-out, so
        # its row says so and the command fails.
        config0 = self.domain.processes['config0'].pid
        out_path, err_path = (os.path.join(self.prefix.path, 'reset.' + n) for n in ('out', 'err'))
        with open(out_path, 'w') as out, open(err_path, 'w') as err:
            proc = subprocess.Popen([self.prefix.shell(), 'reset context nf1@config0'], stdin=subprocess.PIPE,
                                    stdout=out, stderr=err, env=self.prefix.env(), text=True)
            try:
                self.assertTrue(wait_until(lambda: 'Enter YES to continue : ' in read(out_path), 60), read(out_path))
                hold(config0)
                proc.communicate('YES\n', timeout=60)
            finally:
                os.kill(config0, signal.SIGCONT)
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertTrue(self.answers('config0'))
        self.assertEqual(proc.returncode, 1, read(out_path) + read(err_path))
        # Said once, on its row: config0 may have reset it before it stopped, so what it did is not known.
        self.assertIn('   ! %s reset   error   %s: whether it reset the context is not known\n'
                      % (pad('config0', 20), SILENT_CONFIG0), read(out_path))
        self.assertEqual(plain(read(err_path)), "   ! What config0 did is not known: once it answers, 'reset context nf1' "
                                                "again resets what is left\n")

    def config_of(self, node, query=''):
        fields = {'context_name': 'nf1'}
        if query:
            fields['get_params'] = {'name': query}
        return self.ask_node(vrp().Message.CONTEXT_CONFIG_REQUEST, node,
                             context_config_request=fields).context_config_response

    def test_show_config(self):
        code, out, err = self.prefix.run(['show config nf1@hub0'])
        self.assertEqual(code, 0, err)
        c = self.config_of('hub0')
        expected = ['Node info', pad('node', 23) + 'hub0', pad('context_name', 23) + c.context_name]
        if c.endpoints_flush:
            expected += ['', 'Network endpoints', pad('Type', 23) + 'Endpoint']
            expected += [pad('endpoints_flush', 23) + e for e in c.endpoints_flush]
            expected += [pad('endpoints_query', 23) + e for e in c.endpoints_query]
            expected += [pad('endpoints_pub', 23) + e for e in c.endpoints_pub]
        for v in c.param_values:
            expected += [pad('config_name', 23) + v.name, pad('config_value', 23) + v.value]
        if c.layers:
            expected += ['', 'Probes allowed on context', pad('Layer', 23) + 'ProbeID']
            expected += [pad(str(l.layer), 23) + pad(l.probe_id, 20) for l in c.layers]
        expected += ['-' * 62]
        self.assertTrue(c.endpoints_flush and c.layers, c)
        self.assertEqual(plain(out).splitlines()[-len(expected):], expected, out)

        code, out, err = self.prefix.run(['show config nf1@probe0 query=//App/DBRoot'])
        self.assertEqual(code, 0, err)
        db_root = subprocess.run(['xmllint', '--xpath', 'string(//App/DBRoot)', self.probe_ctx], stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        self.assertTrue(db_root)
        self.assertIn(pad('config_value', 23) + db_root + '\n', out)
        code, out, err = self.prefix.run(['show config'])
        self.assertEqual((code, err), (1, "Error : No context specified. Use 'show config <ctx>' \n"))

    def test_set_config(self):
        mode = '//App/VeltorMode'

        def shown():
            code, out, err = self.prefix.run(['show config nf1@probe0 query=' + mode])
            return [l[23:] for l in out.splitlines() if l.startswith('config_value')]

        for line, printed, value in (('set config nf1@probe0 %s=lean' % mode, 'OK set ' + mode + ' nf1@probe0', 'lean'),
                                     ("set config nf1@probe0 %s=''" % mode, 'OK set ' + mode + ' nf1@probe0', ''),
                                     # The name part is greedy: the name "//App/VeltorMode=x", the value "y".
                                     ('set config nf1@probe0 %s=x=y' % mode, None, '')):
            code, out, err = self.prefix.run([line])
            if printed:
                self.assertEqual((code, err), (0, ''), line)
                self.assertIn('   \u2713 ' + printed + '\n', out)
            else:
                self.assertNotIn('OK set ' + mode + ' ', out, line)
            self.assertEqual(shown(), [value], line)
            self.assertEqual(self.config_of('probe0', mode).param_values[0].value, value)
        # A key no remote request may change: the agent's text, and the command fails.
        code, out, err = self.prefix.run(['set config nf1@probe0 //App/DBRoot=/etc'])
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r'(?m)^Error : \S')
        self.assertNotIn('OK set', out)
        # Without a context word the blanks are optional: the context "runmod", the name "e", the value "x".
        code, out, err = self.prefix.run(['set config runmode=x'])
        self.assertNotIn('Usage', err)
        self.assertNotIn('OK set', out)
        for line in ('set config nf1', 'set config nf1 interface=', 'set config'):
            code, out, err = self.prefix.run([line])
            self.assertEqual((code, err), (1, "Error : Usage 'set config <context> <name>=<value>' \n"), line)


    def hub_daemons(self):
        run = os.path.join(self.domain.run_dir, 'hub0', 'context_nf1', 'run')
        return (alive(os.path.join(run, 'flushd.pid'), 'veltor_flushd'), alive(os.path.join(run, 'vrpd.pid'), 'veltor_vrpd'))

    def engine_pid_file(self):
        return os.path.join(self.domain.run_dir, 'probe0', 'context_nf1', 'run', 'veltor.pid')

    def probe_agent_log(self):
        return ''.join(read(p) for p in sorted(glob.glob(os.path.join(self.domain.logdir_probe, 'probe0', 'cpprobe*.log'))))

    def test_start_and_stop_on_the_hub(self):
        # Typed, with the check of the daemons' logs: they start cleanly, so no log header shows.
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = 'veltor_probe:%s(domain0)> ' % HOST
            self.assertTrue(t.wait_for(re.escape(p.rstrip())), t.screen())
            self.assertTrue(t.command('start context nf1@hub0', p), t.screen())
            self.assertIn('   + hub0                 started Successfully started context processes: nf1@hub0', t.screen())
            self.assertNotIn('Log from', t.screen())
        finally:
            t.close()
        self.assertTrue(wait_until(lambda: all(self.hub_daemons()), 30), self.hub_daemons())
        code, out, err = self.prefix.run(['stop context nf1@hub0'])
        self.assertEqual((code, err), (0, ''), out)
        code, out, err = self.prefix.run(['start context nf1@hub0 nolog=true'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertRegex(out, r'(?m)^   \+ hub0                 started Successfully started context processes: nf1@hub0$')
        self.assertNotRegex(out, r'(?m)^   . probe0')
        try:
            self.assertTrue(wait_until(lambda: all(self.hub_daemons()), 30), self.hub_daemons())
            flushd, vrpd = self.hub_daemons()
            self.assertIn(self.hub_ctx.encode(), flushd + vrpd)
            self.assertFalse(alive(self.engine_pid_file(), 'veltor'))
            self.assertTrue(self.info_of('hub0', 'nf1').context_info_response.items[0].running)
        finally:
            code, out, err = self.prefix.run(['stop context nf1@hub0'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertRegex(out, r'(?m)^   \+ hub0                 stopped \S')
        self.assertNotRegex(out, r'(?m)^   . probe0')
        self.assertEqual(self.hub_daemons(), (None, None))

    def test_a_stop_on_the_hub_that_had_to_kill_the_flush_daemon_is_its_error_row(self):
        code, out, err = self.prefix.run(['start context nf1@hub0 nolog=true'])
        self.assertEqual((code, err), (0, ''), out)
        self.addCleanup(self.prefix.run, ['stop context nf1@hub0'])
        self.assertTrue(wait_until(lambda: all(self.hub_daemons()), 30), self.hub_daemons())
        flushd = int(read(os.path.join(self.domain.run_dir, 'hub0', 'context_nf1', 'run', 'flushd.pid')).strip())
        # Held still, as a flush daemon stuck in its close would be: the hub agent kills it 10 s after asking it to
        # end, and the row typed for says so.
        hold(flushd)
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = 'veltor_probe:%s(domain0)> ' % HOST
            self.assertTrue(t.wait_for(re.escape(p.rstrip())), t.screen())
            self.assertTrue(t.command('stop context nf1@hub0', p, 60), t.screen())
            self.assertRegex(t.screen(), r'(?m)^   x hub0 +error +veltor_flushd pid=%d did not end within 10 s of '
                                         r'SIGTERM and was killed: the engine flushes it had begun may not be stored'
                             % flushd)
        finally:
            t.close()
        self.assertEqual(self.hub_daemons(), (None, None))

    def context_engines(self):
        """The ids of the live engines started on nf1's probe configuration."""
        return processes(lambda args: os.path.basename(args[0]) == 'veltor' and self.probe_ctx in args)

    def engine_log(self):
        return ''.join(read(p) for p in glob.glob(os.path.join(self.domain.logdir_probe, 'probe0', 'context_nf1', 'ns-*.log')))

    def test_start_options_on_the_probe(self):
        capture = os.path.join(ROOT, 'scripts/example/example.pcap')
        not_a_capture = os.path.join(self.prefix.path, 'not-a-capture.pcap')
        missing = os.path.join(self.prefix.path, 'no-such-capture.pcap')
        with open(not_a_capture, 'w') as f:
            f.write('plain text\n' * 10)
        marker = 'Probe prepared a new cmd line for pipe'
        ended = r'   x probe0               error   Unable to start context \[veltor\]: veltor ended during its start with status 255: '
        # The hub runs the context, so that an import has somewhere to go.
        code, out, err = self.prefix.run(['start context nf1@hub0 nolog=true'])
        self.assertEqual(code, 0, out + err)
        self.addCleanup(self.prefix.run, ['stop context nf1@hub0'])
        for line, shown, status, row, checked in (
                ('start context nf1@probe0 mode=offline pcap=%s nolog=1' % capture, '-mode offline -in ' + capture, 0,
                 r'   \+ probe0               started Successfully started context processes: nf1@probe0$', False),
                # An engine that ends before it detaches says why on its standard error, which its row gives.
                ('start context nf1@probe0 mode=offline pcap=%s nolog=true' % missing, '-in ' + missing, 1,
                 ended + 'Input file/directory %s does not exist$' % re.escape(missing), False),
                # Options are taken only in their order: a mode= after pcap= is not, nor the nolog= after it. The
                # default run mode captures live, and the context has no capture profile: the engine ends during its
                # start, its row names its FATAL line, and the check shows its log.
                ('start context nf1@probe0 pcap=%s mode=offline nolog=1' % capture, None, 1,
                 ended + r'.*; its log: FATAL Unable to create processing engine : no active capture profile in '
                         r'VELTOR_CAPTURE_PROFILES of ', 'checked'),
                # An import of which no file can be read ends during its start, whatever the machine's load: the
                # node's row says so with the engine's FATAL line, and the check shows its error lines.
                ('start context nf1@probe0 mode=offline pcap=%s nolog=yes' % not_a_capture, '-in ' + not_a_capture, 1,
                 ended + r'.*; its log: FATAL \[OFFLINE\] the import of %s failed' % re.escape(not_a_capture),
                 'errors')):
            # The previous run is over when no engine of the context runs, whatever its PID file says.
            self.assertTrue(wait_until(lambda: not self.context_engines(), 60), self.context_engines())
            before = self.probe_agent_log().count(marker)
            code, out, err = self.prefix.run([line])
            self.assertEqual(code, status, out + err)
            results = [l for l in out.splitlines() if l.startswith(('   + ', '   x '))]
            if row:
                self.assertRegex(results[0], row, line)
            self.assertFalse([l for l in results if 'hub0' in l], out)
            self.assertTrue(wait_until(lambda: self.probe_agent_log().count(marker) > before))
            cmd = self.probe_agent_log().split(marker)[-1].splitlines()[0]
            if shown:
                self.assertIn(shown, cmd)
            else:
                self.assertNotIn('-mode offline', cmd)
                self.assertIn('-in ' + capture, cmd)
            # The check's header comes only with the lines it found.
            lines = out.splitlines()
            headers = [i for i, l in enumerate(lines) if l.startswith('Log from ')]
            if not checked:
                self.assertFalse(headers, line + out)
            else:
                self.assertTrue(headers, line + out)
            for i in headers:
                self.assertTrue(i + 1 < len(lines) and not lines[i + 1].startswith(('   + ', '   x ', 'Log from ')), out)
            if checked:
                # The engine's error lines of its last run, then the node's error row, which fails the command.
                printed = [plain(l) for l in lines[lines.index('Log from nf1@probe0 context nf1') + 1:]
                           if not l.startswith(('   + ', '   x '))]
                self.assertTrue(printed, out)
                logged = plain(self.engine_log()).splitlines()
                for l in printed:
                    self.assertIn(l, logged)
                    self.assertRegex(l, r'\s(EMERG|FATAL|ALERT|CRIT |ERROR)\s')
                self.assertEqual(results[-1], '   + probe0               error (see message above)  ')
        self.prefix.run(['stop context nf1@probe0'])
        self.assertTrue(wait_until(lambda: not self.context_engines(), 60), self.context_engines())

    def make_context(self, name):
        """`name` on every node, deleted at the test's end (with its programs stopped before), and started on the
        hub; (the probe's context file, its run-state directory)."""
        v = vrp()
        for node in ('config0', 'hub0', 'probe0'):
            self.assertEqual(self.ask_node(v.Message.CONTEXT_CREATE_REQUEST, node,
                                           context_create_request={'context_name': name}).command, v.Message.OK_RESPONSE)
            self.addCleanup(self.ask_node, v.Message.CONTEXT_DELETE_REQUEST, node, context_delete_request={'context_name': name})
        self.addCleanup(self.prefix.run, ['stop context ' + name])
        code, out, err = self.prefix.run(['start context %s@hub0 nolog=true' % name])
        self.assertEqual(code, 0, out + err)
        return (os.path.join(self.domain.probe_tree, 'probe0', 'context_' + name, 'veltorProbeConfig.xml'),
                os.path.join(self.domain.run_dir, 'probe0', 'context_' + name, 'run'))

    def engines_on(self, cfg):
        return processes(lambda args: os.path.basename(args[0]) == 'veltor' and cfg in args)

    @unittest.skipUnless(os.geteuid() == 0, 'a live capture needs root')
    def test_a_live_start_that_fails_in_capture_fails_the_command(self):
        # Run at a terminal as an operator types it: the engine of each case detaches, then fails in capture; the
        # probe's row is an error naming the engine's status and its FATAL line, the log check shows the lines and
        # the node's error row, and the command ends with status 1.
        cfg, run = self.make_context('nf6')
        slab_stats = os.path.join(run, 'lpcappipe_00')

        def blocked_stats():
            os.makedirs(slab_stats, exist_ok=True)
            self.addCleanup(shutil.rmtree, slab_stats, True)
        for interface, put, fatal in (
                ('nowhere0', None, 'FATAL Quitting ! Could not setup adapter for capture. Check permissions'),
                # The capture opens, and its first slab cannot make its statistics file (as on a full disk).
                ('lo', blocked_stats, 'FATAL Context: Cannot open mmap file for stats %s error = ' % slab_stats)):
            code, out, err = self.prefix.run(['set config nf6 interface=' + interface])
            self.assertEqual((code, err), (0, ''), out)
            if put:
                put()
            self.assertTrue(wait_until(lambda: not self.engines_on(cfg), 60), self.engines_on(cfg))
            t = Terminal(self.prefix, [self.prefix.shell(), 'start context nf6@probe0 mode=online_libpcap'], width=800)
            try:
                status = t.exit_status(120)
                screen = plain(t.screen())
            finally:
                t.close()
            self.assertEqual(status, 1, screen)
            rows = [l for l in screen.splitlines() if l.startswith(('   + ', '   x '))]
            self.assertEqual(len(rows), 2, screen)
            self.assertTrue(rows[0].startswith('   x probe0               error   Unable to start context [veltor]: veltor '
                                               'ended during its start with status 255: '), screen)
            self.assertIn('; its log: ' + fatal, rows[0])
            self.assertEqual(rows[1], '   + probe0               error (see message above)', screen)
            self.assertIn(fatal, screen[screen.index('Log from nf6@probe0 context nf6'):])
            self.assertFalse(self.engines_on(cfg))

    def test_info_context_says_an_engine_ended_without_its_last_flush(self):
        # An engine killed (kill -9) under its agent: the agent's line for it, at ERROR in its log, shows under the
        # context's row until the next clean start; the stop's own end shows nothing. The same for an engine its
        # agent found running as it started (stop and start domain restart the agent and leave the engine running):
        # not the agent's child, so how it ended is not known to it.
        cfg, run = self.make_context('nf7')
        code, out, err = self.prefix.run(['set config nf7 interface=nowhere0'])
        self.assertEqual((code, err), (0, ''), out)

        def start():
            self.assertTrue(wait_until(lambda: not self.engines_on(cfg), 60), self.engines_on(cfg))
            code, out, err = self.prefix.run(['start context nf7@probe0 mode=instant nolog=true'])
            self.assertEqual((code, err), (0, ''), out)
            engines = self.engines_on(cfg)
            self.assertEqual(len(engines), 1, out)
            return engines[0]

        def shown():
            code, out, err = self.prefix.run(['info context nf7@probe0'])
            self.assertEqual((code, err), (0, ''), out)
            lines = out.splitlines()
            row = [i for i, l in enumerate(lines) if l.startswith('probe0 ')]
            self.assertEqual(len(row), 1, out)
            return [l for l in lines[row[0] + 1:] if l.startswith('   ! ')]

        def restart_agent():
            registrations = self.domain.probe_registrations()
            for line in ('stop domain', 'start domain'):
                code, out, err = self.prefix.run([line])
                self.assertEqual(code, 0, out + err)
            self.assertTrue(self.domain.registered_probe(registrations + 1))

        def agent_log():
            return ''.join(read(p) for p in sorted(glob.glob(os.path.join(self.domain.logdir_probe, 'probe0', 'cpprobe*.log'))))

        def ended(pid, how):
            return 'veltor pid=%d of context nf7 %s: what it had not flushed since its last flush is lost' % (pid, how)
        stopped = []
        for restarted, how in ((False, 'ended by signal 9 (Killed), a signal this agent did not send'),
                               (True, 'ended outside a stop, how it ended is not known to this agent')):
            with self.subTest(restarted=restarted):
                pid = start()
                if restarted:
                    restart_agent()
                    self.assertEqual(self.engines_on(cfg), [pid])
                self.assertTrue(kill_checked(pid, lambda p: cfg in alive_args(p)))
                self.assertTrue(wait_until(lambda: shown() == ['   ! flush not stored: ' + ended(pid, how)], 30), shown())
                self.assertIn(' ERROR [CFGEXC][probe0]' + ended(pid, how), agent_log())
                stopped.append(start())
                self.assertEqual(shown(), [])
                if restarted:
                    restart_agent()
                code, out, err = self.prefix.run(['stop context nf7@probe0'])
                self.assertEqual((code, err), (0, ''), out)
                self.assertEqual(shown(), [])
        # The stops' ends came before that of an engine killed now, which is said: by then they were judged, and
        # neither was said.
        pid = start()
        self.assertTrue(kill_checked(pid, lambda p: cfg in alive_args(p)))
        self.assertTrue(wait_until(lambda: ended(pid, 'ended by signal 9 (Killed), a signal this agent did not send')
                                   in agent_log(), 30), agent_log())
        for pid in stopped:
            self.assertNotIn('veltor pid=%d of context nf7 ended' % pid, agent_log())

    def test_info_context_says_what_a_running_engines_capture_lacks(self):
        # At a terminal: while the engine runs, the line its capture input leaves in the run-state directory (the
        # engine writes it once the input's interface is gone) shows under the context's row; once the engine has
        # stopped it shows no more.
        cfg, run = self.make_context('nf8')
        code, out, err = self.prefix.run(['set config nf8 interface=nowhere0'])
        self.assertEqual((code, err), (0, ''), out)
        code, out, err = self.prefix.run(['start context nf8@probe0 mode=instant nolog=true'])
        self.assertEqual((code, err), (0, ''), out)
        line = 'capture input 0: no interface vcap1 since Sat Jan  2 04:17:42 2027 UTC: it is gone (Network is down)'
        faults = os.path.join(run, 'ifilter.faults.0')
        with open(faults, 'w') as f:
            f.write(line + '\n')
        self.addCleanup(lambda: os.path.exists(faults) and os.remove(faults))
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = 'veltor_probe:%s(domain0)> ' % HOST
            self.assertTrue(t.wait_for(re.escape(p.rstrip())), t.screen())
            at = len(t.screen())
            self.assertTrue(t.command('info context nf8@probe0', p), t.screen())
            lines = plain(t.screen()[at:]).splitlines()
            row = [i for i, l in enumerate(lines) if l.startswith('probe0 ')]
            self.assertEqual(len(row), 1, t.screen())
            self.assertIn(' RUNNING ', lines[row[0]])
            self.assertEqual(lines[row[0] + 1], '   ! ' + line, t.screen())
            self.assertTrue(t.command('stop context nf8@probe0', p, 120), t.screen())
            at = len(t.screen())
            self.assertTrue(t.command('info context nf8@probe0', p), t.screen())
            self.assertNotIn('   ! ', t.screen()[at:])
        finally:
            t.close()

    def test_stop_asks_the_probe_before_its_hub(self):
        # nf3, on every node, its engine making its own traffic (the instant mode) from a capture profile that
        # names no real interface.
        v = vrp()
        for node in ('config0', 'hub0', 'probe0'):
            self.assertEqual(self.ask_node(v.Message.CONTEXT_CREATE_REQUEST, node,
                                           context_create_request={'context_name': 'nf3'}).command, v.Message.OK_RESPONSE)
            self.addCleanup(self.ask_node, v.Message.CONTEXT_DELETE_REQUEST, node, context_delete_request={'context_name': 'nf3'})
        self.addCleanup(self.prefix.run, ['stop context nf3'])
        code, out, err = self.prefix.run(['set config nf3 interface=nowhere0'])
        self.assertEqual((code, err), (0, ''), out)
        run = os.path.join(self.domain.run_dir, 'hub0', 'context_nf3', 'run')

        def daemons():
            return alive(os.path.join(run, 'flushd.pid'), 'veltor_flushd'), alive(os.path.join(run, 'vrpd.pid'), 'veltor_vrpd')

        def engines():
            cfg = os.path.join(self.domain.probe_tree, 'probe0', 'context_nf3', 'veltorProbeConfig.xml')
            return processes(lambda args: os.path.basename(args[0]) == 'veltor' and cfg in args)

        def logs(node, code):
            root = self.domain.logdir_hub if node == 'hub0' else self.domain.logdir_probe
            return ''.join(read(p) for p in sorted(glob.glob(os.path.join(root, node, 'context_nf3', code + '-*.log'))))

        def rows(out):
            return [l[5:11] for l in out.splitlines() if re.match(r'   [+x] (config0|hub0|probe0) ', l)]

        def start():
            """The context started as a whole, its engine in the instant mode; the logs as they were before."""
            self.assertTrue(wait_until(lambda: not engines(), 60), engines())
            at = len(logs('probe0', 'ns')), len(logs('hub0', 'fs'))
            code, out, err = self.prefix.run(['start context nf3 mode=instant nolog=true'])
            # A start asks the probe last, once its hub runs the context.
            self.assertEqual(rows(out), ['config', 'hub0  ', 'probe0'], out + err)
            self.assertRegex(out, r'(?m)^   \+ probe0               started ', out + err)
            self.assertTrue(wait_until(lambda: 'OPEN_ENGINE   engine_id=0' in logs('hub0', 'fs')[at[1]:], 60),
                            logs('probe0', 'ns')[at[0]:] + logs('hub0', 'fs')[at[1]:])
            return at

        def ended_saying(code, out, err, at, lost):
            """The probe's stop failed, its engine ended by itself (not killed), and the probe's row and the
            engine's log say `lost` (a pattern) of what never reached the hub."""
            self.assertEqual(code, 1, out + err)
            self.assertNotIn('killed', out)
            self.assertRegex(out, r'(?m)^   x probe0               error    veltor ended, but its hub did not get '
                                  r'everything: \[TSE:0\]' + lost, out)
            self.assertRegex(logs('probe0', 'ns')[at[0]:], r'ERROR \[TSE:0\]' + lost)
            self.assertFalse(engines())

        # The whole context's stop asks the probe first, while flushd still takes the engine's last flush: each
        # back end's flushes as the engine counted them are those flushd ended, and the stop answers that all
        # went well.
        at = start()
        code, out, err = self.prefix.run(['stop context nf3'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertEqual(rows(out), ['probe0', 'config', 'hub0  '], out)
        self.assertEqual(daemons(), (None, None))
        self.assertFalse(engines())
        engine, hub = logs('probe0', 'ns')[at[0]:], logs('hub0', 'fs')[at[1]:]
        self.assertNotIn('not handed to the hub', engine)
        sent = re.findall(r'ENGINE FLUSH SENT \[(\d+)\] \d+ messages', engine)
        self.assertTrue(sent, engine[-3000:])
        self.assertEqual(sorted(sent), sorted(re.findall(r'END-ENGINE-FLUSH\s+n=(\d+), timestamp', hub)),
                         engine[-3000:] + hub[-3000:])

        # With flushd stopped first the engine still ends by itself, after its close's bound and well before its
        # agent would kill it, and the stop's answer says what never reached the hub, as the engine's log does.
        at = start()
        code, out, err = self.prefix.run(['stop context nf3@hub0'])
        self.assertEqual((code, err), (0, ''), out)
        code, out, err = self.prefix.run(['stop context nf3@probe0'])
        ended_saying(code, out, err, at, r'not handed to the hub, lost: engine flush at [^;]+ messages in all; the hub '
                                          r'took nothing for \d+ ms with no connection up')

        # With flushd held still (SIGSTOP) while its connection stays up, the engine ends by itself too, after its
        # close's bound with a connection up and before its agent would kill it, and names the flush flushd never
        # read; the stop's answer says so as the engine's log does.
        at = start()
        flushd = int(read(os.path.join(run, 'flushd.pid')).strip())
        hub_cfg = os.path.join(self.domain.hub_tree, 'hub0', 'context_nf3', 'veltorHubConfig.xml')
        self.assertIn(hub_cfg.encode(), alive(os.path.join(run, 'flushd.pid'), 'veltor_flushd') or [])
        hold(flushd)
        try:
            code, out, err = self.prefix.run(['stop context nf3@probe0'])
        finally:
            os.kill(flushd, signal.SIGCONT)
        ended_saying(code, out, err, at, r'not handed to the hub, lost: engine flush at [^;]+ messages in all; the hub '
                                          r'took nothing for \d+ ms, \d+ bytes its connection held')

    def test_an_engine_that_ends_during_its_start_fails_the_start(self):
        # Another start of the context holds the lock of the engine's PID file: the engine started now ends
        # seconds after it detached, before it records itself. The start says so with its status and fails.
        self.assertTrue(wait_until(lambda: not self.context_engines(), 60), self.context_engines())
        pid_file = self.engine_pid_file()
        os.makedirs(os.path.dirname(pid_file), exist_ok=True)
        with open(pid_file, 'w') as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            # The session's time-out is the longest the agent watches the start, which takes seconds here.
            code, out, err = self.prefix.run(['set state timeout=60; start context nf1@probe0 nolog=true'])
        self.assertEqual(code, 1, out + err)
        self.assertRegex(out, r'(?m)^   x probe0               error   Unable to start context \[veltor\]: veltor '
                              r'ended during its start with status \d+: Error starting veltor : check log', out)
        self.assertNotIn(' started ', out)
        self.assertFalse(self.context_engines())

    def test_start_and_stop_all_on_one_node(self):
        # Every context config0 lists, on the one node; nf4, which config0 lists and no node holds, is skipped
        # on the node with a row, not failed, by the start and by the stop.
        v = vrp()
        self.assertEqual(self.ask_node(v.Message.CONTEXT_CREATE_REQUEST, 'config0',
                                       context_create_request={'context_name': 'nf4'}).command, v.Message.OK_RESPONSE)
        self.addCleanup(self.ask_node, v.Message.CONTEXT_DELETE_REQUEST, 'config0',
                        context_delete_request={'context_name': 'nf4'})
        names = self.contexts_on('config0')
        on_hub = self.contexts_on('hub0')
        self.assertIn('nf1', names)
        self.assertNotIn('nf4', on_hub)
        code, out, err = self.prefix.run(['start context all@hub0'])
        try:
            self.assertEqual(code, 0, out + err)
            for name in names:
                self.assertIn('   * starting  context %s\n' % name, out)
            results = [l[:30] for l in out.splitlines() if re.match(r'   [-+x] \S+ +(started|error|skipped)', l)]
            self.assertEqual(results, [('   + hub0                 started' if n in on_hub else '   - hub0                 skipped')[:30]
                                       for n in names], out)
            self.assertIn('   - hub0                 skipped  does not hold context nf4\n', out)
            self.assertNotIn('Log from nf4', out)
            self.assertTrue(wait_until(lambda: all(self.hub_daemons())))
        finally:
            code, out, err = self.prefix.run(['stop context all@hub0'])
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.hub_daemons(), (None, None))
        self.assertEqual([l[:25] for l in out.splitlines() if ' stopped ' in l],
                         ['   + hub0                '] * len([n for n in names if n in on_hub]), out)
        self.assertIn('   - hub0                 skipped  does not hold context nf4\n', out)
        self.assertNotRegex(out, r'(?m)^   . probe0')
        on_probe = self.contexts_on('probe0')
        code, out, err = self.prefix.run(['stop context all@probe0'])
        self.assertEqual([l[:25] for l in out.splitlines() if ' stopped ' in l],
                         ['   + probe0              '] * len([n for n in names if n in on_probe]), out)
        self.assertNotRegex(out, r'(?m)^   . hub0')

    def test_start_failures(self):
        # The tool's extra 5 seconds hold for that command only.
        code, out, err = self.prefix.run(['set state timeout=7; start context nf1@hub0 tool=vrpd nolog=true; '
                                          'start context nf1@hub0 tool=vrpd nolog=true; show state; stop context nf1@hub0'])
        self.assertEqual(code, 0, out + err)
        self.assertRegex(out, r'(?m)^Timeout\s+7\s*$')
        self.assertEqual(self.hub_daemons(), (None, None))
        # An error answer prints its line and fails the command, so an inline list stops there.
        code, out, err = self.prefix.run(['start context nf1@hub0 tool=bogus nolog=true; show state'])
        self.assertEqual(code, 1)
        self.assertRegex(out, r'(?m)^   x hub0                 error   \S')
        self.assertNotIn('Timeout', out)
        for line, message in (('start context', "Error : No context specified. Use 'start context <ctx>' \n"),
                              ('start context a', "Error : No context specified. Use 'start context <ctx>' \n"),
                              ('stop context', "Error : No context specified. Use 'stop context <ctx>' \n")):
            code, out, err = self.prefix.run([line])
            self.assertEqual((code, err), (1, message), line)
        code, out, err = self.prefix.run(['stop context nf9@probe0'])
        self.assertEqual(code, 1)
        self.assertRegex(out, r'(?m)^   x probe0               error    \S')
        # config0 acknowledges a start or stop only of a context it holds.
        for line, word in (('start context nf9@config0 nolog=true', ' error   '), ('stop context nf9@config0', ' error    ')):
            code, out, err = self.prefix.run([line])
            self.assertEqual(code, 1, line)
            self.assertIn('   x ' + pad('config0', 20) + word + 'Not found context [nf9] \n', out)
        # A context no node holds: each node's error row, and no log of it to show.
        code, out, err = self.prefix.run(['start context nf9'])
        self.assertEqual(code, 1, out + err)
        for node in ('config0', 'hub0', 'probe0'):
            self.assertRegex(out, r'(?m)^   x %s error   Not found context \[nf9\]' % pad(node, 20))
        self.assertNotIn('Log from', out)


    def run_in_namespace(self, line, answer=''):
        """The shell inline, in a mount namespace of its own whose /etc/logrotate.d is a scratch directory."""
        r = subprocess.run(['unshare', '--mount', '--', 'sh', '-c', 'd=$1; shift; mount --bind "$d" /etc/logrotate.d && exec "$@"',
                            'sh', self.logrotate_dir, self.prefix.shell(), line], input=answer, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), timeout=120, text=True, errors='replace')
        return r.returncode, plain(r.stdout), plain(r.stderr)

    def contexts_on(self, node):
        return [i.context_name for i in self.info_of(node).context_info_response.items]

    @unittest.skipUnless(os.geteuid() == 0, 'a mount namespace needs root')
    def test_y_create_reset_and_delete(self):
        d = self.domain
        self.logrotate_dir = os.path.join(self.prefix.path, 'logrotate.d')
        os.makedirs(self.logrotate_dir, exist_ok=True)
        for name in ('default', 'context0', 'all', '_0', '0'):
            code, out, err = self.prefix.run(['create context ' + name])
            self.assertEqual((code, err), (1, 'Error : Invalid context name %s\nIf you want to install the default context. '
                                              "Log on to the node and do a 'install context <..>\n" % name), name)
        code, out, err = self.prefix.run(['create context nf1 extra'])
        self.assertEqual((code, err), (1, 'Error : Usage  create context <context-name> \n'))

        code, out, err = self.run_in_namespace('create context nf2')
        self.assertEqual(code, 0, out + err)
        for node in ('config0', 'hub0', 'probe0'):
            self.assertRegex(out, r'(?m)^   \+ %s create  success \S' % pad(node, 20))
            self.assertIn('nf2', self.contexts_on(node), node)
        self.assertNotRegex(out, r'(?m)^   . router0')
        hub_cfg = os.path.join(d.hub_tree, 'hub0', 'context_nf2', 'veltorHubConfig.xml')
        self.assertTrue(os.path.isfile(hub_cfg))
        self.assertTrue(os.path.isfile(os.path.join(d.probe_tree, 'probe0', 'context_nf2', 'veltorProbeConfig.xml')))
        after = out.split('Initializing context (mode=initdb)\n', 1)[1]
        self.assertRegex(after, r'(?m)^   \+ probe0               started \S')
        self.assertIn('   + Successfully created context [nf2]\n   + You can now make any config changes (set config) and start the context\n', after)
        self.assertIn('Waiting for initdb (mode=initdb)\n', after)
        # Named by the installation, the domain, the hub and the context; logrotate reads it from its directory.
        rotated_name = hubtasks_logrotate(self.prefix.path, 'domain0', 'hub0', 'context_nf2')
        rotated = os.path.join(self.logrotate_dir, rotated_name)
        self.assertIn('Wrote new logrotate.d file /etc/logrotate.d/%s\n' % rotated_name, out)
        log_dir = subprocess.run(['xmllint', '--xpath', 'string(//Logging/Logdir)', hub_cfg], stdout=subprocess.PIPE,
                                 text=True).stdout.strip()
        self.assertTrue(log_dir)
        self.assertEqual(read(rotated), read(self.logrotate_template).replace('VXLOGDIR', log_dir))
        said = logrotate_debug(self.logrotate_dir, self.prefix.path)
        self.assertIn('reading config file %s\n' % rotated_name, said)
        self.assertIn('rotating pattern: %s/*.log ' % log_dir, said)

        # A template others may change is not used, and the create fails: the context's logs would never rotate.
        os.chmod(self.logrotate_template, 0o666)
        try:
            code, out, err = self.run_in_namespace('create context debug1@hub0')
        finally:
            os.chmod(self.logrotate_template, 0o644)
        self.assertNotEqual(code, 0, out + err)
        self.assertIn(' x Error : no logrotate file for context debug1 on hub0: %s may be changed by others than root'
                      % self.logrotate_template, err)
        self.assertNotIn('Warning', err)
        self.assertEqual(os.listdir(self.logrotate_dir), [rotated_name])
        self.assertEqual([l[5:25].strip() for l in out.splitlines() if 'create  success' in l], ['hub0'])
        self.assertIn('debug1', self.contexts_on('hub0'))
        self.assertNotIn('debug1', self.contexts_on('probe0'))
        for name in ('default1', 'context01'):
            code, out, err = self.run_in_namespace('create context %s@config0' % name)
            self.assertIn('   + config0              create  success ', out, name)

        # A running context is not deleted.
        self.prefix.run(['start context nf2@hub0 nolog=true'])
        code, out, err = self.run_in_namespace('delete context nf2', 'YES\n')
        self.prefix.run(['stop context nf2@hub0'])
        self.assertEqual(code, 1)
        self.assertIn("Err:  Context is still running on hub0 Do 'stop context nf2'\n", err)
        self.assertIn('nf2', self.contexts_on('hub0'))
        self.assertTrue(os.path.exists(rotated))

        # Only YES goes on.
        for answer in ('yes\n', ''):
            code, out, err = self.run_in_namespace('delete context nf2', answer)
            self.assertEqual(code, 1)
            self.assertIn('Do you want to proceed ? Enter YES to continue : Cancelled due to user request\n', out)
            self.assertIn('nf2', self.contexts_on('probe0'))
        sizes = {n: i.disk_bytes for n in ('hub0', 'probe0')
                 for i in self.info_of(n, 'nf2', True).context_info_response.items}
        code, out, err = self.run_in_namespace('reset context nf2', 'YES\n')
        self.assertEqual(code, 0, out + err)
        for node, size in sizes.items():
            self.assertRegex(out, r'(?m)^   \* Will erase data  on %s  disk space  %s bytes ' % (pad(node, 20), pad(str(size), 15)))
            self.assertIn('   + %s reset   success ' % pad(node, 20), out)
            self.assertIn('nf2', self.contexts_on(node))
        self.assertTrue(os.path.isfile(hub_cfg))
        # The context stays, and so does its logrotate file; delete removes it.
        self.assertNotIn('Removed logrotate.d file', out)
        self.assertTrue(os.path.exists(rotated))

        # A hub that holds the context but hangs, so that router0 lists it no more, is still one of the
        # context's nodes: its row says it was not reached, the command fails, and the logrotate file stays with
        # the hub's copy.
        v = vrp()

        def listed():
            reply = self.ask_node(v.Message.DOMAIN_REQUEST, 'router0', domain_request={'operation': v.GETNODES})
            return [n.routing_id for n in reply.domain_response.nodes]
        hub0 = d.processes['hub0'].pid
        hold(hub0)
        try:
            self.assertTrue(wait_until(lambda: 'hub0' not in listed(), 60, 0.5))
            code, out, err = self.run_in_namespace('delete context nf2@hub0', 'YES\n')
        finally:
            os.kill(hub0, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: 'hub0' in listed(), 60, 0.5))
        self.assertTrue(self.answers('hub0'))
        self.assertEqual(code, 1, out + err)
        self.assertIn('   ! Cannot erase on %s  holds context nf2 but is not registered with router0: not reached\n'
                      % pad('hub0', 20), out)
        self.assertIn('   ! %s delete  error   holds context nf2 but is not registered with router0: not reached\n'
                      % pad('hub0', 20), out)
        self.assertNotIn('Removed logrotate.d file', out)
        self.assertTrue(os.path.exists(rotated))
        self.assertTrue(os.path.isfile(hub_cfg))
        # A context no node holds is not found, and nothing is asked.
        code, out, err = self.run_in_namespace('delete context nf9', 'YES\n')
        self.assertEqual((code, err), (1, 'Error : context [nf9] not found\n'), out)
        self.assertNotIn('Enter YES', out)
        self.assertNotIn('review', out)

        code, out, err = self.run_in_namespace('delete context nf2', 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn('Removed logrotate.d file /etc/logrotate.d/%s\n' % rotated_name, out)
        self.assertFalse(os.path.exists(rotated))
        for node in ('config0', 'hub0', 'probe0'):
            self.assertIn('   + %s delete  success ' % pad(node, 20), out)
            self.assertNotIn('nf2', self.contexts_on(node))
        self.assertFalse(os.path.exists(hub_cfg))

        # Without confirmation only a context whose name begins with "debug" goes.
        for name in ('nf1', 'proddebug'):
            code, out, err = self.run_in_namespace('set state ask_confirm=false; reset context ' + name)
            self.assertEqual((code, err), (1, "Error:  Cannot disable delete confirmation for contexts that are not "
                                              "'debug' contexts\n"), name)
        self.prefix.run(['stop context debug1@hub0'])
        code, out, err = self.run_in_namespace('set state ask_confirm=false; delete context debug1@hub0')
        self.assertEqual(code, 0, out + err)
        self.assertNotIn('Do you want to proceed', out)
        self.assertNotIn('debug1', self.contexts_on('hub0'))

    @unittest.skipUnless(os.geteuid() == 0, 'a mount namespace needs root')
    def test_y_delete_while_the_hub_agent_stops(self):
        """hub0's agent stopped (SIGSTOP) while router0 still lists it, at a terminal: the review says it could not
        list hub0; a delete whose wait on hub0 ends is not carried out when the agent resumes, keeps the logrotate
        file and is finished by the next delete; a second shell meanwhile is told that the agent is busy."""
        d = self.domain
        v = vrp()
        hub0 = d.processes['hub0'].pid
        self.logrotate_dir = os.path.join(self.prefix.path, 'logrotate.d')
        os.makedirs(self.logrotate_dir, exist_ok=True)
        code, out, err = self.run_in_namespace('create context keep')
        self.assertEqual(code, 0, out + err)
        # Its initialization may have left the hub's daemons running.
        code, out, err = self.prefix.run(['stop context keep'])
        self.assertEqual(code, 0, out + err)
        rotated = os.path.join(self.logrotate_dir, hubtasks_logrotate(self.prefix.path, 'domain0', 'hub0', 'context_keep'))
        self.assertTrue(os.path.isfile(rotated))
        hub_ctx = os.path.join(d.hub_tree, 'hub0', 'context_keep', 'veltorHubConfig.xml')
        silent = 'Timeout: hub0 did not answer within 5 s (router0 did)'
        p = r'\(domain0\)>'

        def resume():
            os.kill(hub0, signal.SIGCONT)
            self.assertTrue(self.answers('hub0'))

        def typed(t, line, shown, seconds=60):
            mark = len(t.screen().rstrip())
            t.type(line)
            self.assertTrue(t.wait_for(shown, seconds, mark), t.screen())
            return mark

        t = Terminal(self.prefix, ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind "$1" /etc/logrotate.d && shift && exec "$@"',
                                   'sh', self.logrotate_dir, self.prefix.shell()])
        other = Terminal(self.prefix, [self.prefix.shell()])
        try:
            self.assertTrue(t.wait_for(p), t.screen())
            self.assertTrue(other.wait_for(p), other.screen())
            # The review lists what it can, and says as a row what it could not list on hub0.
            hold(hub0)
            try:
                mark = typed(t, 'delete context keep', 'Enter YES to continue :')
            finally:
                resume()
            review = plain(t.screen()[mark:])
            self.assertIn('Please review following changes to context [keep]\n', review)
            for node in ('config0', 'probe0'):
                self.assertRegex(review, r'(?m)^   \* Will erase data  on %s  disk space ' % pad(node, 20))
            self.assertIn('   ! Cannot list  on %s  %s\n' % (pad('hub0', 20), silent), review)
            self.assertNotIn('Error from', review)
            typed(t, 'no', 'Cancelled due to user request')

            # hub0 stops once the question is asked: its row says what is not known, and the logrotate file stays.
            mark = typed(t, 'delete context keep', 'Enter YES to continue :')
            hold(hub0)
            try:
                t.type('YES')
                # The second shell, while the first waits on hub0, is told at once that the agent is busy (its
                # list may come first, before the first shell's request to hub0 is out).
                busy = None
                while busy is None and 'delete  error' not in t.screen()[mark:]:
                    at = typed(other, 'list nodes', p + r'\s*$')
                    said = plain(other.screen()[at:])
                    if 'Busy:' in said:
                        busy = said
                self.assertTrue(busy, other.screen())
                self.assertNotIn('delete  error', t.screen()[mark:])
                self.assertIn("   ! Err : Busy: this node's agent is waiting for hub0's answer to CONTEXT_DELETE_REQUEST (",
                              busy)
                self.assertIn('DOMAIN_REQUEST for router0 not sent: try again once it is done\n', busy)
                self.assertNotIn('starting domain', busy)
                self.assertTrue(t.wait_for(p + r'\s*$', 60, mark), t.screen())
            finally:
                resume()
            deleted = plain(t.screen()[mark:])
            self.assertIn('   ! %s delete  error   %s: whether it deleted the context is not known\n' % (pad('hub0', 20), silent),
                          deleted)
            self.assertIn("   ! What hub0 did is not known: once it answers, 'delete context keep' again clears what is "
                          "left (its logrotate file is kept until then)\n", deleted)
            for node in ('config0', 'probe0'):
                self.assertIn('   + %s delete  success ' % pad(node, 20), deleted)
            self.assertEqual(deleted.count('Timeout'), 1, deleted)
            self.assertNotIn('Removed logrotate.d file', deleted)
            # The resumed agent finds the delete past its caller's deadline and does not carry it out.
            self.assertTrue(wait_until(lambda: 'Not carried out: CONTEXT_DELETE_REQUEST' in read(d.log_of('hub0')), 30),
                            read(d.log_of('hub0'))[-2000:])
            self.assertIn('keep', self.contexts_on('hub0'))
            self.assertTrue(os.path.isfile(hub_ctx))
            self.assertTrue(os.path.isfile(rotated))

            # The next delete finishes it: hub0's copy and the logrotate file go, the nodes done already are skipped.
            mark = typed(t, 'delete context keep', 'Enter YES to continue :')
            typed(t, 'YES', p + r'\s*$')
            again = plain(t.screen()[mark:])
            self.assertIn('   + %s delete  success ' % pad('hub0', 20), again)
            for node in ('config0', 'probe0'):
                self.assertIn('   - %s skipped  does not hold context keep\n' % pad(node, 20), again)
            self.assertIn('Removed logrotate.d file /etc/logrotate.d/%s\n' % os.path.basename(rotated), again)
            self.assertFalse(os.path.exists(rotated))
            self.assertNotIn('keep', self.contexts_on('hub0'))

            # A context gone from every node whose logrotate file stayed: the delete clears the file, and only then
            # is the context not found.
            code, out, err = self.run_in_namespace('create context keep2')
            self.assertEqual(code, 0, out + err)
            code, out, err = self.prefix.run(['stop context keep2'])
            self.assertEqual(code, 0, out + err)
            rotated = os.path.join(self.logrotate_dir, hubtasks_logrotate(self.prefix.path, 'domain0', 'hub0', 'context_keep2'))
            for node in ('config0', 'hub0', 'probe0'):
                reply = self.ask_node(v.Message.CONTEXT_DELETE_REQUEST, node, context_delete_request={
                    'context_name': 'keep2', 'reset_only': False})
                self.assertEqual(reply.command, v.Message.OK_RESPONSE, (node, reply))
            self.assertTrue(os.path.isfile(rotated))
            mark = typed(t, 'delete context keep2', p + r'\s*$')
            cleared = plain(t.screen()[mark:])
            self.assertIn('   + context keep2 is gone from every node; clearing what it left on this machine\n'
                          'Removed logrotate.d file /etc/logrotate.d/%s\n' % os.path.basename(rotated), cleared)
            self.assertNotIn('not found', cleared)
            self.assertFalse(os.path.exists(rotated))
            mark = typed(t, 'delete context keep2', p + r'\s*$')
            self.assertIn('Error : context [keep2] not found\n', plain(t.screen()[mark:]))
        finally:
            os.kill(hub0, signal.SIGCONT)
            t.close()
            other.close()
            self.assertTrue(self.answers('hub0'))

    def test_probe_commands(self):
        v = vrp()
        bin_dir = self.prefix.bin
        capture = os.path.join(ROOT, 'scripts/example/example.pcap')
        # Stand-ins for the packet store's tools: grep answers two flows naming its arguments; the extraction
        # runs the filter over the example capture, or leaves an empty file, or fails.
        with open(os.path.join(bin_dir, 'veltor_greptool'), 'w') as f:
            f.write('#!/usr/bin/python3\nimport sys\n'
                    'open(sys.argv[-1], "w").write("".join("%s 06A:0A000001:p-0050_0A000002:p-%04d hit %s %s-%s\\n"'
                    ' % (sys.argv[2], i, sys.argv[5], sys.argv[2], sys.argv[3]) for i in (1, 2)))\n')
        with open(os.path.join(bin_dir, 'veltor_dpitool'), 'w') as f:
            f.write('#!/bin/sh\ncase "$(cat "$4")" in\n  nothing) : > "$5" ;;\n  broken) echo "store is locked" >&2; exit 2 ;;\n'
                    '  *) exec tcpdump -r %s -w "$5" "$(cat "$4")" 2>/dev/null ;;\nesac\n' % capture)
        for name in ('veltor_greptool', 'veltor_dpitool'):
            os.chmod(os.path.join(bin_dir, name), 0o755)

        code, out, err = self.prefix.run(['connect node probe0; probe stats'])
        self.assertEqual((code, err), (0, ''))
        stats = self.ask_node(v.Message.PROBE_STATS_REQUEST, 'probe0').probe_stats_response
        line = (pad('probe0', 10) + pad(stats.context, 10) + pad(' RUNNING' if stats.running else ' DOWN', 15) + 'bytes=' +
                pad(str(stats.bytes), 15) + 'pkts=' + pad(str(stats.packets), 15) +
                ('pcapfile=' + stats.capture_file if stats.HasField('capture_file') else ''))
        self.assertEqual(out.splitlines()[-1], line)
        code, out, err = self.prefix.run(['probe stats'])
        self.assertEqual((code, err), (1, "Error : You must connect to a probe node first  Try 'connect node <probe-name>'\n"))

        code, out, err = self.prefix.run(['pcapslices nf1@probe0'])
        self.assertEqual((code, err), (0, ''))
        slices = self.ask_node(v.Message.PCAP_SLICES_REQUEST, 'probe0',
                               pcap_slices_request={'context_name': 'nf1'}).time_slices_response.slices
        rows = [pad(window_text(s.time_interval) + '0' * 6 + 'u', 20) + pad(s.name, 20) + pad(s.status, 20) +
                pad(str(s.disk_size), 20) for s in slices]
        lines = out.splitlines()
        at = lines.index('PCAP Slices found on node=probe0 context=nf1')
        self.assertEqual(lines[at + 1:], rows)

        code, out, err = self.prefix.run(['grep nf1@probe0 pattern=hello window=100,3000000000'])
        self.assertEqual((code, err), (0, ''), out)
        lines = out.splitlines()
        at = lines.index('node = probe0')
        self.assertEqual(lines[at:at + 5], ['node = probe0', 'ctx = nf1', 'patte = hello', 'from ts = 100',
                                            'to ts = 3000000000'])
        self.assertEqual(lines[at + 5], 'Grep results =probe0 context=nf1')
        # The bound past 2147483647 is sent as typed, not replaced by the default (now); the agent's window
        # holds unsigned 32-bit seconds, which 3000000000 (2065) is one of.
        hits = [pad(' hit hello 100-3000000000', 40)] * 2
        self.assertEqual(lines[at + 6:], hits)
        code, out, err = self.prefix.run(['grep pattern=hello'])
        self.assertEqual((code, err), (1, "Error : missing pattern=  example 'grep  default@probe2 pattern=sometext' \n"))

        # pcap: the reply's bytes under the capture's SHA-1 in TMPDIR, written past a planted link.
        scratch = os.path.join(self.prefix.path, 'tmp')
        os.makedirs(scratch, exist_ok=True)
        request = v.Message()
        request.command = v.Message.PCAP_REQUEST
        request.destination_node = 'probe0'
        request.pcap_request.context_name = 'nf1'
        request.pcap_request.maxbytes = 500000
        request.pcap_request.filter = 'tcp'
        setattr(getattr(request.pcap_request.time_interval, 'from'), 'tv_sec', 0)
        request.pcap_request.time_interval.to.tv_sec = 2000000000
        reply = self.domain.ask(request)
        self.assertEqual(reply.command, v.Message.PCAP_RESPONSE, reply)
        expected = reply.pcap_response
        target = os.path.join(scratch, expected.sha1 + '.pcap')
        planted = os.path.join(self.prefix.path, 'planted')
        with open(planted, 'w') as f:
            f.write('kept\n')
        os.symlink(planted, target)
        code, out, err = self.prefix.run(['pcap nf1@probe0 filter=tcp window=0,2000000000'], TMPDIR=scratch)
        self.assertEqual((code, err), (0, ''), out)
        self.assertIn('Pcap file size = %d\nWrote PCAP file %s\n' % (len(expected.contents), target), out)
        self.assertEqual(read(planted), 'kept\n')
        self.assertFalse(os.path.islink(target))
        with open(target, 'rb') as f:
            self.assertEqual(f.read(), expected.contents)
        self.assertEqual(subprocess.run(['capinfos', target], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode, 0)
        self.assertEqual(sorted(os.listdir(scratch)), [os.path.basename(target)])
        code, out, err = self.prefix.run(['pcap nf1@probe0 filter=nothing'], TMPDIR=scratch)
        self.assertEqual((code, err), (0, ''))
        self.assertTrue(out.endswith('No packets found \n'), out)
        code, out, err = self.prefix.run(['pcap nf1@probe0 filter=broken'], TMPDIR=scratch)
        self.assertEqual(code, 1)
        self.assertRegex(err, r'^Error : .*store is locked')
        code, out, err = self.prefix.run(['pcap nf1@probe0'])
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith('Error  : missing filter= .  See example below \n'), err)

    def newest_log(self, directory, code):
        found = sorted(glob.glob(os.path.join(directory, code + '*')), key=os.path.getmtime)
        return found[-1] if found else ''

    def printed_log(self, line):
        code, out, err = self.prefix.run([line])
        self.assertEqual((code, err), (0, ''), line + out)
        lines = out.splitlines()
        at = [i for i, l in enumerate(lines) if l.startswith('Log from ')]
        self.assertEqual(len(at), 1, out)
        return lines[at[0] + 1:]

    def file_lines(self, path, pattern='.*', last=1000):
        rx = re.compile(pattern)
        lines = [l for l in read(path).splitlines() if l.strip() and rx.search(l)]
        return lines[-last:] if last else lines

    def assertSliceOf(self, printed, lines):
        """The printed lines are a run of the file's lines (a daemon that goes on writing adds more after)."""
        self.assertTrue(printed)
        starts = [i for i, l in enumerate(lines) if l == printed[0]]
        self.assertTrue(any(lines[i:i + len(printed)] == printed for i in starts), printed[:3])

    def test_z_log(self):
        d = self.domain
        code, out, err = self.prefix.run(['start context nf1@hub0 nolog=true'])
        self.assertEqual(code, 0, out + err)
        hub_logs = os.path.join(d.logdir_hub, 'hub0', 'context_nf1')
        try:
            self.assertTrue(wait_until(lambda: all(self.hub_daemons()) and self.newest_log(hub_logs, 'fs'), 30))
            fs = self.newest_log(hub_logs, 'fs')
            self.assertTrue(wait_until(lambda: read(fs).strip()))
            printed = self.printed_log('log nf1@hub0 log=fs')
            self.assertTrue(printed)
            self.assertSliceOf(printed, self.file_lines(fs, '.*', None))
        finally:
            self.prefix.run(['stop context nf1@hub0'])
        printed = self.printed_log('log domain@hub0 log=cp')
        cp = self.newest_log(os.path.join(d.logdir_hub, 'hub0'), 'cp')
        self.assertTrue(printed)
        self.assertSliceOf(printed, self.file_lines(cp, '.*', None))

        # The engine's log, with a line of every label: a level takes every label at least as severe.
        ns = self.newest_log(os.path.join(d.logdir_probe, 'probe0', 'context_nf1'), 'ns')
        self.assertTrue(ns, 'the engine ran in an earlier test')
        with open(ns, 'a') as f:
            for label in ('EMERG', 'FATAL', 'ALERT', 'CRIT ', 'ERROR', 'WARN ', 'NOTIC', 'INFO ', 'DEBUG'):
                f.write('\x1b[0mMon Dec 28 10:00:00 2026.000001 %s label line %s\x1b[0m\n' % (label, label.strip()))
        self.assertEqual(self.printed_log('log nf1@probe0 log=ns'), self.file_lines(ns))
        for level, labels in (('ERROR', 'EMERG|FATAL|ALERT|CRIT |ERROR'), ('WARN', 'EMERG|FATAL|ALERT|CRIT |ERROR|WARN '),
                              ('FATAL', 'EMERG|FATAL'), ('ALERT', 'EMERG|FATAL|ALERT'),
                              ('INFO', 'EMERG|FATAL|ALERT|CRIT |ERROR|WARN |NOTIC|INFO '),
                              ('DEBUG', 'EMERG|FATAL|ALERT|CRIT |ERROR|WARN |NOTIC|INFO |DEBUG')):
            printed = self.printed_log('log nf1@probe0 level=%s log=ns' % level)
            self.assertEqual(printed, self.file_lines(ns, r'\s+(%s)\s+' % labels), level)
            self.assertEqual([l for l in printed if 'label line' in l],
                             [l for l in self.file_lines(ns) if 'label line' in l and re.search(labels, l)], level)
        # Level words are upper case: any other text is a filter sent as it is.
        self.assertEqual(self.printed_log('log nf1@probe0 level=error log=ns'), self.file_lines(ns, 'error'))
        # lastrun: only the latest of the engine's runs (the earlier tests ran it several times).
        last = self.printed_log('log nf1@probe0 level=ERROR log=ns lastrun')
        self.assertEqual(last[-5:], [l for l in self.file_lines(ns) if 'label line' in l][:5])
        self.assertLess(len(last), len(self.file_lines(ns, r'\s+(EMERG|FATAL|ALERT|CRIT |ERROR)\s+')))
        self.assertEqual(last, self.file_lines(ns, r'\s+(EMERG|FATAL|ALERT|CRIT |ERROR)\s+')[-len(last):])

        for line, message in (
                ('log nf1@probe0 tail log=ns', "Error : missing log=<param>  example 'log default@probe2 log=ns' \n"),
                ('log level=ERROR log=ns', "Error : You must connect to a node first or use 'log <ctx@node>' \n"),
                ('log nf1 log=ns', "Error : You must connect to a node first or use 'log <ctx@node>' \n"),
                ('log @probe0 log=ns', "Error : You must connect to a contxt first or use 'log <ctx@node>' \n")):
            code, out, err = self.prefix.run([line])
            self.assertEqual((code, err), (1, message), line)
        # Without "@" the target is not used: the selected node and context are.
        code, out, err = self.prefix.run(['connect node probe0; connect context nf1; log whatever log=ns'])
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[-len(self.file_lines(ns)):], self.file_lines(ns))

        # tail: lines written later, until Ctrl-C.
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            self.assertTrue(t.wait_for(r'\(domain0\)>'), t.screen())
            t.type('log domain@probe0 log=cp tail')
            self.assertTrue(t.wait_for('Log from domain@probe0 context domain'), t.screen())
            cp_probe = self.newest_log(os.path.join(d.logdir_probe, 'probe0'), 'cp')
            with open(cp_probe, 'a') as f:
                f.write('a line written later 4711\n')
            self.assertTrue(t.wait_for('a line written later 4711'), t.screen())
            mark = len(t.screen().rstrip())
            t.key('C-c')
            self.assertTrue(t.wait_for(r'<interrupted>\n.*\(domain0\)>', 30, mark), t.screen())
        finally:
            t.close()


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
