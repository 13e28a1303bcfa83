#!/usr/bin/python3
"""The probe shell as an operator uses it: the built veltorctl_probe in the bin/ of a scratch prefix, run
inline and typed into a terminal, against a one-node domain whose router, configuration and hub agents the
test starts and whose probe agent the shell's "start domain" starts.
    probe_shell_test.py BINDIR"""
import calendar
import glob
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
import shelldomain  # noqa: E402
from shelldomain import (OneNodeDomain, ShellPrefix, Terminal, help_summary, plain, read, vrp,  # noqa: E402
                         wait_until)

BIN = None
HOST = socket.gethostname()[:63]

SUMMARY = [
    (' General commands ', [
        ' help                                           : this output                         ',
        ' quit                                           : exit veltorctl tool                 ',
        ' alias                                          : create shortcuts for CLI ',
        ' log ctx@node level= log= tail lastrun          : view log files across nodes and contexts ']),
    (' Domain commands ', [
        ' connect domain <domain>                        : connect to a domain installed on this system',
        ' start domain                                   : start the domain processes          ',
        ' stop domain                                    : stop  the domain processes          ',
        ' list domains                                   : show domain cert and nodes found on this system',
        ' list nodes                                     : list all the nodes active in domain ',
        ' list probes                                    : list and test all probes found on local node ',
        ' hello <node>                                   : exchange a hello with domain <node> or from all domain nodes',
        ' relocate context <domain> <probe> <context_nm> : move context storage to different disk volume ',
        ' changeuser domain <domain>                     : change the user.group for an entire domain node ',
        ' create probe                                   : create new probe cert/key and request permission from hub admin',
        ' create node                                    : create a generic domain node cert/key pair',
        ' install domain domain-cert-file                : install a new domain using the certificate file given by admin ',
        ' install probe probe-cert-file                  : install a new probe using the certificate file given by hub ',
        ' install context probe-id context-name          : install a new context inside the probe ',
        ' uninstall probe domain probe-id                : uninstall a probe ',
        ' add feed rules_file [domain_node] [restore_mode] : add a data or intel feed',
        ' remove feed rules_file [domain_node] [restore_mode] : remove a data or intel feed ']),
    (' Context commands ', [
        ' info context <context_name>                    : show context status, leave context_name blank to show all contexts',
        ' create context context_name                    : create a new context with name context_name ',
        ' delete context context_name                    : delete the context_name ',
        ' reset context context_name                     : clean the data in the context, but keep the config',
        ' start context <context_name>                   : start context_name or connected context',
        ' stop context <context_name>                    : stop  context_name or connected context',
        ' set config <context_name> name=value           : set ctx config parameter ',
        ' show config <context_name>                     : show context configuration, socket information ']),
    (' Probe commands ', [
        ' createramfs probe context                      : create a ramfs filesystem for use with File Extraction ',
        ' importpcap      pcap_path <context=n>          : import a pcap file or dir into specified context (or default)',
        ' importpcap_ids  pcap_path <context=n>          : same as importpcap but runs a 2nd pass over pcaps using snort/suricata']),
    (' Developer commands ', [
        ' list lua context@probe                         : list all the LUA scripts discovered in context and probe ',
        ' testbench run  pcap <frontend_only>            : start the testbench in a debug mode, use this to test your LUA scripts ',
        ' testbench guid                                 : generate a GUID for use with your new LUA scripts ']),
]


def prompt(suffix):
    return 'veltor_probe:%s%s' % (HOST, suffix)


def on_screen(text):
    """A pattern for text as the terminal's capture shows it: without the blanks that end its line."""
    return re.escape(text.rstrip())


def asctime(seconds):
    return time.asctime(time.gmtime(seconds))


def pad(text, width):
    return text.ljust(width)


