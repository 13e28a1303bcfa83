#!/usr/bin/python3
"""The boundary between root and a domain's account, tried as the account would: the domain's trees belong
to ops, every attack is written by ops itself (setpriv, in a mount namespace a holder keeps, whose account
files hold ops and ops2), and root runs only the routine commands of the shells. Root starts the domain's
agents already as ops, from the installation's own programs, prints nothing of its own files through the
account's links, and signals no process that does not run as the account; afterwards no process of the
domain runs as uid 0.
    root_boundary_test.py BINDIR"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, Namespace, OneNodeDomain, ShellPrefix, read, wait_until,  # noqa: E402
                         xpath)
import shelldomain  # noqa: E402

BIN = None
SECRET = 'root secret 4242'
# CAP_NET_ADMIN (12) and CAP_NET_RAW (13): the probe agent's only rights.
CAPTURE_CAPS = '0000000000003000'
NO_CAPS = '0000000000000000'


def status_of(pid):
    """The fields of /proc/<pid>/status, {} when it is gone."""
    try:
        return dict(line.split(':\t', 1) for line in read('/proc/%d/status' % pid).splitlines() if ':\t' in line)
    except OSError:
        return {}


def read_no_link(path):
    """The file's text, '' when it is a link or gone."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return ''
    with os.fdopen(fd, errors='replace') as f:
        return f.read()


def chown_tree(path, uid):
    for top, dirs, files in os.walk(path):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, uid, uid)


