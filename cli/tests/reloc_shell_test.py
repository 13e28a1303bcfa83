#!/usr/bin/python3
"""The probe shell's relocate context on the one-node domain's probe tree: a context whose data and log trees
share a root with "+" and "." in it, moved by the built veltorctl_probe typed into a terminal (tmux) to a
directory of the same file system, and inline to a tmpfs of a mount namespace of its own (its files read
through /proc/<pid>/root of a process that holds the namespace).
    reloc_shell_test.py BINDIR"""
import glob
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, manifest, program_args, read, vrp,  # noqa: E402
                         wait_until, xpath)

BIN = None
HOST = socket.gethostname()[:63]
CTX = 'domain0/probe0/context_nf1'


class Relocate(unittest.TestCase):

    def setUp(self):
        self.prefix = ShellPrefix(BIN, ('cli_test_mkcert',))
        self.addCleanup(self.prefix.cleanup)
        self.domain = OneNodeDomain(self.prefix)
        p = self.prefix.path
        # The shared root holds characters a regular expression would take for operators.
        self.root = os.path.join(p, 'vol+1.x') + '/'
        self.data = self.root + 'lib/veltor-probe/' + CTX
        self.logs = self.root + 'log/veltor-probe/' + CTX
        self.decoy = os.path.join(p, 'voll1Zx/keep')
        self.unmoved = self.root + 'etc/plugins'
        config_dir = os.path.join(self.domain.probe_tree, 'probe0/context_nf1')
        os.makedirs(config_dir)
        self.config = os.path.join(config_dir, 'veltorProbeConfig.xml')
        text = read(os.path.join(ROOT, 'scripts/example/veltorProbeConfig.xml'))
        for key, value in (('VXUSERDOTGROUP', 'root.root'), ('VXBINDIR', self.prefix.bin), ('VXCFGDIR', self.unmoved),
                           ('VXETCDIR', config_dir), ('VXCONTEXTROOT', self.data), ('VXLOGDIR', self.logs)):
            text = text.replace(key, value)
        text = text.replace('</App>', '<Decoy>%s</Decoy></App>' % self.decoy)
        with open(self.config, 'w') as f:
            f.write(text)
        self.original = text
        # 30 captures in two levels, the configuration store, run state, the ring, the logs.
        for i in range(30):
            d = os.path.join(self.data, 'caps', 'slice%d' % (i % 3))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, 'cap%02d.pcap' % i), 'wb') as f:
                f.write(os.urandom(64 * 1024))
        for sub, name in (('config', 'VELTORCONFIG.SQDB'), ('run', 'state'), ('ring', 'seg0'), ('', 'x')):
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

    def check_moved(self, location, root_of=''):
        """The trees at location (seen below root_of), nothing left behind, the configuration pointing there."""
        new_data = os.path.join(location, 'lib/veltor-probe', CTX)
        new_logs = os.path.join(location, 'log/veltor-probe', CTX)
        self.assertEqual((manifest(root_of + new_data), manifest(root_of + new_logs)), self.before)
        self.assertTrue(os.path.isdir(root_of + new_data + '/run'))
        self.assertFalse(os.path.exists(self.data))
        self.assertFalse(os.path.exists(self.logs))
        self.assertEqual(xpath(self.config, '//App/DBRoot'), new_data)
        self.assertEqual(xpath(self.config, '//Logging/Logdir'), new_logs)
        for key, where in (('//App/ConfigDB', new_data + '/config/VELTORCONFIG.SQDB'), ('//App/PidFile', new_data + '/run/veltor.pid'),
                           ('//Ring/BaseDir', new_data + '/ring'), ('//App/Decoy', self.decoy),
                           ('//App/PluginsConfDirectory', self.unmoved)):
            self.assertEqual(xpath(self.config, key), where, key)

    def inline(self, line, answer='', wrap=()):
        r = subprocess.run(list(wrap) + [self.prefix.shell(), line], input=answer, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.prefix.env(), text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def test_same_file_system_typed(self):
        location = os.path.join(self.prefix.path, 'newvol')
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
        self.check_moved(location)

    def test_cancels(self):
        small = os.path.join(self.prefix.path, 'small')
        os.makedirs(small)
        cases = (('relocate context domain0 probe0 nf1', '\n', 0, 'Cancelled\n'),
                 ('relocate context domain0 probe0 nf1 target=' + self.prefix.path, 'yes\n', 1, ''),
                 ('relocate context domain0 probe0 nf1 target=' + self.prefix.path + '/none', '', 1,
                  'Error:  reloc context target directory does not exist : %s/none\n' % self.prefix.path),
                 ('relocate context domain0 probe0 nf1', self.prefix.path + '/none\n', 1,
                  "The target directory does not exist, please create the directory and retry 'reloc context..' \n"),
                 ('relocate context domain0 probe0', '', 1, 'Error : Usage  relocate context <domain> <probe> <context>\n'))
        for line, answer, status, said in cases:
            code, out, err = self.inline(line, answer)
            self.assertEqual(code, status, line + out + err)
            self.assertIn(said, err, line)
            self.assertNotIn('Relocate stopping', out, line)
            self.assertEqual(read(self.config), self.original, line)
            self.assertEqual((manifest(self.data), manifest(self.logs)), self.before, line)
        self.assertIn('Confirm (Enter YES/no) ? :Cancelled due to user request\n', out if False else self.inline(
            cases[1][0], 'yes\n')[1])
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
    def test_failure_in_the_middle_moves_back(self):
        # Room enough by bytes, too few inodes: the copy of the captures fails part of the way.
        location = os.path.join(self.prefix.path, 'fewinodes')
        holder = self.tmpfs_namespace(location, 'size=64m,nr_inodes=24')
        seen = '/proc/%d/root' % holder.pid
        code, out, err = self.inline('relocate context domain0 probe0 nf1 target=' + location, 'YES\n',
                                     ['nsenter', '-t', str(holder.pid), '-m'])
        self.assertEqual(code, 1, out + err)
        self.assertIn('Error moving PCAP  slices ', err)
        self.assertIn('   X Relocation undone: the data was moved back to %s and %s, the configuration file is unchanged\n'
                      % (self.data, self.logs), err)
        self.assertNotIn('Successfully relocated', out)
        self.assertEqual((manifest(self.data), manifest(self.logs)), self.before)
        self.assertEqual(read(self.config), self.original)
        self.assertEqual(manifest(seen + location), {})


class OnTheDomain(unittest.TestCase):
    """A context the domain's agents made, with data and logs of an offline run of the engine, relocated and
    run again from its new place."""

    def setUp(self):
        self.prefix = ShellPrefix(BIN, ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'veltor_cp_probe',
                                        'cli_test_mkcert', 'veltor'))
        self.addCleanup(self.prefix.cleanup)
        self.domain = d = OneNodeDomain(self.prefix)
        text = read(os.path.join(ROOT, 'scripts/example/veltorProbeConfig.xml')).replace('veltor-???.log', 'ns-???.log')
        with open(os.path.join(self.prefix.path, 'var/lib/veltor-probe/domain0/veltorProbeConfig.xml'), 'w') as f:
            f.write(text)
        self.addCleanup(d.stop_all)
        d.start_all()
        code, out, err = self.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            raise RuntimeError('start domain: ' + out + err)
        v = vrp()
        for node, command, fields in (('config0', v.Message.SUBSYSTEM_INIT, None),
                                      ('config0', v.Message.CONTEXT_CREATE_REQUEST, 'nf1'),
                                      ('probe0', v.Message.CONTEXT_CREATE_REQUEST, 'nf1')):
            m = v.Message()
            m.command = command
            m.destination_node = node
            if fields:
                m.context_create_request.context_name = fields
            reply = d.ask(m)
            if reply is None or (fields and reply.command != v.Message.OK_RESPONSE):
                raise RuntimeError('%s on %s: %s' % (command, node, reply))
        self.config = os.path.join(d.probe_tree, 'probe0/context_nf1/veltorProbeConfig.xml')

    def run_offline(self):
        pid_file = xpath(self.config, '//App/PidFile')
        capture = os.path.join(ROOT, 'scripts/example/example.pcap')
        before = read(pid_file).strip()
        code, out, err = self.prefix.run(['start context nf1@probe0 mode=offline pcap=%s nolog=1' % capture])
        self.assertEqual(code, 0, out + err)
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
