#!/usr/bin/python3
"""A hub node installed from an empty prefix with nothing but the hub shell: the prefix is filled by
"cmake --install" of the build tree under test, the shell in its bin/ is run inline with its answers on
standard input or typed into a terminal, and what it leaves is read with outside tools (xmllint, cmp,
logrotate, pyzmq) and by starting the built agents and daemons from the files it wrote.

As root every shell runs in a mount namespace of its own, with a scratch directory over /etc/logrotate.d
(and, for the ownership cases, scratch copies of /etc/passwd and /etc/group).
    hub_install_test.py BINDIR"""
import ctypes
import filecmp
import glob
import grp
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from shelldomain import (ANSI, Terminal, alive, edit_xml, end_from_pid_file, end_matching, free_port,  # noqa: E402
                         hubtasks_logrotate, logrotate_debug, pad, plant_link, processes, program_args, read,
                         tree_manifest, veth_pair, vrp, wait_until)

sys.path.insert(0, '/usr/lib/python3/dist-packages')
import zmq.auth  # noqa: E402

BIN = None
HUB = 'veltorctl_hub'
PROBE = 'veltorctl_probe'
ROOT_ONLY = unittest.skipUnless(os.geteuid() == 0, 'needs root (a mount namespace of its own)')
HOST = socket.gethostname()[:63]
RED, RESET = '\x1b[31m', '\x1b[m'
PLACEHOLDER = re.compile(r'VX[A-Z]+')
NAMESPACE = ('for b in "$@"; do case "$b" in --) shift; break;; esac; '
             'mount --bind "${b%%=*}" "${b#*=}" || exit 99; shift; done; exec "$@"')


def plain(text):
    return ANSI.sub('', text)


def zpl_metadata(path):
    """The metadata section of a ZPL certificate file, read as the certificate format describes it."""
    meta, section = {}, None
    for line in read(path).splitlines():
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        if not line[0].isspace():
            section = line.strip()
            continue
        m = re.match(r'\s+([\w-]+)\s*=\s*"(.*)"\s*$', line)
        if section == 'metadata' and m:
            meta[m.group(1)] = m.group(2)
    return meta


