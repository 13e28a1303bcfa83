#!/usr/bin/python3
"""The probe shell's createramfs, typed into the built veltorctl_probe in a terminal (tmux) whose shell runs
in a mount namespace of its own, so that the tmpfs it mounts is seen only there (findmnt through nsenter).
The domain is the one-node domain's probe tree; no agent needs to run.
    ramfs_shell_test.py BINDIR"""
import os
import re
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (OneNodeDomain, ShellPrefix, Terminal, plain, read, stands_still,  # noqa: E402
                         system_account as account, tree_manifest, wait_until)

BIN = None
HOST = socket.gethostname()[:63]
QUESTION = "What is the size in MB of the 'tmpfs' ( 1-256) [Default 40] 0 to quit :"


@unittest.skipUnless(os.geteuid() == 0, 'mounting needs root')
class CreateRamfs(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN, ('cli_test_mkcert',))
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = OneNodeDomain(cls.prefix)
        cls.outside = os.path.join(cls.prefix.path, 'outside')
        os.makedirs(cls.outside)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()

    def context(self, name, ramfs=None, data_of=None):
        """The context's configuration file with its data tree (its own unless data_of names another
        context's); RamfsDir is <data>/ramfs unless given."""
        directory = 'context0' if name == 'default' else 'context_' + name
        data = os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/probe0',
                            'context_' + data_of if data_of else directory)
        os.makedirs(data, exist_ok=True)
        ramfs = os.path.join(data, 'ramfs') if ramfs is None else ramfs(data)
        config_dir = os.path.join(self.domain.probe_tree, 'probe0', directory)
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, 'veltorProbeConfig.xml'), 'w') as f:
            f.write('<?xml version="1.0"?>\n<ZYDASurgeConfig>\n<App><User>root.root</User><DBRoot>%s</DBRoot></App>\n'
                    '<Reassembly><FileExtraction><RamfsDir>%s</RamfsDir></FileExtraction></Reassembly>\n'
                    '</ZYDASurgeConfig>\n' % (data, ramfs))
        return data, ramfs

    def terminal(self, domain='domain0', *wrap):
        """The shell in a terminal, in a new mount namespace; its PID (the namespace's) is in self.pid_file."""
        self.pid_file = os.path.join(self.prefix.path, 'shell-%d.pid' % Terminal.opened)
        t = Terminal(self.prefix, ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                                   'echo $$ > %s; exec "$@"' % self.pid_file, 'sh'] + list(wrap) +
                     [self.prefix.shell(), domain], width=600)
        self.addCleanup(t.close)
        prompt = 'veltor_probe:%s(%s)>' % (HOST, domain) if domain == 'domain0' else 'veltor_probe>'
        self.assertTrue(t.wait_for(re.escape(prompt)), t.screen())
        self.prompt = prompt
        return t

    def mounted(self, path):
        """findmnt's FSTYPE and OPTIONS of the mount exactly at path, in the shell's namespace."""
        pid = read(self.pid_file).strip()
        r = subprocess.run(['nsenter', '-t', pid, '-m', 'findmnt', '-no', 'FSTYPE,OPTIONS', '--mountpoint', path],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return r.stdout.split()

    def run_command(self, t, line, answer=None):
        """Types the line (and the answer once the size question shows); the screen's text after the line, each
        line without the blanks that end it (the terminal's capture drops them)."""
        mark = len(t.screen().rstrip('\n'))
        t.type(line)
        if answer is not None:
            self.assertTrue(t.wait_for(re.escape(QUESTION), 30, mark), t.screen())
            # "--" first: tmux would take an answer such as "-1" for an option of its own.
            t.tmux('send-keys', '-t', 'shell', '-l', '--', answer)
            t.key('Enter')
        self.assertTrue(wait_until(lambda: t.screen()[mark:].count(self.prompt) >= 1 and
                                   t.screen().rstrip().endswith(self.prompt), 30), t.screen())
        return plain(t.screen()[mark:])

    def assertSaid(self, text, out, msg=None):
        self.assertIn('\n'.join(l.rstrip() for l in text.split('\n')), out, msg)

    def test_mounts_and_answers(self):
        data, ramfs = self.context('default')
        t = self.terminal()
        out = self.run_command(t, 'createramfs probe0 default', '16')
        self.assertEqual(out.count('  * creating directory mount point %s\n' % ramfs), 2, out)
        self.assertIn('  * checking file system type of %s\n' % ramfs, out)
        self.assertIn('  * executing mount -t tmpfs -o size=16m,mode=0700,uid=0,gid=0 tmpfs %s\n  * success\n' % ramfs,
                      out)
        kind = self.mounted(ramfs)
        self.assertEqual(kind[0], 'tmpfs', kind)
        self.assertTrue({'size=16384k', 'mode=700'} <= set(kind[1].split(',')), kind)
        # Nothing of it outside the shell's namespace.
        self.assertFalse(subprocess.run(['findmnt', '--mountpoint', ramfs], stdout=subprocess.DEVNULL).returncode == 0)

        # A second run finds it mounted and asks nothing; context0 is the same directory.
        out = self.run_command(t, 'createramfs probe0 context0')
        self.assertIn("  * a 'tmpfs' or 'ramfs' file system already mounted at %s\n" % ramfs, out)
        self.assertNotIn(QUESTION, out)

        # An empty answer mounts 40 MiB.
        _, longer = self.context('nf1', lambda d: d + '/ramfs-long')
        out = self.run_command(t, 'createramfs probe0 nf1', '')
        self.assertIn('  * executing mount -t tmpfs -o size=40m,mode=0700,uid=0,gid=0 tmpfs %s\n  * success\n' % longer,
                      out)
        self.assertIn('size=40960k', self.mounted(longer)[1].split(','))

        # A tmpfs at a longer path that begins with this one's text is not one mounted here.
        _, shorter = self.context('nf1', lambda d: d + '/ramfs')

        for answer, said in (('0', 'Cancelled by user request\n'),
                             ('257', 'Error: outside range - use the command line to create filesystem > 256MB \n'),
                             ('-1', 'Error: outside range - use the command line to create filesystem > 256MB \n')):
            out = self.run_command(t, 'createramfs probe0 nf1', answer)
            self.assertSaid(QUESTION + ' ' + answer + '\n' + said, out, answer)
            self.assertNotIn('executing', out)
            self.assertEqual(self.mounted(shorter), [], answer)

    def test_results_inline(self):
        # The results the inline list stops on: a cancel and a range error are done (0), a refusal is not (1).
        self.context('nf5')
        self.context('nf6', lambda d: self.outside)
        for line, answer, status in (('createramfs probe0 nf5', '0\n', 0), ('createramfs probe0 nf5', '300\n', 0),
                                     ('createramfs probe0 nf6', '16\n', 1), ('createramfs probe0', '', 1),
                                     ('createramfs .. nf5', '', 1), ('createramfs probe0 nosuch', '', 1)):
            r = subprocess.run(['unshare', '--mount', '--', self.prefix.shell(), line], input=answer,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.prefix.env(), text=True,
                               timeout=60)
            self.assertEqual(r.returncode, status, line + r.stdout + r.stderr)
            if line == 'createramfs .. nf5':
                self.assertIn('Error:  Invalid probe  ../domain0\n', r.stderr)
        self.assertIn('Error:  Invalid context context_nosuch@probe0/domain0\n', r.stderr)

    def test_mount_point_outside_the_context_tree(self):
        """RamfsDir values and links a hostile domain account could write or plant: each refused before anything
        is made or mounted, the victim tree unchanged."""
        victim = os.path.join(self.outside, 'victim')
        os.makedirs(victim, exist_ok=True)
        with open(os.path.join(victim, 'root.key'), 'w') as f:
            f.write('secret')
        os.chmod(os.path.join(victim, 'root.key'), 0o600)
        data_tree = os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0')

        def linked_below(data):
            os.makedirs(os.path.join(data, 'sub'), exist_ok=True)
            link = os.path.join(data, 'sub', 'ramfs')
            if not os.path.islink(link):
                os.symlink(victim, link)
            return link

        def data_a_link(name):
            def where(data):
                if not os.path.islink(data):
                    os.rmdir(data)
                    os.symlink(victim, data)
                return data + '/ramfs'
            return where
        cases = (('nf2', lambda d: victim, 'it lies outside the domain\'s trees'),
                 ('nf3', lambda d: d + '/../../escape', 'a "." or ".." component'),
                 ('nf4', linked_below, ' is a symbolic link'),
                 ('nf7', lambda d: d, "the context's whole data tree, not a directory inside it"),
                 ('nf9', lambda d: data_tree + '/probe0/context_nf1/ramfs', "it lies outside the context's data tree"),
                 ('nf10', lambda d: data_tree + '/ramfs', "it lies outside the context's data tree"),
                 ('nf11', data_a_link('nf11'), ' is a symbolic link'))
        before = tree_manifest(victim)
        t = self.terminal()
        for name, where, why in cases:
            data, ramfs = self.context(name, where)
            config = os.path.join(self.domain.probe_tree, 'probe0', 'context_' + name, 'veltorProbeConfig.xml')
            out = self.run_command(t, 'createramfs probe0 ' + name)
            self.assertIn('Error : refused //Reassembly/FileExtraction/RamfsDir "%s" of %s: ' % (ramfs, config), out, name)
            self.assertIn(why, out, name)
            self.assertIn(', no file system mounted\n', out, name)
            self.assertNotIn(QUESTION, out, name)
            self.assertNotIn('executing', out, name)
            for path in (ramfs, victim, data):
                self.assertEqual(self.mounted(path), [], name)
            self.assertEqual(tree_manifest(victim), before, name)
        # The path that escapes with ".." was not made.
        self.assertFalse(os.path.exists(os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/escape')))

    @unittest.skipUnless(account(), 'needs the account "veltor"')
    def test_the_domain_account_owns_it_and_a_relocated_place_counts(self):
        # The tmpfs is the account's that owns the domain's tree, whatever the context file's //App/User says.
        uid, gid = account()
        os.chown(self.domain.probe_tree, uid, gid)
        self.addCleanup(os.chown, self.domain.probe_tree, 0, 0)
        data, ramfs = self.context('nf12')
        t = self.terminal()
        out = self.run_command(t, 'createramfs probe0 nf12', '8')
        self.assertIn('  * executing mount -t tmpfs -o size=8m,mode=0700,uid=%d,gid=%d tmpfs %s\n' % (uid, gid, ramfs), out)
        self.assertTrue({'mode=700', 'uid=%d' % uid, 'gid=%d' % gid} <= set(self.mounted(ramfs)[1].split(',')))
        # A context relocate put elsewhere: its recorded place is its data tree, and nothing else is.
        place = os.path.join(self.outside, 'vol/lib/veltor-probe/domain0/probe0/context_nf13')
        os.makedirs(place)
        data, ramfs = self.context('nf13', lambda d: place + '/ramfs')
        out = self.run_command(t, 'createramfs probe0 nf13')
        self.assertIn('it lies outside', out)
        record = os.path.join(self.prefix.path, 'var/lib/veltor-probe/relocated/domain0/probe0')
        os.makedirs(record, exist_ok=True)
        with open(os.path.join(record, 'context_nf13'), 'w') as f:
            f.write('data=%s\nlog=%s\n' % (place, place.replace('/lib/', '/log/')))
        out = self.run_command(t, 'createramfs probe0 nf13', '8')
        self.assertIn('  * success\n', out)
        self.assertEqual(self.mounted(ramfs)[0], 'tmpfs')

    @unittest.skipUnless(account(), 'needs the account "veltor"')
    def test_a_mount_point_moved_during_the_question_is_not_mounted(self):
        # The account renames the admitted directory out of the trees while the shell waits for the size.
        uid, gid = account()
        data, ramfs = self.context('nf14')
        os.makedirs(ramfs)
        away = os.path.join(self.prefix.path, 'away')
        os.makedirs(away)
        for path in (data, ramfs, away):
            os.chown(path, uid, gid)
        t = self.terminal()
        mark = len(t.screen().rstrip('\n'))
        t.type('createramfs probe0 nf14')
        self.assertTrue(t.wait_for(re.escape(QUESTION), 30, mark), t.screen())
        subprocess.run(['setpriv', '--reuid=%d' % uid, '--regid=%d' % gid, '--clear-groups', 'mv', ramfs,
                        os.path.join(away, 'ramfs')], check=True)
        t.tmux('send-keys', '-t', 'shell', '-l', '--', '16')
        t.key('Enter')
        self.assertTrue(wait_until(lambda: t.screen().rstrip().endswith(self.prompt), 30), t.screen())
        out = plain(t.screen()[mark:])
        self.assertIn('Error : %s moved or changed while the size was asked, no file system mounted' % ramfs, out)
        self.assertNotIn('executing', out)
        self.assertEqual(self.mounted(os.path.join(away, 'ramfs')), [])
        self.assertEqual(self.mounted(ramfs), [])

    def moving_context(self, name):
        """A context whose data tree, ramfs directory and a directory 'away' outside the trees are the account's."""
        uid, gid = account()
        data, ramfs = self.context(name)
        os.makedirs(ramfs)
        away = os.path.join(self.prefix.path, 'away-' + name)
        os.makedirs(away)
        for path in (data, ramfs, away):
            os.chown(path, uid, gid)
        return uid, gid, ramfs, os.path.join(away, 'ramfs')

    def tmpfs_targets(self):
        """The tmpfs mount points below the prefix in the shell's namespace."""
        pid = read(self.pid_file).strip()
        r = subprocess.run(['nsenter', '-t', pid, '-m', 'findmnt', '-rn', '-t', 'tmpfs', '-o', 'TARGET'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return [t for t in r.stdout.split() if t.startswith(self.prefix.path + '/')]

    @unittest.skipUnless(account(), 'needs the account "veltor"')
    def test_a_mount_that_a_rename_takes_away_is_undone(self):
        """The account moves the directory out of the trees between the last look and the mount (the shell
        stopped there): the tmpfs lands on the moved directory, the shell finds it there and undoes it."""
        uid, gid, ramfs, away = self.moving_context('nf16')
        t = self.terminal('domain0', 'env', 'VELTOR_RAMFS_STOP_AT=mount')
        pid = int(read(self.pid_file).strip())
        mark = len(t.screen().rstrip('\n'))
        t.type('createramfs probe0 nf16')
        self.assertTrue(t.wait_for(re.escape(QUESTION), 30, mark), t.screen())
        t.tmux('send-keys', '-t', 'shell', '-l', '--', '16')
        t.key('Enter')
        self.assertTrue(wait_until(lambda: stands_still(pid), 30), t.screen())
        subprocess.run(['setpriv', '--reuid=%d' % uid, '--regid=%d' % gid, '--clear-groups', 'mv', ramfs, away],
                       check=True)
        os.kill(pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: t.screen().rstrip().endswith(self.prompt), 30), t.screen())
        out = plain(t.screen()[mark:])
        self.assertIn('  X error mounting file system: %s moved while it was mounted (to %s), the mount was undone\n'
                      % (ramfs, away), out)
        self.assertNotIn('  * success', out)
        self.assertEqual(self.tmpfs_targets(), [])

    @unittest.skipUnless(account(), 'needs the account "veltor"')
    def test_a_rename_loop_never_gets_a_mount_outside_the_trees(self):
        """The account renames the directory in and out of the trees in a loop, in the shell's own mount
        namespace, through twelve runs: a tmpfs is only ever at the admitted place, after a run that says so."""
        uid, gid, ramfs, away = self.moving_context('nf17')
        t = self.terminal()
        stop = os.path.join(self.prefix.path, 'stop-nf17')
        loop = subprocess.Popen(
            ['nsenter', '-t', read(self.pid_file).strip(), '-m', '--', 'setpriv', '--reuid=%d' % uid,
             '--regid=%d' % gid, '--clear-groups', '/usr/bin/python3', '-c',
             'import os,sys\na,b,stop=sys.argv[1:]\nwhile not os.path.exists(stop):\n'
             '    for x,y in ((a,b),(b,a)):\n'
             '        try: os.rename(x,y)\n'
             '        except OSError: pass\n', ramfs, away, stop], stderr=subprocess.PIPE, text=True)

        def stop_loop():
            open(stop, 'w').close()
            loop.wait(60)
            loop.stderr.close()
        self.addCleanup(stop_loop)
        pid = read(self.pid_file).strip()
        for run in range(12):
            # A run may end before the question: the directory was away when it was looked at.
            mark = len(t.screen().rstrip('\n'))
            t.type('createramfs probe0 nf17')
            ended = lambda: t.screen().rstrip().endswith(self.prompt) and t.screen()[mark:].count(self.prompt) >= 1
            self.assertTrue(wait_until(lambda: QUESTION in t.screen()[mark:] or ended(), 30), t.screen())
            if QUESTION in t.screen()[mark:]:
                t.tmux('send-keys', '-t', 'shell', '-l', '--', '8')
                t.key('Enter')
            self.assertTrue(wait_until(ended, 30), t.screen())
            out = plain(t.screen()[mark:])
            targets = self.tmpfs_targets()
            self.assertIn(targets, ([], [ramfs]), (run, out))
            self.assertEqual('  * success\n' in out, targets == [ramfs], (run, out))
            if targets:
                subprocess.run(['nsenter', '-t', pid, '-m', 'umount', ramfs], check=True)
        self.assertIsNone(loop.poll(), 'the loop ran through the runs')

    def test_refused_mount(self):
        # Root without the right to mount: the mount is refused, and the shell says so.
        data, ramfs = self.context('nf8')
        t = self.terminal('domain0', 'setpriv', '--inh-caps=-sys_admin', '--bounding-set=-sys_admin')
        out = self.run_command(t, 'createramfs probe0 nf8', '16')
        self.assertIn('  * executing mount -t tmpfs -o size=16m,mode=0700,uid=0,gid=0 tmpfs %s\n' % ramfs, out)
        self.assertIn('  X error mounting file system Operation not permitted\n', out)
        self.assertNotIn('  * success', out)
        self.assertEqual(self.mounted(ramfs), [])

    def test_no_connected_domain(self):
        self.context('default')
        t = self.terminal('domain9')
        out = self.run_command(t, 'createramfs probe0 default')
        self.assertSaid("Error : You need to be connected to domain first. Try 'connect domain domain0' \n", out)
        self.assertNotIn('creating directory', out)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
