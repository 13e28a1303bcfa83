#!/usr/bin/python3
"""The hub shell as an operator uses it: the built veltorctl_hub in the bin/ of a scratch prefix, run inline
and typed into a terminal, on the one-node domain's hub tree, whose router, configuration and hub agents the
shell's own "start domain" starts.
    hub_shell_test.py BINDIR"""
import glob
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
import shelldomain  # noqa: E402,F401
from shelldomain import (CONTEXT_INFO_HEADER, ROOT, OneNodeDomain, ShellPrefix, Terminal,  # noqa: E402
                         alive, help_summary, hold, info_row, look_alike, plain, program_args, read, vrp, wait_until, xpath)

BIN = None
HOST = socket.gethostname()[:63]
HUB = 'veltorctl_hub'
AGENTS = [('veltor_cp_router', 'router0'), ('veltor_cp_config', 'config0'), ('veltor_cp_hub', 'hub0')]
CONTEXT_PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'cli_test_mkcert', 'veltor_flushd',
                    'veltor_vrpd')

SUMMARY = [
    (' General commands ', [
        ' help                                           : this output                         ',
        ' quit                                           : exit veltorctl tool                 ',
        ' alias                                          : create shortcuts for CLI ',
        ' log ctx@node level= log= tail lastrun          : view log files across nodes and contexts ']),
    (' Domain commands ', [
        ' connect domain <domain>                        : connect to a domain installed on this system',
        ' start domain                                   : start the domain processes          ',
        ' stop  domain                                   : stop  the domain processes          ',
        ' list  domains                                  : show domain cert and nodes found on system   ',
        ' list  nodes                                    : list all the nodes active in domain ',
        ' list  hubs                                     : list and verify connection of all hubs on this local node',
        ' hello                                          : get a hello message from all nodes  ',
        ' changeuser domain <domain-name>                : change the user.group for an entire domain node']),
    (' HA commands ', [
        ' ha start domain                                : start the HA (high availability) backup domain',
        ' ha stop domain                                 : stop the HA backup domain',
        ' ha check                                       : test the HA domain, to see if all nodes can switch OK',
        ' ha switch                                      : manually switch nodes to backup or primary HA domain ']),
    (' Context commands ', [
        ' info context <ctx_name>                        : show context status, leave context blank to show all contexts',
        ' start context <ctx_name>                       : start specified context, you can also use context@node format  ',
        ' stop context <ctx_name>                        : stop  context or connected context',
        ' create context <ctx_name>                      : create a new context with name context ',
        ' delete context <ctx_name>                      : delete the context ',
        ' reset context <ctx_name>                       : just cleanout the data (keep the configuration) for specified context ',
        ' relocate context <domain> <hub> <ctx>          : relocate context to different volume ',
        ' show config <ctxname>                          : show context configuration, socket information ',
        ' set config <ctxname> prop=value                : set context config parameter ']),
    (' Hub commands ', [
        ' create domain                                  : create a new domain priv+pubkey + network ',
        ' create hub                                     : a new hub key pair ',
        ' install domain domain-cert-file                : install domain (also need private key *.cert_secret) ',
        ' install remote-domain domain-cert-file         : install a remote domain (do not need *.cert_secret) ',
        ' install ha-domain-cert-file                    : install a HA domain (also need private key *.cert_secret) ',
        ' install hub hub-certificate-file               : install a hub (also need private key *.cert_secret) ',
        ' authorize probe <probe-certificate>            : authorize a new probe - no need of private key (stays with probe)',
        ' authorize geo <geo-certificate>                 : authorize the geo0 domain node - no need of private key (stays with probe)',
        ' authorize hub hub-certificate-file             : authorize a hub identified by the hub-cert to connect ',
        ' uninstall hub <domain-id> <hub-id>             : Uninstall a hub certificate/key-pair from this local node']),
]

NO_HELP = 'No detailed help available for the requested topic '


def prompt(suffix):
    return 'veltor_hub:%s%s' % (HOST, suffix)


def on_screen(text):
    return re.escape(text.rstrip())


