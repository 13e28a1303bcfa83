#!/usr/bin/python3
"""The hub shell's commands that reach every node of the domain for a context's configuration and for the
backup router pair: sync context, ha check and ha switch, run by the built veltorctl_hub inline and typed into
a terminal, against real agents (router0, config0, hub0, the probe agent as probe0, a test agent as probe1)
of a one-node domain; ha switch also against a backup router and config0 the test runs from a second tree.
    hub_ha_sync_test.py BINDIR"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
import shelldomain  # noqa: E402
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, alive, answers, args_of, free_port,  # noqa: E402
                         hold, look_alike, pad, plain, read, vrp, wait_until)

BIN = None
HUB = 'veltorctl_hub'
PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe', 'cli_test_mkcert',
            'cp_test_agent')


def dump(path):
    return subprocess.run(['sqlite3', path, '.dump'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                          text=True).stdout


def install_templates(prefix):
    for template, data_dir in (('veltorHubConfig.xml', 'var/lib/veltor-hub/domain0'),
                               ('veltorProbeConfig.xml', 'var/lib/veltor-probe/domain0')):
        shutil.copy(os.path.join(ROOT, 'scripts/example', template), os.path.join(prefix.path, data_dir, template))


def ask(endpoint, command, destination, seconds=10, **fields):
    v = vrp()
    m = v.Message()
    m.command = command
    m.destination_node = destination
    for name, values in fields.items():
        getattr(m, name).SetInParent()
        for k, val in values.items():
            setattr(getattr(m, name), k, val)
    return shelldomain.vrpc.exchange(endpoint, m, seconds)


class Stopped:
    """A process held with SIGSTOP for the length of a block: it takes requests and answers none. Given the node
    and an agent's endpoint, the block ends once the node answers again (shelldomain.answers)."""

    def __init__(self, pid, node=None, endpoint=None):
        self.pid = pid
        self.node = node
        self.endpoint = endpoint

    def __enter__(self):
        hold(self.pid)

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGCONT)
        if self.node and not answers(self.endpoint, self.node):
            raise AssertionError(self.node + ' does not answer after it resumed')