def xpath(path, query):
    r = subprocess.run(['xmllint', '--xpath', 'string(%s)' % query, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return r.stdout.rstrip('\n')


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Installed:
    """A scratch prefix filled by cmake --install of the build tree BIN lies in, with a HOME and, as root, the
    scratch directory mounted over /etc/logrotate.d in every run."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix='vhubinst.', dir='/tmp')
        # The domain's agents run as the domain's owner and must reach the prefix.
        os.chmod(self.path, 0o755)
        build = os.path.dirname(BIN)
        r = subprocess.run(['cmake', '--install', build, '--prefix', self.path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            # A build tree of some programs only (the sanitizer preset): the hub's own files installed, the
            # shells copied into bin/ (so that they find their prefix from where they lie), the other built
            # programs linked.
            subprocess.run(['cmake', '--install', build, '--prefix', self.path, '--component', 'veltor-hub'],
                           check=True, stdout=subprocess.DEVNULL)
            # What the failed whole install put into bin/ before it stopped is replaced.
            shutil.rmtree(os.path.join(self.path, 'bin'), ignore_errors=True)
            os.makedirs(os.path.join(self.path, 'bin'))
            for name in os.listdir(BIN):
                source = os.path.join(BIN, name)
                if name in (HUB, PROBE):
                    shutil.copy2(source, os.path.join(self.path, 'bin'))
                elif os.path.isfile(source) and os.access(source, os.X_OK):
                    os.symlink(source, os.path.join(self.path, 'bin', name))
        self.bin = os.path.join(self.path, 'bin')
        self.share = os.path.join(self.path, 'share/veltor-hub')
        self.home = os.path.join(self.path, 'home')
        self.logrotate = os.path.join(self.path, 'logrotate.d')
        self.scratch = os.path.join(self.path, 'scratch')
        for d in (self.home, self.logrotate, self.scratch):
            os.makedirs(d, exist_ok=True)
        self.binds = {}
        self.started = []
        if os.geteuid() == 0:
            self.owner_account()

    def owner_account(self):
        """As root on a machine without the default owner "veltor", the runs see scratch copies of /etc/passwd
        and /etc/group that hold it, since the shell hands the trees to it and the agents run as it."""
        try:
            pwd.getpwnam('veltor')
            grp.getgrnam('veltor')
            return
        except KeyError:
            pass
        for name, line in (('passwd', 'veltor:x:4271:4271::/nonexistent:/usr/sbin/nologin\n'),
                           ('group', 'veltor:x:4271:\n')):
            copy = os.path.join(self.scratch, name)
            with open(copy, 'w') as f:
                f.write(''.join(l for l in read('/etc/' + name).splitlines(True) if not l.startswith('veltor:')))
                f.write(line)
            self.binds[copy] = '/etc/' + name

    def tree(self, *parts):
        return os.path.join(self.path, *parts)

    def cfg(self, domain='domain0'):
        return self.tree('etc/veltor-hub', domain, 'domain.xml')

    def argv(self, program, args):
        command = [os.path.join(self.bin, program)] + list(args)
        if os.geteuid() != 0:
            return command
        binds = dict(self.binds)
        binds[self.logrotate] = '/etc/logrotate.d'
        return (['unshare', '--mount', '--', 'sh', '-c', NAMESPACE, 'sh'] +
                ['%s=%s' % kv for kv in binds.items()] + ['--'] + command)

    def env(self):
        return dict(os.environ, HOME=self.home, TZ='UTC', TERM='xterm')

    def run(self, line, answers='', program=HUB, timeout=120):
        """The shell run inline on `line`: (status, stdout, stderr)."""
        r = subprocess.run(self.argv(program, [line]), input=answers, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.env(), timeout=timeout, text=True, errors='replace',
                           cwd=self.path)
        return r.returncode, r.stdout, r.stderr

    def terminal(self, program=HUB):
        return Terminal(self, self.argv(program, []))

    def create_domain(self, name='domain0', ports=None):
        self.frontend, self.backend = ports or (free_port(), free_port())
        answers = '%s\ntest domain\ntcp://127.0.0.1:%d\ntcp://127.0.0.1:%d\n\n\n' % (name, self.frontend, self.backend)
        return self.run('create domain', answers)

    def create_ha_domain(self, description='ha domain', ports=None):
        """domain0 whose certificate names the backup pair's two endpoints too."""
        self.frontend, self.backend, self.frontend_ha, self.backend_ha = ports or [free_port() for _ in range(4)]
        answers = 'domain0\n%s\n%s\n' % (description, '\n'.join('tcp://127.0.0.1:%d' % port for port in (
            self.frontend, self.backend, self.frontend_ha, self.backend_ha)))
        return self.run('create domain', answers)

    def install_domain(self, name='domain0'):
        return self.run('set state ask_confirm=false; install domain %s/%s.cert' % (self.share, name))

    def create_hub(self, hub='hub0', domain='domain0'):
        return self.run('create hub ' + domain, '%s\nthe hub %s\n' % (hub, hub))

    def install_hub(self, hub='hub0', domain='domain0'):
        return self.run('connect domain %s; set state ask_confirm=false; install hub %s/%s.cert' % (domain, self.share, hub))

    def hub_domain(self, contexts=('main',)):
        """domain0 with hub0 and its contexts, nothing started."""
        for step in (self.create_domain, self.install_domain, self.create_hub, self.install_hub):
            code, out, err = step()
            if code != 0:
                raise RuntimeError('%s: %s%s' % (step.__name__, out, err))
        for ctx in contexts:
            code, out, err = self.run('install context hub0 ' + ctx)
            if code != 0:
                raise RuntimeError('install context %s: %s%s' % (ctx, out, err))

    def agents(self, domain='domain0'):
        """The live agents of the domain by their PID files: {node: pid}."""
        found = {}
        root = self.tree('var/lib/veltor-hub', domain)
        for pid_file in glob.glob(os.path.join(root, '*', 'run', 'veltor_cp_*.pid')):
            program = os.path.basename(pid_file)[:-4]
            if program_args(pid_file, program):
                found[pid_file.split('/')[-3]] = int(read(pid_file))
        return found

    def stop_everything(self):
        for cfg in glob.glob(self.tree('etc/veltor-hub/*/*/*/veltorHubConfig.xml')):
            for name in ('flushd.pid', 'vrpd.pid'):
                for pid_file in glob.glob(self.tree('var/lib/veltor-hub/*/*/*/run', name)):
                    self.kill_pid_file(pid_file, ('veltor_flushd', 'veltor_vrpd'))
            del cfg
        for pid_file in glob.glob(self.tree('var/lib/veltor-hub/*/*/run/veltor_cp_*.pid')):
            self.kill_pid_file(pid_file, (os.path.basename(pid_file)[:-4],))
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # What the shells started on the probe and geo side (their agents, the geo server) runs from this
        # prefix's bin/ too, and outlives the prefix unless it is ended here.
        own = os.path.join(self.path, 'bin') + '/'
        end_matching(lambda args: args[0].startswith(own))

    @staticmethod
    def kill_pid_file(pid_file, programs):
        for program in programs:
            end_from_pid_file(pid_file, program)

    def cleanup(self):
        self.stop_everything()
        shutil.rmtree(self.path, ignore_errors=True)


class Case(unittest.TestCase):
    def setUp(self):
        self.p = Installed()
        self.addCleanup(self.p.cleanup)

    def ok(self, result, *expected):
        code, out, err = result
        self.assertEqual(code, 0, out + err)
        for text in expected:
            self.assertIn(text, plain(out), out + err)
        return out, err

    def unconnected(self):
        """A second installation without any domain, whose shell is connected to none."""
        other = Installed()
        self.addCleanup(other.cleanup)
        return other

    def refused(self, result, *expected):
        code, out, err = result
        self.assertNotEqual(code, 0, out + err)
        for text in expected:
            self.assertIn(text, out + err)
        return out, err


class CreateDomain(Case):
    def test_typed_in_the_terminal(self):
        t = self.p.terminal()
        self.addCleanup(t.close)
        front, back = free_port(), free_port()
        self.assertTrue(t.wait_for(r'^veltor_hub.*>$'), t.screen())
        t.type('create domain')
        for ask, answer in (('Enter Domain ID', 'domain0'), ('Enter Description', 'lab domain of two'),
                            (r'Socket 1 \(frontend\)', 'tcp://127.0.0.1:%d' % front),
                            (r'Socket 2 \(backend\)', 'tcp://127.0.0.1:%d' % back),
                            (r'Socket 3 \(backup HA frontend\) optional', ''),
                            (r'Socket 4 \(backup HA backend\) optional', '')):
            self.assertTrue(t.wait_for(ask + r'.*:\s*$'), ask + '\n' + t.screen())
            t.type(answer)
        self.assertTrue(t.wait_for("You may install the new domain now using 'install domain "), t.screen())
        cert = os.path.join(self.p.share, 'domain0.cert')
        self.assertEqual(zpl_metadata(cert), {
            'domain-id': 'domain0', 'domain-description': 'lab domain of two',
            'domain-frontend': 'tcp://127.0.0.1:%d' % front, 'domain-backend': 'tcp://127.0.0.1:%d' % back,
            'domain-frontend-backup-ha': '', 'domain-backend-backup-ha': ''})
        public, secret = zmq.auth.load_certificate(cert + '_secret')
        self.assertEqual(len(public), 40)
        self.assertEqual(len(secret), 40)
        self.assertEqual(zmq.auth.load_certificate(cert)[0], public)
        self.assertEqual(mode(cert + '_secret'), 0o600)
        self.assertEqual(os.listdir(self.p.share).count('domain0.cert'), 1)
        self.assertFalse([n for n in os.listdir(self.p.share) if n.startswith('.')])

    def test_id_forms(self):
        for typed, accepted in (('domain', False), ('Domain1', False), ('domain1a', False), (' domain1', False),
                                ('domain007', True)):
            code, out, err = self.p.run('create domain', typed + '\nd\ntcp://127.0.0.1:1\ntcp://127.0.0.1:2\n\n\n')
            made = os.path.join(self.p.share, typed.strip() + '.cert')
            self.assertEqual(os.path.exists(made), accepted, typed + out + err)
            self.assertEqual('Domain ID must be in domain<numeric-string> format' in err, not accepted, typed + err)
        self.assertEqual(zpl_metadata(os.path.join(self.p.share, 'domain007.cert'))['domain-id'], 'domain007')
        code, out, err = self.p.run('create domain', '')
        self.assertIn('cancelled', err)

    def test_the_routers_endpoints_are_required(self):
        # An empty (or blank) frontend or backend is refused as it is typed; the backup pair's may be left out.
        for answers, refused in (('\ntcp://127.0.0.1:2\n', 'Socket 1 (frontend)'),
                                 ('  \ntcp://127.0.0.1:2\n', 'Socket 1 (frontend)'),
                                 ('tcp://127.0.0.1:1\n\n', 'Socket 2 (backend)')):
            with self.subTest(answers=answers):
                code, out, err = self.p.run('create domain', 'domain3\nd\n' + answers + '\n\n')
                self.assertEqual(code, 1, out + err)
                self.assertIn(refused + ' must be given, format tcp://<ip address>:<port> ( eg : tcp://127.0.0.1:12500 )\n',
                              err)
                self.assertNotIn('Wrote certificate', out)
                self.assertFalse(os.path.exists(os.path.join(self.p.share, 'domain3.cert')))

    def test_an_existing_pair(self):
        self.ok(self.p.create_domain())
        cert = os.path.join(self.p.share, 'domain0.cert')
        before = read(cert), read(cert + '_secret')
        for answer in ('yes', 'YES ', 'no'):
            code, out, err = self.p.run('set state ask_confirm=false; create domain', 'domain0\n%s\n' % answer)
            self.assertIn(RED + 'Warning : Domain id and key file already exist for : domain0', err)
            self.assertIn('Do you wish to replace the existing domain0 certificate/key [YES/NO] : ', out)
            self.assertIn('Cancelled by user request', out)
            self.assertEqual((read(cert), read(cert + '_secret')), before, answer)
        code, out, err = self.p.run('create domain', 'domain0\nYES\nnew\ntcp://127.0.0.1:7\ntcp://127.0.0.1:8\n\n\n')
        self.assertEqual(zpl_metadata(cert)['domain-frontend'], 'tcp://127.0.0.1:7', out + err)
        self.assertNotEqual(zmq.auth.load_certificate(cert + '_secret'), before)
        self.assertEqual(zmq.auth.load_certificate(cert + '_secret')[0], zmq.auth.load_certificate(cert)[0])
        self.assertEqual(mode(cert + '_secret'), 0o600)

    def test_a_failed_save_keeps_the_old_pair(self):
        self.ok(self.p.create_domain())
        cert = os.path.join(self.p.share, 'domain0.cert')
        before = read(cert)
        # The secret file's name cannot be taken: a directory that is not empty lies there.
        os.unlink(cert + '_secret')
        os.makedirs(cert + '_secret/x')
        code, out, err = self.p.run('create domain', 'domain0\nYES\nnew\ntcp://127.0.0.1:7\ntcp://127.0.0.1:8\n\n\n')
        self.assertNotEqual(code, 0, out + err)
        self.assertIn('Error : cannot write the domain certificate pair ' + cert, err)
        self.assertNotIn('Wrote certificate', out)
        self.assertEqual(read(cert), before)
        self.assertFalse([n for n in os.listdir(self.p.share) if n.startswith('.')])


class InstallDomain(Case):
    def test_the_domain_level(self):
        self.ok(self.p.create_domain())
        out, err = self.ok(self.p.run('install domain %s/domain0.cert' % self.p.share),
                           'SUCCESS: Now \'restart domain\' for the new domain certificate to take effect.')
        p, cfg = self.p.path, self.p.cfg()
        self.assertEqual(subprocess.run(['xmllint', '--noout', cfg]).returncode, 0)
        self.assertFalse(PLACEHOLDER.search(read(cfg)), read(cfg))
        for query, value in (('/ZYDASurgeConfig/Node/User', 'veltor.veltor'), ('//Server/User', 'veltor.veltor'),
                             ('//Node/ConfigRoot', p + '/etc/veltor-hub/domain0'),
                             ('//Node/DomainRoot', p + '/var/lib/veltor-hub/domain0'),
                             ('//Node/DomainRun', p + '/var/run/veltor/domain0'), ('//Node/BinDir', p + '/bin'),
                             ('//Node/DataDir', p + '/share/veltor-hub'),
                             ('//Logging/Logdir', p + '/var/log/veltor-hub/domain0'),
                             ('//ConfigDB/DataDir', p + '/share/veltor-hub')):
            self.assertEqual(xpath(cfg, query), value, query)
        for query in ('//Node/HeartbeatSecs', '//Node/HeartbeatRetries', '//Logging/Loglevel', '//Domain/LocalReq',
                      '//Domain/LocalRep', '//ConfigDB/RootDir'):
            self.assertTrue(xpath(cfg, query), query)
        self.assertTrue(xpath(cfg, '//Logging/Logfile').startswith('cp'))
        for name in ('crdb.sql3', 'cripdr.sql3'):
            self.assertTrue(os.path.isfile(os.path.join(xpath(cfg, '//ConfigDB/DataDir'), name)))
        etc = self.p.tree('etc/veltor-hub/domain0')
        for name in ('domain0.cert', 'domain0.cert_secret'):
            self.assertTrue(filecmp.cmp(os.path.join(self.p.share, name), os.path.join(etc, name), shallow=False))
        self.assertEqual(mode(os.path.join(etc, 'domain0.cert_secret')), 0o600)
        for node in ('router0', 'config0'):
            self.assertTrue(filecmp.cmp(os.path.join(self.p.share, node + '.cert'), os.path.join(etc, node + '.cert'),
                                        shallow=False))
            self.assertTrue(filecmp.cmp(os.path.join(self.p.share, node + '.cert'),
                                        os.path.join(etc, 'client_certs', node + '.cert'), shallow=False))
            self.assertTrue(filecmp.cmp(os.path.join(self.p.share, node + '.cert_secret'),
                                        os.path.join(etc, node + '.cert_secret'), shallow=False))
            self.assertEqual(mode(os.path.join(etc, node + '.cert_secret')), 0o600)
            self.assertEqual(mode(os.path.join(self.p.share, node + '.cert_secret')), 0o600)
            self.assertEqual(zpl_metadata(os.path.join(etc, node + '.cert'))['node-id'], node)
        for d in ('var/lib/veltor-hub/domain0', 'var/lib/veltor-hub/domain0/run', 'var/run/veltor/domain0',
                  'var/log/veltor-hub/domain0', 'etc/veltor-hub/domain0/client_certs'):
            self.assertTrue(os.path.isdir(self.p.tree(d)), d)

    def test_every_installation_has_its_own_router0_and_config0(self):
        other = Installed()
        self.addCleanup(other.cleanup)
        # Nothing of the kind is shipped.
        self.assertEqual(glob.glob(os.path.join(other.share, '*.cert*')), [])
        for p in (self.p, other):
            self.ok(p.create_domain())
            self.ok(p.install_domain())
        for name in ('router0.cert_secret', 'config0.cert_secret'):
            self.assertNotEqual(subprocess.run(['cmp', '-s', self.p.tree('etc/veltor-hub/domain0', name),
                                                other.tree('etc/veltor-hub/domain0', name)]).returncode, 0, name)

    def test_reinstall_questions(self):
        self.ok(self.p.create_domain())
        self.ok(self.p.install_domain())
        cfg = self.p.cfg()
        before = read(cfg)
        for answer in ('yes', ''):
            out, err = self.refused(self.p.run('install domain %s/domain0.cert' % self.p.share, answer + '\n'),
                                    'WARNING:  Domain already exists. Do you wish to update the certificate? (YES/NO): ',
                                    'Cancelled due to user request')
        self.ok(self.p.run('install domain %s/domain0.cert' % self.p.share, 'YES\n'), 'SUCCESS')
        out, err = self.ok(self.p.install_domain(), 'NO CONFIRM WARNING:  Updating domain certificate file', 'SUCCESS')
        self.assertNotIn('(YES/NO)', out)
        self.assertEqual(read(cfg), before)

    def test_the_stop_question_when_the_domain_runs(self):
        self.ok(self.p.create_domain())
        self.ok(self.p.install_domain())
        self.ok(self.p.run('start domain'), 'veltor_cp_router', 'veltor_cp_config')
        self.assertEqual(sorted(self.p.agents()), ['config0', 'router0'])
        # An inline install domain runs unconnected: the agents are found by their PID files.
        out, err = self.refused(self.p.run('set state ask_confirm=false; install domain %s/domain0.cert'
                                           % self.p.share, 'no\n'),
                                'Install domain needs to stop the current domain. Enter YES to continue : ',
                                'Cancelled due to user request')
        self.assertEqual(sorted(self.p.agents()), ['config0', 'router0'])
        self.ok(self.p.run('set state ask_confirm=false; install domain %s/domain0.cert' % self.p.share, 'YES\n'),
                'stopped pid=', 'SUCCESS')
        self.assertEqual(self.p.agents(), {})

    def test_refusals(self):
        self.ok(self.p.create_domain())
        self.ok(self.p.install_domain())
        self.ok(self.p.create_hub())
        hub_cert = os.path.join(self.p.share, 'hub0.cert')
        out, err = self.refused(self.p.run('install domain ' + hub_cert))
        self.assertIn(RED + 'Error : Invalid domain certificate file. Unable to file meta domain-id' + hub_cert + '\n'
                      'Did you enter a probe or hub certificate by mistake?   ' + hub_cert + '\n' + RESET, err)
        lone = os.path.join(self.p.scratch, 'domain3.cert')
        shutil.copy(os.path.join(self.p.share, 'domain0.cert'), lone)
        self.refused(self.p.run('install domain ' + lone), 'Error : Cant open domain certificate private key file '
                     + lone + '_secret')
        self.refused(self.p.run('install domain'), 'Error : Usage  install domain path-to-domain-certificate-file')
        empty = os.path.join(self.p.scratch, 'empty')
        os.makedirs(empty)
        self.refused(self.p.run('set state prefix=%s; install domain %s/domain0.cert' % (empty, self.p.share)),
                     'Installation error. Cant find veltor-hub template files.  Use set state prefix=<..> or '
                     'reinstall veltor-hub')
        self.assertEqual(os.listdir(empty), [])
        # An id that is not of the domain form never becomes a path.
        forged = os.path.join(self.p.scratch, 'forged.cert')
        subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), self.p.scratch, 'forged', 'domain-id=../../x1'],
                       check=True, stdout=subprocess.DEVNULL)
        self.refused(self.p.run('install domain ' + forged), 'forged.cert')
        self.assertFalse(os.path.exists(self.p.tree('etc/x1')))