def args_of(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().split(b'\0')[:-1]
    except OSError:
        return []


def log_line(level, text):
    return 'Mon Dec 28 10:00:00 2026.000001 %s %s\n' % (level, text)


class CommandLine(unittest.TestCase):
    """Arguments, exit statuses and help, in a prefix without any domain."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()

    def run_hub(self, args, **env):
        return self.prefix.run(args, name=HUB, **env)

    def test_argument_lists(self):
        usage = ('veltorctl [HUB] command line interface to Veltor framework \nVersion  : 8.0.3434\n'
                 'Usage    : veltorctl_hub   <domainname>   \nExample  : veltorctl_hub domain0\n')
        missing = "Err : Unable to find a configuration for domain0 Use 'show state' to see search paths\n"
        cases = [
            (['--version'], 0, lambda out, err: out == '8.0.3434\n'),
            (['--help'], 0, lambda out, err: out == usage),
            (['help'], 0, lambda out, err: out == help_summary(SUMMARY) and err == missing),
            # One word holding "install domain" connects to nothing: its command alone answers.
            (['install domain /nowhere/domain0.cert'], 1,
             lambda out, err: out == '' and err == 'Error : Cant open domain certificate file /nowhere/domain0.cert\n'),
            # A piece no command takes is said as at the prompt, and ends the list.
            (['nosuchcommand; help; help'], 1, lambda out, err: out == '' and err.endswith('nosuchcommand: not found\n')),
            (['lsit nodes'], 1, lambda out, err: out == '' and err.endswith('lsit nodes: not found\n')),
            (['help;'], 1, lambda out, err: out == help_summary(SUMMARY)),
            (['help', 'quiet=true'], 0, lambda out, err: out.startswith(NO_HELP) and err == ''),
        ]
        for args, status, check in cases:
            with self.subTest(args=args):
                code, out, err = self.run_hub(args)
                self.assertEqual(code, status, out + err)
                self.assertTrue(check(out, err), repr((out, err)))

    def test_one_version_for_the_probe_and_the_hub(self):
        said = {}
        for program in ('veltorctl_hub', 'veltorctl_probe', 'veltor', 'veltor_flushd', 'veltor_vrpd', 'veltor_cp_router',
                        'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe'):
            r = subprocess.run([os.path.join(BIN, program), '--version'], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, timeout=60)
            said[program] = (r.returncode, r.stdout.strip())
        self.assertEqual(set(said.values()), {(0, '8.0.3434')}, said)

    def test_help_topics(self):
        code, out, err = self.run_hub(['help ', ' ; help stop domain'])
        self.assertEqual((code, out.count(help_summary(SUMMARY))), (0, 1))
        self.assertIn('Stop the Veltor-Hub domain processes', plain(out))
        cases = [
            ('stop domain', 'Stop the Veltor-Hub domain processes'),
            ('ha stop domain', 'Stop the Veltor-Hub HA domain router'),
            ('start domain', 'Start the Veltor-Hub domain'),
            ('uninstall hub', 'uninstall hub  <domain> <hub-ID>'),
            ('install logrotate', 'install logrotate <hub-id>'),
            ('log domain', 'log <context>@<node> level=<log level or filter>'),
            ('info context', 'info context  [context-name@node-name] [get-detail]'),
            ('start context', 'start context  <context-name>[@node] [mode=demon|nodemon]'),
            ('stop context', 'stop context <context-name>[@node]  [tool='),
            ('create context', 'create context  <context-name>'),
            ('delete context', 'reset  context <context_name>'),
            ('delete context', 'delete removes the context\'s data and its configuration on all nodes of the domain; reset '
                               'removes\n  only its data'),
            ('reset context', 'reset  context <context_name>'),
            ('show config', 'show config  <context-name>[@node] <query=querystring>'),
            ('set config', 'set config context  <configname>=<configvalue>'),
            ('list probes', NO_HELP + 'list probes'),
            ('list  nodes', 'list nodes'),
            ('set state', 'set state'),
            ('alias', 'alias'),
            ('authorize hub', 'authorize hub <hub-certificate-file>'),
            ('authorize geo', 'authorize geo <geo-certificate-file>'),
            ('install remote-domain', 'install remote-domain domain-certificate-file'),
            ('install ha-domain', 'install ha-domain domain-certificate-file'),
        ]
        for topic, expected in cases:
            with self.subTest(topic=topic):
                code, out, err = self.run_hub(['help ' + topic])
                self.assertEqual(code, 0, err)
                self.assertIn(expected, plain(out))
                if expected.startswith(NO_HELP):
                    # The topic without the blank that ends every inline piece.
                    self.assertEqual(out, expected + '\n')


class Domain(unittest.TestCase):
    """domain0's hub tree; the shell's "start domain" starts router0, config0 and hub0."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = OneNodeDomain(cls.prefix)
        cls.started = cls.prefix.run(['start domain'], name=HUB)
        d = cls.domain
        router = wait_until(lambda: 'Successfully registered this command responder' in read(d.log_of('router0')))
        if cls.started[0] != 0 or not router or not all(d.registered(n) for n in ('config0', 'hub0')):
            cls.tearDownClass()
            raise RuntimeError('start domain: %r' % (cls.started,))
        cls.endpoint = 'ipc://%s/hub.req.hub0' % d.run_dir

    @classmethod
    def tearDownClass(cls):
        cls.prefix.run(['stop domain'], name=HUB)
        cls.prefix.cleanup()

    def run_hub(self, args, **env):
        return self.prefix.run(args, name=HUB, **env)

    def pid_file(self, program, node):
        return os.path.join(self.domain.run_dir, node, 'run', program + '.pid')

    def pid_of(self, program, node):
        try:
            return int(read(self.pid_file(program, node)).strip())
        except ValueError:
            return None

    def ask(self, command, destination, **fields):
        v = vrp()
        m = v.Message()
        m.command = command
        m.destination_node = destination
        for name, values in fields.items():
            getattr(m, name).SetInParent()
            for k, val in values.items():
                setattr(getattr(m, name), k, val)
        reply = shelldomain.vrpc.exchange(self.endpoint, m, 10)
        self.assertIsNotNone(reply, 'no reply from ' + destination)
        return reply

    def test_a_start_domain_started_the_agents(self):
        code, out, err = self.started
        lines = [l for l in out.splitlines() if l.startswith('   * veltor_cp')]
        self.assertEqual([l[5:25] for l in lines], [p.ljust(20) for p, _ in AGENTS], out)
        for line, (program, node) in zip(lines, AGENTS):
            pid = self.pid_of(program, node)
            self.assertIsNotNone(pid, program)
            self.assertRegex(line, r'^   \* %s\.* started with new pid=%s public-key=%s$' % (
                program.ljust(20), re.escape(str(pid).ljust(8)), re.escape(os.path.join(self.domain.hub_tree, node + '.cert'))))
            self.assertEqual(args_of(pid), [os.path.join(self.prefix.bin, program).encode(), b'-demon',
                                            self.domain.hub_cfg.encode(), node.encode()])
        self.assertTrue(out.startswith('   * found  veltor-hub    %s\n' % self.domain.hub_cfg), out)
        self.assertIn('Starting veltor-hub domain processes for %s\n' % self.domain.hub_cfg, out)

    def test_connect_lines(self):
        code, out, err = self.run_hub(['connect domain domain0; connect domain domain0'])
        self.assertEqual(code, 0, err)
        found = '   * found  veltor-hub    %s\n' % self.domain.hub_cfg
        connecting = '   * connecting to domain0 at %s\n' % self.endpoint
        self.assertEqual(out.count(found), 3)
        self.assertEqual(out.count(connecting), 3)
        self.assertIn(found + '   + already connected to domain domain0.. disconnecting.. closed\n' + connecting, out)
        self.assertEqual(err, '')
        code, out, err = self.run_hub(['connect domain domain9'])
        self.assertEqual(code, 1)
        self.assertIn("Err : Unable to find a configuration for domain9 Use 'show state' to see search paths\n", err)
        code, out, err = self.run_hub(['connect', 'domain'])
        self.assertEqual((code, err.count('Error : Usage  connect domain <domain_name>')), (1, 1))
        code, out, err = self.run_hub(['show state; set state', 'quiet=true'])
        self.assertEqual(code, 0, err)
        self.assertNotIn('found', out)
        self.assertRegex(out, r'Connected to endpt\s+%s\n' % re.escape(self.endpoint))
        self.assertRegex(out, r'Install prefix\s+%s\n' % re.escape(os.path.realpath(self.prefix.path)))
        self.assertRegex(out, r'Timeout\s+10\n')

    def test_status_domain(self):
        code, out, err = self.run_hub(['status domain'])
        self.assertEqual(code, 0, err)
        rows = [l for l in out.splitlines() if l.startswith('   * veltor_cp')]
        expected = []
        for program, node in AGENTS[::-1]:
            expected.append('   * %s running pid=%s' % (program.ljust(20), read(self.pid_file(program, node)).rstrip('\n')))
        self.assertEqual(rows, expected, out)
        self.assertIn('hub %s\n' % os.path.join(self.domain.hub_tree, 'hub0.cert'), out)

    def test_list_nodes_and_the_shared_commands(self):
        v = vrp()
        reply = self.ask(v.Message.DOMAIN_REQUEST, 'router0', domain_request={'operation': v.GETNODES})
        known = sorted(n.routing_id for n in reply.domain_response.nodes)
        self.assertEqual(known, ['config0', 'hub0', 'router0'])
        code, out, err = self.run_hub(['list', 'nodes'])
        self.assertEqual(code, 0, err)
        rows = [l[5:20].rstrip() for l in out.splitlines()
                if l.startswith('   * ') and not re.match(r'   \* (found|connecting) ', l)]
        self.assertEqual(sorted(rows), known, out)
        code, out, err = self.run_hub(['hello'])
        self.assertEqual(code, 0, err)
        for node in known:
            self.assertRegex(out, r'\b%s\b' % node)
        # A node router0 does not list: said once, and the command fails.
        walk = '   ! Err : Domain function not invoked, check node name (like hubXYZ, probeXYZ,?) : [hub7] '
        for line in ('hello hub7', 'start context nf1@hub7', 'info context nf1@hub7'):
            code, out, err = self.run_hub([line])
            self.assertEqual((code, plain(err).count(walk)), (1, 1), line + out + err)
        code, out, err = self.run_hub(['connect node hub0; list nodes; show state; set state timeout=7; show state;'
                                       ' disconnect node; show state; quit'])
        self.assertEqual(code, 0, out + err)
        self.assertRegex(out, r'Node\s+hub0\n')
        self.assertRegex(out, r'Timeout\s+7\n')
        self.assertRegex(out, r'Node\s+<not set>\n')
        self.run_hub(['alias lnd=list nodes'])
        self.assertIn('lnd', read(os.path.join(self.prefix.home, 'veltorctl.aliases')))
        code, out, err = self.run_hub(['lnd'])
        self.assertRegex(out, r'\* hub0 ')

    def test_running_agents_are_not_restarted(self):
        pids = [self.pid_of(p, n) for p, n in AGENTS]
        code, out, err = self.run_hub(['start domain domain7'])
        self.assertEqual(code, 0, err)
        for (program, node), pid in zip(AGENTS, pids):
            self.assertIn('   * %s already running with pid=%s' % (program.ljust(20), read(self.pid_file(program, node))),
                          out)
        self.assertEqual([self.pid_of(p, n) for p, n in AGENTS], pids)

    def test_bad_input_keeps_the_shell_going(self):
        d = self.domain
        bad = os.path.join(self.prefix.path, 'etc/veltor-hub/domainb')
        os.makedirs(bad, exist_ok=True)
        cfg = read(d.hub_cfg)
        notxml = os.path.join(self.prefix.path, 'etc/veltor-hub/domainx')
        os.makedirs(notxml, exist_ok=True)
        with open(os.path.join(notxml, 'domain.xml'), 'w') as f:
            f.write('this is not xml <<<\n')
        with open(os.path.join(bad, 'domain.xml'), 'w') as f:
            f.write(re.sub(r'<BinDir>[^<]*</BinDir>', '', cfg))
        os.link(os.path.join(d.hub_tree, 'router0.cert'), os.path.join(bad, 'router0.cert'))
        with open(os.path.join(bad, 'domain.xml')) as f:
            text = f.read()
        with open(os.path.join(bad, 'domain.xml'), 'w') as f:
            f.write(text.replace('<ConfigRoot>%s</ConfigRoot>' % d.hub_tree, '<ConfigRoot>%s</ConfigRoot>' % bad))
        env = self.prefix.env()
        lines = b'connect domain \nstart domain\nstatus domain\nshow state\n'
        r = subprocess.run([self.prefix.shell(HUB), 'domainb'], input=lines + b'start domain\nconnect domain domainx\n'
                           b'show state\n', stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        out, err = r.stdout.decode(), r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertIn('Error : Usage  connect domain <domain_name>\n', err)
        self.assertIn('Node not found', err)
        self.assertIn('BinDir', err)
        self.assertRegex(err, r'XML|xml')
        self.assertRegex(out, r'Domain hub cfg\s+%s\n' % re.escape(os.path.join(bad, 'domain.xml')))
        # Neither a name nor a domain: the usage line.
        r = subprocess.run([self.prefix.shell(HUB), 'domainzz'], input=b'start domain\nstop domain\nstatus domain\n',
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        err = r.stderr.decode()
        for verb in ('start', 'stop', 'status'):
            self.assertIn("Error : Usage  '%s domain <domain_name>' or 'connect domain <domain_name>' and then '%s "
                          "domain'" % (verb, verb), err)

    def test_development_trees_count_only_when_closed(self):
        """A domain planted in the temporary directory's development tree is used only while it and its files
        belong to root or this user and nobody else can write them, and never over the installed one."""
        name = 'hubdev%d' % os.getpid()
        tree = '/tmp/devdomain/veltor-hub'
        made = [p for p in ('/tmp/devdomain', tree) if not os.path.isdir(p)]
        domain_dir = os.path.join(tree, name)
        os.makedirs(domain_dir, exist_ok=True)
        installed = os.path.join(self.prefix.path, 'etc/veltor-hub', name)
        try:
            for p in made:
                os.chmod(p, 0o755)
            path = os.path.join(domain_dir, 'domain.xml')
            with open(path, 'w') as f:
                f.write(read(self.domain.hub_cfg))
            cases = [(0o755, 0o666, False), (0o777, 0o644, False), (0o755, 0o644, True)]
            for dir_mode, file_mode, used in cases:
                with self.subTest(dir_mode=oct(dir_mode), file_mode=oct(file_mode)):
                    os.chmod(domain_dir, dir_mode)
                    os.chmod(path, file_mode)
                    code, out, err = self.run_hub(['connect domain ' + name])
                    self.assertEqual(code, 0 if used else 1, out + err)
                    self.assertEqual('   * found  veltor-hub    ' + path in out, used, out)
                    self.assertEqual(('   ! passing over ' + path) in err, not used, err)
            os.makedirs(installed)
            with open(os.path.join(installed, 'domain.xml'), 'w') as f:
                f.write(read(self.domain.hub_cfg))
            code, out, err = self.run_hub(['connect domain ' + name])
            self.assertIn('   * found  veltor-hub    %s/domain.xml\n' % installed, out)
            self.assertNotIn(path, out)
        finally:
            shutil.rmtree(domain_dir, ignore_errors=True)
            shutil.rmtree(installed, ignore_errors=True)
            # Only when empty: the other shell's test may plant its own tree there meanwhile.
            for p in made[::-1]:
                try:
                    os.rmdir(p)
                except OSError:
                    pass

    def test_terminal(self):
        history = os.path.join(self.prefix.home, '.veltorctl_hub_history')
        planted = os.path.join(self.prefix.path, 'planted')
        with open(planted, 'w') as f:
            f.write('kept\n')
        if os.path.lexists(history):
            os.remove(history)
        os.symlink(planted, history)
        r = subprocess.run([self.prefix.shell(HUB)], input=b'frobnicate\n  \nshow state\n', stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), timeout=60)
        self.assertEqual(read(planted), 'kept\n')
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b'Connecting to domain0 \n\x1b[mVeltor version 8.0.3434\n'
                                            b'Hub Node Management tool\n'), r.stdout)
        self.assertEqual(r.stderr, b'frobnicate: not found\n')
        os.remove(history)
        env = self.prefix.env()
        del env['HOME']
        bare = subprocess.run([self.prefix.shell(HUB)], input=b'alias\n', stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=60, cwd=self.prefix.path)
        self.assertEqual((bare.returncode, bare.stderr), (0, b'alias: not found\n'))
        self.assertFalse(os.path.exists(history))
        v = vrp()
        self.ask(v.Message.SUBSYSTEM_INIT, 'config0')
        self.ask(v.Message.CONTEXT_CREATE_REQUEST, 'config0', context_create_request={'context_name': 'nf1'})
        t = Terminal(self.prefix, [self.prefix.shell(HUB)])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            t.type('install r', enter=False)
            t.key('Tab')
            self.assertTrue(t.wait_for(r'install remote-domain\s+install remote-hub\n' + re.escape(p + 'install remote-')),
                            t.screen())
            t.key('C-c')
            t.type('ha ch', enter=False)
            t.key('Tab')
            self.assertTrue(t.wait_for(re.escape(p + 'ha check')), t.screen())
            t.key('C-c')
            t.type('frobnicate')
            self.assertTrue(t.wait_for(r'^frobnicate: not found$'), t.screen())
            t.type('hello hub7')
            self.assertTrue(t.wait_for(re.escape('Domain function not invoked, check node name (like hubXYZ, probeXYZ,?) : '
                                                 '[hub7]')), t.screen())
            t.type('connect domain')
            self.assertTrue(t.wait_for(r'^Error : Usage  connect domain <domain_name>$'), t.screen())
            t.type('  ha check')
            self.assertTrue(t.wait_for(r'^  ha check: not found$'), t.screen())
            t.type('   ')
            for line in ('show state', 'alias scd=show state', 'scd'):
                self.assertTrue(t.command(line, p), t.screen())
            self.assertTrue(t.command('connect context nf1', prompt('(domain0/nf1> ')), t.screen())
            self.assertTrue(t.command('connect node hub0', prompt('(domain0/nf1@hub0)> ')), t.screen())
            self.assertTrue(t.command('disconnect context', prompt('(domain0@hub0)> ')), t.screen())
            self.assertTrue(t.command('start domain', prompt('(domain0@hub0)> ')), t.screen())
            self.assertIn('   * veltor_cp_hub        already running with pid=', t.screen())
            # Ctrl-C during a request's wait: the hub agent is held, so only the key can end a wait of an hour.
            self.assertTrue(t.command('set state timeout=3600', prompt('(domain0@hub0)> ')), t.screen())
            hub0 = self.pid_of('veltor_cp_hub', 'hub0')
            hold(hub0)
            try:
                t.type('log domain@hub0 log=cp')
                self.assertTrue(t.wait_for(r'^Log from domain@hub0 '), t.screen())
                t.key('C-c')
                self.assertTrue(t.wait_for(r'Error msg=Interrupted\n(.*\n)*<interrupted>\n' +
                                           on_screen(prompt('(domain0@hub0)> '))), t.screen())
            finally:
                os.kill(hub0, signal.SIGCONT)
            self.assertEqual(t.count('<interrupted>'), 1)
            self.assertTrue(t.command('disconnect node', prompt('(domain0)> ')), t.screen())
            t.type('disconnect domain')
            self.assertTrue(t.wait_for(on_screen(prompt('> ')) + '$'), t.screen())
            t.key('C-d')
            self.assertEqual(t.exit_status(), 0, t.screen())
        finally:
            t.close()
        self.assertEqual(read(history).splitlines(),
                         ['frobnicate', 'hello hub7', 'connect domain', '  ha check', 'show state', 'alias scd=show state', 'scd', 'connect context nf1',
                          'connect node hub0', 'disconnect context', 'start domain', 'set state timeout=3600',
                          'log domain@hub0 log=cp', 'disconnect node', 'disconnect domain'])
        self.assertEqual(stat.S_IMODE(os.stat(history).st_mode), 0o600)

    def test_z_stop_domain(self):
        d = self.domain
        # A process of another domain whose command line also ends in hub0, and a stray of this one.
        other = look_alike('veltor_cp_hub', os.path.join(self.prefix.path, 'etc/veltor-hub/domain1/domain.xml'), 'hub0')
        stray = look_alike('veltor_cp_config', d.hub_cfg, 'config0')
        try:
            self.assertTrue(wait_until(lambda: b'-demon' in b''.join(args_of(other.pid)) and
                                       b'-demon' in b''.join(args_of(stray.pid)), 10))
            pids = [self.pid_of(p, n) for p, n in AGENTS]
            code, out, err = self.run_hub(['stop domain'])
            self.assertEqual(code, 0, err)
            rows = [l for l in out.splitlines() if l.startswith('   * veltor_cp')]
            self.assertEqual(rows, ['   * %s%s stopped pid=%d' % (p.ljust(20), n.ljust(10), pid)
                                    for (p, n), pid in list(zip(AGENTS, pids))[::-1]], out)
            # The agents take their PID files away as they end; the router ends at once and leaves its own.
            self.assertEqual([os.path.exists(self.pid_file(p, n)) for p, n in AGENTS], [True, False, False])
            self.assertIn('Found stray process with PID %d. stopped ' % stray.pid, out)
            for pid in pids:
                self.assertFalse(alive(pid), pid)
            self.assertIsNotNone(stray.wait(10))
            self.assertIsNone(other.poll())
            # A live process that is no agent, named by a stale PID file, is left running.
            sleeper = subprocess.Popen(['sleep', '600'])
            try:
                with open(self.pid_file('veltor_cp_router', 'router0'), 'w') as f:
                    f.write('%d\n' % sleeper.pid)
                code, out, err = self.run_hub(['stop domain'])
                self.assertIn('   ? %s%s' % ('veltor_cp_router'.ljust(20), 'router0'.ljust(10)), out)
                self.assertIsNone(sleeper.poll())
                self.assertIn('   * %s%s already stopped=' % ('veltor_cp_hub'.ljust(20), 'hub0'.ljust(10)), out)
                # Pointed at another domain's hub0 (the PID files lie in a tree the domain's account writes),
                # the stop leaves it running.
                with open(self.pid_file('veltor_cp_hub', 'hub0'), 'w') as f:
                    f.write('%d\n' % other.pid)
                code, out, err = self.run_hub(['stop domain'])
                self.assertIn('   ? %s%s not stopped pid=%d (not the veltor_cp_hub of %s)'
                              % ('veltor_cp_hub'.ljust(20), 'hub0'.ljust(10), other.pid, d.hub_cfg), out)
                self.assertIsNone(other.poll())
                os.unlink(self.pid_file('veltor_cp_hub', 'hub0'))
                # Start again: the stale file and the stray do not count as running.
                code, out, err = self.run_hub(['start domain'])
                self.assertEqual(out.count(' started with new pid='), 3, out + err)
                self.assertTrue(all(alive(self.pid_of(p, n)) for p, n in AGENTS))
            finally:
                sleeper.kill()
                sleeper.wait()
        finally:
            other.kill()
            other.wait()
            if stray.poll() is None:
                stray.kill()
                stray.wait()