@unittest.skipUnless(os.geteuid() == 0, 'a domain with an account needs root')
class Boundary(unittest.TestCase):
    PROGRAMS = ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe', 'cli_test_mkcert')

    def setUp(self):
        self.prefix = ShellPrefix(BIN, self.PROGRAMS)
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix, 'domain0', installed=True)
        self.addCleanup(self.domain.stop_all)
        self.ns = Namespace(self.prefix.path, ('ops', 'ops2'))
        self.addCleanup(self.ns.close)
        self.ops = self.ns.uid
        # A file only root may read, which is written often (so the newest file wherever it is linked from).
        self.secret = os.path.join(self.prefix.path, 'secret')
        with open(self.secret, 'w') as f:
            f.write(SECRET + '\n')
        os.chmod(self.secret, 0o600)
        later = time.time() + 86400
        os.utime(self.secret, (later, later))
        # A directory of the account's own, outside the domain's trees.
        self.own = os.path.join(self.prefix.path, 'own')
        os.makedirs(self.own)
        os.chown(self.own, self.ops, self.ops)

    def give_probe(self):
        """The probe domain's trees to ops, as changeuser leaves them; of the shared run directory the
        directory itself."""
        d = self.domain
        for tree in (d.probe_tree, os.path.join(self.prefix.path, 'var/lib/veltor-probe', d.name), d.logdir_probe):
            chown_tree(tree, self.ops)
        os.chown(d.run_dir, self.ops, self.ops)

    def give_hub(self):
        d = self.domain
        for tree in (d.hub_tree, os.path.join(self.prefix.path, 'var/lib/veltor-hub', d.name), d.logdir_hub):
            chown_tree(tree, self.ops)
        os.chown(d.run_dir, self.ops, self.ops)

    def as_ops(self, code, wait=True):
        """Python code run by ops itself."""
        return self.ops_script(code, wait=wait)

    def ops_script(self, code, *args, wait=True):
        """A Python script run by ops itself with its arguments."""
        argv = self.ns.enter(['setpriv', '--reuid=%d' % self.ops, '--regid=%d' % self.ops, '--clear-groups',
                              '/usr/bin/python3', '-c', code] + list(args))
        if not wait:
            return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout

    def stop_flippers_at_the_end(self, flippers):
        """Each tree's rename loop run by ops (one per tree, probe's then hub's) is told to stop, and waited
        for, when the test ends."""
        def stop():
            for tree, flipper in zip((self.domain.probe_tree, self.domain.hub_tree), flippers):
                self.as_ops('open(%r, "w")' % os.path.join(tree, 'mine', 'stop'))
                flipper.wait(60)
                flipper.stderr.close()
        self.addCleanup(stop)

    def set_xml(self, path, tag, value):
        """The account's own edit of its file: every <tag> element's text replaced."""
        self.as_ops('import re,sys\np=%r\ns=open(p).read()\nopen(p,"w").write(re.sub(r"<%s>[^<]*</%s>", '
                    '"<%s>%s</%s>", s))' % (path, tag, tag, tag, value, tag))

    def shell(self, line, name='veltorctl_probe', answer='', timeout=300):
        r = subprocess.run(self.ns.enter([self.prefix.shell(name), line]), input=answer, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def root_processes(self, mark, spare=()):
        """The processes whose arguments name `mark` and that run as uid 0 in any of their ids."""
        found = []
        for pid in shelldomain.processes(lambda args: any(mark in a for a in args)):
            uid = status_of(pid).get('Uid', '').split()
            if pid not in spare and uid and '0' in uid:
                found.append((pid, read('/proc/%d/cmdline' % pid).replace('\0', ' ')))
        return found

    def assertRunsAsAccount(self, pid, caps, uid=None):
        uid = self.ops if uid is None else uid
        st = status_of(pid)
        self.assertEqual(st.get('Uid', '').split(), [str(uid)] * 4, st)
        self.assertEqual(st.get('Gid', '').split(), [str(uid)] * 4, st)
        self.assertEqual(st.get('Groups', '').split(), [str(uid)], st)
        # The agent holds the rights for the engines it starts and uses none of them itself.
        for field in ('CapPrm', 'CapAmb'):
            self.assertEqual(st.get(field), caps, field)
        self.assertEqual(st.get('CapEff'), '0000000000000000', st)


class ProbeDomain(Boundary):
    def setUp(self):
        super().setUp()
        self.give_probe()
        self.domain.start_all()

    def test_agents_start_as_the_account_from_the_installed_program(self):
        """The account names root in its domain file and points //Node/BinDir at a link it flips by rename
        between a directory of its own (a stand-in that records its uid) and the installed bin: every start
        runs the installed agent, already as ops with the capture rights only."""
        d = self.domain
        self.set_xml(d.probe_cfg, 'User', 'root.root')
        ran = os.path.join(self.own, 'ran')
        mine = os.path.join(self.own, 'bin')
        self.as_ops('import os\nos.makedirs(%r)\np=os.path.join(%r, "veltor_cp_probe")\n'
                    'open(p,"w").write("#!/bin/sh\\nid -u >> %s\\nexec %s \\"$@\\"\\n")\nos.chmod(p, 0o755)\n'
                    'os.symlink(%r, %r)' % (mine, mine, ran, os.path.join(self.prefix.bin, 'veltor_cp_probe'),
                                            mine, os.path.join(self.own, 'current')))
        self.set_xml(d.probe_cfg, 'BinDir', os.path.join(self.own, 'current'))
        flipper = self.as_ops(
            'import os\nown=%r\nfor i in range(400000):\n'
            '    if os.path.exists(os.path.join(own, "stop")): break\n'
            '    t=os.path.join(own, "next")\n'
            '    os.symlink(%r if i %% 2 else os.path.join(own, "bin"), t)\n'
            '    os.rename(t, os.path.join(own, "current"))\n' % (self.own, self.prefix.bin), wait=False)

        def stop_flipper():
            self.as_ops('open(%r, "w")' % os.path.join(self.own, 'stop'))
            flipper.wait(60)
            flipper.stderr.close()
        self.addCleanup(stop_flipper)
        for run in range(5):
            code, out, err = self.shell('start domain')
            self.assertEqual(code, 0, out + err)
            pid = d.probe_agent_pid()
            self.assertTrue(pid, out + err)
            args = read('/proc/%d/cmdline' % pid).split('\0')
            self.assertEqual(args[0], os.path.join(self.prefix.bin, 'veltor_cp_probe'), run)
            self.assertRunsAsAccount(pid, CAPTURE_CAPS)
            self.assertEqual(self.root_processes(d.probe_cfg), [], run)
            code, out, err = self.shell('stop domain')
            self.assertIn('stopped pid=%d' % pid, out, err)
            self.assertTrue(wait_until(lambda: not d.probe_agent_pid(), 10), out)
        self.assertIsNone(flipper.poll(), 'the flipper ran through the whole start and stop')
        self.assertFalse(os.path.exists(ran), read(ran) if os.path.exists(ran) else '')

    def test_root_prints_nothing_it_reads_through_the_account_s_links(self):
        """An agent that cannot make its PID file (the account made its name a directory) ends its start with
        the reason, which start domain prints, and the logs it then reads for errors are read without the
        account's link to root's file: nothing of that file is printed."""
        d = self.domain
        run = os.path.dirname(d.probe_pid_file())
        logs = os.path.join(d.logdir_probe, 'probe0')
        self.as_ops('import os\nos.makedirs(%r, exist_ok=True)\nos.makedirs(%r)\nos.makedirs(%r, exist_ok=True)\n'
                    'os.symlink(%r, os.path.join(%r, "cpprobe-zzz.log"))'
                    % (run, d.probe_pid_file(), logs, self.secret, logs))
        code, out, err = self.shell('start domain')
        self.assertIn('Unable to open PID file  %s e=Is a directory' % d.probe_pid_file(), err, out)
        self.assertNotIn(SECRET, out + err)


    def test_start_and_stop_domain_read_the_pid_file_once_without_link_or_wait(self):
        """The probe agent's PID file made a link to root's file that names a root process looking like this
        domain's agent, then flipped by rename between a FIFO and a file of the account's: start, status and
        stop domain end every run, take nothing from root's file and signal nothing of root's."""
        d = self.domain
        pid_file = d.probe_pid_file()
        run = os.path.dirname(pid_file)
        decoy = subprocess.Popen(['veltor_cp_probe', '-c', 'import time; time.sleep(600)', d.probe_cfg, 'probe0'],
                                 executable='/usr/bin/python3')
        self.addCleanup(decoy.wait)
        self.addCleanup(decoy.kill)
        self.assertTrue(wait_until(lambda: d.probe_cfg in read('/proc/%d/cmdline' % decoy.pid)))
        named = os.path.join(self.prefix.path, 'root.pid')
        with open(named, 'w') as f:
            f.write('%d\n' % decoy.pid)
        os.chmod(named, 0o600)
        self.as_ops('import os\nos.makedirs(%r, exist_ok=True)\np=%r\nif os.path.lexists(p): os.remove(p)\n'
                    'os.symlink(%r, p)' % (run, pid_file, named))
        for line in ('start domain', 'status domain', 'stop domain'):
            code, out, err = self.shell(line, timeout=120)
            self.assertNotIn('pid=%d' % decoy.pid, out + err, line)
            self.assertIsNone(decoy.poll(), line)
        flipper = self.as_ops(
            'import os\np=%r\nd=os.path.dirname(p)\nfor i in range(400000):\n'
            '    if os.path.exists(os.path.join(d, "stop")): break\n'
            '    t=os.path.join(d, ".next")\n'
            '    if i %% 2: os.mkfifo(t)\n'
            '    else: open(t, "w").write("999999999\\n")\n'
            '    os.rename(t, p)\n' % pid_file, wait=False)

        def stop_flipper():
            self.as_ops('open(%r, "w")' % os.path.join(run, 'stop'))
            flipper.wait(60)
            flipper.stderr.close()
            # The test's own look at the agent reads the PID file as it stands.
            if os.path.lexists(pid_file):
                os.remove(pid_file)
        self.addCleanup(stop_flipper)
        for attempt in range(6):
            for line in ('start domain', 'status domain', 'stop domain'):
                self.shell(line, timeout=120)
        self.assertIsNone(flipper.poll(), 'the flipper ran through the commands')
        self.assertIsNone(decoy.poll())
        self.assertEqual(self.root_processes(d.probe_cfg, spare=(decoy.pid,)), [])


class HubDomain(Boundary):
    def test_stop_domain_prints_no_pid_file_the_account_links(self):
        """The router's PID file made a link to root's file: stop domain reads it without following the link,
        prints none of it and signals nothing."""
        d = self.domain
        self.give_hub()
        run = os.path.join(d.hub_root, 'router0', 'run')
        self.as_ops('import os\nos.makedirs(%r, exist_ok=True)\nos.symlink(%r, os.path.join(%r, '
                    '"veltor_cp_router.pid"))' % (run, self.secret, run))
        code, out, err = self.shell('stop domain', 'veltorctl_hub')
        self.assertIn('veltor_cp_router', out, err)
        self.assertNotIn(SECRET, out + err)
        self.assertNotIn('4242', out + err)


    def test_install_ha_domain_writes_the_pair_as_the_account(self):
        """While root installs the backup pair, the account keeps renaming a link to root's file over the new
        haconfig0.cert: no run copies root's file into the admitted certificates or anywhere in the tree, and
        a run without the loop writes the pair with its modes, readable back as the account's."""
        d = self.domain
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'share', 'veltor-hub',
                              'domain.xml')
        shutil.copy(source, os.path.join(self.prefix.path, 'share', 'veltor-hub'))
        given = os.path.join(self.prefix.path, 'given')
        os.makedirs(given)
        d.cert(given, 'domain0', 'domain-id=domain0', 'domain-frontend=' + d.frontend, 'domain-backend=' + d.backend,
               'domain-frontend-backup-ha=tcp://127.0.0.1:1', 'domain-backend-backup-ha=tcp://127.0.0.1:2')
        self.give_hub()
        ha = os.path.join(d.hub_tree, 'haconfig0.cert')
        admitted = os.path.join(d.hub_tree, 'client_certs', 'harouter0.cert')
        flipper = self.as_ops(
            'import os\nd=%r\nfor i in range(400000):\n'
            '    if os.path.exists(os.path.join(%r, "stop")): break\n'
            '    t=os.path.join(d, ".flip")\n'
            '    os.symlink(%r, t)\n'
            '    os.rename(t, %r)\n' % (d.hub_tree, self.own, self.secret, ha), wait=False)
        for run in range(4):
            code, out, err = self.shell('install ha-domain ' + os.path.join(given, 'domain0.cert'), 'veltorctl_hub',
                                        'YES\n')
            self.assertIn('Wrote new HA config0 certificate file', out, err)
            for top, dirs, files in os.walk(d.hub_tree):
                for name in files:
                    self.assertNotIn(SECRET, read_no_link(os.path.join(top, name)), (run, top, name))
        self.as_ops('open(%r, "w")' % os.path.join(self.own, 'stop'))
        self.assertEqual(flipper.wait(60), 0, flipper.stderr.read())
        flipper.stderr.close()
        self.assertEqual(read(self.secret), SECRET + '\n')
        self.assertEqual(os.stat(self.secret).st_mode & 0o7777, 0o600)
        os.remove(ha)
        code, out, err = self.shell('install ha-domain ' + os.path.join(given, 'domain0.cert'), 'veltorctl_hub', 'YES\n')
        self.assertIn('Success.', out, err)
        self.assertEqual(read(admitted), read(ha))
        self.assertEqual([os.stat(p).st_uid for p in (ha, ha + '_secret', admitted)], [self.ops] * 3)
        self.assertEqual([os.stat(p).st_mode & 0o777 for p in (ha, ha + '_secret')], [0o644, 0o600])