class OneNode(unittest.TestCase):
    """domain0 with router0, config0, hub0, the probe agent as probe0 and a test agent as probe1; the context
    main on config0 and probe0."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, PROGRAMS)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        install_templates(cls.prefix)
        d.cert(d.hub_tree, 'probe1', 'node-id=probe1', 'node-description=test probe1')
        shutil.copy(os.path.join(d.hub_tree, 'probe1.cert'), os.path.join(d.hub_tree, 'client_certs'))
        cls.endpoint = 'ipc://%s/hub.req.hub0' % d.run_dir
        try:
            d.start_all()
            d._start('probe0', 'veltor_cp_probe', d.probe_cfg)
            with open(os.path.join(cls.prefix.path, 'probe1.out'), 'w') as out:
                d.processes['probe1'] = subprocess.Popen([os.path.join(cls.prefix.bin, 'cp_test_agent'), d.hub_cfg,
                                                          'probe1'], stdout=out, stderr=subprocess.STDOUT,
                                                         start_new_session=True)
            if not d.registered('probe1'):
                raise RuntimeError('probe1 did not register: ' + read(os.path.join(cls.prefix.path, 'probe1.out')))
            if not d.registered_probe():
                raise RuntimeError('probe0 did not register: ' + read(os.path.join(cls.prefix.path, 'probe0.out')))
            v = vrp()
            cls.must(v.Message.SUBSYSTEM_INIT, 'config0')
            for node in ('config0', 'probe0'):
                reply = cls.must(v.Message.CONTEXT_CREATE_REQUEST, node, context_create_request={'context_name': 'main'})
                if reply.command != v.Message.OK_RESPONSE:
                    raise RuntimeError('create main on %s: %s' % (node, reply))
        except Exception:
            cls.tearDownClass()
            raise
        cls.config_db = os.path.join(cls.prefix.path, 'var/lib/veltor-hub/domain0/configdb/domain0/context_main/profile0',
                                     'VELTORCONFIG.SQDB')
        probe_ctx = read(os.path.join(d.probe_tree, 'probe0', 'context_main', 'veltorProbeConfig.xml'))
        cls.probe_db = os.path.join(re.search(r'<DBRoot>([^<]*)</DBRoot>', probe_ctx).group(1), 'config',
                                    'VELTORCONFIG.SQDB')
        cls.probe1_dir = os.path.join(d.logdir_hub, 'probe1')

    @classmethod
    def tearDownClass(cls):
        # An agent that restarted itself in the other mode is known to no PID file of the test: the prefix's
        # clean-up ends it with everything else that runs from the prefix.
        cls.domain.stop_all()
        cls.prefix.cleanup()

    @classmethod
    def must(cls, command, destination, **fields):
        reply = ask(cls.endpoint, command, destination, **fields)
        if reply is None:
            raise AssertionError('no reply from ' + destination)
        return reply

    def run_hub(self, line):
        return self.prefix.run([line], name=HUB)

    def pushes(self):
        return sorted(glob.glob(os.path.join(self.probe1_dir, 'push-*.sqdb')), key=os.path.getmtime)

    def mark_config0(self, text):
        """A row only config0's copy holds, so that a sync shows in the probe's copy."""
        subprocess.run(['sqlite3', self.config_db, "CREATE TABLE IF NOT EXISTS sync_mark(t TEXT); "
                        "INSERT INTO sync_mark VALUES('%s');" % text], check=True)

    def agent_pid(self, node):
        return self.domain.probe_agent_pid() if node == 'probe0' else self.domain.processes[node].pid

    # ---- sync context ----

    def test_sync_context_pushes_config0s_archive_to_every_probe(self):
        self.mark_config0('whole domain')
        self.assertNotEqual(dump(self.probe_db), dump(self.config_db))
        before = len(self.pushes())
        code, out, err = self.run_hub('sync context main')
        self.assertEqual(code, 0, out + err)
        self.assertEqual(dump(self.probe_db), dump(self.config_db))
        pushes = self.pushes()
        self.assertEqual(len(pushes), before + 1, out + err)
        size = os.path.getsize(pushes[-1])
        lines = out.splitlines()
        at = lines.index('   * getting config blob from node config0 ')
        self.assertRegex(lines[at + 1], r'^   \* got async token \d+ *$')
        self.assertEqual(len(lines[at + 1]), len('   * got async token ') + max(20, len(lines[at + 1].split()[-1])))
        self.assertEqual(lines[at + 2], '   * got config blob size ' + pad(str(size), 20))
        self.assertEqual(sorted(lines[at + 3:at + 5]),
                         ['   * synchronized config for ' + pad(n, 20) for n in ('probe0', 'probe1')])
        # The test agent got the very archive config0 holds: its database is config0's.
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(pushes[-1]) as archive:
                archive.extractall(tmp)
            self.assertEqual(dump(os.path.join(tmp, 'VELTORCONFIG.SQDB')), dump(self.config_db))
        self.assertNotIn('Error', err)

    def test_sync_context_at_node_and_selected_context(self):
        self.mark_config0('probe0 only')
        before = len(self.pushes())
        t = Terminal(self.prefix, [self.prefix.shell(HUB)])
        try:
            prompt = re.escape(')>')
            self.assertTrue(t.wait_for(prompt), t.screen())
            mark = len(t.screen())
            t.type('sync context main@probe0')
            self.assertTrue(t.wait_for(r'^   \* synchronized config for probe0', 60), t.screen())
            self.assertTrue(t.wait_for(prompt + r'\s*$', 30), t.screen())
            t.type('hello')
            # The next command is not limited to probe0: every node greets.
            self.assertTrue(t.wait_for(r'^   \* probe1 .*BAK|^   \* probe1 .*PRI', 30), t.screen())
            screen = t.screen()[mark:]
            self.assertNotIn('synchronized config for probe1', screen)
            self.assertIn('   * hub0 ', screen)
        finally:
            t.close()
        self.assertEqual(len(self.pushes()), before)
        self.assertEqual(dump(self.probe_db), dump(self.config_db))
        # The selected context stands in for a missing one; without either the command refuses.
        self.mark_config0('selected')
        code, out, err = self.run_hub('connect context main; sync context')
        self.assertEqual(code, 0, out + err)
        self.assertIn('   * synchronized config for probe0', out)
        self.assertEqual(dump(self.probe_db), dump(self.config_db))
        code, out, err = self.run_hub('sync context')
        self.assertEqual(code, 1)
        self.assertIn('Error : No context specified. Use \'connect context <ctx>\' and then start \n', err)
        self.assertNotIn('getting config blob', out)

    def test_sync_context_pushes_nothing_when_config0_fails(self):
        self.mark_config0('never pushed')
        probe_before, before = dump(self.probe_db), len(self.pushes())
        # The shell gives up before the hub agent does (10 s), so that the silence is the shell's own finding.
        with Stopped(self.domain.processes['config0'].pid, 'config0', self.endpoint):
            code, out, err = self.run_hub('set state timeout=4;sync context main')
        self.assertEqual(code, 1, out + err)
        self.assertIn('Error from  config0  msg=Timeout: config0 did not answer within 4 s (router0 did)\n', err)
        self.assertNotIn('synchronized', out)
        # config0 answers an error (no such context): nothing is pushed, not even an empty archive.
        self.must(vrp().Message.HELLO_REQUEST, 'config0', hello_request={'station_id': 'test'})
        code, out, err = self.run_hub('sync context nosuch')
        self.assertEqual(code, 1, out + err)
        self.assertIn('   * got async token ', out)
        self.assertRegex(err, r'Error from  config0  msg=Context doesnt exist at \S+context_nosuch\n')
        self.assertNotIn('synchronized', out)
        self.assertEqual((dump(self.probe_db), len(self.pushes())), (probe_before, before))

    def test_sync_context_serves_the_other_probes_when_one_is_down(self):
        self.mark_config0('probe1 down')
        with Stopped(self.domain.processes['probe1'].pid, 'probe1', self.endpoint):
            code, out, err = self.run_hub('set state timeout=4;sync context main')
        self.assertEqual(code, 0, out + err)
        self.assertIn('Error from  probe1 msg=Timeout: probe1 did not answer within 4 s (router0 did)\n', err)
        self.assertIn('   * synchronized config for probe0', out)
        self.assertNotIn('synchronized config for probe1', out)
        self.assertEqual(dump(self.probe_db), dump(self.config_db))

    def test_ha_switch_needs_to_know_the_connected_hub(self):
        # The endpoint still ends in ".hub0", but no hub certificate of the configuration root says so: nothing
        # is switched, and no request goes out without a destination.
        cert = os.path.join(self.domain.hub_tree, 'hub0.cert')
        os.rename(cert, cert + '.away')
        try:
            code, out, err = self.run_hub('ha switch backup')
        finally:
            os.rename(cert + '.away', cert)
        self.assertEqual(code, 1, out + err)
        self.assertIn('Error : cannot tell the hub node behind %s (no hub certificate in the configuration root); '
                      'nothing switched\n' % self.endpoint, err)
        self.assertNotIn('ha_switch_status_message', out)
        self.assertNotIn('Switched', out)

    # ---- ha start domain on a plain domain certificate ----

    def test_ha_start_domain_refuses_a_plain_certificate(self):
        code, out, err = self.run_hub('ha start domain')
        self.assertEqual(code, 1, out + err)
        cert = os.path.join(self.domain.hub_tree, 'domain0.cert')
        self.assertEqual(out[out.index('\x1b[31m'):],
                         '\x1b[31mX  Error:   Invalid HA domain certificate\n            %s\n'
                         '            Missing HA endpoints. This seems like a plain non-HA domain certificate \n'
                         '            use \'list domains\' to view the domain certificate on this node\n\x1b[m' % cert)
        code, out, err = self.run_hub('ha start domain domain9')
        self.assertEqual(code, 1)
        self.assertIn('Error : Invalid domain  certificate file %s\n'
                      % os.path.join(self.domain.hub_tree, 'domain9.cert'), err)

    # ---- ha check without backup endpoints ----

    def test_ha_check_rows(self):
        header = '     node           pri-reachable       ha-reachable        message'
        code, out, err = self.run_hub('ha check')
        self.assertEqual(code, 0, out + err)
        lines = out.splitlines()
        rows = lines[lines.index(header) + 1:]
        for node in ('config0', 'hub0', 'probe0', 'probe1'):
            self.assertIn('   * ' + pad(node, 15) + pad('OK', 20) + pad('NOTREACH', 20) + 'HA not configured', rows)
        code, out, err = self.run_hub('ha check hub0')
        lines = out.splitlines()
        self.assertEqual(lines[lines.index(header) + 1:],
                         ['   * ' + pad('hub0', 15) + pad('OK', 20) + pad('NOTREACH', 20) + 'HA not configured'])
        code, out, err = self.run_hub('ha check nosuch')
        lines = out.splitlines()
        self.assertEqual(lines[lines.index(header) + 1:], [])
        typed = subprocess.run([self.prefix.shell(HUB)], input='  ha check\n', stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=self.prefix.env(), timeout=60, text=True)
        self.assertEqual(typed.stderr, '  ha check: not found\n')
        self.assertNotIn('pri-reachable', typed.stdout)
        # A node that does not answer: its row, a reconnect, and the others are still asked.
        with Stopped(self.domain.processes['probe1'].pid, 'probe1', self.endpoint):
            code, out, err = self.run_hub('ha check;ha check hub0')
        self.assertEqual(code, 0, out + err)
        self.assertIn('Node    * ' + pad('probe1', 20) + pad('Timeout ', 10) + 'probe1 did not answer within 3 s (router0 did)\n',
                      out)
        self.assertIn('   * connecting to domain0 at ' + self.endpoint, out.split('Timeout ')[1])
        self.assertEqual(out.count('   * ' + pad('hub0', 15) + pad('OK', 20)), 2, out)
        self.assertIn('   * ' + pad('router0', 15), out)
        code, out, err = self.run_hub('disconnect domain;ha check')
        self.assertIn('Error : No domain\nError : Usage  \'ha check <node>\' or', err)


class BackupPair(unittest.TestCase):
    """domain0 whose certificate names a backup pair too: the primary's router0, config0, hub0 and probe0 in
    one prefix, and a backup router and config0 ("backup-ha") in a second tree that holds the nodes' public
    files (as an operator copies them) and that the backup node's own shell made the backup with: install
    ha-domain of the primary's domain pair over the tree's router0 pair and domain file."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, PROGRAMS)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.backup_prefix = ShellPrefix(BIN, PROGRAMS)
        cls.addClassCleanup(cls.backup_prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        cls.backup = b = OneNodeDomain(cls.backup_prefix)
        cls.extra = []
        cls.endpoint = 'ipc://%s/hub.req.hub0' % d.run_dir
        d.cert(d.hub_tree, 'domain0', 'domain-id=domain0', 'domain-frontend=' + d.frontend,
               'domain-backend=' + d.backend, 'domain-frontend-backup-ha=' + b.frontend,
               'domain-backend-backup-ha=' + b.backend)
        shutil.copy(os.path.join(d.hub_tree, 'domain0.cert'), d.probe_tree)
        # The primary's nodes, over the backup tree's own pairs of the same names; the backup router keeps
        # admitting its own router pair.
        for cert in glob.glob(os.path.join(d.hub_tree, 'client_certs', '*.cert')):
            if os.path.basename(cert) != 'router0.cert':
                shutil.copy(cert, os.path.join(b.hub_tree, 'client_certs'))
        # install ha-domain fills the domain file from the shipped template (the configuration agent's creation
        # scripts beside it), keeping the tree's owner.
        share = os.path.join(cls.backup_prefix.path, 'share/veltor-hub')
        shutil.copy(os.path.join(ROOT, 'share/veltor-hub/domain.xml'), share)
        for script in glob.glob(os.path.join(ROOT, 'cplane/config/sql/*.sql3')):
            shutil.copy(script, share)
        code, out, err = cls.backup_prefix.run(['install ha-domain ' + os.path.join(d.hub_tree, 'domain0.cert')],
                                               name=HUB)
        if code != 0:
            cls.prefix.cleanup()
            cls.backup_prefix.cleanup()
            raise RuntimeError('install ha-domain: ' + out + err)
        cls.backup_root = os.path.join(cls.backup_prefix.path, 'var/lib/veltor-hub/domain0')
        try:
            d.start_all()
            d._start('probe0', 'veltor_cp_probe', d.probe_cfg)
            if not d.registered_probe():
                raise RuntimeError('probe0 did not register: ' + read(os.path.join(cls.prefix.path, 'probe0.out')))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        d = cls.domain
        for proc in cls.extra:
            proc.kill()
            proc.wait()
        # The agents a switch started again in the other mode are known by their PID files only.
        for pid_file, program in ((d.probe_pid_file(), 'veltor_cp_probe'),
                                  (os.path.join(d.run_dir, 'hub0', 'run', 'veltor_cp_hub.pid'), 'veltor_cp_hub')):
            shelldomain.end_from_pid_file(pid_file, program, cls.prefix.path + '/')
        for node, program in (('router0', 'veltor_cp_router'), ('config0', 'veltor_cp_config')):
            shelldomain.end_from_pid_file(os.path.join(cls.backup_root, node, 'run', program + '.pid'), program,
                                          'backup-ha')
        d.stop_all()
        cls.backup.stop_all()
        for prefix in (cls.prefix, cls.backup_prefix):
            prefix.cleanup()

    def run_hub(self, line):
        return self.prefix.run([line], name=HUB)

    def backup_pid(self, node, program):
        try:
            return int(read(os.path.join(self.backup_root, node, 'run', program + '.pid')).strip())
        except ValueError:
            return None

    def start_backup(self):
        """The backup pair started by the backup node's own shell."""
        b = self.backup
        code, out, err = self.backup_prefix.run(['ha start domain'], name=HUB)
        self.assertEqual(code, 0, out + err)
        lines = out.splitlines()
        at = lines.index('   + starting HA Domain on endpoints ')
        self.assertEqual(lines[at + 1:at + 3], ['   + frontend : ' + b.frontend, '   + backend  : ' + b.backend])
        for node, program in (('router0', 'veltor_cp_router'), ('config0', 'veltor_cp_config')):
            pid = self.backup_pid(node, program)
            # The agent's own lines on its way to the background come between the program's name and the result.
            self.assertIn(' backup-ha started with new pid=%s public-key=%s' % (
                pad(str(pid), 8), os.path.join(b.hub_tree, 'ha' + node + '.cert')), lines)
            self.assertEqual(args_of(pid), [os.path.join(self.backup_prefix.bin, program), '-demon', b.hub_cfg, node,
                                            'backup-ha'])
        self.assertTrue(wait_until(lambda: 'Successfully registered this command responder' in read(b.log_of('router0'))),
                        out + err)
        self.assertTrue(b.registered('config0'), out + err)

    def test_z_ha_stop_domain_stops_only_backup_agents(self):
        b = self.backup
        if not self.backup_pid('router0', 'veltor_cp_router'):
            self.start_backup()
        pids = [self.backup_pid(n, p) for n, p in (('router0', 'veltor_cp_router'), ('config0', 'veltor_cp_config'))]
        code, out, err = self.backup_prefix.run(['ha stop domain'], name=HUB)
        self.assertEqual(code, 0, out + err)
        self.assertEqual([l for l in out.splitlines() if l.startswith('   ')][-2:],
                         ['   * %s%s stopped pid=%d' % (pad('veltor_cp_router', 20), pad('router0', 10), pids[0]),
                          '   * %s%s stopped pid=%d' % (pad('veltor_cp_config', 20), pad('config0', 10), pids[1])])
        for pid in pids:
            self.assertTrue(wait_until(lambda: not alive(pid), 10), pid)
        # A primary router0 on the backup node writes the same PID file: it is left running, and said so. A
        # backup config0 that no PID file names is swept; one of another domain's file is not.
        primary = look_alike('veltor_cp_router', b.hub_cfg, 'router0')
        stray = look_alike('veltor_cp_config', b.hub_cfg, 'config0', 'backup-ha')
        other = look_alike('veltor_cp_config', b.hub_cfg + '.other', 'config0', 'backup-ha')
        self.extra += [primary, stray, other]
        for proc in (primary, stray, other):
            self.assertTrue(wait_until(lambda: '-demon' in args_of(proc.pid), 10))
        with open(os.path.join(self.backup_root, 'router0', 'run', 'veltor_cp_router.pid'), 'w') as f:
            f.write(str(primary.pid))
        code, out, err = self.backup_prefix.run(['ha stop domain'], name=HUB)
        self.assertEqual(code, 0, out + err)
        self.assertIn('   ! %s%s left running pid=%d (a primary, not backup-ha)\n' % (
            pad('veltor_cp_router', 20), pad('router0', 10), primary.pid), out)
        self.assertIn('   * %s%s already stopped \nFound stray process with PID %d. stopped \n' % (
            pad('veltor_cp_config', 20), pad('config0', 10), stray.pid), out)
        self.assertTrue(alive(primary.pid))
        self.assertTrue(alive(other.pid))
        self.assertTrue(wait_until(lambda: not alive(stray.pid), 10))
        code, out, err = self.backup_prefix.run(['ha start domain'], name=HUB)
        self.assertIn('   * %s already running with pid=%d (primary)\n' % (pad('veltor_cp_router', 20), primary.pid), out)
        self.assertIn('backup-ha started with new pid=', out)
        self.backup_prefix.run(['ha stop domain'], name=HUB)

    def registrations(self, node):
        logs = (glob.glob(os.path.join(self.domain.logdir_probe, 'probe0', '*.log')) if node == 'probe0' else
                glob.glob(os.path.join(self.domain.logdir_hub, node, '*.log')))
        return sum(read(p).count('REGISTRATION SUCCESS') for p in logs)

    def rows(self, out, header):
        lines = out.splitlines()
        return lines[lines.index(header) + 1:]

    def test_check_then_switch_to_the_backup_and_back(self):
        header = '     node           pri-reachable       ha-reachable        message'
        code, out, err = self.run_hub('ha check')
        self.assertEqual(code, 0, out + err)
        for node in ('config0', 'hub0', 'probe0'):
            row = [r for r in self.rows(out, header) if r.startswith('   * ' + pad(node, 15))]
            self.assertEqual(len(row), 1, out)
            self.assertTrue(row[0].startswith('   * ' + pad(node, 15) + pad('OK', 20) + pad('NOTREACH', 20)), out)
        self.start_backup()
        code, out, err = self.run_hub('ha check')
        for node in ('config0', 'hub0', 'probe0'):
            self.assertIn('   * ' + pad(node, 15) + pad('OK', 20) + pad('OK', 20), self.rows(out, header), out)

        switched = {n: self.registrations(n) for n in ('hub0', 'probe0')}
        code, out, err = self.run_hub('ha switch backup')
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.rows(out, '     node           ha_switch_status_message'),
                         ['   * ' + pad('probe0', 15) + 'exiting and reconnecting to BACKUP domain',
                          '   * ' + pad('hub0', 15) + 'exiting and reconnecting to BACKUP domain',
                          'Switched the connected node. hub0  Restart the CLI'])
        for node, count in switched.items():
            self.assertTrue(wait_until(lambda: self.registrations(node) > count, 60), node)
        # A new shell goes through hub0 again, now on the backup router: its list and the nodes' greetings.
        code, out, err = self.run_hub('list nodes;hello')
        self.assertEqual(code, 0, out + err)
        for node in ('hub0', 'probe0'):
            self.assertRegex(out, r'(?m)^   \* %s.*BAK' % node)
            self.assertEqual(len(re.findall(r'(?m)^   \* %s' % node, out)), 2, out)
        self.assertIn('already connected to BACKUP domain', self.run_hub('ha switch backup')[1])

        back = {n: self.registrations(n) for n in ('hub0', 'probe0')}
        code, out, err = self.run_hub('ha switch primary')
        self.assertEqual(code, 0, out + err)
        self.assertIn('   * ' + pad('probe0', 15) + 'exiting and reconnecting to PRIMARY domain', out)
        for node, count in back.items():
            self.assertTrue(wait_until(lambda: self.registrations(node) > count, 60), node)
        code, out, err = self.run_hub('hello')
        for node in ('hub0', 'probe0'):
            self.assertRegex(out, r'(?m)^   \* %s.*PRI' % node)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