def cmdline(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read()
    except OSError:
        return b''


def node_rows(out):
    """The rows of a node table (the lines "   * <id> ..."), without the connect's progress lines."""
    return [l for l in out.splitlines() if l.startswith('   * ') and not re.match(r'   \* (found|connecting) ', l)]


class CommandLine(unittest.TestCase):
    """Arguments, exit statuses and checkxml, in a prefix without any domain."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()

    def test_argument_lists(self):
        usage = ('Veltor network traffic analytics\nveltorctl_probe command line interface to manage PROBE nodes\n'
                 'Version  : 8.0.3434\nUsage    : veltorctl_probe <domainname>  <inline command> \n'
                 'Example  : veltorctl_probe domain0\n')
        # A piece no command takes is said as at the prompt, and ends the list with status 1.
        cases = [
            (['--version'], 0, lambda out: out == '8.0.3434\n', ''),
            (['--help'], 0, lambda out: out == usage, ''),
            (['help'], 0, lambda out: out == help_summary(SUMMARY), ''),
            (['nosuchcommand'], 1, lambda out: out == '', 'nosuchcommand: not found\n'),
            (['lsit nodes'], 1, lambda out: out == '', 'lsit nodes: not found\n'),
            (['help; nosuch; help'], 1, lambda out: out == help_summary(SUMMARY), 'nosuch: not found\n'),
            (['help;'], 1, lambda out: out == help_summary(SUMMARY), '(empty command): not found\n'),
            (['help', 'checkxml'], 0, lambda out: out.startswith('No detailed help available for the requested topic'),
             ''),
            (['domain1', 'list', 'nodes'], 1, lambda out: out == '', 'domain1 list nodes: not found\n'),
        ]
        for args, status, check, error in cases:
            with self.subTest(args=args):
                code, out, err = self.prefix.run(args)
                self.assertEqual(code, status, out + err)
                self.assertTrue(check(out), repr(out))
                self.assertTrue(err.endswith(error), repr(err))

    def test_checkxml_agrees_with_xmllint(self):
        d = os.path.join(self.prefix.path, 'xml')
        os.makedirs(d, exist_ok=True)
        files = {
            'good.xml': '<a><b>1</b></a>\n',
            'declared.xml': '<?xml version="1.0" encoding="UTF-8"?>\n<!-- a comment -->\n<a x="1"><!-- c --></a>\n',
            'truncated.xml': '<a><b>1</b>\n',
            'text.xml': 'this is not xml at all\n',
            'empty.xml': '',
        }
        for name, text in files.items():
            with open(os.path.join(d, name), 'w') as f:
                f.write(text)
        paths = [os.path.join(d, n) for n in files] + [os.path.join(d, 'missing.xml'), d]
        for path in paths:
            with self.subTest(path=os.path.basename(path)):
                well_formed = subprocess.run(['xmllint', '--noout', path], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL).returncode == 0
                code, out, err = self.prefix.run(['checkxml', path])
                self.assertNotIn('connecting', out + err)
                self.assertNotIn('Unable to file', err)
                if well_formed:
                    self.assertEqual((code, out), (0, 'Checking xml config file: %s\nXML checked: OK\n\n' % path))
                elif os.path.isfile(path):
                    self.assertEqual(code, 1)
                    self.assertEqual(out, 'Checking xml config file: %s\n' % path)
                    self.assertIn('Error: invalid XML in config file ' + path + '\n', err)
                else:
                    self.assertEqual((code, out), (1, ''))
                    self.assertEqual(err, 'Error: invalid xml config file %s\n' % path)

    def test_state_and_alias_commands(self):
        code, out, err = self.prefix.run(['show state'])
        self.assertEqual(code, 0)
        rows = dict((line[:30].rstrip(), line[30:]) for line in out.splitlines()[2:] if line)
        self.assertEqual(rows['Install prefix'], self.prefix.path)
        self.assertEqual(rows['Domain'], '<not set>')
        self.assertEqual(rows['Context'], '<not set>')
        self.assertEqual(rows['Node'], '<not set>')
        self.assertEqual(rows['Domain prb cfg'], '')
        self.assertEqual(rows['Connected to endpt'], '')
        self.assertEqual(rows['Domain search path'],
                         '%s/etc/veltor-probe;%s/etc/veltor-geo;/tmp/devdomain/veltor-probe;/tmp/devdomain/veltor-geo;'
                         % (self.prefix.path, self.prefix.path))
        settings = [
            ('set state quiet=TRUE; show state', 0, 'Quiet mode', '0', ''),
            ('set state quiet=true; show state', 0, 'Quiet mode', '1', ''),
            ('set state timeout=abc; show state', 0, 'Timeout', '0', ''),
            ('set state timeout=12; show state', 0, 'Timeout', '12', ''),
            ('set state ask_confirm=no; show state', 0, 'Ask confirmation', '0', ''),
            ('set state a=b=c', 1, None, None,
             'Error : Currently support changing parameters: prefix,timout,linger_seconds \n'),
            ('set state', 1, None, None, "Error : Usage 'set state <name>=<value>' \n"),
        ]
        for line, status, label, value, error in settings:
            with self.subTest(line=line):
                code, out, err = self.prefix.run([line])
                self.assertEqual(code, status, out + err)
                self.assertTrue(err.endswith(error), err)
                if label:
                    row = [l for l in out.splitlines() if l.startswith(label)]
                    self.assertEqual(row[0][30:], value)

        aliases = os.path.join(self.prefix.home, 'veltorctl.aliases')
        self.assertFalse(os.path.exists(aliases))
        code, out, err = self.prefix.run(['alias'])
        self.assertIn('\x1b[32mrestart\x1b[m=stop $1 $2 $3; start $1 $2 $3\n', out)
        self.assertFalse(os.path.exists(aliases))
        self.prefix.run(['alias scd=show state'])
        self.assertEqual(read(aliases), 'restart=stop $1 $2 $3; start $1 $2 $3\nscd=show state \n')
        code, out, err = self.prefix.run(['scd'])
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith('show state \nConfig name'), out)
        with open(aliases, 'a') as f:
            f.write('p3=show $1 $2 $3;set state timeout=$2\n')
        code, out, err = self.prefix.run(['p3 x 7 z'])
        self.assertEqual(out.splitlines()[:2], ['show x 7 z', 'set state timeout=7'])
        self.prefix.run(["alias q='show state'"])
        code, out, err = self.prefix.run(['q'])
        self.assertEqual(out, "'show state' \n")
        code, out, err = self.prefix.run(['alias p3='])
        self.assertEqual(out, 'Removed alias :p3\n')
        self.assertNotIn('p3=', read(aliases))
        code, out, err = self.prefix.run(['alias p3='])
        self.assertTrue(err.endswith('\nError: alias not found : p3\n'), err)
        code, out, err = self.prefix.run(['restart context default'])
        self.assertEqual((code, out), (1, 'stop context default \n start context default \n'))
        code, out, err = self.prefix.run(['aliasx'])
        self.assertEqual(code, 1)
        self.assertTrue(err.endswith('\nCommand or alias not found : aliasx\n'), err)

    def test_help_topics(self):
        cases = [('help set state', 'set state <configname>=<configvalue>'),
                 ('help alias', "alias shortcut='command line'"),
                 ('help start domain', 'start domain [domain]'),
                 ('help stop domain', 'stop domain [domain]'),
                 ('help show state', 'No detailed help available for the requested topic show state'),
                 ('help relocate context', 'relocate context <domain> <probe> <context> '),
                 ('help createramfs', 'createramfs <probeID> <context>'),
                 ('help changeuser', 'changeuser  domain <domain-name> <user-name>'),
                 ('help create context', 'create context  <context-name>'),
                 # Each starred word in bold on its own, as the text is written.
                 ('help delete context', '\x1b[1mdelete\x1b[m removes the context\'s data and its configuration on '
                                         'all nodes of the domain; \x1b[1mreset\x1b[m removes'),
                 # A topic anchored at its end, though every inline piece ends in a blank.
                 ('help testbench run', 'testbench run <pcap-file-or-directory> [frontend-only]'),
                 ('helpme', 'No detailed help available for the requested topic me')]
        for line, text in cases:
            with self.subTest(line=line):
                code, out, err = self.prefix.run([line])
                self.assertEqual(code, 0)
                self.assertIn(text, out)
        code, out, err = self.prefix.run(['help alias'])
        self.assertIn('\x1b[1mUSAGE\x1b[m', out)
        self.assertIn('\nExamples\n--------\n', out)


def log_line(level, text):
    return '\x1b[0mMon Dec 28 10:00:00 2026.000001 %s %s\x1b[0m\n' % (level, text)


class Domain(unittest.TestCase):
    """domain0 with the real router, configuration and hub agents, and a slow stand-in hub "hub9"."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = OneNodeDomain(cls.prefix)
        d = cls.domain
        d.cert(d.hub_tree, 'hub9', 'node-id=hub9')
        os.link(os.path.join(d.hub_tree, 'hub9.cert'), os.path.join(d.hub_tree, 'client_certs', 'hub9.cert'))
        os.makedirs(os.path.join(d.logdir_hub, 'hub9'), exist_ok=True)
        with open(os.path.join(d.logdir_hub, 'hub9', 'hello.ctl'), 'w') as f:
            f.write('0 5000 1\n')
        d.start_all()
        d.start_agent('hub9', 'cli_test_hub')
        code, out, err = cls.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid():
            raise RuntimeError('start domain: ' + out + err)
        if not d.registered_probe():
            raise RuntimeError('probe0 did not register')

    @classmethod
    def tearDownClass(cls):
        cls.domain.stop_all()
        cls.prefix.cleanup()

    def ask(self, command, destination, **fields):
        v = vrp()
        m = v.Message()
        m.command = command
        m.destination_node = destination
        for name, values in fields.items():
            getattr(m, name).SetInParent()
            for k, val in values.items():
                setattr(getattr(m, name), k, val)
        reply = self.domain.ask(m)
        self.assertIsNotNone(reply, 'no reply from ' + destination)
        return reply

    def agent_log_count(self, text):
        return sum(read(p).count(text)
                   for p in shelldomain.glob.glob(os.path.join(self.domain.logdir_probe, 'probe0', 'cpprobe*.log')))

    def test_a_start_domain_started_the_agent(self):
        d = self.domain
        pid = d.probe_agent_pid()
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            self.assertEqual(f.read().split(b'\0')[:-1],
                             [os.path.join(self.prefix.bin, 'veltor_cp_probe').encode(), b'-demon', d.probe_cfg.encode(),
                              b'probe0'])
        code, out, err = self.prefix.run(['start domain'])
        self.assertIn('   * veltor_cp_probe      already running with pid=%d\n' % pid, out)
        code, out, err = self.prefix.run(['status domain'])
        self.assertIn('   * veltor_cp_probe      running  pid=%s public-key=%s/probe0.cert\n'
                      % (pad(str(pid), 10), d.probe_tree), out)

    def test_connect_lines_and_quiet(self):
        d = self.domain
        code, out, err = self.prefix.run(['node config domain //Domain/LocalReq'])
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), ['   * found  veltor-probe  ' + d.probe_cfg,
                                            '   * connecting to domain0 at ' + d.probe_req,
                                            '//Domain/LocalReq=' + d.probe_req])
        code, out, err = self.prefix.run(['node', 'config', 'domain', '//Domain/LocalReq', 'quiet=true'])
        self.assertEqual((code, out), (0, d.probe_req + '\n'))
        code, out, err = self.prefix.run(['connect domain domain0; connect domain domain9'])
        self.assertEqual(code, 1)
        self.assertIn('   + already connected to domain domain0.. reconnecting.. closed\n', out)
        self.assertEqual(err.count("Err : Unable to find configuration and certificate for [domain9]. Type 'show "
                                   "state' to see search paths\n"), 1)
        # A directory holding only domain0.xml is found too.
        alt = os.path.join(self.prefix.path, 'etc/veltor-probe/domain7')
        os.makedirs(alt)
        with open(d.probe_cfg) as src, open(os.path.join(alt, 'domain0.xml'), 'w') as dst:
            dst.write(src.read())
        code, out, err = self.prefix.run(['connect domain domain7'])
        self.assertIn('   * found  veltor-probe  ' + os.path.join(alt, 'domain0.xml'), out)
        self.assertEqual(code, 0, err)

    def test_a_domain_argument_and_an_exception_in_a_list(self):
        d = self.domain
        os.makedirs(os.path.join(self.prefix.path, 'etc/veltor-probe/domain1'), exist_ok=True)
        with open(os.path.join(self.prefix.path, 'etc/veltor-probe/domain1/domain.xml'), 'w') as f:
            f.write(read(d.probe_cfg))
        t = Terminal(self.prefix, [self.prefix.shell(), 'domain1'])
        try:
            self.assertTrue(t.wait_for(on_screen(prompt('(domain1)> '))), t.screen())
            self.assertNotIn('Connecting to domain0', t.screen())
        finally:
            t.close()
        os.makedirs(os.path.join(self.prefix.path, 'etc/veltor-probe/domain4'), exist_ok=True)
        with open(os.path.join(self.prefix.path, 'etc/veltor-probe/domain4/domain.xml'), 'w') as f:
            f.write('<ZYDASurgeConfig><Node></Node></ZYDASurgeConfig>')
        code, out, err = self.prefix.run(['connect domain domain4; show state'])
        self.assertEqual(code, 1)
        self.assertIn('Node not found: //Node/ConfigRoot\n', err)
        self.assertNotIn('Config name', out)

    def test_list_nodes_as_the_router_answers(self):
        """The rows the router's own GETNODES answers hold, asked just before and just after the shell: each
        heartbeat the shell shows lies between the two."""
        v = vrp()

        def nodes():
            reply = self.ask(v.Message.DOMAIN_REQUEST, 'router0', domain_request={'operation': v.GETNODES})
            return dict((n.routing_id, n) for n in reply.domain_response.nodes)

        before = nodes()
        code, out, err = self.prefix.run(['list nodes'])
        after = nodes()
        self.assertEqual(code, 0, err)
        names = {0: 'HUB', 1: 'PROBE', 2: 'CONFIG', 3: 'ROUTER', 4: 'WEB', 5: 'MONITOR', 6: 'GEO'}
        rows = node_rows(out)
        self.assertEqual(len(rows), len(after))
        self.assertGreaterEqual(len(rows), 5)
        by_id = dict((r[5:20].rstrip(), r) for r in rows)
        for node_id, n in after.items():
            row = by_id[node_id]
            self.assertEqual(row[:80], '   * ' + pad(n.routing_id, 15) + pad(n.node_id, 12) +
                             pad('PRI' if n.primary else 'BAK', 8) + pad(names.get(n.node_type, '???'), 10) +
                             pad(asctime(n.register_time.tv_sec), 30))
            beat = calendar.timegm(time.strptime(row[80:110].strip()))
            self.assertLessEqual(before[node_id].heartbeat_time.tv_sec, beat, row)
            self.assertLessEqual(beat, n.heartbeat_time.tv_sec, row)
        code, out, err = self.prefix.run(['connect node hub0; list nodes'])
        self.assertEqual([l[5:20].rstrip() for l in node_rows(out)], ['hub0'])

    def test_hello(self):
        code, out, err = self.prefix.run(['hello'])
        self.assertEqual(code, 0, err)
        rows = node_rows(out)
        greeted = dict((r[5:20].rstrip(), r) for r in rows)
        hub9 = 'Node ' + '   * ' + pad('hub9', 20) + pad('Timeout ', 10) + 'hub9 did not answer within 3 s (router0 did)\n'
        self.assertIn(hub9, out)
        self.assertNotIn('hub9', greeted)
        # A node after the silent one is greeted on a fresh socket (every other node was, wherever the router
        # lists it).
        order = [l[5:20].rstrip() if l.startswith('   * ') else 'hub9' for l in out.splitlines()
                 if l in rows or l.startswith('Node ')]
        self.assertEqual(sorted(order), sorted(list(greeted) + ['hub9']), out)
        self.assertLess(order.index('hub9'), len(order) - 1, 'the router lists its nodes by id: ' + out)
        v = vrp()
        for node in ('hub0', 'config0', 'probe0'):
            reply = self.ask(v.Message.HELLO_REQUEST, node, hello_request={'station_id': 'test'}).hello_response
            self.assertEqual(greeted[node][:90], '   * ' + pad(node, 15) + pad(reply.node_id, 25) +
                             pad('PRI' if reply.is_primary else 'BAK', 5) + pad(reply.greeting, 40))
        code, out, err = self.prefix.run(['hello hub0'])
        self.assertEqual(code, 0, err)
        self.assertEqual([l[5:20].rstrip() for l in node_rows(out)], ['hub0'])
        # A hello that greets nobody fails: its node did not answer.
        code, out, err = self.prefix.run(['hello hub9', 'quiet=true'])
        self.assertEqual((code, out), (1, hub9))

    def test_wrong_node_names_fail_and_say_so_once(self):
        """A node router0 does not list: each command names it once, in the node walk's words or the router's
        answer, and fails, inline and at the prompt."""
        walk = '   ! Err : Domain function not invoked, check node name (like hubXYZ, probeXYZ,?) : [hub7] '
        router = "node 'hub7' is not connected"
        cases = [('hello hub7', walk), ('start context nf1@hub7', walk), ('stop context nf1@hub7', walk),
                 ('info context nf1@hub7', walk), ('show config nf1@hub7', walk),
                 ('set config nf1@hub7 interface=eth9', walk), ('connect node hub7', router),
                 ('node config hub7', router), ('log domain@hub7 log=cp', router)]
        for line, said in cases:
            with self.subTest(line=line):
                code, out, err = self.prefix.run([line])
                self.assertEqual(code, 1, out + err)
                self.assertEqual(plain(err).count(said), 1, out + err)
                self.assertNotIn('Successfully connected', out)
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            for line, said in cases[:2] + [('lsit nodes', 'lsit nodes: not found')]:
                mark = len(t.screen().rstrip())
                self.assertTrue(t.command(line, p), t.screen())
                self.assertTrue(t.wait_for(re.escape(said.rstrip()), 30, mark), t.screen())
                self.assertEqual(t.screen()[mark:].count(said.rstrip()), 1, t.screen())
        finally:
            t.close()

    def test_connect_context_and_node_config(self):
        v = vrp()
        self.ask(v.Message.SUBSYSTEM_INIT, 'config0')
        self.ask(v.Message.CONTEXT_CREATE_REQUEST, 'config0', context_create_request={'context_name': 'nf1'})
        code, out, err = self.prefix.run(['connect context nf1; show state'])
        self.assertIn('Successfully connected to context nf1\n', out)
        self.assertIn(pad('Context', 30) + 'nf1\n', out)
        code, out, err = self.prefix.run(['connect context nf9'])
        self.assertEqual(code, 1)
        self.assertIn('Context nf9 does not exist on the config0 node. Invalid context\n', err)
        code, out, err = self.prefix.run(['node config hub0'])
        self.assertEqual(code, 0, err)
        reply = self.ask(v.Message.NODE_CONFIG_REQUEST, 'hub0',
                         node_config_request={'requester': 'test'}).node_config_response
        expected = ['Hubs', '-------------']
        expected += [pad(n.node_id, 20) + pad(n.description, 32) + pad('HUB', 10) + pad(n.public_key, 48)
                     for n in reply.hubs]
        expected += ['Probes', '-------------']
        expected += [pad(n.node_id, 20) + pad(n.description, 32) + pad('PROBE', 10) + pad(n.public_key, 48)
                     for n in reply.probes]
        lines = out.splitlines()
        self.assertEqual(lines[lines.index('Hubs'):], expected)

    def test_start_domain_leaves_out_earlier_errors(self):
        # The agent runs: its log's errors (and those of a newer log beside it) were logged before this start,
        # so none is shown, at the terminal as inline.
        d = self.domain
        logdir = os.path.join(d.logdir_probe, 'probe0')
        current = max(glob.glob(os.path.join(logdir, 'cp*')), key=os.path.getmtime)
        with open(current, 'a') as f:
            f.write(log_line('ERROR', 'a typo an hour ago'))
        newer = os.path.join(logdir, 'cptest-old.log')
        with open(newer, 'w') as f:
            f.write(log_line('INFO ', 'Version  : 8.0.1') + log_line('CRIT ', 'an old run'))
        future = time.time() + 1000
        os.utime(newer, (future, future))
        try:
            code, out, err = self.prefix.run(['start domain'])
            self.assertEqual(code, 0, out + err)
            self.assertTrue(out.endswith('already running with pid=%d\n' % d.probe_agent_pid()), out)
            self.assertEqual(err, '')
            t = Terminal(self.prefix, [self.prefix.shell()])
            try:
                p = prompt('(domain0)> ')
                self.assertTrue(t.wait_for(on_screen(p)), t.screen())
                mark = len(t.screen().rstrip())
                self.assertTrue(t.command('start domain', p, 60), t.screen())
                self.assertIn('already running with pid=%d' % d.probe_agent_pid(), t.screen()[mark:])
                self.assertNotIn('an hour ago', t.screen())
                self.assertNotIn('an old run', t.screen())
                self.assertNotIn('Errors logged by', t.screen())
            finally:
                t.close()
        finally:
            os.remove(newer)

    def test_bad_input_keeps_the_shell_going(self):
        d = self.domain
        for name, text in (('domain5', d_without_config_root(d)), ('domain6', 'not xml <<<')):
            os.makedirs(os.path.join(self.prefix.path, 'etc/veltor-probe', name), exist_ok=True)
            with open(os.path.join(self.prefix.path, 'etc/veltor-probe', name, 'domain.xml'), 'w') as f:
                f.write(text)
        cases = [
            ('domain9', 'connect node hub0', "Error : You must connect to a domain first. Try 'connect domain <domain_name>'"),
            ('domain9', 'hello', 'Error : No domain'),
            ('domain0', 'connect domain ', 'Error : Usage  connect domain <domain_name>'),
            ('domain0', 'disconnect node', 'No node is connected'),
            ('domain0', 'connect domain domain5', 'Node not found: //Node/ConfigRoot'),
            ('domain0', 'connect domain domain6', 'Failed to load XML file'),
            ('domain0', 'node config domain //Domain/Nothing', 'Error: config //Domain/Nothing not found'),
        ]
        terms = {}
        try:
            for start in ('domain9', 'domain0'):
                terms[start] = Terminal(self.prefix, [self.prefix.shell(), start])
                first = prompt('(domain0)> ') if start == 'domain0' else 'veltor_probe> '
                self.assertTrue(terms[start].wait_for(on_screen(first)), terms[start].screen())
            for i, (start, line, message) in enumerate(cases):
                with self.subTest(line=line):
                    t = terms[start]
                    shown = prompt('(domain0)> ') if start == 'domain0' else 'veltor_probe> '
                    for typed in (line, 'set state timeout=%d' % (100 + i), 'show state'):
                        self.assertTrue(t.command(typed, shown), t.screen())
                    screen = t.wait_for(r'^Timeout\s+%d$' % (100 + i))
                    self.assertTrue(screen, t.screen())
                    self.assertIn(message, screen)
                    self.assertLess(screen.rindex(message), screen.rindex('Timeout                       %d' % (100 + i)))
            t = terms['domain0']
            # The bad domain files left the session's own domain file as it was.
            shown = t.count('Domain search path')
            t.type('show state')
            self.assertTrue(wait_until(lambda: t.count('Domain search path') > shown), t.screen())
            last = [l for l in t.screen().splitlines() if l.startswith('Domain prb cfg')][-1]
            self.assertEqual(last.split(None, 3)[3], d.probe_cfg)
            t.type('connect node hub0')
            self.assertTrue(t.wait_for(on_screen(prompt('(domain0@hub0)> '))), t.screen())
            t.type('disconnect domain')
            self.assertTrue(t.wait_for(on_screen("Disconnect the node hub0 first 'disconnect node' ")), t.screen())
        finally:
            for t in terms.values():
                t.close()

    def test_stop_domain_leaves_other_domains_alone(self):
        d = self.domain
        other_cfg = os.path.join(self.prefix.path, 'other', 'domain.xml')
        sleeper = 'import time; time.sleep(300)'
        # A probe0 agent of another domain, a stray of this one, and a geo server that is not this domain's.
        other = subprocess.Popen(['bash', '-c', 'exec -a veltor_cp_probe /usr/bin/python3 -c "%s" -demon %s probe0'
                                  % (sleeper, other_cfg)])
        stray = subprocess.Popen(['bash', '-c', 'exec -a %s/veltor_cp_probe /usr/bin/python3 -c "%s" -demon %s probe0'
                                  % (self.prefix.bin, sleeper, d.probe_cfg)])
        geo = subprocess.Popen(['bash', '-c', 'exec -a veltor_geoserver /usr/bin/python3 -c "%s"' % sleeper])
        try:
            for p in (other, stray, geo):
                self.assertTrue(wait_until(lambda: b'time.sleep' in cmdline(p.pid)))
            agent = d.probe_agent_pid()
            code, out, err = self.prefix.run(['stop domain'])
            self.assertEqual(code, 0, err)
            self.assertIn('   * veltor_cp_probe      stopped pid=%s public-key=%s/probe0.cert\n'
                          % (pad(str(agent), 17), d.probe_tree), out)
            self.assertIn('Found stray process with PID %d. stopped \n' % stray.pid, out)
            self.assertIn('   * veltor_geoserver     already stopped \n', out)
            self.assertNotIn(b'veltor_cp_probe', cmdline(agent))
            self.assertIsNone(other.poll())
            self.assertIsNone(geo.poll())
            code, out, err = self.prefix.run(['status domain'])
            self.assertIn('   * veltor_cp_probe     ' + pad(' stopped ', 30) + ' public-key=', out)
            # Stale PID files: a dead process, then a live process of another program.
            dead = subprocess.Popen(['true'])
            dead.wait()
            for pid in (dead.pid, geo.pid):
                with open(d.probe_pid_file(), 'w') as f:
                    f.write(str(pid))
                code, out, err = self.prefix.run(['status domain'])
                self.assertIn(' stopped ', out)
                code, out, err = self.prefix.run(['start domain'])
                self.assertEqual(code, 0, err)
                self.assertTrue(d.probe_agent_pid(), out + err)
                self.assertIn(' started with new pid=%s' % pad(str(d.probe_agent_pid()), 8), out)
                if pid == dead.pid:
                    d.stop_probe_agent()
            self.assertIsNone(geo.poll())
            self.assertTrue(d.registered_probe(count=2))
            # The PID file lies in a tree the domain's account writes: pointed at another domain's agent, the
            # stop leaves that one running (and ends this domain's own by its command line).
            agent = d.probe_agent_pid()
            with open(d.probe_pid_file(), 'w') as f:
                f.write(str(other.pid))
            code, out, err = self.prefix.run(['stop domain'])
            self.assertIn('   ? veltor_cp_probe      not stopped pid=%d (not the agent of %s probe0)\n'
                          % (other.pid, d.probe_cfg), out)
            self.assertIn('Found stray process with PID %d. stopped \n' % agent, out)
            self.assertIsNone(other.poll())
            os.unlink(d.probe_pid_file())
            code, out, err = self.prefix.run(['start domain'])
            self.assertTrue(d.probe_agent_pid(), out + err)
            self.assertTrue(d.registered_probe(count=3))
        finally:
            for p in (other, stray, geo):
                p.kill()
                p.wait()

    def test_start_refuses_or_reports_a_program_that_does_not_run(self):
        """A second domain whose BinDir holds a program root may not start, then one that never writes its PID
        file: an error line each, and no agent."""
        d = self.domain
        tree = os.path.join(self.prefix.path, 'etc/veltor-probe/domain8')
        bindir = os.path.join(self.prefix.path, 'bin8')
        logdir = os.path.join(self.prefix.path, 'var/log/veltor-probe/domain8')
        os.makedirs(tree)
        os.makedirs(bindir)
        os.makedirs(os.path.join(logdir, 'probe0'))
        d.cert(tree, 'probe0', 'node-id=probe0')
        shutil.copy(os.path.join(d.probe_tree, 'domain0.cert'), os.path.join(tree, 'domain8.cert'))
        cfg = os.path.join(tree, 'domain.xml')
        with open(cfg, 'w') as f:
            f.write(read(d.probe_cfg).replace(d.probe_tree, tree).replace(self.prefix.bin, bindir)
                    .replace(d.logdir_probe, logdir).replace(d.run_dir, os.path.join(self.prefix.path, 'run8')))
        program = os.path.join(bindir, 'veltor_cp_probe')
        refusal = 'is not owned by root or is writable by others; not started'
        if os.geteuid() == 0:
            # Root takes the installation's own program whatever BinDir names: the stand-in goes there.
            program = os.path.join(self.prefix.bin, 'veltor_cp_probe')
            os.rename(program, program + '.aside')
            self.addCleanup(os.rename, program + '.aside', program)
            self.addCleanup(os.remove, program)
            refusal = 'is writable by its group or by others'
        with open(program, 'w') as f:
            f.write('#!/bin/sh\necho "Mon Dec 28 10:00:00 2026.000001 ERROR [NODE] cannot bind its socket" >> %s\n'
                    % os.path.join(logdir, 'probe0', 'cpprobe-001.log'))
        cases = [(0o777, refusal),
                 (0o755, 'ended during its start: its PID file %s names no running veltor_cp_probe; the last lines '
                  'of %s:' % (os.path.join(self.prefix.path, 'run8', 'probe0', 'run', 'veltor_cp_probe.pid'),
                              os.path.join(logdir, 'probe0', 'cpprobe-001.log')))]
        for mode, error in cases:
            with self.subTest(mode=oct(mode)):
                os.chmod(program, mode)
                good = os.path.join(self.prefix.path, 'good.xml')
                with open(good, 'w') as f:
                    f.write('<a/>')
                code, out, err = self.prefix.run(['checkxml', good, ';connect domain domain8; start domain'])
                self.assertIn('   Error: %s %s\n' % (program, error), err)
                if mode == 0o755:
                    self.assertIn('cannot bind its socket', err)
                self.assertNotIn('started with new pid', out)

    def test_development_trees_count_only_when_closed(self):
        """A domain planted in the temporary directory's development tree is used only while it and its files
        belong to root or this user and nobody else can write them."""
        name = 'dtest%d' % os.getpid()
        tree = '/tmp/devdomain/veltor-probe'
        made = [p for p in ('/tmp/devdomain', tree) if not os.path.isdir(p)]
        os.makedirs(os.path.join(tree, name), exist_ok=True)
        domain_dir = os.path.join(tree, name)
        try:
            for p in made:
                os.chmod(p, 0o755)
            path = os.path.join(domain_dir, 'domain.xml')
            with open(path, 'w') as f:
                f.write(read(self.domain.probe_cfg))
            cases = [(0o755, 0o666, False), (0o777, 0o644, False), (0o755, 0o644, True)]
            for dir_mode, file_mode, used in cases:
                with self.subTest(dir_mode=oct(dir_mode), file_mode=oct(file_mode)):
                    os.chmod(domain_dir, dir_mode)
                    os.chmod(path, file_mode)
                    code, out, err = self.prefix.run(['connect domain ' + name])
                    self.assertEqual(code, 0 if used else 1, out + err)
                    self.assertEqual('   * found  veltor-probe  ' + path in out, used, out)
                    self.assertEqual(('   ! passing over ' + path) in err, not used, err)
        finally:
            shutil.rmtree(domain_dir, ignore_errors=True)
            # Only when empty: the other shell's test may plant its own tree there meanwhile.
            for p in made[::-1]:
                try:
                    os.rmdir(p)
                except OSError:
                    pass

    @unittest.skipIf(os.geteuid() != 0, 'needs root to run the shell as another user')
    def test_a_request_socket_without_access(self):
        d = self.domain
        sock = d.probe_req[len('ipc://'):]
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        mode = os.stat(sock).st_mode
        os.chmod(sock, 0o700)
        try:
            r = subprocess.run(['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', self.prefix.shell(),
                                'connect domain domain0; show state'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=self.prefix.env(), text=True, timeout=60)
        finally:
            os.chmod(sock, stat.S_IMODE(mode))
        self.assertIn('\x1b[31mError : accessing  %s msg=Permission denied\n\x1b[m' % d.probe_req, r.stderr)
        self.assertEqual(r.returncode, 1)

    def test_terminal(self):
        d = self.domain
        history = os.path.join(self.prefix.home, '.veltorctl_probe_history')
        planted = os.path.join(self.prefix.path, 'planted')
        with open(planted, 'w') as f:
            f.write('kept\n')
        if os.path.lexists(history):
            os.remove(history)
        os.symlink(planted, history)
        r = subprocess.run([self.prefix.shell()], input=b'frobnicate\n  \nshow state\n', stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), timeout=60)
        self.assertEqual(read(planted), 'kept\n')
        os.remove(history)
        # Without HOME: no alias command and no history file.
        env = self.prefix.env()
        del env['HOME']
        bare = subprocess.run([self.prefix.shell()], input=b'alias\nshow state\n', stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=60, cwd=self.prefix.path)
        self.assertEqual((bare.returncode, bare.stderr), (0, b'alias: not found\n'))
        self.assertFalse(os.path.exists(history))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b'Connecting to domain0\n\x1b[mVeltor network traffic analytics version '
                                            b'8.0.3434\nProbe management tool\n'), r.stdout)
        self.assertEqual(r.stderr, b'frobnicate: not found\n')
        self.assertIn(b'\nConfig name', r.stdout)
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            screen = t.screen()
            self.assertLess(screen.index('Connecting to domain0'), screen.index('Probe management tool'))
            t.type('testbench g', enter=False)
            t.key('Tab')
            self.assertTrue(t.wait_for(re.escape(p + 'testbench guid')), t.screen())
            t.key('C-c')
            self.assertTrue(t.wait_for(re.escape(p + 'testbench guid') + r'\n' + on_screen(p) + '$'), t.screen())
            t.type('connect', enter=False)
            t.key('Tab')
            self.assertTrue(t.wait_for(r'connect domain\s+connect context\s+connect node'), t.screen())
            t.key('C-c')
            t.type('frobnicate')
            self.assertTrue(t.wait_for(r'^frobnicate: not found$'), t.screen())
            t.type('connect domain')
            self.assertTrue(t.wait_for(r'^Error : Usage  connect domain <domain_name>$'), t.screen())
            for line in ('show state', 'show state', 'alias scd=show state', 'scd'):
                self.assertTrue(t.command(line, p), t.screen())
            self.assertTrue(t.wait_for(r'> scd\nshow state\nConfig name'), t.screen())
            # Ctrl-C ends the wait for the slow hub9 at once (its answer would take 5 s, the hello's wait 3 s).
            given_up = 'Request HELLO_REQUEST for hub9 given up by its caller (connection closed)'
            before = self.agent_log_count(given_up)
            t.type('hello hub9')
            self.assertTrue(t.wait_for(r'node\s+station-id'), t.screen())
            t.key('C-c')
            self.assertTrue(t.wait_for(r'Node +\* hub9 +Interrupted *\n<interrupted>\n' + on_screen(p)), t.screen())
            # The shell's connection closed with the Ctrl-C, and the agent, which forwards one request at a time,
            # gave hub9's up with it: the next command does not wait for hub9's answer.
            self.assertTrue(wait_until(lambda: self.agent_log_count(given_up) == before + 1, 30))
            t.type('connect node hub0')
            self.assertTrue(t.wait_for(r'Successfully connected to node  hub0\n(.*\n)*' +
                                       on_screen(prompt('(domain0@hub0)> '))), t.screen())
            self.assertEqual(t.count('<interrupted>'), 1)
            t.key('C-d')
            self.assertEqual(t.exit_status(), 0, t.screen())
        finally:
            t.close()
        self.assertEqual(read(history).splitlines(),
                         ['frobnicate', 'connect domain', 'show state', 'hello hub9', 'connect node hub0'])
        self.assertEqual(stat.S_IMODE(os.stat(history).st_mode), 0o600)


