#!/usr/bin/python3
"""The hub shell's relocate context on the one-node domain's hub tree: a hub context in the domain's trees,
moved by the built veltorctl_hub typed into a terminal (tmux) to a directory of the same file system whose
name holds "+" and ".", and from there again; inline to a tmpfs. Every shell runs as root in a mount namespace of
its own, with a scratch directory over /etc/logrotate.d (and the tmpfs, whose files are read through
/proc/<pid>/root of a process that holds the namespace).
    hub_reloc_shell_test.py BINDIR"""
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, hubtasks_logrotate, manifest, read,  # noqa: E402
                         tree_manifest, xpath)

BIN = None
HOST = socket.gethostname()[:63]
HUB = 'veltorctl_hub'
CTX = 'domain0/hub0/context_nf1'
# Mounts a scratch directory ($1) over /etc/logrotate.d, then runs the rest of the line.
LOGROTATE_OVER = 'mount --bind "$1" /etc/logrotate.d && shift && exec "$@"'


class Help(unittest.TestCase):

    def test_help_topic(self):
        prefix = ShellPrefix(BIN, ())
        self.addCleanup(prefix.cleanup)
        code, out, err = prefix.run(['help relocate context'], name=HUB)
        self.assertEqual(code, 0, err)
        text = re.sub(r'\x1b\[[0-9;]*m', '', out)
        for said in ('  relocate context <domain> <hub> <context>  [target=path] \n',
                     '  relocate context domain0 hub0 nf target=/opt/nf  Specify location on cmd line itself \n',
                     "  veltorctl_hub 'set state ask_confirm=false; relocate context domain0 hub0 nf target=/opt/nf'\n"):
            self.assertIn(said, text)


