#!/usr/bin/python3
"""The probe shell's imports and developer commands (importpcap, importlua, importpcap_ids, testbench run and
runluainput, testbench guid, list lua), typed into the built veltorctl_probe in a terminal and run inline,
against a one-node domain whose router, configuration and hub agents the test starts and whose probe agent
the shell's "start domain" starts, with the real engine, flush and query daemons. What the hub stored after an
import is asked of the query daemon and compared with tshark and capinfos.
    import_shell_test.py BINDIR"""
import glob
import os
import re
import signal
import sqlite3
import subprocess
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, hold, plain, program_args, read,  # noqa: E402
                         vrp, wait_until)

sys.path.insert(0, os.path.join(ROOT, 'scripts', 'tests'))
from main_job_test import printed_table, top_ten, tshark_endpoints, tshark_totals  # noqa: E402

BIN = None
PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe', 'cli_test_mkcert',
            'veltor_flushd', 'veltor_vrpd', 'veltor')
EXAMPLE = os.path.join(ROOT, 'scripts', 'example', 'example.pcap')
PROMPT = 'veltor_probe:'
GUID_RE = re.compile(r'\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}\}')

# A stand-in for an outside program: records its arguments, its PID and its environment, one file each.
STAND_IN = '''#!/bin/sh
rec=%(rec)s/$(basename "$0")
printf '%%s\\n' "$0" "$@" > "$rec.args"
echo $$ > "$rec.pid"
cat /proc/$$/environ > "$rec.env"
'''

# The same under a fixed name: root runs it from its descriptor, where "$0" is that descriptor's path.
STAND_IN_NAMED = STAND_IN.replace('$(basename "$0")', '%(name)s')

# The IDS stand-in: detaches as snort -D does, writes its PID file where --pid-path says, waits a little
# and removes it.
SNORT = '''#!/bin/sh
printf '%%s\\n' "$@" > %(rec)s/snort.args
dir=
while [ $# -gt 0 ]; do [ "$1" = --pid-path ] && dir=$2; shift; done
( echo $$ > "$dir/snort.pid.tmp" && mv "$dir/snort.pid.tmp" "$dir/snort.pid"; sleep 3; rm -f "$dir/snort.pid" ) \
  </dev/null >/dev/null 2>&1 &
'''


def write_program(path, text, mode=0o755):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)


def lines_of(path):
    return read(path).splitlines()


def modes(command_lines):
    """What follows "-mode " in each engine command line."""
    return [c.split(' -mode ', 1)[1] for c in command_lines if ' -mode ' in c]