# A certificate text with placeholder words and the owner text in it: installed unchanged all the same.
PLACEHOLDER_DESCRIPTION = 'lab VXBINDIR VXCFGDIR of veltor.veltor'


class RemoteDomain(Case):
    def test_a_new_remote_hub(self):
        self.ok(self.p.create_domain())
        source = os.path.join(self.p.share, 'domain0.cert')
        r = self.unconnected()
        # Only the public file reaches the remote hub.
        cert = os.path.join(r.scratch, 'domain0.cert')
        shutil.copy(source, cert)
        out, err = self.ok(r.run('install remote-domain %s %s' % (cert, source)),
                           'Success. Now \'restart domain\' for the new domain certificate to take effect. ')
        etc = r.tree('etc/veltor-hub/domain0')
        self.assertIn('   * Wrote new config file           %s\n   * Owner of domain is              veltor.veltor\n'
                      '   * Copied domain certificate into %s/domain0.cert\n' % (r.cfg(), etc), plain(out))
        cfg = r.cfg()
        self.assertEqual(subprocess.run(['xmllint', '--noout', cfg]).returncode, 0)
        self.assertFalse(PLACEHOLDER.search(read(cfg)), read(cfg))
        self.assertEqual(xpath(cfg, '//Node/ConfigRoot'), etc)
        self.assertEqual(xpath(cfg, '//Node/User'), 'veltor.veltor')
        self.assertTrue(filecmp.cmp(cert, os.path.join(etc, 'domain0.cert'), shallow=False))
        self.assertEqual(sorted(os.listdir(etc)), ['domain.xml', 'domain0.cert'])
        for d in ('var/lib/veltor-hub/domain0', 'var/run/veltor/domain0', 'var/log/veltor-hub/domain0'):
            self.assertTrue(os.path.isdir(r.tree(d)), d)
        self.assertEqual(('Transferring ownership' in out), os.geteuid() == 0)

    def test_the_certificate_is_copied_byte_for_byte(self):
        self.ok(self.p.run('create domain', 'domain0\n%s\ntcp://127.0.0.1:1\ntcp://127.0.0.1:2\n\n\n'
                           % PLACEHOLDER_DESCRIPTION))
        source = os.path.join(self.p.share, 'domain0.cert')
        self.assertIn(PLACEHOLDER_DESCRIPTION, read(source))
        for run in (1, 2):
            self.ok(self.p.run('install remote-domain ' + source), 'Success.')
            self.assertTrue(filecmp.cmp(source, self.p.tree('etc/veltor-hub/domain0/domain0.cert'), shallow=False), run)

    def test_running_agents_are_stopped_after_yes_and_the_key_removed(self):
        # With hub0, so that the shell's start-up connect finds it at once.
        self.p.hub_domain(contexts=())
        etc = self.p.tree('etc/veltor-hub/domain0')
        self.assertTrue(os.path.isfile(os.path.join(etc, 'domain0.cert_secret')))
        self.ok(self.p.run('start domain'), 'veltor_cp_router')
        self.assertTrue(wait_until(lambda: sorted(self.p.agents()) == ['config0', 'hub0', 'router0'], 20))
        running = self.p.agents()
        cert = os.path.join(self.p.share, 'domain0.cert')
        question = ('Need to stop running domain processes to install the new domain. Continue ? '
                    'Enter YES to continue : ')
        for answer in ('yes', ''):
            out, err = self.refused(self.p.run('install remote-domain ' + cert, answer + '\n'),
                                    question, 'Cancelled due to user request')
            self.assertIn('Getting status of  veltor-hub domain processes for ' + self.p.cfg(), out)
            self.assertRegex(out, r'   \* veltor_cp_router +running pid=%d' % running['router0'])
            self.assertEqual(self.p.agents(), running, answer)
            self.assertTrue(os.path.isfile(os.path.join(etc, 'domain0.cert_secret')))
        out, err = self.ok(self.p.run('install remote-domain ' + cert, 'YES\n'), question, 'Success.')
        for node, pid in running.items():
            self.assertIn('%s stopped pid=%d' % (pad(node, 10), pid), out)
        self.assertEqual(self.p.agents(), {})
        self.assertFalse(os.path.exists(os.path.join(etc, 'domain0.cert_secret')))
        # Nothing runs now: no question, and the second run finds no key to delete.
        out, err = self.ok(self.p.run('install remote-domain ' + cert, ''), 'Success.')
        self.assertNotIn(question, out)

    def test_refusals(self):
        mkcert(self.p.scratch, 'hub0', 'node-id=hub0', 'node-description=h')
        hub_cert = os.path.join(self.p.scratch, 'hub0.cert')
        out, err = self.refused(self.p.run('install remote-domain ' + hub_cert))
        self.assertIn(RED + 'Error : Invalid domain certificate file. Unable to file meta domain-id' + hub_cert +
                      '\nDid you enter probe  or hub certificate by mistake?   ' + hub_cert + '\n' + RESET, err)
        mkcert(self.p.scratch, 'empty', 'domain-id=')
        empty = os.path.join(self.p.scratch, 'empty.cert')
        self.refused(self.p.run('install remote-domain ' + empty),
                     'Error: invalid domain cert  file. Expecting domain-id ' + empty)
        missing = os.path.join(self.p.scratch, 'nosuch.cert')
        self.refused(self.p.run('install remote-domain ' + missing),
                     'Error: Cant find domain certificate  file : ' + missing)
        self.refused(self.p.run('install remote-domain'), 'Error : Usage  install remote-domain domain-cert-file  ')
        self.assertFalse(os.path.exists(self.p.tree('etc')))


def mkcert(directory, name, *meta):
    subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), directory, name] + list(meta), check=True,
                   stdout=subprocess.DEVNULL)


class HADomain(Case):
    """The backup node: install domain of the HA domain's pair, then install ha-domain."""

    def setUp(self):
        super().setUp()
        self.ok(self.p.create_ha_domain(PLACEHOLDER_DESCRIPTION))
        self.ok(self.p.install_domain())
        self.etc = self.p.tree('etc/veltor-hub/domain0')
        self.cert = os.path.join(self.p.share, 'domain0.cert')

    def path(self, name):
        return os.path.join(self.etc, name)

    def test_install_start_and_install_again(self):
        former = {suffix: read(self.path('router0' + suffix)) for suffix in ('.cert', '.cert_secret')}
        out, err = self.ok(self.p.run('install ha-domain ' + self.cert), 'Success.')
        self.assertIn('   * Copied domain certificate into %s\n   * Copied domain private key file  %s\n'
                      % (self.path('domain0.cert'), self.path('domain0.cert_secret')), plain(out))
        self.assertIn('   * Wrote new HA config0 certificate file  %s\n   * Wrote new HA config0 secret key file  %s_secret\n'
                      '   * Authorized new HA config0 node\n' % ((self.path('haconfig0.cert'),) * 2), plain(out))
        self.assertTrue(filecmp.cmp(self.cert, self.path('domain0.cert'), shallow=False))
        self.assertTrue(filecmp.cmp(self.cert + '_secret', self.path('domain0.cert_secret'), shallow=False))
        self.assertEqual(mode(self.path('domain0.cert_secret')), 0o600)
        for suffix, text in former.items():
            self.assertEqual(subprocess.run(['cmp', self.path('harouter0' + suffix),
                                             os.path.join(self.p.share, 'router0' + suffix)]).returncode, 0)
            self.assertEqual(read(self.path('harouter0' + suffix)), text)
            self.assertFalse(os.path.exists(self.path('router0' + suffix)))
        first = self.ha_config_pair()
        self.assertTrue(os.path.isfile(self.path('config0.cert')))

        # The backup pair from these files: the backup router serves the backup endpoints and admits the
        # new configuration agent.
        code, out, err = self.p.run('ha start domain')
        self.assertEqual(code, 0, out + err)
        started = self.p.agents()
        self.assertEqual(sorted(started), ['config0', 'router0'], out + err)
        for node, pid in started.items():
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                self.assertEqual(f.read().split(b'\0')[-3:], [node.encode(), b'backup-ha', b''])
            self.assertIn(' backup-ha started with new pid=%-8d public-key=%s' % (pid, self.path('ha%s.cert' % node)),
                          out)
        self.assertTrue(wait_until(lambda: 'REGISTRATION SUCCESS' in ''.join(
            read(f) for f in glob.glob(self.p.tree('var/log/veltor-hub/domain0/config0/*.log'))), 30), out + err)

        # A second run stops the running pair after YES, keeps harouter0 and makes a fresh haconfig0 pair. The
        # certificate given under another name is installed as domain0's, its key beside it.
        other = os.path.join(self.p.scratch, 'backup.cert')
        for suffix in ('', '_secret'):
            shutil.copy(self.cert + suffix, other + suffix)
        out, err = self.ok(self.p.run('install ha-domain ' + other, 'YES\n'),
                           'Need to stop running domain processes to install the new domain. Continue ? ',
                           '   + Kept HA router file from an earlier install ' + self.path('harouter0.cert'), 'Success.')
        self.assertEqual(self.p.agents(), {})
        self.assertFalse(os.path.exists(self.path('backup.cert_secret')))
        self.assertTrue(filecmp.cmp(self.cert + '_secret', self.path('domain0.cert_secret'), shallow=False))
        for suffix, text in former.items():
            self.assertEqual(read(self.path('harouter0' + suffix)), text)
        second = self.ha_config_pair()
        self.assertNotEqual(first, second)

    def ha_config_pair(self):
        """The haconfig0 pair as the format describes it, checked against its admission copy."""
        cert = self.path('haconfig0.cert')
        self.assertEqual(zpl_metadata(cert), {'node-id': 'config0',
                                              'node-description': 'HA config0 node attached to HA domain only'})
        self.assertEqual(mode(cert + '_secret'), 0o600)
        public, secret = zmq.auth.load_certificate(cert + '_secret')
        self.assertEqual(zmq.auth.load_certificate(cert)[0], public)
        self.assertTrue(filecmp.cmp(cert, self.path('client_certs/harouter0.cert'), shallow=False))
        self.assertFalse([n for n in os.listdir(self.etc) if n.startswith('.')])
        return public, secret

    def test_refusals(self):
        out, err = self.refused(self.p.run('install ha-domain'), 'Error : Usage  install ha-domain ')
        certs = self.p.scratch
        mkcert(certs, 'plain', 'domain-id=domain0', 'domain-frontend=tcp://127.0.0.1:1', 'domain-backend=tcp://127.0.0.1:2')
        mkcert(certs, 'half', 'domain-id=domain0', 'domain-frontend-backup-ha=tcp://127.0.0.1:3')
        for name in ('plain', 'half'):
            path = os.path.join(certs, name + '.cert')
            out, err = self.refused(self.p.run('install ha-domain ' + path))
            self.assertIn(RED + 'Error : This is not a HA (High Availability) Domain Certificate ' + path + '\n'
                          'Missing domain-frontend-backup-ha or domain-backend-backup-ha attributes in certificate \n'
                          'Did you try to install a Non-HA certificate ?   \n' + RESET, err, name)
        lone = os.path.join(certs, 'lone.cert')
        shutil.copy(self.cert, lone)
        out, err = self.refused(self.p.run('install ha-domain ' + lone))
        self.assertIn(RED + 'Error: Cant find domain certificate  secret file : ' + lone + '_secret\n'
                      'The certificate _secret, private key file is required for HA-Domain router and Primary '
                      'Router \n' + RESET, err)
        mkcert(certs, 'hub5', 'node-id=hub5', 'node-description=h')
        hub = os.path.join(certs, 'hub5.cert')
        self.refused(self.p.run('install ha-domain ' + hub),
                     RED + 'Error : Invalid domain certificate file. Unable to file meta domain-id' + hub)
        # Refused before anything changed: the router pair is still router0.
        self.assertTrue(os.path.isfile(self.path('router0.cert')))
        self.assertFalse(os.path.exists(self.path('haconfig0.cert')))
        # A node without install domain's router pair: the command says what is missing and makes no pair.
        shutil.rmtree(self.etc)
        out, err = self.refused(self.p.run('install ha-domain ' + self.cert))
        self.assertIn('Error : neither %s nor %s found.' % (self.path('router0.cert'), self.path('harouter0.cert')), err)
        self.assertFalse(os.path.exists(self.path('haconfig0.cert')))