@unittest.skipUnless(os.geteuid() == 0, 'a mount namespace over /etc/logrotate.d needs root')
class HubRelocate(unittest.TestCase):

    def setUp(self):
        self.prefix = ShellPrefix(BIN, ('cli_test_mkcert',))
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix)
        p = self.prefix.path
        # The context's trees where the installation puts them; the shared root is the prefix's var. The first
        # new place holds characters a regular expression would take for operators; the look-alike matches it
        # as a pattern ("l+" and "." for any character) but not as text.
        self.root = os.path.join(p, 'var') + '/'
        self.data = self.root + 'lib/veltor-hub/' + CTX
        self.logs = self.root + 'log/veltor-hub/' + CTX
        self.look_alike = os.path.join(p, 'voll1Zx/lib/veltor-hub/' + CTX)
        self.rotated = hubtasks_logrotate(p, 'domain0', 'hub0', 'context_nf1')
        # Below the shared root but outside the moved trees: their data stays, and so do their paths.
        self.unmoved = self.root + 'etc/veltor-hub/plugins'
        self.beside = self.root + 'lib/veltor-hub/domain0/shared'
        self.logrotate_dir = os.path.join(p, 'logrotate.d')
        os.makedirs(self.logrotate_dir)
        self.template = os.path.join(p, 'share/veltor-hub/hubtasks.logrotate')
        shutil.copy(os.path.join(ROOT, 'share/veltor-hub/hubtasks.logrotate'), self.template)
        os.chmod(self.template, 0o644)
        config_dir = os.path.join(self.domain.hub_tree, 'hub0/context_nf1')
        os.makedirs(config_dir)
        self.config = os.path.join(config_dir, 'veltorHubConfig.xml')
        text = read(os.path.join(ROOT, 'share/veltor-hub/veltorHubConfig.xml'))
        for key, value in (('VXUSERDOTGROUP', 'root.root'), ('VXBINDIR', self.prefix.bin),
                           ('VXDATADIR', os.path.dirname(self.template)), ('VXCONTEXTROOT', self.data),
                           ('VXLOGDIR', self.logs)):
            text = text.replace(key, value)
        text = text.replace('</App>', '<LookAlike>%s</LookAlike><Plugins>%s</Plugins><Shared>%s</Shared></App>'
                            % (self.look_alike, self.unmoved, self.beside))
        with open(self.config, 'w') as f:
            f.write(text)
        self.original = text
        # 30 metering files in three slices, the configuration store, a stale run file, another store, logs.
        for i in range(30):
            d = os.path.join(self.data, 'meters', 'slice%d' % (i % 3))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, 'trf%02d.db' % i), 'wb') as f:
                f.write(os.urandom(64 * 1024))
        for path in ('config/VELTORCONFIG.SQDB', 'run/vrpd.pid', 'ipdr/IPDRCONTROL.SQDB'):
            os.makedirs(os.path.dirname(os.path.join(self.data, path)), exist_ok=True)
            with open(os.path.join(self.data, path), 'w') as f:
                f.write(path)
        for d in (self.logs, self.unmoved, self.beside):
            os.makedirs(d)
            with open(os.path.join(d, 'kept'), 'w') as f:
                f.write(d)
        self.before = manifest(self.data), manifest(self.logs)

    def inline(self, line, answer='', wrap=()):
        """The hub shell inline under the scratch /etc/logrotate.d, in a new mount namespace unless `wrap`
        enters one that has it."""
        over = list(wrap) or ['unshare', '--mount', '--', 'sh', '-c', LOGROTATE_OVER, 'sh', self.logrotate_dir]
        r = subprocess.run(over + [self.prefix.shell(HUB), line], input=answer, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def check_config(self, location, original_root=None):
        new_data = os.path.join(location, 'lib/veltor-hub', CTX)
        new_logs = os.path.join(location, 'log/veltor-hub', CTX)
        for key, where in (('//App/DBRoot', new_data), ('//App/TrafficDBRoot', new_data + '/meters'),
                           ('//App/ConfigDB', new_data + '/config/VELTORCONFIG.SQDB'),
                           ('//Server/ZmqConnection', 'ipc://' + new_data + '/run/vrp.sock'),
                           ('//StatsEngine/PidFile', new_data + '/run/flushd.pid'), ('//Logging/Logdir', new_logs),
                           ('//App/LookAlike', self.look_alike), ('//App/Plugins', self.unmoved),
                           ('//App/Shared', self.beside), ('//App/DataDirectory', os.path.dirname(self.template))):
            self.assertEqual(xpath(self.config, key), where, key)
        # Nothing else of the file changed.
        self.assertEqual(re.sub(re.escape(location.rstrip('/') + '/') + '(l(?:ib|og)/veltor-hub/)', self.root + r'\1',
                                read(self.config)), self.original)
        rotated = os.path.join(self.logrotate_dir, self.rotated)
        self.assertEqual(read(rotated), read(self.template).replace('VXLOGDIR', new_logs))
        for d in (self.unmoved, self.beside):
            self.assertEqual(read(os.path.join(d, 'kept')), d)
        return new_data, new_logs

    def check_moved(self, location, root_of='', old=None):
        new_data, new_logs = self.check_config(location)
        self.assertEqual((manifest(root_of + new_data), manifest(root_of + new_logs)), self.before)
        self.assertTrue(os.path.isdir(root_of + new_data + '/run'))
        for tree in old or (self.data, self.logs):
            self.assertFalse(os.path.exists(tree), tree)
        return new_data, new_logs

    def test_same_file_system_typed_then_again(self):
        location = os.path.join(self.prefix.path, 'vol+1.x')
        os.makedirs(location)
        t = Terminal(self.prefix, ['unshare', '--mount', '--', 'sh', '-c', LOGROTATE_OVER, 'sh', self.logrotate_dir,
                                   self.prefix.shell(HUB)], width=400)
        self.addCleanup(t.close)
        self.assertTrue(t.wait_for(re.escape('veltor_hub:%s(domain0)>' % HOST)), t.screen())
        t.type('relocate context domain0 hub0 nf1')
        self.assertTrue(t.wait_for(re.escape('Enter new location (enter to quit) :')), t.screen())
        self.assertNotIn('Relocate stopping', t.screen())
        t.type(location)
        self.assertTrue(t.wait_for(re.escape('Confirm (Enter YES/no) ? :')), t.screen())
        self.assertNotIn('Relocate stopping', t.screen())
        t.type('YES')
        screen = t.wait_for(re.escape('** Successfully relocated context [nf1] to  [%s/]' % location), 120)
        self.assertTrue(screen, t.screen())
        for said in ('** Relocate context : Move backend databases to another volume ',
                     'Current DB Root is at              : ' + self.root.rstrip('/'),
                     'WARNING ! Please check the following before confirmation',
                     '** Relocate stopping context [nf1]',
                     'Progress: Items to reloc 30        : ' + '+' * 34 + ' 100%',
                     'moving config                      : ..',
                     'Rewrote config file                : ' + self.config,
                     'Wrote new logrotate.d file /etc/logrotate.d/' + self.rotated):
            self.assertIn(said.rstrip(), screen)  # the screen keeps no trailing blanks
        first = self.check_moved(location)
        # Again from the place relocate recorded: the logrotate file follows the logs there.
        again = os.path.join(self.prefix.path, 'again')
        os.makedirs(again)
        code, out, err = self.inline('relocate context domain0 hub0 nf1 target=' + again, 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.check_moved(again, old=first)

    def tmpfs_namespace(self, location, options):
        """A process holding a mount namespace with a tmpfs at location and the scratch /etc/logrotate.d."""
        os.makedirs(location)
        holder = subprocess.Popen(['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                                   'mount -t tmpfs -o "$2" tmpfs "$1" && mount --bind "$3" /etc/logrotate.d && '
                                   'echo mounted && exec cat', 'sh', location, options, self.logrotate_dir],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), 'mounted\n')
        return holder, ['nsenter', '-t', str(holder.pid), '-m']

    def test_to_a_tmpfs_without_asking(self):
        location = os.path.join(self.prefix.path, 'ramvol')
        holder, enter = self.tmpfs_namespace(location, 'size=64m')
        code, out, err = self.inline('set state ask_confirm=false; relocate context domain0 hub0 nf1 target=' + location,
                                     wrap=enter)
        self.assertEqual(code, 0, out + err)
        self.assertNotIn('Confirm (Enter YES/no)', out)
        self.assertIn('.(wait calculating hub workload)..\n', out)
        self.assertIn('\x1b[?25l', out)
        self.assertIn('\x1b[?25h', out)
        # Text mode reads the carriage returns that end the progress lines as line ends.
        self.assertIn('\nProgress: Items to reloc 30        : ' + '+' * 17 + '_' * 17 + ' 50%\n', out)
        self.assertIn('\nProgress: Items to reloc 30        : ' + '+' * 34 + ' 100%\n', out)
        self.assertFalse(os.path.exists(location + '/lib'))  # on the tmpfs only
        self.check_moved(location, '/proc/%d/root' % holder.pid)

    def test_data_directory_gone(self):
        shutil.rmtree(self.data)
        location = os.path.join(self.prefix.path, 'newvol')
        os.makedirs(location)
        logs = manifest(self.logs)
        code, out, err = self.inline('relocate context domain0 hub0 nf1 target=' + location, 'YES\n')
        self.assertEqual(code, 0, out + err)
        self.assertIn('\x1b[31m   x Unable to find root db volume\n\x1b[m', out)
        self.assertIn('Current size                       : 0 B\n', out)
        self.assertIn('size of current location           : 0 B\n', out)
        self.assertIn('moving database slices             : ..working..\n'
                      'nothing to move DB Root            : Dir not found\n'
                      'moving config                      : ...done.\n', out)
        new_data, new_logs = self.check_config(location)
        self.assertEqual(manifest(new_logs), logs)
        self.assertEqual(os.listdir(new_data), ['run'])
        self.assertFalse(os.path.exists(self.logs))

    def test_hostile_context_file_and_links_are_refused(self):
        # The hub's variant on the same rule: a DBRoot outside the domain's trees (which the hub would take for
        # a missing data directory) and a log tree replaced by a link are refused with nothing changed.
        victim = os.path.join(self.prefix.path, 'victim')
        os.makedirs(victim)
        with open(os.path.join(victim, 'root.key'), 'w') as f:
            f.write('secret')
        location = os.path.join(self.prefix.path, 'newvol')
        os.makedirs(location)
        before = tree_manifest(victim), tree_manifest(self.data), tree_manifest(self.logs)

        def dbroot():
            with open(self.config, 'w') as f:
                f.write(self.original.replace('<DBRoot>%s</DBRoot>' % self.data, '<DBRoot>%s/gone</DBRoot>' % victim))

        def mend_dbroot():
            with open(self.config, 'w') as f:
                f.write(self.original)

        def link_logs():
            os.rename(self.logs, self.logs + '.real')
            os.symlink(victim, self.logs)

        def unlink_logs():
            os.unlink(self.logs)
            os.rename(self.logs + '.real', self.logs)
        for spoil, mend, said in ((dbroot, mend_dbroot, 'Error : refused //App/DBRoot "%s/gone" of %s: it lies outside'
                                   % (victim, self.config)),
                                  (link_logs, unlink_logs, self.logs + ' is a symbolic link')):
            spoil()
            code, out, err = self.inline('relocate context domain0 hub0 nf1 target=' + location, 'YES\n')
            mend()
            self.assertEqual(code, 1, out + err)
            self.assertIn(said, err)
            self.assertNotIn('Relocate stopping', out)
            self.assertEqual((tree_manifest(victim), tree_manifest(self.data), tree_manifest(self.logs)), before)
            self.assertEqual(read(self.config), self.original)
            self.assertEqual(tree_manifest(location), {'.': ('dir', '0o755', 0, 0)})
            self.assertEqual(os.listdir(self.logrotate_dir), [])

    def test_failure_in_the_middle_changes_nothing(self):
        # Room enough by bytes, too few inodes: the copy of the metering files fails part of the way.
        location = os.path.join(self.prefix.path, 'fewinodes')
        holder, enter = self.tmpfs_namespace(location, 'size=64m,nr_inodes=24')
        code, out, err = self.inline('relocate context domain0 hub0 nf1 target=' + location, 'YES\n', enter)
        self.assertEqual(code, 1, out + err)
        self.assertIn('Error moving database slices ', err)
        self.assertIn('   X Relocation undone: the data stays at %s and %s, the configuration file is unchanged\n'
                      % (self.data, self.logs), err)
        self.assertNotIn('Successfully relocated', out)
        self.assertEqual((manifest(self.data), manifest(self.logs)), self.before)
        self.assertEqual(read(self.config), self.original)
        self.assertEqual(manifest('/proc/%d/root' % holder.pid + location), {})
        self.assertEqual(os.listdir(self.logrotate_dir), [])


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