class ListDomains(Boundary):
    def test_list_domains_prints_only_the_account_s_certificates_of_the_domain_s_tree(self):
        """Root's own certificate (0600, in a root directory): the account points //Node/ConfigRoot at that
        directory, and in its own tree flips a certificate name by rename between a certificate of its own
        and a link to root's. Neither shell lists or prints root's certificate in any run; both list the
        domain's own."""
        d = self.domain
        self.give_probe()
        self.give_hub()
        private = os.path.join(self.prefix.path, 'private')
        os.makedirs(private, 0o700)
        d.cert(private, 'domain5', 'domain-id=' + SECRET)
        theirs = os.path.join(private, 'domain5.cert')
        os.chmod(theirs, 0o600)
        flippers = []
        for tree, cfg in ((d.probe_tree, d.probe_cfg), (d.hub_tree, d.hub_cfg)):
            self.set_xml(cfg, 'ConfigRoot', private)
            mine = os.path.join(tree, 'mine')
            self.as_ops('import os,shutil\nos.makedirs(%r)\nshutil.copy(%r, os.path.join(%r, "domain7.cert"))'
                        % (mine, os.path.join(tree, 'domain0.cert'), mine))
            flippers.append(self.as_ops(
                'import os\nd=%r\nfor i in range(400000):\n'
                '    if os.path.exists(os.path.join(d, "stop")): break\n'
                '    t=os.path.join(d, "next")\n'
                '    if i %% 2: os.symlink(%r, t)\n'
                '    else: os.link(os.path.join(d, "domain7.cert"), t)\n'
                '    os.rename(t, os.path.join(d, "domain6.cert"))\n' % (mine, theirs), wait=False))
        self.stop_flippers_at_the_end(flippers)
        for run in range(6):
            for name, tree in (('veltorctl_probe', d.probe_tree), ('veltorctl_hub', d.hub_tree)):
                code, out, err = self.shell('list domains', name)
                self.assertEqual(code, 0, out + err)
                self.assertIn('\n' + os.path.join(tree, 'domain0.cert') + '\n', out, err)
                self.assertIn('\n' + os.path.join(tree, 'mine', 'domain7.cert') + '\n', out, err)
                self.assertNotIn(SECRET, out + err)
                self.assertNotIn(theirs, out + err)
        for flipper in flippers:
            self.assertIsNone(flipper.poll(), 'the flipper ran through the listings')


