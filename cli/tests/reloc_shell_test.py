#!/usr/bin/python3
"""The probe shell's relocate context on the one-node domain's probe tree: a context in the domain's trees,
moved by the built veltorctl_probe typed into a terminal (tmux) to a directory of the same file system whose
name holds "+" and ".", from there again and back; inline to a tmpfs of a mount namespace of its own (its
files read through /proc/<pid>/root of a process that holds the namespace); killed at each step of the move;
and, as root, the context file, trees and arguments a hostile domain account could make, refused with
nothing changed.
    reloc_shell_test.py BINDIR"""
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, manifest, program_args, read,  # noqa: E402
                         stands_still, system_account as account, tree_manifest, wait_until, xpath)

BIN = None
HOST = socket.gethostname()[:63]
CTX = 'domain0/probe0/context_nf1'


STEPS = ('copying', 'copied', 'placed', 'recorded', 'switched', 'removing')


class Relocate(unittest.TestCase):

    def setUp(self):
        self.prefix = ShellPrefix(BIN, ('cli_test_mkcert',))
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix)
        p = self.prefix.path
        # The context's trees where the installation puts them; the shared root is the prefix's var.
        self.root = os.path.join(p, 'var') + '/'
        self.data = self.root + 'lib/veltor-probe/' + CTX
        self.logs = self.root + 'log/veltor-probe/' + CTX
        self.decoy = os.path.join(p, 'voll1Zx/keep')
        self.unmoved = self.root + 'etc/plugins'
        self.record = os.path.join(p, 'var/lib/veltor-probe/relocated', CTX)
        config_dir = os.path.join(self.domain.probe_tree, 'probe0/context_nf1')
        os.makedirs(config_dir)
        self.config = os.path.join(config_dir, 'veltorProbeConfig.xml')
        self.make_context()

    def make_context(self):
        """The context's configuration, data and logs made afresh: 30 captures in two levels, the configuration
        store, run state, the ring, the logs."""
        for tree in (self.data, self.logs):
            shutil.rmtree(tree, ignore_errors=True)
        text = read(os.path.join(ROOT, 'scripts/example/veltorProbeConfig.xml'))
        for key, value in (('VXUSERDOTGROUP', 'root.root'), ('VXBINDIR', self.prefix.bin), ('VXCFGDIR', self.unmoved),
                           ('VXETCDIR', os.path.dirname(self.config)), ('VXCONTEXTROOT', self.data),
                           ('VXLOGDIR', self.logs)):
            text = text.replace(key, value)
        text = text.replace('</App>', '<Decoy>%s</Decoy></App>' % self.decoy)
        with open(self.config, 'w') as f:
            f.write(text)
        self.original = text
        for i in range(30):
            d = os.path.join(self.data, 'caps', 'slice%d' % (i % 3))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, 'cap%02d.pcap' % i), 'wb') as f:
                f.write(os.urandom(64 * 1024))
        for sub in ('config', 'run', 'ring'):
            os.makedirs(os.path.join(self.data, sub), exist_ok=True)
        subprocess.run(['sqlite3', os.path.join(self.data, 'config/VELTORCONFIG.SQDB'),
                        'create table t(a); insert into t values (1);'], check=True)
        for path in ('run/state', 'ring/seg0'):
            with open(os.path.join(self.data, path), 'w') as f:
                f.write(path)
        os.makedirs(self.logs)
        with open(os.path.join(self.logs, 'ns-001.log'), 'w') as f:
            f.write('log\n')
        self.before = manifest(self.data), manifest(self.logs)

    def check_moved(self, location, root_of='', old=None):
        """The trees at location (seen below root_of), nothing left at the old place, the configuration
        pointing there."""
        new_data = os.path.join(location, 'lib/veltor-probe', CTX)
        new_logs = os.path.join(location, 'log/veltor-probe', CTX)
        self.assertEqual((manifest(root_of + new_data), manifest(root_of + new_logs)), self.before)
        self.assertTrue(os.path.isdir(root_of + new_data + '/run'))
        for tree in old or (self.data, self.logs):
            self.assertFalse(os.path.exists(tree), tree)
        self.assertEqual(xpath(self.config, '//App/DBRoot'), new_data)
        self.assertEqual(xpath(self.config, '//Logging/Logdir'), new_logs)
        for key, where in (('//App/ConfigDB', new_data + '/config/VELTORCONFIG.SQDB'), ('//App/PidFile', new_data + '/run/veltor.pid'),
                           ('//Ring/BaseDir', new_data + '/ring'), ('//App/Decoy', self.decoy),
                           ('//App/PluginsConfDirectory', self.unmoved)):
            self.assertEqual(xpath(self.config, key), where, key)
        return new_data, new_logs

    def inline(self, line, answer='', wrap=(), **env):
        r = subprocess.run(list(wrap) + [self.prefix.shell(), line], input=answer, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(**env), text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def test_same_file_system_typed_then_again_and_back(self):
        # The first place holds characters a regular expression would take for operators.
        location = os.path.join(self.prefix.path, 'vol+1.x')
        os.makedirs(location)
        t = Terminal(self.prefix, [self.prefix.shell()], width=400)
        self.addCleanup(t.close)
        prompt = 'veltor_probe:%s(domain0)>' % HOST
        self.assertTrue(t.wait_for(re.escape(prompt)), t.screen())
        t.type('relocate context domain0 probe0 nf1')
        self.assertTrue(t.wait_for(re.escape('Enter new location (enter to quit) :')), t.screen())
        self.assertNotIn('Relocate stopping', t.screen())
        t.type(location)
        self.assertTrue(t.wait_for(re.escape('Confirm (Enter YES/no) ? :')), t.screen())
        self.assertNotIn('Relocate stopping', t.screen())
        t.type('YES')
        screen = t.wait_for(re.escape('** Successfully relocated context [nf1] to  [%s/]' % location), 120)
        self.assertTrue(screen, t.screen())
        self.assertIn('Current DB Root is at              : ' + self.root.rstrip('/'), screen)
        self.assertIn('** Relocate stopping context [nf1]', screen)
        self.assertIn('Progress: Items to reloc 30        : ' + '+' * 34 + ' 100%', screen)
        self.assertIn('Rewrote config file                : ' + self.config, screen)
        self.assertIn('Transfer owner                     : Success', screen)
        first = self.check_moved(location)
        # The place outside the domain's trees is recorded where only root writes.
        self.assertEqual(read(self.record).splitlines()[1:], ['data=' + first[0], 'log=' + first[1]])
        st = os.lstat(self.record)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (os.geteuid(), 0o644))

        # Again, from the recorded place: its paths are rewritten as text, the look-alike stays.
        second = os.path.join(self.prefix.path, 'newvol')
        os.makedirs(second)
        code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + second, 'YES\n')
        self.assertEqual(code, 0, out + err)
        new = self.check_moved(second, old=first)
        self.assertEqual(read(self.record).splitlines()[1:], ['data=' + new[0], 'log=' + new[1]])

        # And back into the domain's trees: nothing is recorded any more.
        code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + self.root, 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.check_moved(self.root.rstrip('/'), old=new)
        self.assertFalse(os.path.exists(self.record))

    def test_cancels(self):
        small = os.path.join(self.prefix.path, 'small')
        os.makedirs(small)
        in_the_way = os.path.join(self.prefix.path, 'taken')
        os.makedirs(os.path.join(in_the_way, 'log/veltor-probe', CTX))
        with open(os.path.join(in_the_way, 'log/veltor-probe', CTX, 'other.log'), 'w') as f:
            f.write('another context')
        # A place whose directories others may write: a link swapped in there would take root's later writes.
        shared = os.path.join(self.prefix.path, 'shared')
        os.makedirs(os.path.join(shared, 'lib'))
        os.chmod(os.path.join(shared, 'lib'), 0o777)
        cases = (('relocate context domain0 probe0 nf1', '\n', 0, 'Cancelled\n'),
                 ('relocate context domain0 probe0 nf1 target=' + self.prefix.path, 'yes\n', 1, ''),
                 ('relocate context domain0 probe0 nf1 target=' + self.prefix.path + '/none', '', 1,
                  'Error:  reloc context target directory does not exist : %s/none\n' % self.prefix.path),
                 ('relocate context domain0 probe0 nf1', self.prefix.path + '/none\n', 1,
                  "The target directory does not exist, please create the directory and retry 'reloc context..' \n"),
                 ('relocate context domain0 probe0', '', 1, 'Error : Usage  relocate context <domain> <probe> <context>\n'),
                 # A place that already holds files, and the place the context is at or inside it.
                 ('relocate context domain0 probe0 nf1 target=' + in_the_way, 'YES\n', 1,
                  'Error:  %s/log/veltor-probe/%s is in the way of the relocation' % (in_the_way, CTX)),
                 ('relocate context domain0 probe0 nf1 target=' + shared, 'YES\n', 1,
                  "Error:  the new location %s is not root's alone (%s/lib may be written by others)" % (shared, shared)),
                 ('relocate context domain0 probe0 nf1 target=' + self.root, 'YES\n', 1,
                  'Error:  the new location %s gives %s, which is where the context\'s trees are\n' % (self.root, self.data)),
                 ('relocate context domain0 probe0 nf1 target=' + self.data, 'YES\n', 1,
                  'which lies inside the context\'s trees or holds them\n'))
        for line, answer, status, said in cases:
            code, out, err = self.inline(line, answer)
            self.assertEqual(code, status, line + out + err)
            self.assertIn(said, err, line)
            self.assertNotIn('Relocate stopping', out, line)
            self.assertEqual(read(self.config), self.original, line)
            self.assertEqual((manifest(self.data), manifest(self.logs)), self.before, line)
        self.assertIn('Confirm (Enter YES/no) ? :Cancelled due to user request\n', self.inline(cases[1][0], 'yes\n')[1])
        # A tmpfs smaller than 1.1 times the data.
        code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + small, '',
                                     ['unshare', '--mount', '--', 'sh', '-c', 'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"',
                                      'sh', small])
        self.assertEqual(code, 1, out + err)
        self.assertRegex(err, r'Not enough space on new directory. Need \S+ \S+ available 1024.0 kB\n')
        self.assertEqual((manifest(self.data), manifest(self.logs)), self.before)

    def tmpfs_namespace(self, location, options):
        """A process holding a mount namespace with a tmpfs at location, ended at cleanup."""
        os.makedirs(location)
        holder = subprocess.Popen(['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                                   'mount -t tmpfs -o "$2" tmpfs "$1" && echo mounted && exec cat', 'sh', location,
                                   options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), 'mounted\n')
        return holder

    @unittest.skipUnless(os.geteuid() == 0, 'a mount namespace needs root')
    def test_to_a_tmpfs_without_asking(self):
        location = os.path.join(self.prefix.path, 'ramvol')
        holder = self.tmpfs_namespace(location, 'size=64m')
        seen = '/proc/%d/root' % holder.pid
        code, out, err = self.inline('set state ask_confirm=false; relocate context domain0 probe0 nf1 target=' + location,
                                     '', ['nsenter', '-t', str(holder.pid), '-m'])
        self.assertEqual(code, 0, out + err)
        self.assertNotIn('Confirm (Enter YES/no)', out)
        self.assertIn('NO CONFIRM WARNING:  ', out)
        self.assertIn('\x1b[?25l', out)
        self.assertIn('\x1b[?25h', out)
        # Text mode reads the carriage returns that end the progress lines as line ends.
        self.assertIn('\nProgress: Items to reloc 30        : ' + '+' * 17 + '_' * 17 + ' 50%\n', out)
        self.assertIn('\nProgress: Items to reloc 30        : ' + '+' * 34 + ' 100%\n', out)
        self.assertFalse(os.path.exists(location + '/lib'))  # on the tmpfs only
        self.check_moved(location, seen)

    @unittest.skipUnless(os.geteuid() == 0, 'a mount namespace needs root')
    def test_failure_in_the_middle_changes_nothing(self):
        # Room enough by bytes, too few inodes: the copy of the captures fails part of the way.
        location = os.path.join(self.prefix.path, 'fewinodes')
        holder = self.tmpfs_namespace(location, 'size=64m,nr_inodes=24')
        seen = '/proc/%d/root' % holder.pid
        code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + location, 'YES\n',
                                     ['nsenter', '-t', str(holder.pid), '-m'])
        self.assertEqual(code, 1, out + err)
        self.assertIn('Error moving PCAP  slices ', err)
        self.assertIn('   X Relocation undone: the data stays at %s and %s, the configuration file is unchanged\n'
                      % (self.data, self.logs), err)
        self.assertNotIn('Successfully relocated', out)
        self.assertEqual((manifest(self.data), manifest(self.logs)), self.before)
        self.assertEqual(read(self.config), self.original)
        self.assertEqual(manifest(seen + location), {})

    def test_killed_at_each_step(self):
        """The shell stopped at each step of the relocation and killed there: every file is where the
        configuration names it, and a new relocation then moves the context whole."""
        for step in STEPS:
            with self.subTest(step=step):
                self.make_context()
                for place in ('newvol', 'again'):
                    shutil.rmtree(os.path.join(self.prefix.path, place), ignore_errors=True)
                    os.makedirs(os.path.join(self.prefix.path, place))
                if os.path.exists(self.record):
                    os.unlink(self.record)
                location = os.path.join(self.prefix.path, 'newvol')
                with open(os.path.join(self.prefix.path, 'shell.out'), 'w') as out:
                    shell = subprocess.Popen([self.prefix.shell(), 'relocate context domain0 probe0 nf1 target=' + location],
                                             stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True,
                                             env=self.prefix.env(VELTOR_RELOC_STOP_AT=step))
                    shell.stdin.write('YES\n')
                    shell.stdin.close()
                    stopped = wait_until(lambda: shell.poll() is not None or stands_still(shell.pid), 60)
                    self.assertIsNone(shell.poll(), read(out.name))
                    self.assertTrue(stopped, read(out.name))
                    shell.kill()
                    shell.wait()
                data, logs = xpath(self.config, '//App/DBRoot'), xpath(self.config, '//Logging/Logdir')
                self.assertEqual((data, logs), (self.data, self.logs) if STEPS.index(step) < STEPS.index('switched')
                                 else (location + '/lib/veltor-probe/' + CTX, location + '/log/veltor-probe/' + CTX))
                self.assertEqual((manifest(data), manifest(logs)), self.before)
                again = os.path.join(self.prefix.path, 'again')
                code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + again, 'YES\n')
                self.assertEqual(code, 0, out + err)
                self.check_moved(again, old=(data, logs))

    @unittest.skipUnless(os.geteuid() == 0 and account(), 'needs root and the account "veltor"')
    def test_attacks_are_refused(self):
        """The context file, the trees and the arguments as a hostile domain account could make them: each
        relocation is refused, and nothing outside the domain (nor inside it) changes."""
        p = self.prefix.path
        uid, gid = account()
        domain_trees = [os.path.join(p, t, 'domain0') for t in ('etc/veltor-probe', 'var/lib/veltor-probe',
                                                                 'var/log/veltor-probe')]
        for tree in domain_trees:
            subprocess.run(['chown', '-R', '%d:%d' % (uid, gid), tree], check=True)
        victim = os.path.join(p, 'victim')
        os.makedirs(os.path.join(victim, 'keys'))
        os.chmod(victim, 0o700)
        with open(os.path.join(victim, 'keys/root.key'), 'w') as f:
            f.write('secret')
        os.chmod(os.path.join(victim, 'keys/root.key'), 0o600)
        location = os.path.join(p, 'newvol')
        os.makedirs(location)
        config_dir = os.path.dirname(self.config)
        probe_data = os.path.dirname(self.data)

        def setting(key, value):
            def spoil():
                with open(self.config, 'w') as f:
                    f.write(re.sub('<%s>[^<]*</%s>' % (key, key), '<%s>%s</%s>' % (key, value, key), self.original, 1))
            return spoil

        def linked(path, to):
            def spoil():
                os.rename(path, path + '.real')
                os.symlink(to, path)
            return spoil

        def unlinked(path):
            def mend():
                if os.path.islink(path):
                    os.unlink(path)
                    os.rename(path + '.real', path)
            return mend

        def write_config():
            with open(self.config, 'w') as f:
                f.write(self.original)
        cases = (
            ('DBRoot naming a root tree', 'relocate context domain0 probe0 nf1', setting('DBRoot', victim), write_config,
             'Error : refused //App/DBRoot "%s" of %s: it lies outside the domain\'s trees' % (victim, self.config)),
            ('Logdir naming a root tree', 'relocate context domain0 probe0 nf1', setting('Logdir', victim), write_config,
             'Error : refused //Logging/Logdir "%s" of %s: it lies outside' % (victim, self.config)),
            ('DBRoot leaving by ..', 'relocate context domain0 probe0 nf1',
             setting('DBRoot', self.data + '/../../../../../victim'), write_config, 'a "." or ".." component'),
            ('DBRoot the whole data tree', 'relocate context domain0 probe0 nf1',
             setting('DBRoot', os.path.join(p, 'var/lib/veltor-probe/domain0')), write_config,
             "the domain's whole data tree"),
            ('the data tree a link', 'relocate context domain0 probe0 nf1', linked(self.data, victim),
             unlinked(self.data), self.data + ' is a symbolic link'),
            ('the log tree a link', 'relocate context domain0 probe0 nf1', linked(self.logs, victim),
             unlinked(self.logs), self.logs + ' is a symbolic link'),
            ('a directory above the data tree a link', 'relocate context domain0 probe0 nf1',
             linked(probe_data, victim), unlinked(probe_data), probe_data + ' is a symbolic link'),
            ('the configuration directory a link', 'relocate context domain0 probe0 nf1',
             lambda: (shutil.copytree(config_dir, victim + '/conf'), linked(config_dir, victim + '/conf')()),
             lambda: (unlinked(config_dir)(), shutil.rmtree(victim + '/conf')),
             'Error : refused %s: Too many levels of symbolic links' % config_dir),
            ('a domain that is no id', 'relocate context domain0/.. probe0 nf1', None, None,
             'Error:  Invalid domain domain0/..'),
            ('a probe that is no id', 'relocate context domain0 .. nf1', None, None, 'Error:  Invalid probe .. in :domain0'),
            ('a context that is no name', 'relocate context domain0 probe0 ../context_nf1', None, None,
             'Error:  Invalid context context_../context_nf1 in :domain0/probe0'),
        )
        write_config()
        victim_before = tree_manifest(victim)
        trees_before = [tree_manifest(t) for t in domain_trees]
        for what, line, spoil, mend, said in cases:
            with self.subTest(what):
                if spoil:
                    spoil()
                code, out, err = self.inline(line + ' target=' + location, 'YES\n')
                if mend:
                    mend()
                self.assertEqual(code, 1, out + err)
                self.assertIn(said, err)
                self.assertNotIn('Relocate stopping', out)
                self.assertEqual(tree_manifest(victim), victim_before)
                self.assertEqual([tree_manifest(t) for t in domain_trees], trees_before)
                self.assertEqual(tree_manifest(location), {'.': ('dir', '0o755', 0, 0)})

    @unittest.skipUnless(os.geteuid() == 0 and account(), 'needs root and the account "veltor"')
    def test_links_inside_are_never_followed(self):
        """Links the account left in its trees move as links and give nothing away; a second name of root's file
        is refused. The new trees go to the domain's account, not to the context file's //App/User."""
        p = self.prefix.path
        uid, gid = account()
        for tree in [os.path.join(p, t, 'domain0') for t in ('etc/veltor-probe', 'var/lib/veltor-probe',
                                                              'var/log/veltor-probe')]:
            subprocess.run(['chown', '-R', '%d:%d' % (uid, gid), tree], check=True)
        victim = os.path.join(p, 'victim')
        os.makedirs(victim)
        with open(os.path.join(victim, 'root.key'), 'w') as f:
            f.write('secret')
        os.chmod(os.path.join(victim, 'root.key'), 0o600)
        os.symlink(os.path.join(victim, 'root.key'), os.path.join(self.data, 'caps/key'))
        os.symlink(victim, os.path.join(self.logs, 'all'))
        victim_before = tree_manifest(victim)
        for location, wrap in ((os.path.join(p, 'samefs'), ()), (os.path.join(p, 'ramvol'), None)):
            if wrap is None:
                holder = self.tmpfs_namespace(location, 'size=64m')
                wrap, seen = ['nsenter', '-t', str(holder.pid), '-m'], '/proc/%d/root' % holder.pid
            else:
                os.makedirs(location)
                seen = ''
            # A second name of root's key in the captures: refused before anything is read.
            os.link(os.path.join(victim, 'root.key'), os.path.join(self.data, 'caps/slice0/planted'))
            code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + location, 'YES\n', wrap)
            self.assertEqual(code, 1, out + err)
            self.assertIn('a file of uid 0 with more than one link', err)
            self.assertIn('   X Relocation undone', err)
            self.assertEqual(manifest(seen + location), {})
            os.unlink(os.path.join(self.data, 'caps/slice0/planted'))
            old = self.data, self.logs
            code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + location, 'YES\n', wrap)
            self.assertEqual(code, 0, out + err)
            self.assertIn('Transferring ownership to          : veltor.', out)
            new_data, new_logs = os.path.join(seen + location, 'lib/veltor-probe', CTX), \
                os.path.join(seen + location, 'log/veltor-probe', CTX)
            self.assertEqual(os.readlink(new_data + '/caps/key'), os.path.join(victim, 'root.key'))
            self.assertEqual(os.readlink(new_logs + '/all'), victim)
            self.assertEqual(tree_manifest(victim), victim_before)
            for tree in (new_data, new_logs):
                self.assertEqual({(e[2], e[3]) for e in tree_manifest(tree).values()}, {(uid, gid)}, tree)
            self.data, self.logs = xpath(self.config, '//App/DBRoot'), xpath(self.config, '//Logging/Logdir')
            for tree in old:
                self.assertFalse(os.path.lexists(tree))
            # Back for the next round, moved by the shell as well.
            code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + self.root, 'YES\n', wrap)
            self.assertEqual(code, 0, out + err)
            self.data, self.logs = old


