#!/usr/bin/python3
"""changeuser of both shells on the one-node domain laid out as install domain lays it out, typed into the
built shells in a terminal (tmux). Root only: everything the test runs for the shells runs in a mount namespace
that a holder process keeps, whose /etc/passwd and /etc/group are scratch copies holding the account "ops" (ps
and find are run there too, so that they name it). The probe side runs against the test's own router,
configuration and hub agents; the hub side's agents are started by the hub shell. Before each hand-over, a
table of what the domain's old account could write into its files and trees (paths outside the domain, links
planted in it) is refused with nothing changed.
    changeuser_shell_test.py BINDIR"""
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, Namespace, OneNodeDomain, ShellPrefix, Terminal, edit_xml, plain,  # noqa: E402
                         plant_link, program_args, read, tree_manifest, vrp, wait_until, xpath)
import shelldomain  # noqa: E402

BIN = None
HOST = socket.gethostname()[:63]
CONFIRM = 'Enter YES to continue : '
RULE = '-' * 61 + ' '


def create_contexts(ask, node, names, elsewhere=()):
    """config0's store initialized and each context made on config0 and on the node, by requests of the test;
    the contexts `elsewhere` on config0 only (another node of the domain holds them)."""
    v = vrp()
    steps = [('config0', v.Message.SUBSYSTEM_INIT, None)]
    for name in names:
        steps += [('config0', v.Message.CONTEXT_CREATE_REQUEST, name), (node, v.Message.CONTEXT_CREATE_REQUEST, name)]
    steps += [('config0', v.Message.CONTEXT_CREATE_REQUEST, name) for name in elsewhere]
    for destination, command, name in steps:
        m = v.Message()
        m.command = command
        m.destination_node = destination
        if name:
            m.context_create_request.context_name = name
        reply = ask(m)
        if reply is None or (name and reply.command != v.Message.OK_RESPONSE):
            raise RuntimeError('%s on %s: %s' % (command, destination, reply))