class Listings(Boundary):
    """In both configuration trees the account plants names the node listings take: a link to a key file of
    root's whose metadata is the secret, a FIFO, and a name it flips by rename among such a link, a FIFO and a
    certificate of its own. Root's list hubs and list probes of both shells end every run, print nothing of
    root's key, note what they skip, and list the domain's own nodes."""

    def setUp(self):
        super().setUp()
        self.give_probe()
        self.give_hub()
        for name in ('veltorctl_hub', 'veltorctl_probe'):
            code, out, err = self.shell('start domain', name)
            self.assertEqual(code, 0, out + err)

    def test_listings_follow_no_link_and_wait_on_no_fifo(self):
        d = self.domain
        private = os.path.join(self.prefix.path, 'private')
        os.makedirs(private, 0o700)
        d.cert(private, 'hub5', 'node-id=' + SECRET, 'node-description=' + SECRET)
        key = os.path.join(private, 'hub5.cert_secret')
        os.chmod(key, 0o600)
        plant = ('import os,shutil,sys\ntree,key,own=sys.argv[1:]\nmine=os.path.join(tree,"mine")\n'
                 'os.makedirs(mine)\nfor kind in ("hub","probe"):\n'
                 '    shutil.copy(own, os.path.join(mine, kind+"6.cert"))\n'
                 '    os.symlink(key, os.path.join(tree, kind+"7.cert"))\n'
                 '    os.mkfifo(os.path.join(tree, kind+"8.cert"))\n')
        flip = ('import os,sys\ntree,key=sys.argv[1:]\nmine=os.path.join(tree,"mine")\ni=0\n'
                'while not os.path.exists(os.path.join(mine,"stop")) and i < 400000:\n'
                '    for kind in ("hub","probe"):\n'
                '        t=os.path.join(tree,".next")\n'
                '        if i % 3 == 0: os.symlink(key, t)\n'
                '        elif i % 3 == 1: os.mkfifo(t)\n'
                '        else: os.link(os.path.join(mine, kind+"6.cert"), t)\n'
                '        os.rename(t, os.path.join(tree, kind+"9.cert"))\n'
                '    i += 1\n')
        flippers = []
        for tree, own in ((d.probe_tree, 'probe0.cert'), (d.hub_tree, 'hub0.cert')):
            self.ops_script(plant, tree, key, os.path.join(tree, own))
            flippers.append(self.ops_script(flip, tree, key, wait=False))
        self.stop_flippers_at_the_end(flippers)
        listings = (('veltorctl_hub', 'list hubs', d.hub_tree, 'hub', 'hub0'),
                    ('veltorctl_hub', 'list probes', d.hub_tree, 'probe', None),
                    ('veltorctl_probe', 'list probes', d.probe_tree, 'probe', 'probe0'))
        for run in range(6):
            for name, line, tree, kind, own in listings:
                code, out, err = self.shell(line, name, timeout=120)
                said = out + err
                self.assertEqual(code, 0, said)
                self.assertNotIn(SECRET, said, (run, line))
                self.assertIn('   ! not a certificate, skipped: %s (a symbolic link)\n'
                              % os.path.join(tree, kind + '7.cert'), err, (run, line))
                self.assertIn('   ! not a certificate, skipped: %s (not a regular file)\n'
                              % os.path.join(tree, kind + '8.cert'), err, (run, line))
                if own:
                    self.assertTrue([l for l in out.splitlines() if l.startswith(own + ' ') and 'AUTHORIZED OK' in l],
                                    (run, line, said))
        for flipper in flippers:
            self.assertIsNone(flipper.poll(), 'the flipper ran through the listings')