class Imports(unittest.TestCase):
    """domain0 with the context templates of scripts/example; the contexts are made by the commands."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, PROGRAMS)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        p = cls.prefix.path
        cls.rec = os.path.join(p, 'rec')
        cls.standins = os.path.join(p, 'standins')
        cls.agent_path = os.path.join(p, 'agentpath')
        for directory in (cls.rec, cls.standins, cls.agent_path):
            os.makedirs(directory)
            os.chmod(directory, 0o755)
        os.symlink(os.path.join(os.path.dirname(BIN), 'plugins'), os.path.join(p, 'plugins'))
        write_program(os.path.join(cls.agent_path, 'snort'), SNORT % {'rec': cls.rec})
        for name in ('veltor', 'veltor_cft'):
            write_program(os.path.join(cls.standins, name), STAND_IN % {'rec': cls.rec})
        cls.snort_conf = os.path.join(p, 'snort.conf')
        write_program(cls.snort_conf, '# stand-in\n', 0o644)
        # The context templates, with logs named by their codes, as the agents' log reader finds them; the
        # sandbox's templates are the same.
        for template, data_dir in (('veltorHubConfig.xml', 'var/lib/veltor-hub/domain0'),
                                   ('veltorProbeConfig.xml', 'var/lib/veltor-probe/domain0')):
            text = read(os.path.join(ROOT, 'scripts/example', template))
            text = text.replace('flushd-???.log', 'fs-???.log').replace('vrpd-???.log', 'qs-???.log')
            text = text.replace('veltor-???.log', 'ns-???.log')
            text = text.replace('<IDSAlerts>', '<IDSAlerts><SnortConfigFile>%s</SnortConfigFile>' % cls.snort_conf)
            # The alert engine of importpcap_ids reads the system statistics period.
            text = text.replace('<Ring>', '<Ring><SysStatsUpdateSecs>1</SysStatsUpdateSecs>')
            for name in (template, template.replace('.xml', '_Debug.xml')):
                with open(os.path.join(p, data_dir, name), 'w') as f:
                    f.write(text)
        cls.prefix.hub_logrotate([os.path.join(p, 'var/lib/veltor-hub/domain0', name)
                                  for name in ('veltorHubConfig.xml', 'veltorHubConfig_Debug.xml')])
        d.start_all()
        # The probe agent starts the IDS from its PATH, which it has from the shell that started it.
        code, out, err = cls.prefix.run(['start domain'], PATH=cls.agent_path + ':' + os.environ['PATH'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            raise RuntimeError('start domain: ' + out + err)
        v = vrp()
        m = v.Message()
        m.command = v.Message.SUBSYSTEM_INIT
        m.destination_node = 'config0'
        if d.ask(m) is None:
            raise RuntimeError('config0 did not answer')

    @classmethod
    def tearDownClass(cls):
        v = vrp()
        for node in ('hub0', 'probe0'):
            m = v.Message()
            m.command = v.Message.CONTEXT_INFO_REQUEST
            m.destination_node = node
            m.context_info_request.SetInParent()
            reply = cls.domain.ask(m)
            for item in (reply.context_info_response.items if reply else []):
                cls.prefix.run(['stop context %s@%s' % (item.context_name, node)])
        cls.domain.stop_all()
        cls.prefix.cleanup()

    # ---- helpers ----

    def engine_log(self, context):
        return ''.join(read(f) for f in sorted(glob.glob(os.path.join(
            self.domain.logdir_probe, 'probe0', 'context_' + context, '*.log'))))

    def started_engines(self, context):
        """The engine command lines the probe agent started for the context, in order."""
        text = ''.join(read(f) for f in sorted(glob.glob(os.path.join(self.domain.logdir_probe, 'probe0',
                                                                      'cpprobe*.log'))))
        lines = re.findall(r'Probe prepared a new cmd line for pipe (.*?)\s*(?:\x1b\[m)?$', text, re.M)
        return [l for l in lines if '/context_%s/' % context in l]

    def hub_log(self, context):
        return ''.join(read(f) for f in sorted(glob.glob(os.path.join(
            self.domain.logdir_hub, 'hub0', 'context_' + context, 'fs-*.log'))))

    def probe_context_file(self, context):
        return os.path.join(self.domain.probe_tree, 'probe0', 'context_' + context, 'veltorProbeConfig.xml')

    def inline(self, line, answers='', cwd=None, timeout=300, **env):
        r = subprocess.run([self.prefix.shell(), line], input=answers, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(**env), text=True, errors='replace',
                           timeout=timeout, cwd=cwd)
        return r.returncode, r.stdout, r.stderr

    def inline_until(self, line, text, answers='', cwd=None, seconds=300):
        """Runs the line inline and interrupts the shell (SIGINT, as Ctrl-C) once its output holds `text`
        (None: never): (status, stdout, stderr)."""
        out_path = os.path.join(self.prefix.path, 'inline.out')
        err_path = os.path.join(self.prefix.path, 'inline.err')
        with open(out_path, 'w') as out, open(err_path, 'w') as err:
            proc = subprocess.Popen([self.prefix.shell(), line], stdin=subprocess.PIPE, stdout=out, stderr=err,
                                    env=self.prefix.env(), text=True, cwd=cwd)
            proc.stdin.write(answers)
            proc.stdin.close()
            if text is not None:
                seen = wait_until(lambda: text in read(out_path) or proc.poll() is not None, seconds, 0.2)
                if seen and proc.poll() is None:
                    proc.send_signal(signal.SIGINT)
            try:
                proc.wait(seconds)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return proc.returncode, read(out_path), read(err_path)

    def wait_for_flushes(self, context):
        """Until the flush daemon stored as many engine flushes as the engine sent."""
        ok = wait_until(lambda: self.hub_log(context).count('ENGINE_FLUSH:') >=
                        self.engine_log(context).count('GLOBALFLUSH POOL Run') > 0, 120, 0.2)
        self.assertTrue(ok, 'flushes sent %d, stored %d' % (self.engine_log(context).count('GLOBALFLUSH POOL Run'),
                                                            self.hub_log(context).count('ENGINE_FLUSH:')))

    def hub_report(self, context, first, last):
        hub_root = os.path.join(self.domain.run_dir, 'hub0', 'context_' + context)
        hub_db = os.path.join(hub_root, 'config', 'VELTORCONFIG.SQDB')
        node_db = self.config_db(context)
        dump = lambda path: subprocess.run(['sqlite3', path, '.dump'], stdout=subprocess.PIPE, text=True).stdout
        self.assertTrue(wait_until(lambda: dump(hub_db) == dump(node_db), 60, 0.2), 'hub config not pushed')
        return subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'scripts/vrpc.py'),
                               'report', 'ipc://%s/run/vrp.sock' % hub_root, str(first - 3600), str(last + 3600),
                               hub_root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=120).stdout

    def config_db(self, context):
        return os.path.join(self.prefix.path, 'var/lib/veltor-hub/domain0/configdb/domain0/context_' + context,
                            'profile0', 'VELTORCONFIG.SQDB')

    def volume_meters(self, context):
        """The main job's step 4: the byte and packet meters of the host, aggregate, application, MAC, IPv6
        and ICMP groups made counters of volume on the configuration node."""
        with sqlite3.connect(self.config_db(context)) as db:
            changed = db.execute("""UPDATE VELTOR_CTL_COUNTERVARS SET VarType = 2 WHERE
              (ItemGUID = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}' AND SubItem IN (0, 3)) OR
              (ItemGUID = '{393B5EBC-AB41-4387-8F31-8077DB917336}' AND SubItem IN (0, 1)) OR
              (ItemGUID = '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}' AND SubItem = 0) OR
              (ItemGUID = '{4B09BD22-3B99-40FC-8215-94A430EA0A35}' AND SubItem IN (0, 1)) OR
              (ItemGUID = '{9807E97A-6CD2-442F-BB18-8C104C8EB204}' AND SubItem IN (0, 3)) OR
              (ItemGUID = '{FA6466E2-EA6A-4E75-8F39-ADE7708C6F46}' AND SubItem IN (0, 1))""").rowcount
        self.assertEqual(changed, 11)

    def assert_no_errors(self, context, since=0):
        for text, name in ((self.engine_log(context)[since:], 'engine'), (self.hub_log(context), 'flushd')):
            self.assertEqual(re.findall(r'.*\s(?:EMERG|FATAL|ALERT|CRIT|ERROR)\s.*', text), [], name)

    # ---- the headline ----

    def test_a_importpcap_typed_twice_then_the_hub_holds_what_tshark_counts(self):
        term = Terminal(self.prefix, [self.prefix.shell()])
        try:
            self.assertTrue(term.wait_for(r'veltor_probe:\S+\(domain0\)>\s*$', 60), term.screen())
            term.type('importpcap %s context=main' % EXAMPLE)
            self.assertTrue(term.wait_for(r'Do you want to create a NEW context \[main\] \? Enter YES to continue :\s*$',
                                          120), term.screen())
            term.type('YES')
            screen = term.wait_for(r'PCAP Import Success', 300)
            self.assertTrue(screen, term.screen())
            screen = plain(screen)
            self.assertIn('Waiting for new context initialization to complete proc=initdb context=main', screen)
            self.assertIn('..yay.  done', screen)
            self.assertIn('Import started without errors\nNow showing the log file as import is in progress', screen)
            self.assertNotIn('Import failed', screen)
            self.assertNotIn('stopping context', screen)
            # The engine of the initialization, then the import's on the capture's absolute path.
            self.assertEqual(modes(self.started_engines('main')), ['initdb', 'offline -in ' + EXAMPLE])
            self.assertNotIn('is held by another engine', self.engine_log('main'))
            term.key('C-c')
            self.assertTrue(term.wait_for(r'<interrupted>\n\S*veltor_probe:\S+\(domain0\)>\s*$', 30), term.screen())

            self.volume_meters('main')
            # The hub's copy of a context that ran a while: 120 files, 40 MB (sparse, so cheap to make). Its
            # reset is answered at once and the files go afterwards, so the import goes on within the session's
            # time-out every time.
            bulk = os.path.join(self.domain.run_dir, 'hub0', 'context_main', 'meters', 'bulk')
            os.makedirs(bulk)
            for i in range(120):
                with open(os.path.join(bulk, 'slice-%03d.dat' % i), 'wb') as f:
                    f.truncate(350 * 1024)
            shown = term.count('Import started without errors')
            since = len(self.engine_log('main'))
            term.type('importpcap %s context=main' % EXAMPLE)
            self.assertTrue(term.wait_for(r'Do you want to proceed \? Enter YES to continue :\s*$', 120), term.screen())
            term.type('YES')
            self.assertTrue(wait_until(lambda: term.count('Import started without errors') > shown, 300), term.screen())
            self.assertTrue(wait_until(lambda: self.engine_log('main').count('PCAP Import Success') == 2, 60))
            term.key('C-c')
            self.assertTrue(term.wait_for(r'<interrupted>\n\S*veltor_probe:\S+\(domain0\)>\s*$', 30), term.screen())
            screen = plain(term.screen())
            self.assertIn('   * stopping context [main]', screen)
            self.assertIn('   * resetting context (deleting old data but keeping config)\n', screen)
            self.assertRegex(screen, r'\n   \+ hub0 +reset +success ')
            for failure in ('Timeout', 'no answer', 'stopped prematurely'):
                self.assertNotIn(failure, screen)
        finally:
            term.close()
        # The moved-aside copy is removed behind the answer.
        hub_node = os.path.join(self.domain.run_dir, 'hub0')
        self.assertTrue(wait_until(lambda: not os.path.exists(bulk) and
                                   not [n for n in os.listdir(hub_node) if '.removing-' in n], 60),
                        os.listdir(hub_node))

        run = self.engine_log('main')[since:]
        summary = re.search(r'first packet at (\d+), last at (\d+)', run)
        self.assertTrue(summary, run)
        self.wait_for_flushes('main')
        report = self.hub_report('main', int(summary.group(1)), int(summary.group(2)))
        hosts, total = printed_table(report)
        capinfos = subprocess.run(['capinfos', '-T', '-r', '-c', '-d', '-M', EXAMPLE], stdout=subprocess.PIPE,
                                  text=True, check=True).stdout.strip().split('\t')
        self.assertEqual(total, tshark_totals([EXAMPLE]), report)
        self.assertEqual(total, (int(capinfos[1]), int(capinfos[2])), report)
        self.assertEqual(hosts, top_ten(tshark_endpoints([EXAMPLE])), report)
        # Neither import nor the initialization logged an error.
        self.assert_no_errors('main')

    def test_a_question_before_anything_stops(self):
        """importpcap into an existing context asks before it stops anything: a no, and a Ctrl-C at the question,
        leave the hub's daemons of the context running, and the prompt comes back."""
        run = os.path.join(self.domain.run_dir, 'hub0', 'context_main', 'run')
        daemons = lambda: [program_args(os.path.join(run, f), p) and read(os.path.join(run, f))
                           for f, p in (('flushd.pid', 'veltor_flushd'), ('vrpd.pid', 'veltor_vrpd'))]
        self.assertTrue(wait_until(lambda: all(daemons()), 60), daemons())
        running = daemons()
        term = Terminal(self.prefix, [self.prefix.shell()])
        try:
            prompt = r'veltor_probe:\S+\(domain0\)>\s*$'
            self.assertTrue(term.wait_for(prompt, 60), term.screen())
            question = r'Do you want to proceed \? Enter YES to continue :\s*$'
            for answer in ('no', None):
                mark = len(term.screen())
                term.type('importpcap %s context=main' % EXAMPLE)
                self.assertTrue(term.wait_for(question, 120, mark), term.screen())
                if answer:
                    term.type(answer)
                else:
                    term.key('C-c')
                ended = r'Cancelled due to user request\n(.*\n)*' + ('' if answer else r'<interrupted>\n') + r'\S*' + prompt
                self.assertTrue(term.wait_for(ended, 60, mark), term.screen())
                self.assertNotIn('stopping context', term.screen()[mark:])
                self.assertEqual(daemons(), running)
        finally:
            term.close()

    # ---- inline forms ----

    def test_b_inline_forms(self):
        # The summary, and a relative path shown and sent absolute; the existing context is reset after YES.
        code, out, err = self.inline_until('importpcap example.pcap context=main', 'Import started without errors',
                                           answers='YES\n', cwd=os.path.dirname(EXAMPLE))
        self.assertEqual(code, 0, out + err)
        text = plain(out)
        self.assertIn('\n'.join(['=' * 58, 'About to import PCAPs with the following inputs', '-' * 58,
                                 'Pcap file or directory : ' + EXAMPLE, 'Context                : main',
                                 'Config                 : default', '=' * 58]), text)
        self.assertIn('start context main mode=offline pcap=%s\n' % EXAMPLE, text)
        self.assertEqual(modes(self.started_engines('main'))[-1], 'offline -in ' + EXAMPLE)

        for line, answers, expected_err in (
                ('importpcap /nonexistent/x.pcap', '', 'Cant find  PCAP file or directory : /nonexistent/x.pcap\n'),
                ('importpcap %s context=a.b' % EXAMPLE, '',
                 'Usage: importpcap pcap-file <context=ctxname> <config=cfgname>\n'),
                ('importpcap', '', 'Usage: importpcap pcap-file <context=ctxname> <config=cfgname>\n'),
                ('importpcap_ids %s context=a.b' % EXAMPLE, '',
                 'Usage: importpcap pcap-file <context=ctxname> <config=cfgname>\n'
                 '   x Error : importpcap due to error in step 1\n'),
                ('importlua /nonexistent/in.lua data', '', 'Cant find  LUA input script : /nonexistent/in.lua\n'),
                ('importlua onlyone', '', 'Usage: importlua lua-script data-file <context=ctxname> <config=cfgname>\n')):
            code, out, err = self.inline(line, answers)
            self.assertEqual((code, err), (1, expected_err), line + out)

        # Only "YES" creates; "yes" cancels before anything is made.
        code, out, err = self.inline('importpcap %s context=never1' % EXAMPLE, 'yes\n')
        self.assertEqual(code, 1, out + err)
        self.assertIn('   X context [never1]  does not exist \n', err)
        self.assertTrue(out.rstrip().endswith('Enter YES to continue : Cancelled due to user request'), out)
        self.assertFalse(os.path.exists(self.probe_context_file('never1')))

        # Without confirmations: a missing context is made unasked; an existing one that is not a debug
        # context is not reset unasked.
        code, out, err = self.inline_until('set state ask_confirm=false;importpcap %s context=auto1' % EXAMPLE,
                                           'Import started without errors')
        self.assertEqual(code, 0, out + err)
        self.assertNotIn('Enter YES', out)
        self.assertTrue(os.path.exists(self.probe_context_file('auto1')))
        code, out, err = self.inline('set state ask_confirm=false;importpcap %s context=auto1' % EXAMPLE)
        self.assertEqual(code, 1, out + err)
        self.assertIn("Error:  Cannot disable delete confirmation for contexts that are not 'debug' contexts", err)
        self.assertIn('   X ERROR : importpcap stopped prematurely ', err)

        # A file that is not a capture: the start shows the engine's error lines and fails, and the import with it.
        bad = os.path.join(self.prefix.path, 'not-a-capture.pcap')
        with open(bad, 'w') as f:
            f.write('this is no capture\n' * 10)
        code, out, err = self.inline('set state ask_confirm=false;importpcap %s context=debugbad' % bad)
        self.assertEqual(code, 1, out + err)
        self.assertRegex(out, r'PCAPFILE\] Unrecognized PCAP file format')
        self.assertIn('Error : importpcap due to error in step 1\n', err)
        self.assertNotIn('Import started without errors', out)

    def test_b_a_directory_with_a_file_that_is_no_capture(self):
        """A file of a directory that is no capture is left out with a warning: importpcap, typed at a terminal,
        waits for the import as for a clean directory, shows what the engine imported and the file it refused
        with why, and leaves the context whole and its engine ended; start context on the same directory says
        started. An input with no capture at all still fails the start, and the import with it."""
        directory = os.path.join(self.prefix.path, 'with-notes')
        os.makedirs(directory)
        subprocess.run(['cp', EXAMPLE, os.path.join(directory, 'example.pcap')], check=True)
        notes = os.path.join(directory, 'notes.txt')
        with open(notes, 'w') as f:
            f.write('this directory holds the capture of the example and these notes\n')
        packets = subprocess.run(['capinfos', '-T', '-r', '-c', EXAMPLE], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.split('\t')[-1].strip()
        refused = ('Offline : refused %s, its packets unknown: Unrecognized PCAP file format, bad magic number '
                   '0x73696874 : %s' % (notes, notes))
        prompt = r'veltor_probe:\S+\(domain0\)>\s*$'
        term = Terminal(self.prefix, [self.prefix.shell()], width=1000)
        try:
            self.assertTrue(term.wait_for(prompt, 60), term.screen())
            self.assertTrue(term.command('set state ask_confirm=false', PROMPT), term.screen())
            mark = len(term.screen())
            term.type('importpcap %s context=notes1' % directory)
            # Either verdict ends the wait: a start that failed shows at once.
            self.assertTrue(term.wait_for(r'Import started without errors|due to error in step 1|Import failed', 300, mark),
                            term.screen())
            screen = plain(term.screen()[mark:])
            self.assertIn('Import started without errors', screen)
            self.assertIn('   X context [notes1]  does not exist', screen)
            self.assertRegex(screen, r'\n   \+ probe0 +started ')
            self.assertIn(refused, screen)
            self.assertRegex(screen, r'Offline : imported %s packets, .*; 0 files cut short, the record each ends in '
                                     r'dropped; 1 files refused, holding 0 packets \(and 1 whose packets are unknown\)'
                             % packets)
            # The summary comes once the engine has ended, before the verdict.
            self.assertLess(screen.index(refused), screen.index('Import started without errors'))
            for failure in ('error (see message above)', 'due to error in step 1', 'Import failed', 'ERROR'):
                self.assertNotIn(failure, screen)
            term.key('C-c')
            self.assertTrue(term.wait_for(r'<interrupted>\n\S*' + prompt, 30, mark), term.screen())
        finally:
            term.close()
        self.assertEqual(self.engine_log('notes1').count('PCAP Import Success'), 1)
        pid_file = re.search(r'<PidFile>([^<]+)</PidFile>', read(self.probe_context_file('notes1'))).group(1)
        self.assertIsNone(program_args(pid_file, 'veltor'))
        self.assertTrue(os.path.isdir(os.path.join(self.domain.run_dir, 'hub0', 'context_notes1')))

        # Run inline, the command ends 0 (the wait for the engine's end, then the log followed until Ctrl-C).
        code, out, err = self.inline_until('importpcap %s context=notes1' % directory, 'Import started without errors',
                                           answers='YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn(refused, plain(out))
        self.assertEqual(self.engine_log('notes1').count('PCAP Import Success'), 2)

        # The same directory given to start context: started, without an error row; the engine imports it.
        code, out, err = self.inline('start context notes1 mode=offline pcap=%s' % directory)
        self.assertEqual(code, 0, out + err)
        self.assertRegex(plain(out), r'\n   \+ probe0 +started ')
        self.assertNotIn('error (see message above)', out)
        self.assertTrue(wait_until(lambda: self.engine_log('notes1').count('PCAP Import Success') == 3, 120))

        # No capture at all: the sort refuses every file, and the start fails.
        only_notes = os.path.join(self.prefix.path, 'only-notes')
        os.makedirs(only_notes)
        subprocess.run(['cp', notes, only_notes], check=True)
        code, out, err = self.inline('set state ask_confirm=false;importpcap %s context=debugnotes' % only_notes)
        self.assertEqual(code, 1, out + err)
        self.assertIn('No inputs, check if SetUid user in config file can read the PCAPS', out)
        self.assertIn('Error : importpcap due to error in step 1\n', err)
        self.assertNotIn('Import started without errors', out)

    # ---- bounds and interruptions ----

    def test_c_waits_end(self):
        # probe0 cannot make the context (its template is gone): its create row says so, and the import ends
        # there, failing, without waiting for an initialization that cannot come.
        template = os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/veltorProbeConfig.xml')
        kept = template + '.kept'
        os.rename(template, kept)
        try:
            code, out, err = self.inline('set state timeout=1;importpcap %s context=norows1' % EXAMPLE, 'YES\n',
                                         timeout=120)
        finally:
            os.rename(kept, template)
        self.assertEqual(code, 1, out + err)
        self.assertRegex(plain(out), r'(?m)^   ! probe0 +create  error ')
        self.assertNotIn('Waiting for new context initialization', out)

        # The engines of new contexts wait at a gate: the initialization wait ends at its bound, a scale of the
        # session's time-out, saying what it waited for; Ctrl-C ends the same wait at once.
        pid = self.domain.probe_agent_pid()
        gated, gate = os.path.join(self.prefix.path, 'gated'), os.path.join(self.prefix.path, 'gate')
        os.makedirs(gated, exist_ok=True)
        write_program(os.path.join(gated, 'veltor'), '#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\nexec %s "$@"\n'
                      % (gate, os.path.join(self.prefix.bin, 'veltor')))
        kept_template = read(template)
        with open(template, 'w') as f:
            f.write(re.sub(r'<BinDirectory>[^<]*</BinDirectory>', '<BinDirectory>%s</BinDirectory>' % gated,
                           kept_template))
        try:
            code, out, err = self.inline('set state timeout=1;importpcap %s context=norows2' % EXAMPLE, 'YES\n',
                                         timeout=120)
            self.assertEqual(code, 1, out + err)
            self.assertIn('   X ERROR : context [norows2] not initialized within 24 s: ', plain(err))
            # The start of a gated engine is watched for 30 s before it is answered.
            code, out, err = self.inline_until('importpcap %s context=norows3' % EXAMPLE,
                                               'Waiting for new context initialization', answers='YES\n', seconds=120)
            self.assertEqual(code, 1, out + err)
            self.assertNotIn('not initialized', err)
        finally:
            with open(template, 'w') as f:
                f.write(kept_template)
            # The gated initializations go on, and end.
            with open(gate, 'w'):
                pass

        def running(marks):
            for path in glob.glob('/proc/[0-9]*/cmdline'):
                try:
                    line = read(path)
                except OSError:
                    continue
                if any(m in line for m in marks):
                    return True
            return False
        engines = [os.path.dirname(self.probe_context_file(c)) + '/' for c in ('norows2', 'norows3')]
        self.assertTrue(wait_until(lambda: not running([gated + '/'] + engines), 120))
        os.remove(gate)

        # A statistics request that times out once is asked again: the import still ends as seen. The engine
        # waits at a gate in front of it until the probe agent, held meanwhile, has let a request time out.
        context_file = self.probe_context_file('main')
        kept_config = read(context_file)
        with open(context_file, 'w') as f:
            f.write(re.sub(r'<BinDirectory>[^<]*</BinDirectory>', '<BinDirectory>%s</BinDirectory>' % gated, kept_config))
        out_path = os.path.join(self.prefix.path, 'retry.out')
        try:
            with open(out_path, 'w') as out:
                proc = subprocess.Popen([self.prefix.shell(), 'set state timeout=2;importpcap %s context=main' % EXAMPLE],
                                        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                                        env=self.prefix.env(), text=True)
                proc.stdin.write('YES\n')
                proc.stdin.close()
                try:
                    self.assertTrue(wait_until(lambda: '.. Waiting for import status .. ' in read(out_path), 200, 0.1),
                                    read(out_path))
                    hold(pid)
                    try:
                        self.assertTrue(wait_until(lambda: ' ** is not running ** (Timeout: ' in read(out_path), 60, 0.1))
                    finally:
                        os.kill(pid, signal.SIGCONT)
                    with open(gate, 'w'):
                        pass
                    self.assertTrue(wait_until(lambda: 'Import started without errors' in read(out_path), 120, 0.2),
                                    read(out_path))
                finally:
                    proc.send_signal(signal.SIGINT)
                    proc.wait(60)
        finally:
            with open(context_file, 'w') as f:
                f.write(kept_config)
            if os.path.exists(gate):
                os.remove(gate)
        text = plain(read(out_path))
        self.assertNotIn('the end of the import was not seen', text)

    # ---- importlua ----

    def test_d_importlua(self):
        script = os.path.join(ROOT, 'scripts', 'example', 'feed.lua')
        code, out, err = self.inline('importlua %s %s context=lua1' % (script, EXAMPLE), 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn('\n'.join(['-' * 58, 'Lua input filter file  : ' + script, 'User data to script    : ' + EXAMPLE,
                                 'Context                : lua1', 'Config                 : ', '-' * 58]), plain(out))
        self.assertIn('Import successful\nLogin to Web Veltor and select [lua1] from the login box\n', out)
        self.assertEqual(modes(self.started_engines('lua1'))[-1], 'lua -in %s -args %s' % (script, EXAMPLE))
        failing = os.path.join(self.prefix.path, 'failing.lua')
        with open(failing, 'w') as f:
            f.write('error("this input filter fails at once")\n')
        code, out, err = self.inline('importlua %s %s context=lua1' % (failing, EXAMPLE), 'YES\n')
        self.assertEqual(code, 1, out + err)
        self.assertIn('this input filter fails at once', out)
        self.assertIn('Error : importlua  due to error in step 1\n', err)
        self.assertNotIn('Import successful', out)

    # ---- importpcap_ids ----

    def test_e_importpcap_ids(self):
        relative = os.path.relpath(EXAMPLE, self.prefix.path)
        code, out, err = self.inline('set state timeout=7;importpcap_ids %s context=ids1;show state' % relative,
                                     'YES\n', cwd=self.prefix.path)
        self.assertEqual(code, 0, out + err)
        text = plain(out)
        for n, title in ((1, '   :   Running the Import PCAP tool  '), (2, '   :   Veltor in idsalertoverlay '),
                         (3, '   :   Running Snort '), (4, '   :   Wrapping up ')):
            self.assertIn('**\n**%sStep %d/4%s\n**\n' % (' ' * (3 if n == 1 else 4), n, title), text)
        self.assertRegex(text, r'(?m)^Timeout\s+7$')
        # The overlay layer on the hub context.
        v = vrp()
        m = v.Message()
        m.command = v.Message.CONTEXT_CONFIG_REQUEST
        m.destination_node = 'hub0'
        m.context_config_request.context_name = 'ids1'
        layers = [l.probe_id for l in self.domain.ask(m).context_config_response.layers]
        self.assertIn('overlay', layers)
        self.assertEqual(modes(self.started_engines('ids1'))[-2:], ['offline -in ' + EXAMPLE, 'idsalertoverlay'])
        args = lines_of(os.path.join(self.rec, 'snort.args'))
        self.assertEqual(args[args.index('-r') + 1], EXAMPLE)
        self.assertEqual(args[args.index('-c') + 1], self.snort_conf)
        run_dir = os.path.join(self.domain.run_dir, 'probe0', 'context_ids1', 'run')
        self.assertEqual(args[args.index('--pid-path') + 1], run_dir)
        self.assertFalse(os.path.exists(os.path.join(run_dir, 'snort.pid')))
        self.assertIn('Waiting for Snort process to finish ', text)
        self.assertIn('start context ids1 tool=pipeeof \n', text)
        self.assertRegex(text, r'(?m)^   \+ probe0\s+started Successfully sent VELTOR_PIPEEOF')

    # ---- test bench ----

    def shell_pid(self, term):
        sh = int(term.tmux('list-panes', '-t', 'shell', '-F', '#{pane_pid}').split()[0])
        children = wait_until(lambda: read('/proc/%d/task/%d/children' % (sh, sh)).split(), 10)
        return int(children[0])

    def sandbox_bin(self, directory):
        cfg = self.probe_context_file('debug0')
        text = re.sub(r'<BinDirectory>[^<]*</BinDirectory>', '<BinDirectory>%s</BinDirectory>' % directory, read(cfg))
        with open(cfg, 'w') as f:
            f.write(text)

    def install_standins(self):
        """The installation's veltor and veltor_cft replaced by stand-ins until the test ends."""
        for name in ('veltor', 'veltor_cft'):
            path = os.path.join(self.prefix.bin, name)
            aside = path + '.aside'
            if os.path.lexists(path):
                os.rename(path, aside)
                self.addCleanup(os.rename, aside, path)
            else:
                self.addCleanup(os.remove, path)
            write_program(path, STAND_IN_NAMED % {'rec': self.rec, 'name': name})

    def clear_records(self):
        for name in ('veltor', 'veltor_cft'):
            for suffix in ('.args', '.env', '.pid'):
                if os.path.exists(os.path.join(self.rec, name + suffix)):
                    os.remove(os.path.join(self.rec, name + suffix))

    def test_f_testbench_run_becomes_the_engine(self):
        term = Terminal(self.prefix, [self.prefix.shell()])
        try:
            self.assertTrue(term.wait_for(r'veltor_probe:\S+\(domain0\)>\s*$', 60), term.screen())
            pid = self.shell_pid(term)
            # Its help, with the topic typed whole.
            term.type('help testbench run')
            self.assertTrue(term.wait_for(r'\n  testbench run <pcap-file-or-directory> \[frontend-only\] '
                                          r'\[luatestdir=<path>\]\n', 30), term.screen())
            term.type('testbench run ' + EXAMPLE)
            # The engine in the shell's place ends after the import, and with it the terminal's program.
            self.assertEqual(term.exit_status(300), 0, term.screen())
            screen = plain(term.screen())
            self.assertIn('   * special context debug0 does not exist creating', screen)
            self.assertIn('   ✓ context debug0@hub0 up', screen)
            self.assertIn('   ✓ context debug0@probe0 cleaned up old data\n', screen)
            cfg = self.probe_context_file('debug0')
            self.assertIn('Replacing image with\n%s/veltor -nodemon %s -mode offline -in %s\n'
                          % (self.prefix.bin, cfg, EXAMPLE), screen)
            # The engine took the shell's own process: its PID file names the shell's PID.
            log = self.engine_log('debug0')
            self.assertIn('Cmdline  : %s/veltor -nodemon %s -mode offline -in %s' % (self.prefix.bin, cfg, EXAMPLE), log)
            self.assertIn('PID %d written to file' % pid, log)
            self.assertIn('PCAP Import Success', log)
        finally:
            term.close()

        # The variants, each run by the stand-ins of the sandbox's BinDirectory; as root by those of the
        # installation's own bin (the sandbox's are never run), from their descriptor.
        self.sandbox_bin(self.standins)
        if os.geteuid() == 0:
            self.install_standins()
        lua_dir = os.path.join(self.prefix.path, 'luatest')
        os.makedirs(lua_dir, exist_ok=True)
        cfg = self.probe_context_file('debug0')
        for line, program, expected in (
                ('testbench run %s frontend-only' % EXAMPLE, 'veltor_cft', [cfg, EXAMPLE, '/dev/null']),
                ('testbench run ', 'veltor', ['-nodemon', cfg, '-mode', 'online_rxring']),
                ('testbench run %s luatestdir=%s' % (EXAMPLE, lua_dir), 'veltor',
                 ['-nodemon', cfg, '-mode', 'offline', '-in', EXAMPLE]),
                ('testbench runluainput in.lua /tmp/data-file', 'veltor',
                 ['-nodemon', cfg, '-mode', 'lua', '-in', 'in.lua', '-args', '/tmp/data-file'])):
            self.clear_records()
            with open(os.path.join(self.prefix.path, 'in.lua'), 'w') as f:
                f.write('-- input filter\n')
            proc = subprocess.Popen([self.prefix.shell(), line], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True, cwd=self.prefix.path,
                                    env=self.prefix.env(VELTOR_LUA_PATHS='/earlier/value'))
            out, err = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 0, line + out + err)
            args = lines_of(os.path.join(self.rec, program + '.args'))
            if os.geteuid() == 0:
                self.assertRegex(args[0], r'^/dev/fd/\d+$', line)
                self.assertEqual(args[1:], expected, line)
            else:
                self.assertEqual(args, [os.path.join(self.standins, program)] + expected, line)
            # The shell's own process ran the program.
            self.assertEqual(read(os.path.join(self.rec, program + '.pid')).strip(), str(proc.pid), line)
            env = dict(e.split('=', 1) for e in read(os.path.join(self.rec, program + '.env')).split('\0') if '=' in e)
            self.assertEqual(env.get('VELTOR_LUA_PATHS'), lua_dir if 'luatestdir' in line else '/earlier/value', line)
            if 'frontend-only' in line:
                self.assertIn('   ✓ frontend-only specified, keeping probe database ', out)
                self.assertNotIn('resetting data', out)
            else:
                self.assertIn('   ! resetting data from previous testbench run', out)

        # Refusals: each leaves the shell at its prompt.
        for line, expected in (('testbench run /nonexistent.pcap', 'pcap file or directory does not exist : '
                                                                  '/nonexistent.pcap\n'),
                               ('testbench runluainput only-one', 'Usage: testbench runluainput '
                                                                  '<lua-input-filter-script>  <data-file> \n'),
                               ('testbench runluainput /nonexistent.lua data', 'Lua Script file does not exist : '
                                                                               '/nonexistent.lua\n')):
            code, out, err = self.inline(line)
            self.assertEqual((code, err), (1, expected), line + out)
        # As root, an installed program that others may change is not run.
        if os.geteuid() == 0:
            installed = os.path.join(self.prefix.bin, 'veltor')
            os.chmod(installed, 0o775)
            self.clear_records()
            try:
                code, out, err = self.inline('testbench run ' + EXAMPLE)
                self.assertEqual(code, 1, out + err)
                self.assertIn('   x Not running veltor: %s is writable by its group or by others' % installed, plain(err))
                self.assertFalse(os.path.exists(os.path.join(self.rec, 'veltor.args')))
            finally:
                os.chmod(installed, 0o755)
        # hub0 down: the red lines, and the prompt stays.
        registrations = read(self.domain.log_of('hub0')).count('REGISTRATION SUCCESS')
        self.domain.stop('hub0')
        try:
            term = Terminal(self.prefix, [self.prefix.shell()])
            try:
                self.assertTrue(term.wait_for(r'veltor_probe:\S+\(domain0\)>\s*$', 60), term.screen())
                term.type('testbench run ' + EXAMPLE)
                screen = term.wait_for(r'Login to veltorctl_hub and start domain.*\n\S*veltor_probe:\S+\(domain0\)>\s*$',
                                       120)
                self.assertTrue(screen, term.screen())
                self.assertIn('   * ERROR ! domain node hub0 is not up\n', screen)
            finally:
                term.close()
        finally:
            self.domain.start_hub()
            # The later tests and the teardown ask hub0 again.
            self.assertTrue(self.domain.registered('hub0', 60, registrations + 1))
        self.sandbox_bin(self.prefix.bin)

    # ---- GUIDs ----

    def test_g_guids(self):
        code, out, err = self.inline(';'.join(['testbench guid'] * 1000))
        self.assertEqual(code, 0, err)
        lines = [l for l in out.splitlines() if l.startswith('{') or l.startswith('DEFINE_GUID')]
        guids, defines = lines[0::2], lines[1::2]
        self.assertEqual((len(guids), len(defines)), (1000, 1000))
        self.assertEqual(len(set(guids)), 1000)
        for g, define in zip(guids, defines):
            self.assertEqual(len(g), 38)
            self.assertRegex(g, GUID_RE)
            # The pieces of the first line, read from the layout "{P8-Q4-R4-S2T2-U2V2W2X2Y2Z2}".
            m = re.fullmatch(r'\{(\w{8})-(\w{4})-(\w{4})-(\w{2})(\w{2})-(\w{2})(\w{2})(\w{2})(\w{2})(\w{2})(\w{2})\}', g)
            self.assertEqual(define, 'DEFINE_GUID(GUID_xxx,%s);' % ','.join('0x' + p for p in m.groups()))
            self.assertEqual(str(uuid.UUID(g)).upper(), g[1:-1])

    # ---- list lua ----

    def test_h_list_lua(self):
        base = os.path.join(self.prefix.path, 'lualist')
        dbroot = os.path.join(base, 'db')
        plugins = os.path.join(base, 'plugins')
        local = os.path.join(dbroot, 'config', 'local-lua')
        shared = os.path.join(dbroot, 'config', 'lua')
        probe_lua = os.path.join(plugins, 'lua')
        marker = os.path.join(base, 'marker')
        for directory in (local + '/sub/helpers', local + '/a/b/c/d', shared, probe_lua):
            os.makedirs(directory, exist_ok=True)
        os.makedirs(os.path.join(self.domain.probe_tree, 'probe0', 'context0'), exist_ok=True)
        with open(os.path.join(self.domain.probe_tree, 'probe0', 'context0', 'veltorProbeConfig.xml'), 'w') as f:
            f.write('<ZYDASurgeConfig><App><User>%s.%s</User><PluginsLibDirectory>%s</PluginsLibDirectory>'
                    '<DBRoot>%s</DBRoot></App></ZYDASurgeConfig>\n'
                    % (subprocess.check_output(['id', '-un'], text=True).strip(),
                       subprocess.check_output(['id', '-gn'], text=True).strip(), plugins, dbroot))
        long_name = 'a script whose name is longer than thirty-seven characters'
        scripts = {
            local + '/zz.lua': 'VeltorPlugin = { id = { name = "%s" }, countergroup = {}, cg_monitor = {} }' % long_name,
            local + '/ab.lua': 'VeltorPlugin = { id = { name = "ab" }, simplecounter = {}, flowtracker = {},'
                               ' alert_monitor = 1 }',
            local + '/sub/deep.lua': 'VeltorPlugin = { id = { name = "deep" }, inputfilter = {} }',
            local + '/sub/helpers/h.lua': 'VeltorPlugin = { id = { name = "h" }, inputfilter = {} }',
            local + '/a/b/c/three.lua': 'VeltorPlugin = { id = { name = "three" }, sg_monitor = {} }',
            local + '/a/b/c/d/four.lua': 'VeltorPlugin = { id = { name = "four" }, sg_monitor = {} }',
            shared + '/broken.lua': 'VeltorPlugin = { id = { name = "broken" }, oops oops',
            shared + '/good.lua': 'VeltorPlugin = { id = { name = "good" }, resourcegroup = {} }',
            shared + '/noid.lua': 'VeltorPlugin = { resourcegroup = {} }',
            shared + '/plain.lua': 'local f = io.open("%s", "w") f:write("ran") f:close()' % marker,
            probe_lua + '/open.lua': 'VeltorPlugin = { id = { name = "open" }, alertgroup = {} }',
        }
        for path, text in scripts.items():
            with open(path, 'w') as f:
                f.write(text + '\n')
            os.chmod(path, 0o644)
        os.chmod(probe_lua + '/open.lua', 0o666)

        code, out, err = self.inline('list lua default@probe0')
        self.assertEqual(code, 0, out + err)
        self.assertFalse(os.path.exists(marker), 'a script without VeltorPlugin ran')
        sections = plain(out).split('\n* LUA scripts ')[1:]
        self.assertEqual([s.splitlines()[0] for s in sections],
                         ['loaded only by probe [probe0]  in context [context0]',
                          'loaded by all probes in context [context0]',
                          'loaded by all contexts on probe  [probe0]'])
        self.assertEqual([s.splitlines()[1] for s in sections],
                         ['* found under : ' + d for d in (local, shared, probe_lua)])
        kinds_table = {
            'simplecounter': 'FRONTEND', 'protocol_handler': 'FRONTEND', 'filex_monitor': 'FRONTEND',
            'reassembly_handler': 'FRONTEND', 'packet_storage': 'FRONTEND', 'countergroup': 'FRONTEND',
            'alertgroup': 'FRONTEND', 'resourcegroup': 'FRONTEND', 'inputfilter': 'FRONTEND',
            'alert_monitor': 'BACKEND', 'cg_monitor': 'BACKEND', 'sg_monitor': 'BACKEND',
            'resource_monitor': 'BACKEND', 'fts_monitor': 'BACKEND', 'engine_monitor': 'BACKEND',
            'flowtracker': 'BACKEND'}

        def luajit_kinds(path):
            got = subprocess.run(['luajit', '-e', 'dofile(%r) for k in pairs(VeltorPlugin) do print(k) end' % path],
                                 stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(path)).stdout.split()
            return sorted(k for k in got if k in kinds_table)

        rows = [re.match(r' └ (\d+)\s+(\S+)\s+(.{38})  (\S+)\s+(\S+)', l) for l in sections[0].splitlines()
                if l.startswith(' └ ')]
        listed = [(int(r.group(1)), r.group(2), r.group(3).rstrip(), r.group(4), r.group(5)) for r in rows]
        self.assertEqual([n for n, *_ in listed], list(range(1, len(listed) + 1)))
        for path in (local + '/zz.lua', local + '/ab.lua', local + '/sub/deep.lua', local + '/a/b/c/three.lua'):
            mine = [kind for n, f, name, word, kind in listed if f == os.path.basename(path)]
            self.assertEqual(mine, luajit_kinds(path), path)
        self.assertEqual({name for n, f, name, word, kind in listed if f == 'zz.lua'}, {long_name[:36] + '..'})
        self.assertEqual({f for n, f, *_ in listed}, {'zz.lua', 'ab.lua', 'deep.lua', 'three.lua'})
        for n, f, name, word, kind in listed:
            self.assertEqual(word, kinds_table[kind])
        self.assertIn('\n/sub\n', sections[0])
        # The second section: the broken script's Lua error on the error stream, the one without an id its
        # reader's message, and the good one listed.
        self.assertRegex(err, r"broken\.lua:1: .*expected")
        self.assertIn('Error : ', err)
        self.assertEqual([l.split()[2] for l in sections[1].splitlines() if l.startswith(' └ ')], ['good.lua'])
        # The third: a script others may change is not run, and is listed as skipped.
        self.assertIn(' - open.lua', sections[2])
        self.assertIn('skipped: %s may be changed by its group or by others' % (probe_lua + '/open.lua'), sections[2])
        self.assertIn('No lua scripts found', sections[2])

        for line, expected in (
                ('list lua', "Error : Usage 'list lua <context@probe>'   Example :  'list lua default@probe0'  \n"),
                ('list lua default', "Error : Usage 'list lua <context@probe>'   Example :  'list lua default@probe0'"
                                     "  \n"),
                ('list lua default@probe9', 'Error:  Invalid probe  probe9/domain0\n'),
                ('list lua nope@probe0', 'Error:   Invalid context context_nope@probe0/domain0\n')):
            code, out, err = self.inline(line)
            self.assertEqual((code, err), (1, expected), line)

    def test_i_help_topics(self):
        for topic, synopsis in (('importpcap', 'importpcap  <pcap-file-or-directory-name>  [context=context-name] '),
                                ('importpcap_ids', 'importpcap_ids  <pcap-file-or-directory-name>  [context=context-name] '),
                                ('importlua', 'importlua  <input-filter.lua script> <data-dump>  [context=context-name] '),
                                ('testbench runluainput', 'testbench runluainput <lua-inputfilter-script>  <input-data-file> '),
                                ('testbench guid', 'testbench guid '),
                                ('list lua', 'list lua <contextname>@<probename> ')):
            code, out, err = self.prefix.run(['help ' + topic])
            self.assertEqual(code, 0, err)
            self.assertIn('\n  ' + synopsis + '\n', plain(out), topic)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