class Hubs(Case):
    def setUp(self):
        super().setUp()
        self.ok(self.p.create_domain())
        self.ok(self.p.install_domain())

    def test_create_and_install_hub(self):
        self.ok(self.p.create_hub(), 'Wrote a HUB  Certificate file in %s/hub0.cert' % self.p.share)
        source = os.path.join(self.p.share, 'hub0.cert')
        self.assertEqual(zpl_metadata(source), {'node-id': 'hub0', 'node-description': 'the hub hub0'})
        self.assertEqual(mode(source + '_secret'), 0o600)
        self.assertEqual(zmq.auth.load_certificate(source + '_secret')[0], zmq.auth.load_certificate(source)[0])
        out, err = self.ok(self.p.install_hub(), 'Installing hub id hub0', 'Added client cert ')
        etc = self.p.tree('etc/veltor-hub/domain0')
        for copy in ('hub0.cert', 'client_certs/hub0.cert'):
            self.assertTrue(filecmp.cmp(source, os.path.join(etc, copy), shallow=False), copy)
        self.assertTrue(filecmp.cmp(source + '_secret', os.path.join(etc, 'hub0.cert_secret'), shallow=False))
        self.assertEqual(mode(os.path.join(etc, 'hub0.cert_secret')), 0o600)
        for d in ('var/lib/veltor-hub/domain0/hub0', 'var/lib/veltor-hub/domain0/hub0/run', 'etc/veltor-hub/domain0/hub0',
                  'var/log/veltor-hub/domain0/hub0'):
            self.assertTrue(os.path.isdir(self.p.tree(d)), d)

    def test_hub_id_forms(self):
        for typed, accepted in (('hub1', True), ('hubEAST', True), ('hub_2', True), ('hub', False), ('Hub1', False),
                                ('hub-1', False), ('hub1 ', False)):
            code, out, err = self.p.run('create hub domain0', typed + '\nd\n')
            self.assertEqual(code == 0, accepted, typed + out + err)
            self.assertEqual(os.path.exists(os.path.join(self.p.share, typed + '.cert')), accepted, typed)
            if not accepted:
                self.assertIn('Hub id must be in hub<alpha-numeric-string> format. Eg hub1 or hubEAST', err)
        self.refused(self.p.run('create hub domain9', 'hub1\n'), RED + 'Error:    Invalid domain domain9' + RESET)

    def test_install_hub_refusals_and_reinstall(self):
        domain_cert = os.path.join(self.p.share, 'domain0.cert')
        out, err = self.refused(self.p.run('install hub ' + domain_cert))
        self.assertIn(RED + 'Error : Invalid hub certificate file. Unable to file meta node-id' + domain_cert, err)
        self.assertIn('Did you enter a domain/probe certificate by mistake?   ' + domain_cert + '\n' + RESET, err)
        self.assertFalse(os.path.exists(self.p.tree('etc/veltor-hub/domain0/hub0')))
        self.refused(self.unconnected().run('install hub ' + domain_cert),
                     "Error : You need to be connected to domain first. Try 'connect domain domain0' ")
        self.ok(self.p.create_hub())
        self.ok(self.p.install_hub())
        installed = self.p.tree('etc/veltor-hub/domain0/hub0.cert')
        before = read(installed)
        self.ok(self.p.create_hub())
        self.refused(self.p.run('install hub %s/hub0.cert' % self.p.share, 'yes\n'),
                     'WARNING:  Hub (hub0) already exists. Do you wish to update the certificate? (YES/NO): ',
                     'Cancelled due to user request')
        self.assertEqual(read(installed), before)
        self.ok(self.p.install_hub(), 'NO CONFIRM WARNING:  Updating hub certificate file')
        self.assertEqual(read(installed), read(os.path.join(self.p.share, 'hub0.cert')))
        self.assertNotEqual(read(installed), before)

    def test_a_failed_copy_is_an_error(self):
        self.ok(self.p.create_hub())
        shutil.rmtree(self.p.tree('etc/veltor-hub/domain0/client_certs'))
        out, err = self.refused(self.p.install_hub(), 'Error : ')
        self.assertIn('client_certs/hub0.cert', err)
        self.assertNotIn('Added client cert', out)