class Stand:
    """Processes that look like the system's programs: copies of tail named after them, following a file."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.processes = []

    def start(self, program, *args):
        path = os.path.join(self.directory, program)
        if not os.path.exists(path):
            shutil.copy('/usr/bin/tail', path)
        p = subprocess.Popen([path, '-f'] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()


@unittest.skipUnless(os.geteuid() == 0, 'handing files to another account needs root')
class Case(unittest.TestCase):
    SHELL = 'veltorctl_probe'
    DOMAIN = 'domain0'
    PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe', 'cli_test_mkcert')

    def setUp(self):
        self.prefix = ShellPrefix(BIN, self.PROGRAMS)
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix, self.DOMAIN, installed=True)
        self.ns = Namespace(self.prefix.path)
        self.addCleanup(self.ns.close)
        self.stand = Stand(os.path.join(self.prefix.path, 'stand'))
        self.addCleanup(self.stand.stop)
        self.decoys = Stand(os.path.join(self.prefix.path, 'decoy'))
        self.addCleanup(self.decoys.stop)
        self.outside = os.path.join(self.prefix.path, 'outside')
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, 'keep'), 'w') as f:
            f.write('root owns this\n')
        # A tree of root's with a private key, that no attack may change.
        self.victim = os.path.join(self.prefix.path, 'victim')
        os.makedirs(os.path.join(self.victim, 'domain0'))
        with open(os.path.join(self.victim, 'domain0', 'key'), 'w') as f:
            f.write('private\n')
        os.chmod(os.path.join(self.victim, 'domain0', 'key'), 0o600)

    def inline(self, line, answer='', wrap=()):
        r = subprocess.run(self.ns.enter(list(wrap) + [self.prefix.shell(self.SHELL), line]), input=answer,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.prefix.env(), text=True,
                           timeout=180)
        return r.returncode, r.stdout, r.stderr

    def typed(self, prompt, line, done, seconds=180):
        """Types the line in a terminal, checks the layout shows in red, types YES and waits for `done`; the
        screen's text and its coloured form."""
        t = Terminal(self.prefix, self.ns.enter([self.prefix.shell(self.SHELL)]), width=300)
        self.addCleanup(t.close)
        self.assertTrue(t.wait_for(re.escape(prompt.rstrip()), 60), t.screen())
        t.type(line)
        self.assertTrue(t.wait_for(re.escape(CONFIRM.rstrip()), 120), t.screen())
        coloured = t.tmux('capture-pane', '-p', '-e', '-S', '-20000', '-t', 'shell')
        t.type('YES')
        self.assertTrue(t.wait_for(re.escape(done), seconds), t.screen())
        self.assertTrue(wait_until(lambda: t.screen().rstrip().endswith(prompt.rstrip()), 60), t.screen())
        return plain(t.screen()), coloured

    def attacks(self, cases, trees, alive):
        """Each attack of the table refused before anything changed: the refusal names the file, the key and
        the value; the victim tree is as it was, ops owns nothing, the domain's processes still run."""
        for attack, said in cases:
            before = tree_manifest(self.victim)
            undo = attack()
            try:
                code, out, err = self.inline('changeuser domain %s ops.ops' % self.DOMAIN, 'YES\n')
            finally:
                undo()
            for text in said + ('Error : changeuser refused, nothing was changed',):
                self.assertIn(text, err, '%s\n%s%s' % (said, out, err))
            self.assertNotEqual(code, 0, out + err)
            self.assertNotIn(CONFIRM, out, said)
            self.assertEqual(tree_manifest(self.victim), before, said)
            self.assertEqual(self.ns.ops_owned(list(trees) + [self.victim]), [], said)
            for p in alive():
                self.assertTrue(p, said)

    def assertRed(self, coloured, text):
        at = coloured.find(text)
        self.assertGreaterEqual(at, 0, coloured)
        self.assertRegex(coloured[:at], r'\x1b\[31m[^\x1b]*(\n[^\x1b]*)*$', text)

    def refusals(self, trees, alive, extra=()):
        """The refusals, each before anything changed: usage, not root, the account, unknown domain, "yes"."""
        nobody = ['setpriv', '--reuid=%d' % self.ns.uid, '--regid=%d' % self.ns.uid, '--clear-groups']
        cases = (('changeuser domain domain0', '', (), 'Usage : changeuser domain <domain-name> username \n'),
                 ('changeuser', '', (), 'Usage : changeuser domain <domain-name> username \n'),
                 ('changeuser domain domain0 ops.ops', '', nobody,
                  'Error : changeuser command needs to be run as root \n'),
                 ('changeuser domain domain0 ops', '', (), 'new user name must be in user.group format. Try ops.ops\n'),
                 ('changeuser domain domain0 nosuchuser.nosuchgroup', '', (),
                  'Error: in supplied user name nosuchuser.nosuchgroup err='),
                 ('changeuser domain domain7 ops.ops', '', (),
                  'Error: Invalid domain (cant find domain certificate file) domain7\n'),
                 ('changeuser domain domain0 ops.ops', 'yes\n', (), None)) + tuple(extra)
        for line, answer, wrap, said in cases:
            code, out, err = self.inline(line, answer, wrap)
            if said is None:
                self.assertIn(CONFIRM + '\x1b[mCancelled due to user request\n', out, line)
                self.assertNotIn('Stopping', out, line)
            else:
                self.assertIn(said, err, line + out + err)
                self.assertNotIn(CONFIRM, out, line)
            self.assertEqual(self.ns.ops_owned(trees), [], line)
            for p in alive:
                self.assertIsNone(p.poll(), line)