def d_without_config_root(d):
    return read(d.probe_cfg).replace('<ConfigRoot>%s</ConfigRoot>' % d.probe_tree, '')


def _probe_registrations(self):
    return sum(read(p).count('REGISTRATION SUCCESS')
               for p in shelldomain.glob.glob(os.path.join(self.logdir_probe, 'probe0', 'cpprobe*.log')))


def _registered_probe(self, count=1, seconds=30):
    return wait_until(lambda: self.probe_registrations() >= count, seconds)


OneNodeDomain.probe_registrations = _probe_registrations
OneNodeDomain.registered_probe = _registered_probe


class HubDown(unittest.TestCase):
    """domain0 whose hub side does not run: the probe agent start domain starts cannot register."""

    def setUp(self):
        self.prefix = ShellPrefix(BIN)
        self.domain = OneNodeDomain(self.prefix)

    def tearDown(self):
        self.prefix.run(['stop domain'])
        self.prefix.cleanup()

    def test_an_agent_that_ends_during_start_domain_fails_it(self):
        d = self.domain
        shell = subprocess.Popen([self.prefix.shell(), 'set state timeout=15; start domain'], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=self.prefix.env(), text=True)
        try:
            # Ended by SIGTERM as soon as it has recorded itself, while the start goes on.
            pid = shelldomain.signal_recorded(d.probe_pid_file(), 'veltor_cp_probe', d.probe_cfg, signal.SIGTERM)
            out, err = shell.communicate(timeout=120)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.communicate()
        self.assertTrue(pid, out + err)
        self.assertEqual(shell.returncode, 1, out + err)
        # Said once: by the start itself when the agent was gone before its PID file was read, else as the
        # command answers; its registration is not waited for in vain.
        said = re.findall(r'(?m)^   (?:! veltor_cp_probe probe0 \(pid %d\)|Error: %s) ended during its start'
                          % (pid, re.escape(os.path.join(self.prefix.bin, 'veltor_cp_probe'))), err)
        self.assertEqual(len(said), 1, err)
        self.assertNotIn('did not answer within', err)
        self.assertNotIn('not registered with router0', err)
        self.assertFalse(d.probe_agent_pid())


    def test_an_agent_that_ends_while_start_domain_asks_through_it_is_said_at_once(self):
        # Typed at a terminal: the start asks router0 through the agent it started whether that registered; with the
        # hub side down the agent holds the question for its own 10 s, while the shell would wait for the answer up
        # to its time-out of 600 s. The agent ended (SIGTERM) while the question is out: its end is said at once,
        # while that wait would still go on, and the prompt comes back.
        d = self.domain
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            self.assertTrue(t.command('set state timeout=600', p), t.screen())
            shells = shelldomain.processes(lambda args: args[0] == self.prefix.shell())
            self.assertEqual(len(shells), 1)
            t.type('start domain')
            self.assertTrue(wait_until(lambda: shelldomain.waits_in_poll(shells[0], 100000), 60, 0.01), t.screen())
            pid = shelldomain.signal_recorded(d.probe_pid_file(), 'veltor_cp_probe', d.probe_cfg, signal.SIGTERM)
            self.assertTrue(pid)
            ended = re.escape('   ! veltor_cp_probe probe0 (pid %d) ended during its start' % pid) + r'\n' + on_screen(p)
            screen = t.wait_for(ended, 120)
            self.assertTrue(screen, 'the shell still waits for the answer of an agent that ended:\n' + t.screen())
            self.assertNotIn('did not answer within', screen)
            self.assertNotIn('registered', screen)
            self.assertFalse(d.probe_agent_pid())
            t.key('C-d')
            self.assertEqual(t.exit_status(), 0, t.screen())
        finally:
            t.close()