class Contexts(Case):
    def setUp(self):
        super().setUp()
        self.p.hub_domain(contexts=())

    def context_cfg(self, ctx):
        return self.p.tree('etc/veltor-hub/domain0/hub0', ctx, 'veltorHubConfig.xml')

    def test_install_context_and_start_it(self):
        for name, ctx, debug in (('main', 'context_main', False), ('default', 'context0', False),
                                 ('debug0', 'context_debug0', True)):
            self.ok(self.p.run('install context hub0 ' + name), 'Wrote new config file ' + self.context_cfg(ctx))
            cfg = self.context_cfg(ctx)
            self.assertFalse(PLACEHOLDER.search(read(cfg)), read(cfg))
            self.assertEqual(xpath(cfg, '//App/DebugMode'), 'true' if debug else 'false', name)
            self.assertEqual(xpath(cfg, '//App/DataDirectory'), self.p.share)
            self.assertEqual(xpath(cfg, '//Logging/Logdir'), self.p.tree('var/log/veltor-hub/domain0/hub0', ctx))
            for d in ('var/lib/veltor-hub/domain0/hub0/%s/%s' % (ctx, s) for s in ('meters', 'run', 'config')):
                self.assertTrue(os.path.isdir(self.p.tree(d)), d)
            self.assertTrue(os.path.isdir(self.p.tree('var/log/veltor-hub/domain0/hub0', ctx)))
        # The hub agent starts the context's daemons from the file written.
        self.ok(self.p.run('start domain'), 'veltor_cp_hub')
        self.assertTrue(wait_until(lambda: sorted(self.p.agents()) == ['config0', 'hub0', 'router0'], 20),
                        self.p.agents())
        self.ok(self.p.run('start context main@hub0'), 'started')
        run = self.p.tree('var/lib/veltor-hub/domain0/hub0/context_main/run')
        for pid, program in (('flushd.pid', 'veltor_flushd'), ('vrpd.pid', 'veltor_vrpd')):
            args = wait_until(lambda: program_args(os.path.join(run, pid), program), 30)
            self.assertTrue(args, program)
            self.assertIn(self.context_cfg('context_main').encode(), args)
        # And the hub agent's own create context makes the same file from the same template.
        self.ok(self.p.run('create context same'), 'create  success')
        made = read(self.context_cfg('context_same'))
        self.ok(self.p.run('set state ask_confirm=false; stop domain'))
        shutil.move(self.context_cfg('context_same'), self.p.tree('scratch/made.xml'))
        self.ok(self.p.run('install context hub0 same'))
        self.assertEqual(read(self.context_cfg('context_same')), made)

    def test_usage_and_rewrite_question(self):
        self.refused(self.p.run('install context hub0'),
                     RED + 'Error:   Usage  install context <local-hub-id> <context-name>' + RESET + '\n'
                     'Example: install context hub1 default')
        self.refused(self.p.run('install context hub7 main'), 'Error:  Invalid hub  hub7@domain0')
        self.refused(self.unconnected().run('install context hub0 main'),
                     "Error : You need to be connected to domain first. Try 'connect domain domain0' ")
        self.ok(self.p.run('install context hub0 main'))
        cfg = self.context_cfg('context_main')
        with open(cfg, 'a') as f:
            f.write('<!-- changed -->\n')
        self.refused(self.p.run('install context hub0 main', 'yes\n'),
                     'Warning:   Context already exists context_main/hub0@domain0',
                     'Rewrite config file for context? Enter YES to continue : ', 'Cancelled due to user request')
        self.assertIn('changed', read(cfg))
        self.ok(self.p.run('set state ask_confirm=false; install context hub0 main'))
        self.assertNotIn('changed', read(cfg))
        self.assertIn('Warning NO CONFIRM : Rewriting config file for context_main/hub0@domain0', self.p.run(
            'set state ask_confirm=false; install context hub0 main')[2])

    def rotated(self, hub, context_dir):
        return hubtasks_logrotate(self.p.path, 'domain0', hub, context_dir)

    @ROOT_ONLY
    def test_logrotate_files(self):
        main, hub1 = self.rotated('hub0', 'context_main'), self.rotated('hub1', 'context0')
        self.ok(self.p.run('install context hub0 main'), 'Wrote new logrotate.d file /etc/logrotate.d/' + main)
        # A second hub with the default context, and a context of hub0 without //App/DataDirectory.
        self.ok(self.p.create_hub('hub1'))
        self.ok(self.p.install_hub('hub1'))
        self.ok(self.p.run('install context hub1 default'))
        self.ok(self.p.run('install context hub0 nodata'))
        nodata = self.context_cfg('context_nodata')
        text = re.sub(r'<DataDirectory>[^<]*</DataDirectory>', '', read(nodata))
        with open(nodata, 'w') as f:
            f.write(text)
        for name in os.listdir(self.p.logrotate):
            os.unlink(os.path.join(self.p.logrotate, name))
        # A file an earlier release wrote for hub0's main context goes; one for other logs stays.
        earlier = os.path.join(self.p.logrotate, 'veltor-hubtasks.hub0__main')
        other = os.path.join(self.p.logrotate, 'veltor-hubtasks.hub1__other')
        for path, logs in ((earlier, self.p.tree('var/log/veltor-hub/domain0/hub0/context_main')), (other, '/var/log/x')):
            with open(path, 'w') as f:
                f.write('%s/*.log {\n    rotate 3\n}\n' % logs)
        # A context it cannot write the file for fails the command; the others' files are written.
        code, out, err = self.p.run('install logrotate hub0')
        self.assertNotEqual(code, 0, out + err)
        self.assertIn('Error : Node not found: //App/DataDirectory while writing logrotate.d file for ' + nodata, err)
        self.assertIn('Removed logrotate.d file /etc/logrotate.d/veltor-hubtasks.hub0__main\n', out)
        self.assertEqual(sorted(os.listdir(self.p.logrotate)), sorted([main, hub1, os.path.basename(other)]))
        os.unlink(other)
        said = logrotate_debug(self.p.logrotate, self.p.scratch)
        self.assertNotIn('error:', said)
        for name, ctx in ((main, 'hub0/context_main'), (hub1, 'hub1/context0')):
            path = os.path.join(self.p.logrotate, name)
            logs = self.p.tree('var/log/veltor-hub/domain0', ctx)
            self.assertIn(logs + '/*.log {', read(path))
            self.assertNotIn('VX', read(path))
            self.assertIn('reading config file %s\n' % name, said)
            self.assertIn('rotating pattern: %s/*.log ' % logs, said)
        # A template that another user may change is not used.
        template = os.path.join(self.p.share, 'hubtasks.logrotate')
        os.chmod(template, 0o666)
        os.unlink(os.path.join(self.p.logrotate, hub1))
        code, out, err = self.p.run('install logrotate hub1')
        self.assertNotEqual(code, 0, out + err)
        self.assertIn('may be changed by others than root', err)
        self.assertNotIn(hub1, os.listdir(self.p.logrotate))
        self.refused(self.p.run('install logrotate'), RED + 'Error:  Usage  install logrotate <local-hub-id> ')
        self.refused(self.p.run('install logrotate hub9'), 'Error:  Invalid hub  hub9@domain0')
        self.refused(self.p.run('install logrotate ../domain0'), 'Error:  Invalid hub  ../domain0@domain0')

    @ROOT_ONLY
    def test_logrotate_writes_only_plain_paths_of_the_domain(self):
        """Values of the owner's context file that logrotate would read as more than one path of the
        context's logs, or as a path outside them: refused, nothing written for it, the victim tree unchanged;
        the command fails, and the other context's file is written all the same."""
        self.ok(self.p.run('install context hub0 other'))
        self.ok(self.p.run('install context hub0 main'))
        other = self.rotated('hub0', 'context_other')
        cfg = self.context_cfg('context_main')
        original = read(cfg)
        logs = self.p.tree('var/log/veltor-hub/domain0/hub0/context_main')
        victim = self.p.tree('victim')
        os.makedirs(victim)
        with open(os.path.join(victim, 'root.log'), 'w') as f:
            f.write('root')
        injected = logs + '\n}\n/etc/passwd {\n postrotate\n touch %s/made\n endscript\n}' % victim
        other_share = self.p.tree('share/veltor-probe')
        shutil.copy(os.path.join(self.p.share, 'hubtasks.logrotate'), other_share)

        def setting(key, value):
            return lambda: self.write(cfg, re.sub('<%s>[^<]*</%s>' % (key, key), '<%s>%s</%s>' % (key, value, key),
                                                  original, 1))

        def log_link():
            os.rename(logs, logs + '.real')
            os.symlink(victim, logs)

        def unlink_logs():
            os.unlink(logs)
            os.rename(logs + '.real', logs)
        cases = (
            ('a stanza injected', setting('Logdir', injected.replace('<', '&lt;')), None, 'not one plain path'),
            ('a root tree', setting('Logdir', '/etc'), None, "it lies outside the domain's trees"),
            ('a glob', setting('Logdir', logs + '/*'), None, 'not one plain path'),
            ('a blank', setting('Logdir', logs + '/a b'), None, 'not one plain path'),
            ('a quote', setting('Logdir', logs + '/"a'), None, 'not one plain path'),
            ('a brace', setting('Logdir', logs + '/{a'), None, 'not one plain path'),
            ('a relative path', setting('Logdir', 'var/log'), None, 'not an absolute path'),
            ('a way out by ..', setting('Logdir', logs + '/../../../../../../victim'), None, 'a "." or ".." component'),
            ('the log tree a link', log_link, unlink_logs, logs + ' is a symbolic link'),
            ('a template of another tree', setting('DataDirectory', other_share), None,
             'refused //App/DataDirectory "%s"' % other_share),
        )
        victim_before = tree_manifest(victim)
        for what, spoil, mend, said in cases:
            with self.subTest(what):
                for name in os.listdir(self.p.logrotate):
                    os.unlink(os.path.join(self.p.logrotate, name))
                spoil()
                code, out, err = self.p.run('install logrotate hub0')
                if mend:
                    mend()
                self.write(cfg, original)
                self.assertNotEqual(code, 0, out + err)
                self.assertIn('Error : refused //', err)
                self.assertNotIn('Warning', err)
                self.assertIn(' of %s: ' % cfg, err)
                self.assertIn(said, err)
                self.assertIn('while writing logrotate.d file for ' + cfg, err)
                self.assertEqual(os.listdir(self.p.logrotate), [other])
                self.assertEqual(tree_manifest(victim), victim_before)
        # install context writes the hub's logrotate files too: a refused one fails it, naming what to mend.
        setting('Logdir', '/etc')()
        code, out, err = self.p.run('install context hub0 third')
        self.write(cfg, original)
        self.assertNotEqual(code, 0, out + err)
        self.assertIn('Error : refused //Logging/Logdir "/etc" of %s: ' % cfg, plain(err))
        self.assertIn('while writing logrotate.d file for ' + cfg, plain(err))
        self.assertIn("Error : context context_third is installed on hub0@domain0, but not every logrotate file of the "
                      "hub's contexts was written (above): mend the file named and run 'install logrotate hub0'", plain(err))
        self.assertTrue(os.path.isfile(self.context_cfg('context_third')))
        self.assertEqual(sorted(os.listdir(self.p.logrotate)), sorted([other, self.rotated('hub0', 'context_third')]))
        self.ok(self.p.run('install logrotate hub0'), 'Wrote new logrotate.d file /etc/logrotate.d/' +
                self.rotated('hub0', 'context_main'))

    @staticmethod
    def write(path, text):
        with open(path, 'w') as f:
            f.write(text)


class NodeAgents(Case):
    """domain0 with hub0 installed, and test agents that join it with pairs of their own."""

    def setUp(self):
        super().setUp()
        self.p.hub_domain(contexts=())

    def node_pair(self, node):
        d = os.path.join(self.p.scratch, 'nodes')
        os.makedirs(d, exist_ok=True)
        subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), d, node, 'node-id=' + node,
                        'node-description=test ' + node], check=True, stdout=subprocess.DEVNULL)
        return os.path.join(d, node + '.cert')

    def start_agent(self, node, pair_dir):
        """cp_test_agent as `node` with the pair in pair_dir (beside a copy of the domain certificate)."""
        root = os.path.join(self.p.scratch, 'agent-' + node, 'domain0')
        os.makedirs(root, exist_ok=True)
        for name in (node + '.cert', node + '.cert_secret'):
            shutil.copy(os.path.join(pair_dir, name), root)
        shutil.copy(self.p.tree('etc/veltor-hub/domain0/domain0.cert'), root)
        logdir = os.path.join(self.p.scratch, 'agent-' + node, 'log')
        cfg = os.path.join(self.p.scratch, 'agent-' + node, 'agent.xml')
        with open(cfg, 'w') as f:
            f.write('<ZYDASurgeConfig><Node><HeartbeatSecs>1</HeartbeatSecs><HeartbeatRetries>3</HeartbeatRetries>'
                    '<ConfigRoot>%s</ConfigRoot></Node><Logging><Logdir>%s</Logdir><Loglevel>INFO</Loglevel>'
                    '</Logging><Domain><LocalReq>ipc://%s/a.req</LocalReq><LocalRep>ipc://%s/a.rep</LocalRep>'
                    '</Domain></ZYDASurgeConfig>\n' % (root, logdir, os.path.dirname(root), os.path.dirname(root)))
        proc = subprocess.Popen([os.path.join(BIN, 'cp_test_agent'), cfg, node], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.p.started.append(proc)
        return os.path.join(logdir, node, 'agent.log')

    def registered(self, log, seconds=30):
        return wait_until(lambda: 'REGISTRATION SUCCESS' in read(log), seconds)



class Authorize(NodeAgents):
    def test_authorize_probe_and_geo(self):
        if not os.path.exists(os.path.join(BIN, 'cp_test_agent')):
            self.skipTest('cp_test_agent is not built')
        self.ok(self.p.run('start domain'))
        self.assertTrue(wait_until(lambda: sorted(self.p.agents()) == ['config0', 'hub0', 'router0'], 20))
        etc = self.p.tree('etc/veltor-hub/domain0')
        for verb, kind, node, success in (('authorize', 'probe', 'probe7', 'SUCCESS: New probe probe7'),
                                          ('install', 'geo', 'geo0', 'SUCCESS: New geo node geo0')):
            cert = self.node_pair(node)
            out, err = self.ok(self.p.run('%s %s %s' % (verb, kind, cert)), success + ' is now authorized')
            self.assertIn('\x1b[32m' + success, out)
            for copy in (node + '.cert', 'client_certs/' + node + '.cert'):
                self.assertTrue(filecmp.cmp(cert, os.path.join(etc, copy), shallow=False), copy)
            self.assertEqual(('Next: add this probe as a layer' in out), kind == 'probe')
            # The running router admits it.
            self.assertTrue(self.registered(self.start_agent(node, os.path.dirname(cert))), node)
        out, err = self.ok(self.p.run('set state quiet=true; authorize probe ' + self.node_pair('probe8')))
        self.assertNotIn('Next: add this probe', out)

    def test_questions_and_refusals(self):
        cert = self.node_pair('probe7')
        self.ok(self.p.run('authorize probe ' + cert))
        self.refused(self.p.run('authorize probe ' + cert, 'yes\n'),
                     'WARNING:  Probe  (probe7) already exists. Do you wish to update the certificate? (YES/NO): ',
                     'Cancelled due to user request')
        self.ok(self.p.run('set state ask_confirm=false; authorize probe ' + cert),
                'NO CONFIRM WARNING:  Updating probe certificate file ')
        self.refused(self.p.run('authorize geo ' + cert, 'no\n'), 'WARNING:  Geo node (probe7) already exists')
        domain_cert = os.path.join(self.p.share, 'domain0.cert')
        for kind in ('probe', 'geo'):
            out, err = self.refused(self.p.run('authorize %s %s' % (kind, domain_cert)))
            self.assertIn(RED + 'Error : Invalid %s certificate file. Unable to file meta node-id%s\n'
                          'Did you enter a domain or hub certificate by mistake?   %s\n' % (kind, domain_cert, domain_cert)
                          + RESET, err)
            self.refused(self.p.run('authorize ' + kind), 'Error : missing %s cert. Usage example : authorize %s %s-cert-file'
                         % (kind, kind, kind))
        # An id that is not a word never becomes a path.
        d = os.path.join(self.p.scratch, 'forged')
        os.makedirs(d)
        subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), d, 'x', 'node-id=../../../x2'], check=True,
                       stdout=subprocess.DEVNULL)
        self.refused(self.p.run('authorize probe %s/x.cert' % d), 'x.cert')
        self.assertFalse(glob.glob(self.p.tree('**/x2.cert'), recursive=True))
        # Without client_certs the authorization fails and says so.
        shutil.rmtree(self.p.tree('etc/veltor-hub/domain0/client_certs'))
        out, err = self.refused(self.p.run('authorize probe ' + self.node_pair('probe9')), 'Error : ')
        self.assertNotIn('SUCCESS', out)