class ProbeNode(Case):
    """changeuser on the probe tree: two contexts made by the domain's agents, stand-ins for a running engine,
    ping and IDS tool behind the contexts' PID files, and decoys of the same names that no context names."""

    def setUp(self):
        super().setUp()
        d = self.domain
        text = read(os.path.join(ROOT, 'scripts/example/veltorProbeConfig.xml')).replace('veltor-???.log', 'ns-???.log')
        with open(os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/veltorProbeConfig.xml'), 'w') as f:
            f.write(text)
        self.addCleanup(d.stop_all)
        d.start_all()
        code, out, err = self.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            raise RuntimeError('start domain: ' + out + err)
        # nf3 is held by another node of the domain: the probe is not asked to stop it.
        create_contexts(d.ask, 'probe0', ('nf1', 'nf2'), elsewhere=('nf3',))
        # The probe's default context, as installing the probe leaves it.
        shutil.copy(os.path.join(ROOT, 'share/veltor-probe/veltorProbeConfig.xml'),
                    os.path.join(self.prefix.path, 'share/veltor-probe'))
        code, out, err = self.prefix.run(['install context probe0 default'])
        if code != 0:
            raise RuntimeError('install context: ' + out + err)
        self.configs = [os.path.join(d.probe_tree, 'probe0', c, 'veltorProbeConfig.xml')
                        for c in ('context_nf1', 'context_nf2', 'context0')]
        # nf2's plug-in data directory is pointed outside the domain's trees, as its old owner could.
        text = read(self.configs[1])
        text = re.sub(r'<PluginsDataDirectory>[^<]*<', '<PluginsDataDirectory>%s<' % self.outside, text)
        with open(self.configs[1], 'w') as f:
            f.write(text)

    def context_pid_files(self, config):
        pid_file = xpath(config, '//App/PidFile')
        run = os.path.dirname(pid_file)
        os.makedirs(run, exist_ok=True)
        return pid_file, os.path.join(run, 'veltor_bulkping.pid'), os.path.join(run, 'snort.pid')

    def write_pid(self, path, process):
        with open(path, 'w') as f:
            f.write(str(process.pid))

    def owned_trees(self):
        """(path, recursive) of what the hand-over changes: the domain's, the probe's and each context's."""
        d = self.domain
        cfg = d.probe_cfg
        root, logs = xpath(cfg, '//Node/DomainRoot'), xpath(cfg, '//Logging/Logdir')
        trees = [(d.probe_tree, False), (root, False), (os.path.join(root, 'run'), False), (logs, False),
                 (os.path.join(d.probe_tree, 'probe0'), False), (os.path.join(root, 'probe0'), False),
                 (os.path.join(root, 'probe0/run'), False), (os.path.join(logs, 'probe0'), False)]
        for config in self.configs:
            trees.append((os.path.dirname(config), False))
            for key in ('//App/DBRoot', '//Logging/Logdir', '//App/PluginsConfDirectory'):
                trees.append((xpath(config, key), True))
        return trees

    def test_hands_the_node_to_ops(self):
        d = self.domain
        engine_pid, ping_pid, ids_pid = self.context_pid_files(self.configs[0])
        engine = self.stand.start('veltor', self.configs[0])
        ping = self.stand.start('veltor_bulkping', self.configs[0])
        ids = self.stand.start('snort', self.configs[1], os.path.dirname(self.context_pid_files(self.configs[1])[2]))
        for path, p in ((engine_pid, engine), (ping_pid, ping), (self.context_pid_files(self.configs[1])[2], ids)):
            self.write_pid(path, p)
        self.assertTrue(wait_until(lambda: program_args(engine_pid, 'veltor')))
        # Programs of the same names that belong to no context of this domain: they keep running.
        other = os.path.join(self.prefix.path, 'other-domain.xml')
        with open(other, 'w') as f:
            f.write('<x/>\n')
        decoys = [self.decoys.start(name, other) for name in ('veltor', 'veltor_bulkping', 'snort')]
        agent_before = d.probe_agent_pid()
        registrations = d.probe_registrations()

        def not_ops():
            return {path: self.ns.not_ops(path, recursive) for path, recursive in self.owned_trees()
                    if self.ns.not_ops(path, recursive)}
        # Nothing changes on a refusal or a cancel; the stand-ins still run.
        self.refusals([path for path, _ in self.owned_trees()], [engine, ping, ids] + decoys)
        self.assertTrue(not_ops())
        self.assertEqual(d.probe_agent_pid(), agent_before)

        # What the old account could have written into its files and trees, each refused by name.
        cfg, victim = d.probe_cfg, self.victim
        root, logs = xpath(cfg, '//Node/DomainRoot'), xpath(cfg, '//Logging/Logdir')
        os.makedirs(os.path.join(logs, 'probe0'), exist_ok=True)
        link = os.path.join(logs, 'probe0', 'planted')
        os.symlink(victim, link)
        self.addCleanup(os.unlink, link)

        def refused(file, key, value, why=''):
            return ('refused %s "%s" of %s' % (key, value, file), why)
        self.attacks((
            (lambda: edit_xml(cfg, 'DomainRoot', victim), refused(cfg, '//Node/DomainRoot', victim, 'outside')),
            (lambda: edit_xml(cfg, 'DomainRoot', '/'), refused(cfg, '//Node/DomainRoot', '/', 'outside')),
            (lambda: edit_xml(cfg, 'Logdir', victim + '/domain0'), refused(cfg, '//Logging/Logdir', victim + '/domain0')),
            (lambda: edit_xml(cfg, 'DomainRun', victim), refused(cfg, '//Node/DomainRun', victim)),
            (lambda: edit_xml(cfg, 'LocalRep', 'ipc://%s/domain0/key' % victim),
             refused(cfg, '//Domain/LocalRep', victim + '/domain0/key')),
            (lambda: edit_xml(self.configs[0], 'DBRoot', victim), refused(self.configs[0], '//App/DBRoot', victim)),
            (lambda: edit_xml(self.configs[1], 'DBRoot', root + '/../../../../victim'),
             refused(self.configs[1], '//App/DBRoot', root + '/../../../../victim', '".." component')),
            # Links planted in the account's own trees.
            (lambda: edit_xml(self.configs[2], 'Logdir', link),
             refused(self.configs[2], '//Logging/Logdir', link, link + ' is a symbolic link')),
            (lambda: plant_link(os.path.join(root, 'probe0', 'run'), victim),
             refused(cfg, '//Node/DomainRoot', os.path.join(root, 'probe0', 'run'), 'is a symbolic link')),
        ), [path for path, _ in self.owned_trees()], lambda: [d.probe_agent_pid() == agent_before] +
            [p.poll() is None for p in (engine, ping, ids)])

        # nf1 as relocate context leaves it on another volume: the place its root-owned record names is
        # admitted (and handed over), where the same DBRoot without the record was refused above.
        volume = os.path.join(self.prefix.path, 'volume')
        moved = os.path.join(volume, 'domain0_probe0_context_nf1')
        os.makedirs(os.path.join(moved, 'caps'))
        with open(os.path.join(moved, 'caps', 'slice'), 'w') as f:
            f.write('x')
        record = os.path.join(self.prefix.path, 'var/lib/veltor-probe/relocated/domain0/probe0/context_nf1')
        os.makedirs(os.path.dirname(record))
        with open(record, 'w') as f:
            f.write('data=%s\nlog=%s\n' % (moved, xpath(self.configs[0], '//Logging/Logdir')))
        edit_xml(self.configs[0], 'DBRoot', moved)

        previous = xpath(d.probe_cfg, '//Node/User')
        self.assertNotEqual(previous, 'ops.ops')
        out, coloured = self.typed('veltor_probe:%s(domain0)>' % HOST, 'changeuser domain domain0 ops.ops',
                                   '   ✓ SUCCESS')
        self.assertRed(coloured, RULE.rstrip() + '\nTHE FOLLOWING LAYOUT WILL BE CHANGED TO THE NEW USER ops.ops')
        layout = out.split('\n+  probe : probe0\n', 1)[1].split(RULE.rstrip() + '\n', 1)[0].splitlines()
        self.assertEqual(sorted(layout), ['   +--- context : default', '   +--- context : nf1', '   +--- context : nf2'],
                         out)
        # The domain's, the probe's and each context's line name the account each had.
        self.assertIn('   + Transferring domain owner from %s to ops.ops' % previous, out)
        self.assertIn('   * Transferring PROBE probe0  owner from %s to ops.ops' % previous, out)
        self.assertIn('   * Transferring context domain0 context context_nf1@probe0 owner from %s to ops.ops' % previous,
                      out)
        self.assertIn('Do you want to transfer the above layout to the new user [ops.ops] ?', out)
        self.assertIn('   ✓ domain0 up and running', out)
        self.assertIn('   * Stopping all context processes at : probe0', out)
        self.assertIn('   - probe0               skipped  does not hold context nf3\n', out)
        # The engine went through the domain; what the agent leaves, by the contexts' PID files.
        for p in (engine, ping, ids):
            self.assertTrue(wait_until(lambda: p.poll() is not None, 10), out)
        self.assertIn('   * stopped veltor_bulkping pid=%d of context_nf1@probe0' % ping.pid, out)
        self.assertIn('   * stopped snort pid=%d of context_nf2@probe0' % ids.pid, out)
        for name in ('veltor', 'veltor_bulkping', 'snort'):
            self.assertIn('   * Stopped %s contexts.  OK' % name, out)
        for p in decoys:
            self.assertIsNone(p.poll())

        # The agent was stopped and started again, as ops, and is back in the domain.
        self.assertIn('   * Starting domain under new user : domain0', out)
        self.assertNotEqual(d.probe_agent_pid(), agent_before)
        self.assertTrue(d.probe_agent_pid(), out)
        self.assertEqual(self.ns.user_of(d.probe_pid_file()), 'ops')
        self.assertTrue(d.registered_probe(registrations + 1), out)

        self.assertEqual(xpath(d.probe_cfg, '//Node/User'), 'ops.ops')
        for config in self.configs:
            self.assertEqual(xpath(config, '//App/User'), 'ops.ops', config)
        self.assertEqual(not_ops(), {})
        self.assertEqual(self.ns.not_ops(moved, True), [])
        self.assertEqual(self.ns.output(['find', volume, '-maxdepth', '0', '-user', 'ops']), '')
        # A plug-in tree named outside the domain's trees is left as it is, by name; the installation's own
        # plug-in directories, which the default context names, without a word.
        self.assertIn('   x Not handed over: refused //App/PluginsDataDirectory "%s" of %s: it lies outside the '
                      'domain\'s trees' % (self.outside, self.configs[1]), out)
        self.assertEqual([l for l in out.splitlines() if 'Not handed over' in l and self.configs[2] in l], [], out)
        self.assertEqual(self.ns.output(['find', self.outside, '-user', 'ops']), '')
        # The installed programs keep theirs, the directories of all domains stay root's, and of the run
        # directory's sockets only the probe agent's are ops' (the hub agents' stay theirs).
        self.assertEqual(self.ns.output(['find', self.prefix.bin, '-user', 'ops']), '')
        shared = [os.path.join(self.prefix.path, t) for t in ('etc/veltor-probe', 'var/lib/veltor-probe',
                                                               'var/log/veltor-probe', 'var/run/veltor')]
        self.assertEqual(self.ns.output(['find'] + shared + ['-maxdepth', '0', '-user', 'ops']), '')
        hub_sockets = sorted(os.path.join(d.run_dir, n) for n in os.listdir(d.run_dir) if n.startswith('hub.re'))
        self.assertTrue(hub_sockets, os.listdir(d.run_dir))
        self.assertEqual(sorted(self.ns.not_ops(d.run_dir, False)), hub_sockets)


    def test_an_engine_is_stopped_whatever_its_pid_file_holds(self):
        """Engines of nf1 run by hand on other spellings of its file, which the agent's stop (by its own
        spelling) passes over, with the PID file replaced by text: changeuser finds them by their command lines,
        as the agent finds its engines, and stops them before the hand-over, so none goes on under the old
        owner; an engine of another file keeps running."""
        d = self.domain
        engine_pid = self.context_pid_files(self.configs[0])[0]
        context_dir = os.path.dirname(self.configs[0])
        alias = os.path.join(self.prefix.path, 'alias')
        os.symlink(context_dir, alias)
        engines = [self.stand.start('veltor', os.path.join(context_dir, '.', 'veltorProbeConfig.xml')),
                   self.stand.start('veltor', os.path.join(alias, 'veltorProbeConfig.xml'))]
        with open(engine_pid + '.new', 'w') as f:
            f.write('not a process id\n')
        os.rename(engine_pid + '.new', engine_pid)
        other = os.path.join(self.prefix.path, 'other-domain.xml')
        with open(other, 'w') as f:
            f.write('<x/>\n')
        decoy = self.decoys.start('veltor', other)

        def execed(p):
            try:
                with open('/proc/%d/cmdline' % p.pid, 'rb') as f:
                    return os.path.basename(f.read().split(b'\0')[0].decode()) == 'veltor'
            except OSError:
                return False
        for p in engines + [decoy]:
            self.assertTrue(wait_until(lambda: execed(p)), p.pid)
        code, out, err = self.inline('changeuser domain domain0 ops.ops', 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn('   ✓ SUCCESS', out)
        for p in engines:
            self.assertTrue(wait_until(lambda: p.poll() is not None, 10), out)
            self.assertIn('   * stopped veltor pid=%d of context_nf1@probe0' % p.pid, out)
        self.assertIsNone(decoy.poll())

    def test_a_context_the_probe_holds_that_fails_to_stop_ends_the_hand_over(self):
        """nf2's file names no PID file, so its stop fails on the probe: changeuser stops there, with the
        probe's error row, hands nothing over and leaves the domain running; nf3, which the probe does not
        hold, is skipped, not failed."""
        d = self.domain
        agent_before, user_before = d.probe_agent_pid(), xpath(d.probe_cfg, '//Node/User')
        text = read(self.configs[1])
        with open(self.configs[1], 'w') as f:
            f.write(re.sub(r'<PidFile>[^<]*</PidFile>', '', text))
        code, out, err = self.inline('changeuser domain domain0 ops.ops', 'YES\n')
        self.assertNotEqual(code, 0, out + err)
        self.assertRegex(out, r'(?m)^   \* stopping  context nf2\n   x probe0               error    \S')
        self.assertIn('   - probe0               skipped  does not hold context nf3\n', out)
        self.assertIn('   * ERROR : unable to stop running context', err)
        self.assertNotIn('Stopping domain', out)
        self.assertEqual(d.probe_agent_pid(), agent_before)
        self.assertEqual(self.ns.ops_owned([d.probe_tree]), [])
        self.assertEqual(xpath(d.probe_cfg, '//Node/User'), user_before)


class NamedDomain(Case):
    """A probe node whose only domain is domain1, with its agent down: the checks, the start and the stop
    address the domain named."""
    DOMAIN = 'domain1'

    def test_the_named_domain_is_started_and_handed_over(self):
        d = self.domain
        self.addCleanup(d.stop_all)
        self.assertIsNone(d.probe_agent_pid())
        code, out, err = self.inline('changeuser domain domain1 ops.ops', 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn('   * domain1 not running, starting domain\n', out)
        self.assertIn('   * Stopping domain : domain1', out)
        self.assertIn('   * Starting domain under new user : domain1', out)
        self.assertNotIn('domain0', out)
        self.assertTrue(d.probe_agent_pid(), out + err)
        self.assertEqual(self.ns.user_of(d.probe_pid_file()), 'ops')
        self.assertEqual(xpath(d.probe_cfg, '//Node/User'), 'ops.ops')
        self.assertEqual(self.ns.not_ops(d.probe_tree, False), [])


class HubNode(Case):
    """changeuser on the hub tree, whose agents the hub shell starts; a context nf1 on config0 and hub0, the
    configuration store, and decoys of the hub's programs for another domain."""
    SHELL = 'veltorctl_hub'

    def setUp(self):
        super().setUp()
        d = self.domain
        text = read(os.path.join(ROOT, 'scripts/example', 'veltorHubConfig.xml'))
        template = os.path.join(self.prefix.path, 'var/lib/veltor-hub', d.name, 'veltorHubConfig.xml')
        with open(template, 'w') as f:
            f.write(text)
        # The shells run in the namespace, whose /etc/logrotate.d is a scratch directory.
        self.prefix.hub_logrotate([template], sandbox=False)
        self.addCleanup(self.stop_agents)
        code, out, err = self.inline('start domain')
        if code != 0 or not all(d.registered(n) for n in ('config0', 'hub0')):
            raise RuntimeError('start domain: ' + out + err)
        endpoint = 'ipc://%s/hub.req.hub0' % d.run_dir
        create_contexts(lambda m: shelldomain.vrpc.exchange(endpoint, m, 10), 'hub0', ('nf1',), elsewhere=('nf3',))
        # The hub's default context, as installing the hub leaves it.
        shutil.copy(os.path.join(ROOT, 'share/veltor-hub/veltorHubConfig.xml'),
                    os.path.join(self.prefix.path, 'share/veltor-hub'))
        code, out, err = self.inline('install context hub0 default')
        if code != 0:
            raise RuntimeError('install context: ' + out + err)
        self.configs = [os.path.join(d.hub_tree, 'hub0', c, 'veltorHubConfig.xml') for c in ('context_nf1', 'context0')]

    def pid_files(self):
        root = xpath(self.domain.hub_cfg, '//Node/DomainRoot')
        return {program: os.path.join(root, node, 'run', program + '.pid')
                for node, program in (('router0', 'veltor_cp_router'), ('config0', 'veltor_cp_config'),
                                      ('hub0', 'veltor_cp_hub'))}

    def stop_agents(self):
        self.inline('stop domain')
        for program, pid_file in self.pid_files().items():
            shelldomain.end_from_pid_file(pid_file, program, self.prefix.path + '/')

    def owned_trees(self):
        d = self.domain
        cfg = d.hub_cfg
        root, logs = xpath(cfg, '//Node/DomainRoot'), xpath(cfg, '//Logging/Logdir')
        trees = [(d.hub_tree, False), (root, False), (os.path.join(root, 'run'), False), (logs, False),
                 (os.path.join(xpath(cfg, '//ConfigDB/RootDir'), 'domain0'), True),
                 (os.path.join(d.hub_tree, 'hub0'), False)]
        for config in self.configs:
            trees += [(os.path.dirname(config), False), (xpath(config, '//App/DBRoot'), True),
                      (xpath(config, '//Logging/Logdir'), True)]
        for node in ('router0', 'config0', 'hub0'):
            trees += [(os.path.join(root, node), False), (os.path.join(root, node, 'run'), False),
                      (os.path.join(logs, node), False)]
        return trees

    def test_hands_the_node_to_ops(self):
        d = self.domain
        before = {program: read(path).strip() for program, path in self.pid_files().items()}
        for program, path in self.pid_files().items():
            self.assertEqual(self.ns.user_of(path), 'root', program)
        self.assertTrue(os.path.isdir(os.path.join(xpath(d.hub_cfg, '//ConfigDB/RootDir'), 'domain0')))
        # The hub's programs for another domain: nothing may signal them.
        other = os.path.join(self.prefix.path, 'other-domain.xml')
        with open(other, 'w') as f:
            f.write('<x/>\n')
        decoys = [self.decoys.start(name, other) for name in
                  ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_flushd', 'veltor_vrpd', 'veltor')]

        def not_ops():
            return {path: self.ns.not_ops(path, recursive) for path, recursive in self.owned_trees()
                    if self.ns.not_ops(path, recursive)}
        self.refusals([path for path, _ in self.owned_trees()], decoys)
        self.assertEqual({p: read(f).strip() for p, f in self.pid_files().items()}, before)

        # What the old account could have written into its files and trees, each refused by name.
        cfg, victim = d.hub_cfg, self.victim
        root = xpath(cfg, '//Node/DomainRoot')

        def refused(file, key, value, why=''):
            return ('refused %s "%s" of %s' % (key, value, file), why)

        def running():
            return [read(f).strip() == before[p] and program_args(f, p) is not None for p, f in self.pid_files().items()]
        self.attacks((
            (lambda: edit_xml(cfg, 'RootDir', victim), refused(cfg, '//ConfigDB/RootDir', victim + '/domain0', 'outside')),
            (lambda: edit_xml(cfg, 'DomainRoot', victim), refused(cfg, '//Node/DomainRoot', victim)),
            (lambda: edit_xml(cfg, 'Logdir', '/'), refused(cfg, '//Logging/Logdir', '/')),
            (lambda: edit_xml(self.configs[0], 'DBRoot', victim + '/domain0'),
             refused(self.configs[0], '//App/DBRoot', victim + '/domain0')),
            (lambda: plant_link(os.path.join(root, 'router0', 'run'), victim),
             refused(cfg, '//Node/DomainRoot', os.path.join(root, 'router0', 'run'), 'is a symbolic link')),
        ), [path for path, _ in self.owned_trees()], running)

        previous = xpath(d.hub_cfg, '//Node/User')
        self.assertNotEqual(previous, 'ops.ops')
        out, coloured = self.typed('veltor_hub:%s(domain0)> ' % HOST, 'changeuser domain domain0 ops.ops',
                                   '   ✓ SUCCESS')
        self.assertRed(coloured, RULE.rstrip() + '\nTHE FOLLOWING LAYOUT WILL BE CHANGED TO THE NEW USER ops.ops')
        layout = out.split('\n+  hub : hub0\n', 1)[1].split(RULE.rstrip() + '\n', 1)[0].splitlines()
        self.assertEqual(sorted(layout), ['   +--- context : default', '   +--- context : nf1'], out)
        self.assertIn('   * Transferring HUB hub0  owner from %s to ops.ops' % previous, out)
        self.assertIn('   * Stopping all context processes at : hub0', out)
        self.assertIn('   - hub0                 skipped  does not hold context nf3\n', out)
        self.assertNotIn('Ensuring all local', out)
        for p in decoys:
            self.assertIsNone(p.poll())
        # Every agent again, the router included, as ops.
        for program, path in self.pid_files().items():
            self.assertTrue(wait_until(lambda: program_args(path, program), 30), program + out)
            self.assertNotEqual(read(path).strip(), before[program], program)
            self.assertEqual(self.ns.user_of(path), 'ops', program + out)
        self.assertTrue(d.registered('hub0', count=2), out)
        for key in ('//Node/User', '//Server/User'):
            self.assertEqual(xpath(d.hub_cfg, key), 'ops.ops', key)
        for config in self.configs:
            self.assertEqual(xpath(config, '//App/User'), 'ops.ops', config)
        self.assertEqual(not_ops(), {})
        self.assertEqual(self.ns.output(['find', self.prefix.bin, '-user', 'ops']), '')
        shared = [os.path.join(self.prefix.path, t) for t in ('etc/veltor-hub', 'var/lib/veltor-hub',
                                                               'var/log/veltor-hub', 'var/run/veltor')]
        self.assertEqual(self.ns.output(['find'] + shared + ['-maxdepth', '0', '-user', 'ops']), '')


class Help(unittest.TestCase):
    """Both shells' help changeuser, and the usage refusal that comes before the root check."""

    def test_help_and_usage(self):
        prefix = ShellPrefix(BIN, ('cli_test_mkcert',))
        self.addCleanup(prefix.cleanup)
        OneNodeDomain(prefix)
        for shell, example, see_also in (
                ('veltorctl_probe', 'changeuser domain  domain0  darv.darv            Change user of ', 'SEE ALSO'),
                ('veltorctl_hub', 'changeuser domain domain0 darv.darv        Change user of all contexts on all hubs  '
                                  'to darv.darv', 'SEE ALSO')):
            code, out, err = prefix.run(['help changeuser'], name=shell)
            self.assertEqual(code, 0, shell)
            for heading in ('USAGE', 'DESCRIPTION', 'EXAMPLE', see_also):
                self.assertIn('\x1b[1m%s\x1b[m\n' % heading, out, shell)
            self.assertIn('  changeuser  domain <domain-name> <user-name>\n', out, shell)
            self.assertIn(example, out, shell)
            self.assertIn("'veltor.veltor'", out, shell)
            code, out, err = prefix.run(['changeuser domain domain0'], name=shell)
            self.assertIn('Usage : changeuser domain <domain-name> username \n', err, shell)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