# The installation's engine for these tests: records who runs it on what ("ARGS | Uid Gid CapEff"), writes
# the PID file its configuration names, as the engine does, and ends.
ENGINE = r'''#!/bin/sh
status=$(grep -E '^(Uid|Gid|CapEff):' /proc/$$/status | cut -f2- | tr '\t\n' '  ')
echo "$* | $status" >> %(runs)s
cfg=
while [ $# -gt 0 ]; do case $1 in -nodemon|-demon) cfg=$2;; esac; shift; done
pid=$(sed -n 's:.*<PidFile>\([^<]*\)</PidFile>.*:\1:p' "$cfg" | head -n 1)
[ -n "$pid" ] && echo $$ > "$pid"
exit 0
'''


class ChangeUser(Boundary):
    """A probe node of ops: its contexts' engines, started through the domain and by testbench, run as ops;
    handed to ops2, a context's PID file pointed into root's directory, beside the PID file of a root process
    that runs the context's ping tool on the context's file, leaves that process running; the agents and the
    engines come back as ops2, the colocated geo node's trees go to ops2 too, and no process of the domain has
    run as root at any point."""

    def colocated_geo(self):
        """The geo node's trees beside the probe's, as install probe lays them out (its agent's program is not
        installed here, so it is not started); the trees, the configuration tree first."""
        d, p = self.domain, self.prefix.path
        trees = [os.path.join(p, t, d.name) for t in ('etc/veltor-geo', 'var/lib/veltor-geo', 'var/log/veltor-geo',
                                                      'var/run/veltor-geo')]
        for path in trees[:1] + [os.path.join(trees[1], 'geo0', 'run'), os.path.join(trees[2], 'geo0'), trees[3]]:
            os.makedirs(path)
        d.cert(trees[0], 'geo0', 'node-id=geo0', 'node-description=test geo0')
        with open(os.path.join(trees[0], 'domain.xml'), 'w') as f:
            f.write('<ZYDASurgeConfig>\n<Node><User>ops.ops</User><DomainRoot>%s</DomainRoot><DomainRun>%s</DomainRun>'
                    '<BinDir>%s</BinDir><ConfigRoot>%s</ConfigRoot></Node>\n'
                    '<Logging><Logdir>%s</Logdir><Logfile>cpgeo-???.log</Logfile><Loglevel>INFO</Loglevel></Logging>\n'
                    '<Domain><LocalReq>ipc://%s/geo0.req</LocalReq><LocalRep>ipc://%s/geo0.rep</LocalRep></Domain>\n'
                    '</ZYDASurgeConfig>\n' % (trees[1], trees[3], self.prefix.bin, trees[0], trees[2], trees[3],
                                               trees[3]))
        return trees

    def engine_runs(self):
        """(arguments, [uid, gid, effective rights]) of each run of the installed engine so far."""
        runs = []
        for line in read(self.runs).splitlines():
            args, status = line.rsplit(' | ', 1)
            fields = status.split()
            runs.append((args, [fields[0:4], fields[4:8], fields[8:9]]))
        return runs

    def assertEnginesRanAs(self, uid, config, count=1):
        """`count` runs at least of the engine on `config` since the last look, each as `uid` in every id."""
        runs = self.engine_runs()[self.seen:]
        self.seen += len(runs)
        mine = [status for args, status in runs if ' %s ' % config in ' %s ' % args]
        self.assertGreaterEqual(len(mine), count, runs)
        for status in mine:
            self.assertEqual(status[:2], [[str(uid)] * 4] * 2, runs)
        return mine

    def test_changeuser_signals_only_the_account_s_processes(self):
        d = self.domain
        p = self.prefix.path
        for data, template in (('var/lib/veltor-probe/domain0', 'veltorProbeConfig.xml'),
                               ('var/lib/veltor-hub/domain0', 'veltorHubConfig.xml')):
            text = read(os.path.join(ROOT, 'scripts/example', template))
            for name in (template, template.replace('.xml', '_Debug.xml')):
                with open(os.path.join(p, data, name), 'w') as f:
                    f.write(text)
        self.runs = os.path.join(p, 'engine-runs')
        with open(self.runs, 'w'):
            pass
        os.chmod(self.runs, 0o666)
        self.seen = 0
        engine = os.path.join(self.prefix.bin, 'veltor')
        with open(engine, 'w') as f:
            f.write(ENGINE % {'runs': self.runs})
        os.chmod(engine, 0o755)
        shutil.copy(os.path.join(ROOT, 'share/veltor-probe/veltorProbeConfig.xml'),
                    os.path.join(self.prefix.path, 'share/veltor-probe'))
        geo = self.colocated_geo()
        self.give_probe()
        for tree in geo:
            chown_tree(tree, self.ops)
        d.start_all()
        code, out, err = self.shell('start domain')
        self.assertTrue(d.probe_agent_pid() and d.registered_probe(), out + err)
        self.assertRunsAsAccount(d.probe_agent_pid(), CAPTURE_CAPS)
        d.create_context('nf1')
        code, out, err = self.shell('install context probe0 default')
        self.assertEqual(code, 0, out + err)
        nf1 = os.path.join(d.probe_tree, 'probe0', 'context_nf1', 'veltorProbeConfig.xml')
        self.assertTrue(wait_until(lambda: os.path.exists(nf1)), nf1)

        # The engines of the domain: one the agent starts for a context, and the test bench's, which the
        # shell run by root becomes (after the agent's initialization engine of the sandbox context).
        code, out, err = self.shell('start context nf1@probe0 nolog=true')
        self.assertTrue(wait_until(lambda: ' %s ' % nf1 in read(self.runs)), out + err)
        self.assertEnginesRanAs(self.ops, nf1)
        debug0 = os.path.join(d.probe_tree, 'probe0', 'context_debug0', 'veltorProbeConfig.xml')
        code, out, err = self.shell('testbench run')
        self.assertEqual(code, 0, out + err)
        self.assertIn('Replacing image with', out, err)
        bench = self.assertEnginesRanAs(self.ops, debug0, count=2)
        # The bench's engine keeps the two rights of live capture and nothing else of root's.
        self.assertEqual(bench[-1][2], [CAPTURE_CAPS])
        self.assertEqual(self.root_processes(d.probe_tree), [])

        # Root runs the ping tool's program on nf1's file (a tool of root's own); its PID file lies in root's
        # directory, where the account now points nf1's PID file (whose engine runs not).
        rootrun = os.path.join(self.prefix.path, 'rootrun')
        os.makedirs(rootrun)
        tool = os.path.join(rootrun, 'veltor_bulkping')
        shutil.copy('/usr/bin/tail', tool)
        decoy = subprocess.Popen([tool, '-f', nf1], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(decoy.wait)
        self.addCleanup(decoy.kill)
        with open(os.path.join(rootrun, 'veltor_bulkping.pid'), 'w') as f:
            f.write(str(decoy.pid))
        self.assertTrue(wait_until(lambda: read('/proc/%d/cmdline' % decoy.pid).startswith(tool)))
        self.set_xml(nf1, 'PidFile', os.path.join(rootrun, 'veltor.pid'))

        code, out, err = self.shell('changeuser domain domain0 ops2.ops2', answer='YES\n')
        self.assertIn('   ✓ SUCCESS', out, err)
        self.assertIsNone(decoy.poll(), out)
        self.assertIn('   * Stopped veltor_bulkping contexts.  OK', out)
        self.assertNotIn('pid=%d' % decoy.pid, out)
        self.assertTrue(wait_until(lambda: d.probe_agent_pid()), out + err)
        self.assertRunsAsAccount(d.probe_agent_pid(), CAPTURE_CAPS, self.ns.uids['ops2'])
        self.assertEqual(xpath(d.probe_cfg, '//Node/User'), 'ops2.ops2')
        self.assertEqual(self.root_processes(d.probe_tree, spare=(decoy.pid,)), [])
        # A context started after the hand-over runs as ops2.
        default = os.path.join(d.probe_tree, 'probe0', 'context0', 'veltorProbeConfig.xml')
        code, out, err = self.shell('start context default@probe0 nolog=true')
        self.assertTrue(wait_until(lambda: ' %s ' % default in read(self.runs)), out + err)
        self.assertEnginesRanAs(self.ns.uids['ops2'], default)
        self.assertEqual(self.root_processes(d.probe_tree, spare=(decoy.pid,)), [])
        # The colocated geo node went with the probe's trees.
        self.assertEqual(xpath(os.path.join(geo[0], 'domain.xml'), '//Node/User'), 'ops2.ops2')
        for tree in geo:
            self.assertEqual(self.ns.output(['find', tree, '!', '-user', 'ops2']), '', tree)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