class UninstallHub(NodeAgents):
    def test_refusals(self):
        self.ok(self.p.create_hub('hub1'))
        self.ok(self.p.install_hub('hub1'))
        self.refused(self.p.run('uninstall hub domain0'), 'Error : missing domain-id. Usage example : uninstall hub '
                     'domain0 hub1 ')
        self.refused(self.p.run('uninstall hub domain9 hub1'), 'Error : Invalid domain domain9')
        self.refused(self.p.run('uninstall hub domain0 hub7'), 'Error : Invalid hub  hub7 in domain domain0')
        self.ok(self.p.run('install context hub1 default; install context hub1 extra'))
        self.ok(self.p.run('start domain'))
        running = self.p.agents()
        self.assertEqual(sorted(running), ['config0', 'hub0', 'hub1', 'router0'])
        out, err = self.refused(self.p.run('set state ask_confirm=false; uninstall hub domain0 hub1'))
        self.assertIn('Error: Cannot uninstall hub hub1 there are 2active contexts', out)
        # Refused before anything was stopped.
        self.assertEqual(self.p.agents(), running)
        shutil.rmtree(self.p.tree('etc/veltor-hub/domain0/hub1/context0'))
        out, err = self.refused(self.p.run('set state ask_confirm=false; uninstall hub domain0 hub1'))
        self.assertIn("Found context  extra\nError: Cannot uninstall hub hub1 delete context extra first : 'delete context extra'\n",
                      out)
        self.assertEqual(self.p.agents(), running)
        self.assertTrue(os.path.isdir(self.p.tree('etc/veltor-hub/domain0/hub1')))
        self.refused(self.p.run('uninstall hub domain0 hub0', '\n'), 'Cancelled due to user request')

    def test_removal(self):
        if not os.path.exists(os.path.join(BIN, 'cp_test_agent')):
            self.skipTest('cp_test_agent is not built')
        etc = self.p.tree('etc/veltor-hub/domain0')
        self.ok(self.p.create_hub('hub1'))
        self.ok(self.p.install_hub('hub1'))
        self.ok(self.p.run('install context hub1 default'))
        keep = os.path.join(self.p.scratch, 'hub1-pair')
        os.makedirs(keep)
        for name in ('hub1.cert', 'hub1.cert_secret'):
            shutil.copy(os.path.join(etc, name), keep)
        self.ok(self.p.run('start domain'))
        out, err = self.ok(self.p.run('uninstall hub domain0 hub1', 'YES\n'), 'Found context  0',
                           'Successfully removed hub hub1 and its files\nLeft in place: ')
        self.assertNotIn('router0, config0', out)
        if os.geteuid() == 0:
            rotated = hubtasks_logrotate(self.p.path, 'domain0', 'hub1', 'context0')
            self.assertIn('Removed logrotate.d file /etc/logrotate.d/' + rotated, out)
            self.assertNotIn(rotated, os.listdir(self.p.logrotate))
        for gone in ('hub1', 'hub1.cert', 'hub1.cert_secret', 'client_certs/hub1.cert'):
            self.assertFalse(os.path.exists(os.path.join(etc, gone)), gone)
        for kept in ('router0.cert', 'config0.cert_secret', 'hub0.cert', 'client_certs/hub0.cert'):
            self.assertTrue(os.path.exists(os.path.join(etc, kept)), kept)
        self.assertEqual(self.p.agents(), {})
        # The restarted router no longer admits the removed hub; an authorized node started after it is.
        self.ok(self.p.run('start domain'))
        removed = self.start_agent('hub1', keep)
        probe = self.node_pair('probe7')
        self.ok(self.p.run('authorize probe ' + probe))
        self.assertTrue(self.registered(self.start_agent('probe7', os.path.dirname(probe))))
        self.assertNotIn('REGISTRATION SUCCESS', read(removed))
        self.ok(self.p.run('set state ask_confirm=false; uninstall hub domain0 hub0'),
                'Removing hub0 support components router0, config0 as well')
        for gone in ('router0.cert', 'router0.cert_secret', 'config0.cert', 'config0.cert_secret', 'hub0.cert',
                     'client_certs/hub0.cert'):
            self.assertFalse(os.path.exists(os.path.join(etc, gone)), gone)


@ROOT_ONLY
class Ownership(Case):
    """As root, with scratch /etc/passwd and /etc/group that hold the domain's owners."""

    def setUp(self):
        super().setUp()
        users = []
        for name, uid in (('veltor', 4271), ('vhops', 4272)):
            users.append((name, uid))
        passwd, group = os.path.join(self.p.scratch, 'passwd'), os.path.join(self.p.scratch, 'group')
        with open(passwd, 'w') as f:
            f.write(''.join(l for l in read('/etc/passwd').splitlines(True) if not l.startswith(('veltor:', 'vhops:'))))
            for name, uid in users:
                f.write('%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n' % (name, uid, uid))
        with open(group, 'w') as f:
            f.write(''.join(l for l in read('/etc/group').splitlines(True) if not l.startswith(('veltor:', 'vhops:'))))
            for name, uid in users:
                f.write('%s:x:%d:\n' % (name, uid))
        self.p.binds = {passwd: '/etc/passwd', group: '/etc/group'}

    def owners(self, *trees):
        """(path, uid) of every entry below the trees whose owner is not the expected one is checked by the caller."""
        found = {}
        for tree in trees:
            for base, dirs, files in os.walk(self.p.tree(tree)):
                for name in [''] + dirs + files:
                    path = os.path.join(base, name)
                    found[path] = os.lstat(path).st_uid
        return found

    def test_hand_over(self):
        self.ok(self.p.create_domain())
        self.ok(self.p.install_domain(), '* Transferring ownership of domain to veltor.veltor')
        # A link planted in the log tree keeps its target's owner.
        target = os.path.join(self.p.scratch, 'target')
        with open(target, 'w') as f:
            f.write('x')
        os.symlink(target, self.p.tree('var/log/veltor-hub/domain0/planted'))
        self.ok(self.p.install_domain())
        domain_trees = ('var/run/veltor/domain0', 'var/log/veltor-hub/domain0', 'etc/veltor-hub/domain0')
        for path, uid in self.owners(*domain_trees).items():
            if not path.endswith('planted'):
                self.assertEqual(uid, 4271, path)
        self.assertEqual(os.stat(target).st_uid, 0)
        self.assertEqual(os.lstat(self.p.tree('var/lib/veltor-hub/domain0')).st_uid, 0)
        # An account only the domain file names (the domain's account writes it) is not taken: a reinstall
        # keeps the owner the trees have.
        cfg = self.p.cfg()
        text = read(cfg).replace('veltor.veltor', 'vhops.vhops')
        with open(cfg, 'w') as f:
            f.write(text)
        self.ok(self.p.install_domain(), 'Owner of domain is              veltor.veltor')
        for path, uid in self.owners(*domain_trees).items():
            if not path.endswith('planted'):
                self.assertEqual(uid, 4271, path)
        # A reinstall keeps the owner the operator set with changeuser: the trees handed over, the file naming it.
        for path in self.owners(*domain_trees):
            os.lchown(path, 4272, 4272)
        with open(cfg, 'w') as f:
            f.write(text)
        self.ok(self.p.install_domain(), 'Owner of domain is              vhops.vhops')
        self.assertEqual(xpath(cfg, '//Node/User'), 'vhops.vhops')
        self.assertEqual(xpath(cfg, '//Server/User'), 'vhops.vhops')
        for path, uid in self.owners(*domain_trees).items():
            if not path.endswith('planted'):
                self.assertEqual(uid, 4272, path)
        self.ok(self.p.create_hub())
        self.ok(self.p.install_hub(), 'Transferring ownership of hub hub0 to user vhops.vhops')
        self.ok(self.p.run('install context hub0 main'),
                '* Transferring ownership of node to domain owner : vhops.vhops')
        for path, uid in self.owners('var/lib/veltor-hub/domain0/hub0/context_main',
                                     'var/log/veltor-hub/domain0/hub0/context_main',
                                     'etc/veltor-hub/domain0/hub0/context_main').items():
            self.assertEqual(uid, 4272, path)
        self.assertEqual(xpath(self.p.tree('etc/veltor-hub/domain0/hub0/context_main/veltorHubConfig.xml'), '//App/User'),
                         'vhops.vhops')

    def test_refused_outside_the_domain(self):
        """What the domain's account could write into its domain file and trees to make the installation
        commands act elsewhere: each refused by name, a victim tree of root's as it was."""
        p = self.p
        p.hub_domain()
        for step in (lambda: p.create_hub('hub1'), lambda: p.install_hub('hub1')):
            self.ok(step())
        subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), p.scratch, 'probe5', 'node-id=probe5'], check=True,
                       stdout=subprocess.DEVNULL)
        victim = p.tree('victim')
        os.makedirs(victim)
        for name in ('key', 'hub1.cert', 'probe5.cert'):
            with open(os.path.join(victim, name), 'w') as f:
                f.write('root owns this\n')
            os.chmod(os.path.join(victim, name), 0o600)
        cfg = p.cfg()

        def refused(key, value):
            return 'refused %s "%s" of %s: it lies outside the domain\'s trees' % (key, value, cfg)
        hub = 'connect domain domain0; set state ask_confirm=false; install hub %s/hub1.cert' % p.share
        context = 'connect domain domain0; install context hub0 other'
        cases = (
            (lambda: edit_xml(cfg, 'DomainRoot', victim), hub, refused('//Node/DomainRoot', victim)),
            (lambda: edit_xml(cfg, 'ConfigRoot', victim), hub, refused('//Node/ConfigRoot', victim)),
            (lambda: edit_xml(cfg, 'Logdir', victim), context, refused('//Logging/Logdir', victim)),
            (lambda: plant_link(p.tree('var/lib/veltor-hub/domain0/hub0'), victim), context,
             'Too many levels of symbolic links : %s' % p.tree('var/lib/veltor-hub/domain0/hub0')),
            (lambda: edit_xml(cfg, 'ConfigRoot', victim), 'connect domain domain0; set state ask_confirm=false; authorize probe '
             + os.path.join(p.scratch, 'probe5.cert'), refused('//Node/ConfigRoot', victim)),
            (lambda: edit_xml(cfg, 'ConfigRoot', victim), 'connect domain domain0; authorize hub %s/hub1.cert' % p.share,
             refused('//Node/ConfigRoot', victim)),
            (lambda: plant_link(p.tree('etc/veltor-hub/domain0/client_certs'), victim), 'set state ask_confirm=false; uninstall hub domain0 hub1',
             'Error : refusing to remove %s: Too many levels of symbolic links'
             % p.tree('etc/veltor-hub/domain0/client_certs/hub1.cert')))
        for attack, line, said in cases:
            before = tree_manifest(victim)
            undo = attack()
            try:
                code, out, err = p.run(line)
            finally:
                undo()
            self.assertIn(said, plain(err), line + out + err)
            self.assertNotEqual(code, 0, line + out + err)
            self.assertEqual(tree_manifest(victim), before, line)
        self.assertFalse(os.path.exists(p.tree('etc/veltor-hub/domain0/hub0/context_other')))
        self.assertTrue(os.path.isfile(p.tree('etc/veltor-hub/domain0/hub1.cert')))
        # As root connect domain takes the prefix from where the domain file lies and makes nothing it names.
        undo = edit_xml(cfg, 'ConfigRoot', os.path.join(victim, 'made/etc/veltor-hub/domain0'))
        try:
            code, out, err = p.run('connect domain domain0; show state')
        finally:
            undo()
        self.assertIn('Install prefix                %s\n' % p.path, out, out + err)
        self.assertFalse(os.path.exists(os.path.join(victim, 'made')))