class OnTheDomain(unittest.TestCase):
    """A context the domain's agents made, with data and logs of an offline run of the engine, relocated and
    run again from its new place."""

    def setUp(self):
        self.prefix = ShellPrefix(BIN, ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe',
                                        'cli_test_mkcert', 'veltor'))
        self.addCleanup(self.prefix.cleanup)
        # The agent makes its contexts in the data tree of the installation's layout.
        self.domain = d = OneNodeDomain(self.prefix,
                                        probe_root=os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0'))
        text = read(os.path.join(ROOT, 'scripts/example/veltorProbeConfig.xml')).replace('veltor-???.log', 'ns-???.log')
        with open(os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/veltorProbeConfig.xml'), 'w') as f:
            f.write(text)
        self.addCleanup(d.stop_all)
        d.start_all()
        code, out, err = self.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            raise RuntimeError('start domain: ' + out + err)
        d.create_context('nf1')
        self.config = os.path.join(d.probe_tree, 'probe0/context_nf1/veltorProbeConfig.xml')

    def run_offline(self):
        pid_file = xpath(self.config, '//App/PidFile')
        capture = os.path.join(ROOT, 'scripts/example/example.pcap')
        before = read(pid_file).strip()
        # The hub runs no flush daemon here: the engine ends during its start, once it made its data and logs.
        code, out, err = self.prefix.run(['start context nf1@probe0 mode=offline pcap=%s nolog=1' % capture])
        self.assertEqual(code, 1, out + err)
        self.assertIn('   x probe0               error   Unable to start context [veltor]: veltor ended during its start '
                      'with status 255', out)
        # The small import can end before any poll sees the engine run: its own PID in the file marks its start.
        self.assertTrue(wait_until(lambda: read(pid_file).strip() not in ('', before), 30), out + err)
        self.assertTrue(wait_until(lambda: not program_args(pid_file, 'veltor'), 60))
        return pid_file

    def test_relocate_and_run_again(self):
        data, logs = xpath(self.config, '//App/DBRoot'), xpath(self.config, '//Logging/Logdir')
        bin_dir = xpath(self.config, '//App/BinDirectory')
        self.run_offline()
        self.assertTrue(manifest(logs), logs)
        before = manifest(data), manifest(logs)
        location = os.path.join(self.prefix.path, 'second')
        os.makedirs(location)
        r = subprocess.run([self.prefix.shell(), 'relocate context domain0 probe0 nf1 target=' + location], input='YES\n',
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.prefix.env(), text=True, timeout=120)
        code, out, err = r.returncode, r.stdout, r.stderr
        self.assertEqual(code, 0, out + err)
        self.assertIn('** Relocate stopping context [nf1] \n', out)
        new_data = os.path.join(location, 'lib/veltor-probe', CTX)
        new_logs = os.path.join(location, 'log/veltor-probe', CTX)
        self.assertEqual((manifest(new_data), manifest(new_logs)), before)
        self.assertFalse(os.path.exists(data) or os.path.exists(logs))
        self.assertEqual((xpath(self.config, '//App/DBRoot'), xpath(self.config, '//Logging/Logdir')), (new_data, new_logs))
        # Paths below the shared root that are not the context's trees stay.
        self.assertEqual(xpath(self.config, '//App/BinDirectory'), bin_dir)
        logged = sum(read(p).count('\n') for p in glob.glob(new_logs + '/ns-*.log'))
        pid_file = self.run_offline()
        self.assertTrue(pid_file.startswith(new_data + '/'), pid_file)
        self.assertGreater(sum(read(p).count('\n') for p in glob.glob(new_logs + '/ns-*.log')), logged)
        self.assertFalse(os.path.exists(data) or os.path.exists(logs))


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