class Contexts(unittest.TestCase):
    """The shared context commands in the hub shell, one round each, on a domain0 started by "start domain"
    whose config0 and hub0 hold a context nf1 the test creates itself."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, CONTEXT_PROGRAMS)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        # The hub context template, with the daemons' logs named by their codes, as the agent's log reader finds them.
        text = read(os.path.join(ROOT, 'scripts/example', 'veltorHubConfig.xml'))
        text = text.replace('flushd-???.log', 'fs-???.log').replace('vrpd-???.log', 'qs-???.log')
        with open(os.path.join(cls.prefix.path, 'var/lib/veltor-hub', d.name, 'veltorHubConfig.xml'), 'w') as f:
            f.write(text)
        cls.endpoint = 'ipc://%s/hub.req.hub0' % d.run_dir
        cls.started = cls.prefix.run(['start domain'], name=HUB)
        if cls.started[0] != 0 or not all(d.registered(n) for n in ('config0', 'hub0')):
            cls.tearDownClass()
            raise RuntimeError('start domain: %r' % (cls.started,))
        v = vrp()
        cls.ask(v.Message.SUBSYSTEM_INIT, 'config0')
        for node in ('config0', 'hub0'):
            reply = cls.ask(v.Message.CONTEXT_CREATE_REQUEST, node, context_create_request={'context_name': 'nf1'})
            if reply.command != v.Message.OK_RESPONSE:
                cls.tearDownClass()
                raise RuntimeError('create nf1 on %s: %s' % (node, reply))
        cls.hub_ctx = os.path.join(d.hub_tree, 'hub0', 'context_nf1', 'veltorHubConfig.xml')

    @classmethod
    def tearDownClass(cls):
        cls.prefix.run(['stop context nf1@hub0'], name=HUB)
        cls.prefix.run(['stop domain'], name=HUB)
        cls.prefix.cleanup()

    @classmethod
    def ask(cls, command, destination, **fields):
        v = vrp()
        m = v.Message()
        m.command = command
        m.destination_node = destination
        for name, values in fields.items():
            getattr(m, name).SetInParent()
            for k, val in values.items():
                setattr(getattr(m, name), k, val)
        reply = shelldomain.vrpc.exchange(cls.endpoint, m, 10)
        if reply is None:
            raise AssertionError('no reply from ' + destination)
        return reply

    def run_hub(self, args):
        return self.prefix.run(args, name=HUB)

    def hub_daemons(self):
        run = os.path.join(self.domain.run_dir, 'hub0', 'context_nf1', 'run')
        return tuple(program_args(os.path.join(run, f), program)
                     for f, program in (('flushd.pid', 'veltor_flushd'), ('vrpd.pid', 'veltor_vrpd')))

    def test_info_context(self):
        v = vrp()
        code, out, err = self.run_hub(['info context; info context nf1@hub0 get-detail'])
        self.assertEqual((code, err), (0, ''), out)
        lines = out.splitlines()
        at = [i for i, l in enumerate(lines) if l == CONTEXT_INFO_HEADER]
        self.assertEqual(len(at), 2, out)
        # Every node but the router, each with its rows and a closing line; one node with a context, no closing.
        for (start, end), nodes, name, detail, closing in (((at[0], at[1]), ('config0', 'hub0'), '', False, True),
                                                           ((at[1], len(lines)), ('hub0',), 'nf1', True, False)):
            self.assertEqual(lines[start + 1], '-' * 136)
            expected = []
            for node in nodes:
                fields = {'get_size_on_disk': detail}
                if name:
                    fields['context_name'] = name
                items = self.ask(v.Message.CONTEXT_INFO_REQUEST, node, context_info_request=fields).context_info_response.items
                self.assertIn('nf1', [i.context_name for i in items])
                expected += [info_row(node, i, detail) for i in items] + (['-' * 123] if closing else [])
            body = [l.rstrip() for l in lines[start + 2:end] if l.strip() and not l.startswith('   * ')]
            self.assertEqual(body, [l.rstrip() for l in expected], out)

    def test_start_and_stop_context_on_hub0(self):
        code, out, err = self.run_hub(['start context nf1@hub0 nolog=true'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertRegex(out, r'(?m)^   \+ hub0                 started Successfully started context processes: nf1@hub0$')
        self.assertNotRegex(out, r'(?m)^   . config0')
        self.assertTrue(wait_until(lambda: all(self.hub_daemons()), 30), self.hub_daemons())
        flushd, vrpd = self.hub_daemons()
        self.assertIn(self.hub_ctx.encode(), flushd + vrpd)
        code, out, err = self.run_hub(['info context nf1@hub0'])
        self.assertRegex(plain(out), r'(?m)^hub0 +nf1 .* RUNNING ', out)
        code, out, err = self.run_hub(['stop context nf1@hub0'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertRegex(out, r'(?m)^   \+ hub0                 stopped \S')
        self.assertEqual(self.hub_daemons(), (None, None))
        code, out, err = self.run_hub(['info context nf1@hub0'])
        self.assertRegex(plain(out), r'(?m)^hub0 +nf1 .* DOWN ', out)

    def test_stop_context_that_had_to_kill_the_flush_daemon_fails_naming_it(self):
        code, out, err = self.run_hub(['start context nf1@hub0 nolog=true'])
        self.assertEqual((code, err), (0, ''), out)
        self.assertTrue(wait_until(lambda: all(self.hub_daemons()), 30), self.hub_daemons())
        run = os.path.join(self.domain.run_dir, 'hub0', 'context_nf1', 'run')
        flushd = int(read(os.path.join(run, 'flushd.pid')).strip())
        # Held still, as a flush daemon stuck in its close would be: the agent kills it 10 s after asking it to end.
        hold(flushd)
        code, out, err = self.run_hub(['stop context nf1@hub0'])
        self.assertEqual(code, 1, out + err)
        self.assertRegex(out, r'(?m)^   x hub0 +error +veltor_flushd pid=%d did not end within 10 s of SIGTERM and was '
                              r'killed: the engine flushes it had begun may not be stored' % flushd)
        self.assertNotIn('Successfully stopped', out)
        self.assertEqual(self.hub_daemons(), (None, None))
        self.assertFalse(alive(flushd))

    def test_log_of_the_hub_agent(self):
        code, out, err = self.run_hub(['log domain@hub0 log=cp'])
        self.assertEqual((code, err), (0, ''), out)
        lines = out.splitlines()
        at = [i for i, l in enumerate(lines) if l.startswith('Log from ')]
        self.assertEqual(len(at), 1, out)
        printed = lines[at[0] + 1:]
        logs = sorted(glob.glob(os.path.join(self.domain.logdir_hub, 'hub0', 'cp*')), key=os.path.getmtime)
        self.assertTrue(printed and logs, out)
        # The agent goes on writing: the printed lines are a run of its file.
        file_lines = [l for l in read(logs[-1]).splitlines() if l.strip()]
        starts = [i for i, l in enumerate(file_lines) if l == printed[0]]
        self.assertTrue(any(file_lines[i:i + len(printed)] == printed for i in starts), printed[:3])


class Agents(unittest.TestCase):
    """A domain whose agent programs are missing, or whose agent only seems to run: the start's waits, the
    last run's error lines and the hub0 check that gets no answer. Each test has a prefix of its own."""

    def setUp(self):
        self.prefix = ShellPrefix(BIN)
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix)
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.prefix.cleanup()

    def run_hub(self, args):
        return self.prefix.run(args, name=HUB)

    def without_programs(self):
        d = self.domain
        empty = os.path.join(self.prefix.path, 'nobin')
        os.makedirs(empty, exist_ok=True)
        with open(d.hub_cfg) as f:
            text = f.read()
        with open(d.hub_cfg, 'w') as f:
            f.write(text.replace('<BinDir>%s</BinDir>' % self.prefix.bin, '<BinDir>%s</BinDir>' % empty))
        # Root takes the agents from the installation's own bin whatever BinDir says: they go there too (the
        # prefix is this test's own).
        if os.geteuid() == 0:
            for program in ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub'):
                os.remove(os.path.join(self.prefix.bin, program))

    def test_every_agent_of_the_table_starts_registers_and_stops(self):
        d = self.domain
        for name in ('config1', 'hub1'):
            d.cert(d.hub_tree, name, 'node-id=' + name)
            shutil.copy(os.path.join(d.hub_tree, name + '.cert'), os.path.join(d.hub_tree, 'client_certs'))
        code, out, err = self.run_hub(['start domain'])
        self.assertEqual(code, 0, err)
        rows = [l for l in out.splitlines() if l.startswith('   * veltor_cp')]
        self.assertEqual([l[5:25].rstrip() for l in rows],
                         ['veltor_cp_router'] + ['veltor_cp_config'] * 2 + ['veltor_cp_hub'] * 2, out)
        agents = [('veltor_cp_router', 'router0'), ('veltor_cp_config', 'config0'), ('veltor_cp_config', 'config1'),
                  ('veltor_cp_hub', 'hub0'), ('veltor_cp_hub', 'hub1')]
        pids = {}
        for program, node in agents:
            text = read(os.path.join(d.run_dir, node, 'run', program + '.pid')).strip()
            self.assertTrue(text.isdigit(), node)
            pids[node] = int(text)
            self.assertEqual(args_of(pids[node]), [os.path.join(self.prefix.bin, program).encode(), b'-demon',
                                                   d.hub_cfg.encode(), node.encode()])
        self.assertTrue(all(d.registered(n) for n in ('config0', 'config1', 'hub0', 'hub1')))
        code, out, err = self.run_hub(['list nodes'])
        rows = [l[5:20].rstrip() for l in out.splitlines()
                if l.startswith('   * ') and not re.match(r'   \* (found|connecting) ', l)]
        self.assertEqual(sorted(rows), sorted(pids), out)
        code, out, err = self.run_hub(['stop domain'])
        self.assertEqual(code, 0, err)
        stopped = re.findall(r'^   \* (\S+)\s+(\S+)\s+ stopped pid=(\d+)$', out, re.M)
        self.assertEqual(sorted((n, int(p)) for _, n, p in stopped), sorted(pids.items()), out)
        self.assertEqual([s[0] for s in stopped], ['veltor_cp_hub'] * 2 + ['veltor_cp_config'] * 2 + ['veltor_cp_router'])
        for node, pid in pids.items():
            self.assertFalse(alive(pid), node)

    def test_start_domain_says_an_agent_that_ended_during_it(self):
        d = self.domain
        router = os.path.join(self.prefix.bin, 'veltor_cp_router')
        shell = subprocess.Popen([self.prefix.shell(HUB), 'start domain'], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=self.prefix.env(), text=True)
        try:
            # The router, ended by SIGTERM as soon as it has recorded itself, while the start goes on.
            pid = shelldomain.signal_recorded(os.path.join(d.run_dir, 'router0', 'run', 'veltor_cp_router.pid'),
                                              'veltor_cp_router', d.hub_cfg, signal.SIGTERM)
            out, err = shell.communicate(timeout=120)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.communicate()
            self.run_hub(['stop domain'])
        self.assertTrue(pid, out + err)
        self.assertEqual(shell.returncode, 1, out + err)
        said = re.findall(r'(?m)^   (?:! veltor_cp_router router0 \(pid %d\)|Error: %s) ended during its start'
                          % (pid, re.escape(router)), err)
        self.assertEqual(len(said), 1, err)
        # The other agents started; without the router none can register, and none is waited for.
        self.assertEqual(len(re.findall(r'(?m)^   \* veltor_cp_(config|hub) +started with new pid=', out)), 2, out)
        self.assertNotIn('did not answer within', err)
        self.assertNotIn('not registered with router0', err)

    def test_an_agent_that_ends_while_start_domain_asks_through_it_is_said_at_once(self):
        # Typed at a terminal: the start asks router0 through the hub agent it started whether the agents
        # registered; router0, held still once it serves and before the other agents start (the configuration
        # agent's program waits at a gate until then), does not answer, so the hub agent holds the question for its
        # own 10 s, while the shell would wait for the answer up to its time-out of 600 s. The hub agent ended
        # (SIGTERM) while the question is out: its end is said at once, with nobody left to ask about config0, while
        # that wait would still go on, and the prompt comes back.
        d = self.domain
        gate = os.path.join(self.prefix.path, 'gate')
        program = os.path.join(self.prefix.bin, 'veltor_cp_config')
        os.remove(program)
        with open(program, 'w') as f:
            f.write('#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\nexec %s "$@"\n'
                    % (gate, os.path.join(self.prefix.built, 'veltor_cp_config')))
        os.chmod(program, 0o755)
        t = Terminal(self.prefix, [self.prefix.shell(HUB)])
        self.addCleanup(t.close)
        p = prompt('(domain0)> ')
        self.assertTrue(t.wait_for(on_screen(p)), t.screen())
        self.assertTrue(t.command('set state timeout=600', p), t.screen())
        shells = shelldomain.processes(lambda args: args[0] == self.prefix.shell(HUB))
        self.assertEqual(len(shells), 1)
        t.type('start domain')
        started = r'(?m)^   \* veltor_cp_router +started with new pid=(\d+) '
        screen = t.wait_for(started, 60)
        self.assertTrue(screen, t.screen())
        router = int(re.search(started, screen).group(1))
        hold(router)
        self.addCleanup(lambda: alive(router) and os.kill(router, signal.SIGCONT))
        open(gate, 'w').close()
        self.assertTrue(wait_until(lambda: shelldomain.waits_in_poll(shells[0], 100000), 60, 0.01), t.screen())
        pid = shelldomain.signal_recorded(os.path.join(d.run_dir, 'hub0', 'run', 'veltor_cp_hub.pid'), 'veltor_cp_hub',
                                          d.hub_cfg, signal.SIGTERM)
        self.assertTrue(pid)
        ended = re.escape('   ! veltor_cp_hub hub0 (pid %d) ended during its start' % pid) + r'\n' + on_screen(p)
        screen = t.wait_for(ended, 120)
        self.assertTrue(screen, 'the shell still waits for the answer of an agent that ended:\n' + t.screen())
        self.assertIn('\n   ! the agent at [ipc://%s/hub.req.hub0] ended before router0 answered: whether these '
                      'registered is not known: config0\n' % d.run_dir, screen)
        self.assertNotIn('did not answer within', screen)
        os.kill(router, signal.SIGCONT)
        self.assertTrue(t.command('stop domain', p), t.screen())
        t.key('C-d')
        self.assertEqual(t.exit_status(), 0, t.screen())

    def test_start_order_and_missing_programs(self):
        d = self.domain
        self.without_programs()
        for name in ('config1', 'xhub2', 'harouter0', 'haconfig0'):
            d.cert(d.hub_tree, name, 'node-id=' + name)
        # A stale PID file: its process is gone.
        gone = subprocess.Popen(['true'])
        gone.wait()
        os.makedirs(os.path.join(d.run_dir, 'config1', 'run'))
        with open(os.path.join(d.run_dir, 'config1', 'run', 'veltor_cp_config.pid'), 'w') as f:
            f.write(str(gone.pid))
        code, out, err = self.run_hub(['start domain'])
        # No agent runs: the start fails.
        self.assertEqual(code, 1, err)
        rows = [l for l in out.splitlines() if l.startswith('   * veltor_cp')]
        kinds = [l[5:25].rstrip() for l in rows]
        self.assertEqual(kinds, ['veltor_cp_router'] + ['veltor_cp_config'] * 2 + ['veltor_cp_hub'] * 2, out)
        # The wait's dots are for a terminal: through a pipe a row is its head and its end.
        stale = [r for r in rows if ' error starting new pid=' in r]
        self.assertEqual(stale, ['   * %s error starting new pid=%s public-key=%s' % (
            'veltor_cp_config'.ljust(20), str(gone.pid).ljust(8), os.path.join(d.hub_tree, 'config1.cert'))])
        self.assertEqual([r for r in rows if r not in stale], [r[:25] for r in rows if r not in stale], out)
        self.assertEqual(err.count('   Error: '), 4, err)
        # No agent ran, so none logged anything during this start: no log is named.
        self.assertNotIn('log file', err)
        self.assertNotIn('Errors logged by', out)

    def test_a_start_row_stays_one_row_at_a_terminal_however_long_the_start(self):
        # The configuration agent's program returns only once the test has seen the start's wait on the screen (a
        # dot after the row's head), the agent recorded meanwhile: the row an operator reads is still the row.
        d = self.domain
        for name in ('router0', 'hub0'):
            os.remove(os.path.join(d.hub_tree, name + '.cert'))
        gate = os.path.join(self.prefix.path, 'gate')
        program = os.path.join(self.prefix.bin, 'veltor_cp_config')
        os.remove(program)
        with open(program, 'w') as f:
            f.write('#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\n' % gate)
        os.chmod(program, 0o755)
        term = Terminal(self.prefix, [self.prefix.shell(HUB), 'start domain'])
        self.addCleanup(term.close)
        head = '   * ' + 'veltor_cp_config'.ljust(20)
        self.assertTrue(term.wait_for('^' + re.escape(head) + r'\.', 60), term.screen())
        agent = look_alike('veltor_cp_config', d.hub_cfg, 'config0')
        self.processes.append(agent)
        run = os.path.join(d.run_dir, 'config0', 'run')
        os.makedirs(run, exist_ok=True)
        with open(os.path.join(run, 'pid.new'), 'w') as f:
            f.write('%d\n' % agent.pid)
        os.rename(os.path.join(run, 'pid.new'), os.path.join(run, 'veltor_cp_config.pid'))
        open(gate, 'w').close()
        self.assertEqual(term.exit_status(60), 0, term.screen())
        rows = [l for l in term.screen().splitlines() if l.startswith('   * veltor_cp')]
        self.assertEqual(rows, [head + ' started with new pid=%s public-key=%s' % (
            str(agent.pid).ljust(8), os.path.join(d.hub_tree, 'config0.cert'))], term.screen())

    @unittest.skipIf(os.geteuid() != 0, 'the refusal applies to root')
    def test_root_starts_only_programs_nobody_else_can_change(self):
        d = self.domain
        self.without_programs()
        for name in ('config0', 'hub0'):
            os.remove(os.path.join(d.hub_tree, name + '.cert'))
        # The installation's own program, which root takes whatever BinDir names, made writable by others.
        program = os.path.join(self.prefix.bin, 'veltor_cp_router')
        marker = os.path.join(self.prefix.path, 'ran')
        with open(program, 'w') as f:
            f.write('#!/bin/sh\ntouch %s\n' % marker)
        os.chmod(program, 0o777)
        code, out, err = self.run_hub(['start domain'])
        self.assertEqual(code, 1, err)
        self.assertIn('   Error: %s is writable by its group or by others\n' % program, err)
        self.assertFalse(os.path.exists(marker))

    def test_start_domain_shows_only_the_errors_of_this_start(self):
        # Errors of an earlier run (an operator's typos of an hour ago) stay out. An error an agent logs while
        # this start runs shows under a heading naming the agent and its log; a start that adds none shows none.
        d = self.domain
        code, out, err = self.run_hub(['start domain'])
        self.assertEqual(code, 0, out + err)
        self.assertTrue(all(d.registered(n) for n in ('config0', 'hub0')))
        self.run_hub(['stop domain'])
        for node in ('router0', 'config0', 'hub0'):
            with open(d.log_of(node), 'a') as f:
                f.write(log_line('ERROR', 'an hour ago on ' + node))
        # A store file that is no database: the configuration agent logs its error as it starts, before it
        # registers, and the shell scans the logs once it has.
        junk = os.path.join(xpath(d.hub_cfg, '//ConfigDB/RootDir'), 'junk')
        os.makedirs(junk, exist_ok=True)
        with open(os.path.join(junk, 'VELTORCONFIG.SQDB'), 'w') as f:
            f.write('not a database\n' * 200)
        t = Terminal(self.prefix, [self.prefix.shell(HUB)])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            mark = len(t.screen().rstrip())
            self.assertTrue(t.command('start domain', p, 60), t.screen())
            shown = t.screen()[mark:]
            self.assertNotIn('an hour ago', shown)
            headings = re.findall(r'^Errors logged by (\S+ \S+) during this start, in (\S+):$', shown, re.M)
            self.assertEqual([h[0] for h in headings], ['veltor_cp_config config0'], shown)
            self.assertEqual(os.path.dirname(headings[0][1]), os.path.join(d.logdir_hub, 'config0'))
            after = shown.split(headings[0][1] + ':\n', 1)[1].splitlines()
            self.assertRegex(after[0], r' ERROR .*Unable to DB.ApplyMigrations to file err=')
            self.assertNotIn('not registered', shown)
            # Everything runs already: nothing was logged, nothing is shown.
            mark = len(t.screen().rstrip())
            self.assertTrue(t.command('start domain', p, 60), t.screen())
            self.assertIn('already running with pid=', t.screen()[mark:])
            self.assertNotIn('Errors logged by', t.screen()[mark:])
        finally:
            t.close()
            self.run_hub(['stop domain'])

    def test_the_first_list_nodes_after_start_domain_answers(self):
        # The shell starts with no agent running, connected to where the hub agent will listen: once start
        # domain has started the agents and seen them register, the first list nodes answers.
        d = self.domain
        t = Terminal(self.prefix, [self.prefix.shell(HUB)])
        try:
            p = prompt('(domain0)> ')
            self.assertTrue(t.wait_for(on_screen(p)), t.screen())
            self.assertIn('   * connecting to domain0 at ipc://%s/hub.req.hub0\n' % d.run_dir, t.screen())
            self.assertTrue(t.command('start domain', p, 60), t.screen())
            mark = len(t.screen())
            self.assertTrue(t.command('list nodes', p, 60), t.screen())
            self.assertEqual(sorted(re.findall(r'^   \* (\S+) ', t.screen()[mark:], re.M)), ['config0', 'hub0', 'router0'],
                             t.screen())
            self.assertNotIn('Timeout', t.screen())
            self.assertNotIn('not registered', t.screen())
        finally:
            t.close()
            self.run_hub(['stop domain'])

    def agent_pid(self, node, program):
        """The agent's PID while its PID file names a live one of this domain, else None."""
        text = read(os.path.join(self.domain.run_dir, node, 'run', program + '.pid')).strip()
        args = args_of(int(text)) if text.isdigit() else []
        return int(text) if args and args[0].endswith(program.encode()) and self.domain.hub_cfg.encode() in args else None

    def test_start_domain_with_a_dead_hub_agent(self):
        # router0 and config0 run and the hub agent was killed: start domain starts it, and nobody asks it for its
        # clock first.
        code, out, err = self.run_hub(['start domain'])
        self.assertEqual(code, 0, out + err)
        try:
            hub = self.agent_pid('hub0', 'veltor_cp_hub')
            self.assertTrue(hub, out)
            os.kill(hub, signal.SIGKILL)
            self.assertTrue(wait_until(lambda: not alive(hub), 10))
            t = Terminal(self.prefix, [self.prefix.shell(HUB)])
            try:
                p = prompt('(domain0)> ')
                self.assertTrue(t.wait_for(on_screen(p)), t.screen())
                self.assertTrue(t.command('start domain', p, 60), t.screen())
                shown = plain(t.screen())
                for word in ('cannot contact', 'drift check', 'retries', 'did not answer', 'not registered'):
                    self.assertNotIn(word, shown)
                started = [l for l in shown.splitlines() if l.startswith('   * veltor_cp_')]
                self.assertEqual([(l[5:25].rstrip(), 'started with new pid=' in l, 'already running' in l) for l in started],
                                 [('veltor_cp_router', False, True), ('veltor_cp_config', False, True),
                                  ('veltor_cp_hub', True, False)], shown)
                mark = len(t.screen())
                self.assertTrue(t.command('list nodes', p, 60), t.screen())
                self.assertEqual(sorted(re.findall(r'^   \* (\S+) ', t.screen()[mark:], re.M)), ['config0', 'hub0', 'router0'],
                                 t.screen())
            finally:
                t.close()
        finally:
            self.run_hub(['stop domain'])

    def test_hub_unreachable(self):
        # The hub agent listens but is stopped: each connect (the start-up one, then the typed one) says once that
        # its check got no answer, and why, without asking again.
        d = self.domain
        code, out, err = self.run_hub(['start domain'])
        self.assertEqual(code, 0, out + err)
        hub = self.agent_pid('hub0', 'veltor_cp_hub')
        self.assertTrue(hub, out)
        try:
            hold(hub)
            try:
                code, out, err = self.run_hub(['connect domain domain0; show state'])
            finally:
                os.kill(hub, signal.SIGCONT)
            self.assertEqual(code, 1, out + err)
            line = ("   ! cannot contact [hub0] for timestamp drift check: Timeout: this node's agent at "
                    "[ipc://%s/hub.req.hub0] did not answer within 1 s\n" % d.run_dir)
            self.assertEqual((err.count(line), err.count('cannot contact')), (2, 2), err)
            self.assertEqual(err.count('   ! connected to domain [domain0] but [hub0] did not answer\n'), 2, err)
            self.assertNotIn('retries', err)
            self.assertNotIn('Config name', out)
        finally:
            self.run_hub(['stop domain'])

if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