# The byte and packet meters of the groups the report prints, made volumes (docs/reading-the-hub.md).
VOLUMES = """UPDATE VELTOR_CTL_COUNTERVARS SET VarType = 2 WHERE
  (ItemGUID = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}' AND SubItem IN (0, 3)) OR
  (ItemGUID = '{393B5EBC-AB41-4387-8F31-8077DB917336}' AND SubItem IN (0, 1)) OR
  (ItemGUID = '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}' AND SubItem = 0) OR
  (ItemGUID = '{4B09BD22-3B99-40FC-8215-94A430EA0A35}' AND SubItem IN (0, 1)) OR
  (ItemGUID = '{9807E97A-6CD2-442F-BB18-8C104C8EB204}' AND SubItem IN (0, 3)) OR
  (ItemGUID = '{FA6466E2-EA6A-4E75-8F39-ADE7708C6F46}' AND SubItem IN (0, 1));
  SELECT changes();"""

# The ends of the walk-through's veth pair: frames go into the first, the live engine captures the second.
WHOLE_SEND_END, WHOLE_CAPTURE_END = 'vwhole0', 'vwhole1'


def own_network_namespace(case):
    """Moves this process (and so every program it starts from now on) into a new network namespace with its
    loopback up and the walk-through's veth pair, IPv6 off so that the kernel sends no frames of its own on
    it; the case's clean-up moves it back."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open('/proc/self/ns/net', os.O_RDONLY | os.O_CLOEXEC)

    def back():
        if libc.setns(home, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), 'setns')
        os.close(home)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        os.close(home)
        raise OSError(ctypes.get_errno(), 'unshare')
    case.addCleanup(back)
    veth_pair(WHOLE_SEND_END, WHOLE_CAPTURE_END)


class WholeDomain(Case):
    """The manual's steps (docs/shells.md) for one node that is both probe and hub, as a new user types them."""

    def test_the_five_steps(self):
        p = self.p
        if not os.path.exists(os.path.join(p.bin, PROBE)):
            self.skipTest('no probe shell installed')
        # As root the domain runs in a network namespace of the test's own, where the imported context then
        # runs live on a veth pair; the test goes back to its namespace at the end.
        live = os.geteuid() == 0 and shutil.which('tcpreplay') is not None
        if live:
            own_network_namespace(self)
        # 1. The hub shell, typed in a terminal.
        t = p.terminal()
        self.addCleanup(t.close)
        connected = 'veltor_hub:%s(domain0)> ' % HOST
        self.assertTrue(t.wait_for(r'^veltor_hub.*>$'), t.screen())
        front, back = free_port(), free_port()
        t.type('create domain')
        for ask, answer in (('Enter Domain ID', 'domain0'), ('Enter Description', 'one node domain'),
                            (r'Socket 1', 'tcp://127.0.0.1:%d' % front), (r'Socket 2', 'tcp://127.0.0.1:%d' % back),
                            (r'Socket 3', ''), (r'Socket 4', '')):
            self.assertTrue(t.wait_for(ask + r'.*:\s*$'), t.screen())
            t.type(answer)
        self.assertTrue(t.wait_for('You may install the new domain'), t.screen())
        self.assertTrue(t.command('install domain %s/domain0.cert' % p.share, connected, 60), t.screen())
        t.type('create hub domain0')
        self.assertTrue(t.wait_for(r'Enter HUB  ID.*:\s*$'), t.screen())
        t.type('hub0')
        self.assertTrue(t.wait_for(r'Enter Description :\s*$'), t.screen())
        self.assertTrue(t.command('the hub', connected), t.screen())
        # The context is made on every node by the import's create context (step 5): one installed on hub0
        # beforehand would make that create fail there, and the probe's context would not be initialized.
        self.assertTrue(t.command('install hub %s/hub0.cert' % p.share, connected, 90), t.screen())
        # The session went to the hub agent's endpoint, which only the hub's certificate names; the first start
        # of the domain then ends on the agents' registration and names none as missing.
        at = len(t.screen())
        self.assertTrue(t.command('show state', connected), t.screen())
        self.assertRegex(t.screen()[at:], r'Connected to endpt\s+ipc://\S+/hubnode\.req\.hub0\s', t.screen()[at:])
        at = len(t.screen())
        self.assertTrue(t.command('start domain', connected, 90), t.screen())
        self.assertNotIn('not registered with router0', t.screen()[at:])
        self.assertTrue(wait_until(lambda: sorted(p.agents()) == ['config0', 'hub0', 'router0'], 20), t.screen())
        # 2. The probe shell.
        pt = p.terminal(PROBE)
        self.addCleanup(pt.close)
        self.assertTrue(pt.wait_for(r'^veltor_probe.*>$'), pt.screen())
        self.assertTrue(self.typed(pt, 'install domain %s/domain0.cert' % p.share), pt.screen())
        # install probe asks for a connected session, as its refusal says.
        self.assertTrue(self.typed(pt, 'connect domain domain0'), pt.screen())
        pt.type('create probe domain0')
        self.assertTrue(pt.wait_for(r'Enter PROBE  ID.*:\s*$'), pt.screen())
        pt.type('probe0')
        self.assertTrue(pt.wait_for(r'Enter Description :\s*$'), pt.screen())
        self.assertTrue(self.typed(pt, 'the probe'), pt.screen())
        made = {os.path.basename(c): c for c in glob.glob(p.tree('share/*/*.cert'))}
        self.assertIn('probe0.cert', made, pt.screen())
        self.assertIn('geo0.cert', made, pt.screen())
        self.assertTrue(self.typed(pt, 'install probe ' + made['probe0.cert'], 90), pt.screen())
        # 3. The hub shell authorizes the probe and the geo node.
        for line in ('authorize probe ' + made['probe0.cert'], 'authorize geo ' + made['geo0.cert']):
            self.assertTrue(t.command(line, connected), t.screen())
            self.assertIn('is now authorized to connect to hub', t.screen())
        # 4. The probe shell starts its side; list nodes shows all five.
        self.assertTrue(self.typed(pt, 'start domain', 120), pt.screen())
        nodes = ('router0', 'config0', 'hub0', 'probe0', 'geo0')

        def listed():
            at = len(pt.screen())
            self.typed(pt, 'list nodes')
            shown = pt.screen()[at:]
            return all(re.search(r'^\s*\*\s+%s\s' % n, shown, re.M) for n in nodes)
        self.assertTrue(wait_until(listed, 60, 1), pt.screen())
        # 5. importpcap of a capture; the hub's top hosts are then tshark's.
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        capture = os.path.join(root, 'scripts/example/example.pcap')
        pt.type('importpcap %s context=main' % capture)
        self.assertTrue(pt.wait_for(r'Do you want to create a NEW context \[main\] \? Enter YES to continue :\s*$', 120),
                        pt.screen())
        pt.type('YES')
        # The shell follows the engine's log once the import started; Ctrl-C gives the prompt back.
        self.assertTrue(pt.wait_for(r'PCAP Import Success', 600), pt.screen())
        pt.key('C-c')
        self.assertTrue(pt.wait_for(r'<interrupted>\n\S*veltor_probe:\S+\(domain0\)>\s*$', 30), pt.screen())
        times = [float(x) for x in subprocess.run(['tshark', '-r', capture, '-T', 'fields', '-e', 'frame.time_epoch'],
                                                  stdout=subprocess.PIPE, text=True, check=True).stdout.split()]
        context_root = p.tree('var/lib/veltor-hub/domain0/hub0/context_main')
        sys.path.insert(0, os.path.join(root, 'scripts/tests'))
        from main_job_test import tshark_endpoints  # noqa: E402

        def hub_hosts():
            r = subprocess.run(['/usr/bin/python3', os.path.join(root, 'scripts/vrpc.py'), 'report',
                                'ipc://%s/run/vrp.sock' % context_root, str(int(min(times)) - 3600),
                                str(int(max(times)) + 3600), context_root], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
            lines = r.stdout.splitlines()
            rows = {}
            if 'Top hosts by bytes' in lines:
                for line in lines[lines.index('Top hosts by bytes') + 2:]:
                    fields = line.split()
                    if len(fields) < 3 or not re.fullmatch(r'\d+\.\d+\.\d+\.\d+', fields[0]):
                        break
                    rows[fields[0]] = [int(fields[1]), int(fields[2])]
            return rows
        expected = dict(sorted(tshark_endpoints([capture]).items(),
                               key=lambda kv: (-kv[1][1], -kv[1][0], [int(x) for x in kv[0].split('.')]))[:10])
        # A new context's meters are rates, so the hub holds tshark's hosts in tshark's order, each at its
        # rate; exact totals need the meters made counters of volume (the main job's step 4).
        wait_until(lambda: list(hub_hosts()) == list(expected), 120, 1)
        self.assertEqual(list(hub_hosts()), list(expected), hub_hosts())
        if live:
            self.live_run(pt, capture)
        if os.geteuid() == 0:
            self.hand_over_again(pt)

    def hand_over_again(self, pt):
        """changeuser of the probe node to the account it has: what a clean install made (the context main
        made by the import from the shipped template included) is all the domain's or the installation's own,
        so nothing is refused."""
        st = os.lstat(self.p.tree('etc/veltor-probe/domain0'))
        account = '%s.%s' % (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)
        at = len(pt.screen())
        pt.type('changeuser domain domain0 ' + account)
        self.assertTrue(pt.wait_for(r'Enter YES to continue :\s*$', 120, at), pt.screen()[at:])
        self.assertIn('   +--- context : main', pt.screen()[at:])
        pt.type('YES')
        self.assertTrue(pt.wait_for(r'✓ SUCCESS', 300, at), pt.screen()[at:])
        shown = pt.screen()[at:]
        self.assertNotIn('Not handed over', shown)
        self.assertNotIn('refused', shown)
        self.assertIn('   * Transferring PROBE probe0  owner from %s to %s' % (account, account), shown)

    def live_run(self, pt, capture):
        """After the import: the context's interface named on every node, then a live start on the probe,
        which captures a replay on the veth pair, and a stop that ends the engine in order."""
        p = self.p
        cfg = p.tree('etc/veltor-probe/domain0/probe0/context_main/veltorProbeConfig.xml')
        pid_file = xpath(cfg, '//App/PidFile')
        logs = os.path.join(xpath(cfg, '//Logging/Logdir'), '*.log')

        def log_text():
            return ''.join(read(f) for f in sorted(glob.glob(logs)))
        at = len(log_text())
        before = read(pid_file).strip()
        # The byte and packet meters made volumes (reading-the-hub.md), as the domain's account, so that the hub's
        # total counts every frame the live runs captured; the engine takes them at its start.
        db = p.tree('var/lib/veltor-hub/domain0/configdb/domain0/context_main/profile0/VELTORCONFIG.SQDB')
        owner = pwd.getpwuid(os.stat(db).st_uid).pw_name
        changed = subprocess.run(['runuser', '-u', owner, '--', 'sqlite3', db, VOLUMES], capture_output=True, text=True)
        self.assertEqual(changed.stdout.strip(), '11', changed.stdout + changed.stderr)
        frames = int(subprocess.run(['capinfos', '-M', '-r', '-T', '-c', capture], capture_output=True, text=True,
                                    check=True).stdout.split()[-1])
        live_from = int(time.time()) - 120

        def replay_then_stop():
            replay = subprocess.run(['tcpreplay', '-q', '--pps=2000', '-i', WHOLE_SEND_END, capture],
                                    capture_output=True, text=True)
            self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
            at_screen = len(pt.screen())
            self.assertTrue(self.typed(pt, 'stop context main@probe0', 120), pt.screen())
            self.assertIn('stopped Successfully stopped context processes: main@probe0', pt.screen()[at_screen:])
        at_screen = len(pt.screen())
        self.assertTrue(self.typed(pt, 'set config main interface=' + WHOLE_CAPTURE_END), pt.screen())
        for node in ('config0', 'hub0', 'probe0'):
            self.assertIn('OK set interface main@' + node, pt.screen()[at_screen:])
        self.assertTrue(self.typed(pt, 'start context main@probe0', 120), pt.screen())
        self.assertIn('started Successfully started context processes: main@probe0', pt.screen()[at_screen:])
        self.assertTrue(wait_until(lambda: read(pid_file).strip() not in ('', before), 60), log_text()[at:])
        pid = int(read(pid_file).strip())
        self.assertTrue(wait_until(lambda: ' : takes frames from ' in log_text()[at:], 60), log_text()[at:])
        self.assertIn('-mode online_rxring', log_text()[at:])
        replay_then_stop()
        # Ended when the answer came, in order: its pipelines ended and it said what it dropped.
        self.assertFalse(os.path.exists('/proc/%d/cmdline' % pid) and read('/proc/%d/cmdline' % pid))
        text = log_text()[at:]
        self.assertIn('PipeT_Online_Queue: every capture pipeline has ended', text)
        self.assertEqual(re.findall(r'^.*\s(?:EMERG|FATAL|ALERT|CRIT|ERROR)\s.*$', text, re.M), [], text)
        self.assertEqual(self.live_frames(live_from), frames, text[-3000:])

        # Started as a request may ask for it (the engine not detached, so its standard error is the one the
        # agent gave it): the stop's line goes to the engine's error file, and the engine still ends in order
        # with its last flush stored.
        at = len(log_text())
        import vrpc
        v = vrp()
        start = v.Message()
        start.command = v.Message.CONTEXT_START_REQUEST
        start.destination_node = 'probe0'
        start.context_start_request.context_name = 'main'
        start.context_start_request.daemon = False
        req = xpath(p.tree('etc/veltor-probe/domain0/domain.xml'), '//Domain/LocalReq')
        reply = vrpc.exchange(req, start, 60)
        self.assertEqual(reply.command, v.Message.OK_RESPONSE, str(reply))
        self.assertTrue(wait_until(lambda: ' : takes frames from ' in log_text()[at:], 60), log_text()[at:])
        pid = int(read(pid_file).strip())
        self.assertIn('-nodemon', read('/proc/%d/cmdline' % pid).split('\0'))
        replay_then_stop()
        text = log_text()[at:]
        self.assertIn('PipeT_Online_Queue: every capture pipeline has ended', text)
        said = read(os.path.join(xpath(cfg, '//Logging/Logdir'), 'veltor.stderr'))
        self.assertIn('Received SIGTERM from process with pid = ', said)
        self.assertEqual(self.live_frames(live_from), 2 * frames, text[-3000:] + said)

        # The whole context stopped as the manual shows it before a delete, with traffic just before: the probe
        # is asked first, while flushd still takes the engine's last flush, and every node answers that it
        # stopped. Started again, the hub answers for every frame of the three runs.
        at = len(log_text())
        self.assertTrue(self.typed(pt, 'start context main@probe0', 120), pt.screen())
        self.assertTrue(wait_until(lambda: ' : takes frames from ' in log_text()[at:], 60), log_text()[at:])
        replay = subprocess.run(['tcpreplay', '-q', '--pps=2000', '-i', WHOLE_SEND_END, capture], capture_output=True,
                                text=True)
        self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
        at_screen = len(pt.screen())
        self.assertTrue(self.typed(pt, 'stop context main', 120), pt.screen())
        rows = re.findall(r'^   ([+x]) (\S+) +(\S+)', plain(pt.screen()[at_screen:]), re.M)
        self.assertEqual(rows, [('+', 'probe0', 'stopped'), ('+', 'config0', 'stopped'), ('+', 'hub0', 'stopped')],
                         pt.screen()[at_screen:])
        text = log_text()[at:]
        self.assertNotIn('not handed to the hub', text)
        self.assertTrue(self.typed(pt, 'start context main@hub0', 120), pt.screen())
        self.assertEqual(self.live_frames(live_from), 3 * frames, text[-3000:])

        # Its PID file replaced while it runs (the domain's account writes run/, and a clean-up or a full disk
        # empties such a file): the engine stays the context's only one. The agent's start says it runs, the
        # engine started by hand refuses itself, the stop ends it, and what was sent meanwhile is stored once.
        def engines():
            return processes(lambda args: os.path.basename(args[0]) == 'veltor' and cfg in args[1:])
        at = len(log_text())
        at_screen = len(pt.screen())
        self.assertTrue(self.typed(pt, 'start context main@probe0', 120), pt.screen())
        self.assertIn('started Successfully started context processes: main@probe0', pt.screen()[at_screen:])
        self.assertTrue(wait_until(lambda: ' : takes frames from ' in log_text()[at:], 60), log_text()[at:])
        pid = int(read(pid_file).strip())
        engine = os.path.join(xpath(cfg, '//App/BinDirectory'), 'veltor')
        aside = pid_file + '.replacement'

        def text_file():
            with open(aside, 'w') as f:
                f.write('not a process id\n')
        for name, put in (('text', text_file), ('FIFO', lambda: os.mkfifo(aside)),
                          ('link', lambda: os.symlink('/proc/self/stat', aside))):
            put()
            os.rename(aside, pid_file)
            at_screen = len(pt.screen())
            self.assertTrue(self.typed(pt, 'start context main@probe0', 120), pt.screen())
            self.assertIn('Context is already running', pt.screen()[at_screen:], name)
            by_hand = subprocess.run([engine, '-nodemon', cfg, '-mode', 'online_rxring'], capture_output=True,
                                     text=True, timeout=60)
            self.assertEqual(by_hand.returncode, 255, name + by_hand.stdout + by_hand.stderr)
            self.assertIn('LOCK veltor already seems to running pid=%d,' % pid, log_text()[at:], name)
            self.assertEqual(engines(), [pid], name)
        replay_then_stop()
        self.assertFalse(alive(pid))
        self.assertEqual(engines(), [])
        text = log_text()[at:]
        self.assertIn('PipeT_Online_Queue: every capture pipeline has ended', text)
        self.assertEqual(self.live_frames(live_from), 4 * frames, text[-3000:])

    def live_frames(self, since):
        """The hub's total of frames stored since `since`, once it stays the same for a few looks (the last
        flush of an engine stopped a moment ago may still be on its way)."""
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        context_root = self.p.tree('var/lib/veltor-hub/domain0/hub0/context_main')

        def total():
            r = subprocess.run(['/usr/bin/python3', os.path.join(root, 'scripts/vrpc.py'), 'report',
                                'ipc://%s/run/vrp.sock' % context_root, str(since), str(int(time.time()) + 3600),
                                context_root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            found = re.search(r'^\s*all frames\s+(\d+)\s', r.stdout, re.M)
            return int(found.group(1)) if found else -1
        looks = []

        def settled():
            looks.append(total())
            return len(looks) >= 4 and len(set(looks[-4:])) == 1 and looks[-1] > 0
        wait_until(settled, 120, 1)
        return looks[-1]

    @staticmethod
    def typed(term, line, seconds=60):
        """Types the line and waits for the shell's next prompt, whatever the prompt shows. Prompts are counted
        with what was typed after them, since the typed line stays on the prompt's line."""
        prompts = re.compile(r'^veltor_(probe|hub)[^\s>]*>', re.M)
        before = len(prompts.findall(term.screen()))
        term.type(line)
        return wait_until(lambda: len(prompts.findall(term.screen())) > before, seconds)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