class Connection(unittest.TestCase):
    """domain0 whose hub0 is the stand-in: its clock and its silence steer the shell's clock check."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = OneNodeDomain(cls.prefix, hub_program='cli_test_hub')
        d = cls.domain
        os.makedirs(os.path.join(d.logdir_hub, 'hub0'), exist_ok=True)
        d.start_router()
        d.start_hub()

    @classmethod
    def tearDownClass(cls):
        cls.domain.stop_all()
        cls.prefix.cleanup()

    def hub_hellos(self):
        return read(os.path.join(self.domain.logdir_hub, 'hub0', 'testhub.log')).count('[TESTHUB] hello checking drift')

    def steer(self, offset, delay_ms=0, with_seconds=1):
        with open(os.path.join(self.domain.logdir_hub, 'hub0', 'hello.ctl'), 'w') as f:
            f.write('%d %d %d\n' % (offset, delay_ms, with_seconds))

    def typed(self, line, timeout=120):
        """The line run inline without the start-up connect (a first argument naming checkxml connects nothing)."""
        good = os.path.join(self.prefix.path, 'good.xml')
        with open(good, 'w') as f:
            f.write('<a/>')
        code, out, err = self.prefix.run(['checkxml', good, ';' + line], timeout=timeout)
        return code, out.split('XML checked: OK\n\n', 1)[-1], err

    def ensure_agent(self):
        if not self.domain.probe_agent_pid():
            code, out, err = self.prefix.run(['start domain'])
            self.assertTrue(self.domain.probe_agent_pid(), out + err)
            self.assertTrue(self.domain.registered_probe())

    def test_a_no_agent_sends_nothing(self):
        self.domain.stop_probe_agent()
        before = self.hub_hellos()
        code, out, err = self.typed('connect domain domain0')
        self.assertEqual(code, 0, err)
        self.assertIn('   + connecting to domain [domain0] \n', err)
        self.assertEqual(self.hub_hellos(), before)

    def test_clock_check(self):
        self.ensure_agent()
        # The shell reads its clock after the hub read its own: when a second begins in between, the shell
        # sees the offset one second smaller (ahead) or larger (behind). The offsets at the line of 300 s
        # are chosen so that either reading gives the same verdict.
        cases = [(300, 1, False), (-299, 1, False), (302, 1, True), (-301, 1, True), (-400, 1, True),
                 (10 ** 6, 0, False)]
        for offset, with_seconds, drift in cases:
            with self.subTest(offset=offset, with_seconds=with_seconds):
                self.steer(offset, 0, with_seconds)
                before = self.hub_hellos()
                code, out, err = self.typed('connect domain domain0')
                self.assertEqual(code, 0, out + err)
                # One HELLO, or more when a loaded machine made the hub miss the check's one second.
                self.assertGreaterEqual(self.hub_hellos(), before + 1)
                self.assertEqual('TIMESTAMP DRIFT' in out, drift, out)
                if drift:
                    seen = (abs(offset), abs(offset) + (1 if offset < 0 else -1))
                    self.assertTrue(any('   * Error: TIMESTAMP DRIFT detected of %d seconds\n' % s in out
                                        for s in seen), out)
                    self.assertIn('   * Fix the localtime stamp and restart the domain\n', out)
        self.steer(1000)
        before = self.hub_hellos()
        code, out, err = self.typed('connect domain domain0 nodriftcheck')
        self.assertEqual((code, self.hub_hellos()), (0, before))
        self.assertNotIn('DRIFT', out)

    def test_hub_unreachable(self):
        self.ensure_agent()
        # hub0 answers later than the check waits: said once, with its cause, and not asked again.
        self.steer(0, 1500)
        before = self.hub_hellos()
        code, out, err = self.typed('connect domain domain0', timeout=180)
        self.steer(0)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(err, '   ! cannot contact [hub0] for timestamp drift check: Timeout: hub0 did not answer within '
                              '1 s (router0 did)\n   ! connected to domain [domain0] without the clock check\n')
        self.assertEqual(self.hub_hellos(), before + 1)
        # Without an agent here there is nobody to ask hub0 through: nothing is asked, nothing waited for.
        self.domain.stop_probe_agent()
        code, out, err = self.typed('connect domain domain0; list nodes')
        self.assertEqual(code, 1, out + err)
        self.assertEqual(err, "   + connecting to domain [domain0] \n\x1b[31m   ! Err : Timeout : no agent of this node "
                              "listens at [%s]. Start the domain on this node: 'start domain'\n\x1b[m" % self.domain.probe_req)
        self.assertEqual(self.hub_hellos(), before + 1)

    def test_disconnect_and_quit(self):
        self.ensure_agent()
        self.steer(0)
        cases = [
            ('disconnect node', 1, '', 'No node is connected\n'),
            ('disconnect context', 1, '', 'No context is connected\n'),
            ('connect node hub0; disconnect domain', 1, 'Successfully connected to node  hub0',
             "Disconnect the node hub0 first 'disconnect node' \n"),
            ('connect node hub0; disconnect node; disconnect domain', 0,
             'Disconnected from node hub0\nClosing sockets for domain \nClosing 0MQ for domain \n'
             'Disconnected from domain domain0\n', ''),
            ('disconnect domain; disconnect domain', 1, 'Disconnected from domain domain0\n', 'No domain is connected\n'),
            ('quit', 0, 'Closing socket\nTerminating 0MQ \n', ''),
            ('disconnect domain; quit; show state', 0, 'Disconnected from domain domain0\n', ''),
        ]
        for line, status, output, error in cases:
            with self.subTest(line=line):
                code, out, err = self.prefix.run([line])
                self.assertEqual(code, status, out + err)
                self.assertIn(output, out)
                self.assertTrue(err.endswith(error), err)
        code, out, err = self.prefix.run(['disconnect domain; quit; show state'])
        self.assertNotIn('Config name', out)
        self.assertNotIn('Closing socket\n', out)

    def test_z_router_killed_and_back(self):
        self.ensure_agent()
        self.steer(0)
        d = self.domain
        t = Terminal(self.prefix, [self.prefix.shell()])
        try:
            p = on_screen(prompt('(domain0)> '))
            self.assertTrue(t.wait_for(p), t.screen())
            t.type('list nodes')
            self.assertTrue(t.wait_for(r'\* hub0 '), t.screen())
            d.stop('router0', signal.SIGKILL)
            mark = len(t.screen())
            t.type('list nodes')
            # The agent runs: it is router0 that does not answer, said once.
            self.assertTrue(t.wait_for(re.escape("   ! Err : Timeout contacting node [router0]: router0 did not answer "
                                                 "within 3 s. Try starting domain on the hub node 'veltorctl_hub start "
                                                 "domain'"), 20, mark), t.screen())
            self.assertTrue(t.wait_for(p + r'\s*$', 120, mark), t.screen())
            # An agent started while router0 is gone: the wait for its registration says that router0 did not
            # answer, and blames no agent.
            typed = prompt('(domain0)> ')
            d.stop_probe_agent()
            self.assertTrue(t.command('set state timeout=5', typed), t.screen())
            mark = len(t.screen().rstrip())
            self.assertTrue(t.command('start domain', typed, 60), t.screen())
            shown = t.screen()[mark:]
            self.assertIn('started with new pid=', shown)
            self.assertIn("   ! router0 did not answer within 5 s through this node's agent at [%s]" % d.probe_req, shown)
            self.assertIn(': whether these registered is not known: probe0\n', shown)
            self.assertNotIn('not registered with router0', shown)
            self.assertTrue(t.command('set state timeout=10', typed), t.screen())
            hub_log = os.path.join(d.logdir_hub, 'hub0', 'testhub.log')
            hub_before = read(hub_log).count('REGISTRATION SUCCESS')
            probe_before = d.probe_registrations()
            d.start_router()
            self.assertTrue(wait_until(lambda: read(hub_log).count('REGISTRATION SUCCESS') > hub_before, 60))
            self.assertTrue(wait_until(lambda: d.probe_registrations() > probe_before, 60))
            mark = len(t.screen())
            t.type('list nodes')
            self.assertTrue(t.wait_for(r'\* hub0 ', 30, mark), t.screen())
        finally:
            t.close()


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
