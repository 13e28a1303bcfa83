#!/usr/bin/python3
"""A probe node installed as a new operator does it: `cmake --install` of this build into a scratch prefix,
then the installed veltorctl_probe (typed into a terminal where it asks, run inline elsewhere) lays out the
domain, creates and installs probe0 with its colocated geo node and its contexts, runs the domain against a
hub side the test runs, and uninstalls the probe. As root, the ownership cases run in a mount namespace of
their own with scratch /etc/passwd and /etc/group.
    install_shell_test.py BINDIR"""
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support')
sys.path.insert(0, SUPPORT)
from shelldomain import (ROOT, OneNodeDomain, ShellPrefix, Terminal, plain, read, vrp,  # noqa: E402
                         wait_until)

BIN = None
RED = '\x1b[31m'
USER = '%s.%s' % (subprocess.check_output(['id', '-un'], text=True).strip(),
                  subprocess.check_output(['id', '-gn'], text=True).strip())


def installed_prefix():
    """A new scratch prefix that `cmake --install` of this build filled."""
    path = os.path.realpath(tempfile.mkdtemp(prefix='vinst.', dir='/tmp'))
    os.chmod(path, 0o755)
    subprocess.run(['cmake', '--install', os.path.dirname(BIN), '--prefix', path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def run(prefix, line, stdin='', cwd=None):
    """The installed shell run on one inline command line: (status, stdout, stderr)."""
    r = subprocess.run([os.path.join(prefix, 'bin', 'veltorctl_probe'), line], input=stdin, capture_output=True,
                       text=True, errors='replace', cwd=cwd or prefix, timeout=120,
                       env=dict(os.environ, HOME=prefix, TZ='UTC', TERM='xterm'))
    return r.returncode, r.stdout, r.stderr


def xpath(path, expr):
    r = subprocess.run(['xmllint', '--xpath', 'string(%s)' % expr, path], capture_output=True, text=True)
    return r.stdout.rstrip('\n')


def mkcert(directory, name, *meta):
    subprocess.run([os.path.join(BIN, 'cli_test_mkcert'), directory, name] + list(meta), check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(directory, name + '.cert')


def cert_meta(path):
    """The metadata of a CZMQ text certificate, read as its format is written: a "metadata" section of
    indented name = "value" lines."""
    meta, section = {}, None
    for line in read(path).splitlines():
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        if not line.startswith(' '):
            section = line.strip()
            continue
        m = re.match(r'\s+([\w-]+)\s*=\s*"(.*)"\s*$', line)
        if m and section == 'metadata':
            meta[m.group(1)] = m.group(2)
    return meta


def tree_listing(root):
    out = []
    for d, dirs, files in os.walk(root):
        out += [os.path.join(d, n) for n in dirs + files]
    return sorted(out)


def at_prompt(term):
    """The screen once the shell waits at its prompt."""
    def waiting():
        lines = term.screen().rstrip().splitlines()
        return lines and lines[-1].startswith('veltor_probe') and term.screen()
    return wait_until(waiting, 30)


def alive(pid_file):
    """The process the PID file names lives (a zombie not yet reaped counts as ended)."""
    stat_text = read('/proc/%s/stat' % read(pid_file).strip()) if os.path.isfile(pid_file) else ''
    return bool(stat_text) and stat_text.rsplit(')', 1)[-1].split()[:1] != ['Z']


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Installation(unittest.TestCase):
    """One prefix laid out step by step; the tests run in name order and each builds on the one before."""

    @classmethod
    def setUpClass(cls):
        cls.p = installed_prefix()
        for program in ('veltorctl_probe', 'veltor_cp_probe'):
            if not os.path.isfile(os.path.join(cls.p, 'bin', program)):
                shutil.rmtree(cls.p, True)
                raise unittest.SkipTest(program + ' is not built')
        # The hub side of domain0: its own scratch tree, router, configuration and hub agents.
        cls.hub_prefix = ShellPrefix(BIN, ('veltor_cp_router', 'veltor_cp_config', 'veltor_cp_hub', 'cli_test_mkcert',
                                           'veltor_flushd', 'veltor_vrpd'))
        if os.environ.get('VINST_KEEP'):
            cls.hub_prefix.keep()
        else:
            cls.addClassCleanup(cls.hub_prefix.cleanup)
        cls.hub = OneNodeDomain(cls.hub_prefix)
        cls.domain_cert = os.path.join(cls.hub.hub_tree, 'domain0.cert')
        cls.etc = os.path.join(cls.p, 'etc/veltor-probe/domain0')
        cls.share = os.path.join(cls.p, 'share/veltor-probe')
        cls.geo_share = os.path.join(cls.p, 'share/veltor-geo')
        cls.scratch = tempfile.mkdtemp(prefix='vinst-certs.', dir='/tmp')
        cls.term_place = types.SimpleNamespace(path=cls.scratch, home=cls.p)

    def terminal(self):
        term = Terminal(self.term_place, [os.path.join(self.p, 'bin', 'veltorctl_probe'), 'domain0'])
        self.assertTrue(at_prompt(term), term.screen())
        return term

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, 'hub') and not os.environ.get('VINST_KEEP'):
            run(cls.p, 'stop domain')
            cls.hub.stop_all()
            cls.hub_prefix.cleanup()
            shutil.rmtree(cls.scratch, True)
        if os.environ.get('VINST_KEEP'):
            print('kept', cls.p, file=sys.stderr)
        else:
            shutil.rmtree(cls.p, True)

    def test_a_layout(self):
        p = self.p
        for d in ('bin', 'lib/veltor-probe/plugins', 'lib/veltor-probe/plugins/data', 'lib/veltor-probe/plugins/lua',
                  'share/veltor-probe', 'share/veltor-geo'):
            self.assertTrue(os.path.isdir(os.path.join(p, d)), d)
        self.assertEqual(os.listdir(os.path.join(p, 'lib/veltor-probe/plugins/lua')), [])
        self.assertTrue(glob.glob(os.path.join(p, 'lib/veltor-probe/plugins/*.so')))
        for f in ('share/veltor-probe/domain.xml', 'share/veltor-probe/veltorProbeConfig.xml',
                  'share/veltor-probe/veltorProbeConfig_Debug.xml', 'share/veltor-geo/veltorGeoConfig.xml'):
            self.assertEqual(subprocess.run(['xmllint', '--noout', os.path.join(p, f)]).returncode, 0, f)
        self.assertFalse(os.path.exists(os.path.join(p, 'lib/veltor')))

    def test_b_install_domain(self):
        p, etc = self.p, self.etc
        # Refusals first: nothing is written by any of them.
        probe_cert = mkcert(self.scratch, 'probe5', 'node-id=probe5')
        # The escape's target is named after this prefix, so nothing else on the machine can have made it.
        escape = 'escape-' + os.path.basename(p)
        crafted = mkcert(self.scratch, 'evil', 'domain-id=../../../' + escape, 'domain-frontend=tcp://127.0.0.1:1')
        before = tree_listing(p)
        code, out, err = run(p, 'install domain ' + probe_cert)
        self.assertIn(RED + 'Error : Invalid domain certificate file. Unable to file meta domain-id%s\n'
                         'Did you enter a probe or hub certificate by mistake?   %s\n\x1b[m' % (probe_cert, probe_cert), err)
        code, out, err = run(p, 'install domain ' + crafted)
        self.assertIn(crafted, err)
        self.assertIn('domain<number>', err)
        self.assertEqual(tree_listing(p), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(p), escape)))

        code, out, err = run(p, 'install domain ' + self.domain_cert)
        self.assertEqual(code, 0, out + err)
        self.assertIn('Success. Now \'restart domain\'', out)
        # Only the shell's own connect at its start finds no domain file: the installation reports no error.
        self.assertEqual(err, "Err : Unable to find configuration and certificate for [domain0]. Type 'show state' to "
                              "see search paths\n")
        cfg = os.path.join(etc, 'domain.xml')
        self.assertEqual(subprocess.run(['xmllint', '--noout', cfg]).returncode, 0)
        self.assertEqual(subprocess.run(['grep', '-c', 'VX[A-Z]*', cfg], capture_output=True, text=True).stdout, '0\n')
        for expr, value in (('//Node/ConfigRoot', etc), ('//Node/DomainRoot', p + '/var/lib/veltor-probe/domain0'),
                            ('//Node/DomainRun', p + '/var/run/veltor/domain0'), ('//Node/BinDir', p + '/bin'),
                            ('//Logging/Logdir', p + '/var/log/veltor-probe/domain0'), ('//Node/User', 'veltor.veltor')):
            self.assertEqual(xpath(cfg, expr), value, expr)
            if expr != '//Node/User':
                self.assertTrue(os.path.isdir(value), value)
        with open(self.domain_cert, 'rb') as a, open(os.path.join(etc, 'domain0.cert'), 'rb') as b:
            self.assertEqual(a.read(), b.read())
        geo = os.path.join(p, 'etc/veltor-geo/domain0')
        self.assertEqual(read(os.path.join(geo, 'domain.xml')), read(os.path.join(geo, 'domain0.xml')))
        for expr, value in (('//Node/ConfigRoot', geo), ('//Node/DomainRoot', p + '/var/lib/veltor-geo/domain0'),
                            ('//Node/DomainRun', p + '/var/run/veltor-geo/domain0'),
                            ('//Logging/Logdir', p + '/var/log/veltor-geo/domain0')):
            self.assertEqual(xpath(os.path.join(geo, 'domain.xml'), expr), value, expr)
        self.assertTrue(os.path.isdir(p + '/var/lib/veltor-geo/domain0/run'))

        # The certificate is copied as it is, also a description the owner placeholder matches.
        other = mkcert(self.scratch, 'domain1', 'domain-id=domain1', 'domain-description=veltor?veltor VXBINDIR',
                       'domain-frontend=tcp://127.0.0.1:1', 'domain-backend=tcp://127.0.0.1:2')
        code, out, err = run(p, 'install domain ' + other)
        self.assertEqual(code, 0, out + err)
        with open(other, 'rb') as a, open(os.path.join(p, 'etc/veltor-probe/domain1/domain1.cert'), 'rb') as b:
            self.assertEqual(a.read(), b.read())

        # A second install keeps the domain's owner: as root the one its trees have (an account only the file
        # names, which the domain's account writes, is not taken), else the one the file names. The agents run
        # as the test's user.
        text = read(cfg).replace('<User>veltor.veltor</User>', '<User>%s</User>' % USER)
        with open(cfg, 'w') as f:
            f.write(text)
        if os.geteuid() == 0:
            code, out, err = run(p, 'install domain ' + self.domain_cert)
            self.assertIn('  * Owner of domain is              veltor.veltor\n', out)
            # As changeuser leaves a domain: its trees the account's, its file naming the account.
            for tree in ('etc/veltor-probe/domain0', 'var/lib/veltor-probe/domain0', 'var/log/veltor-probe/domain0',
                         'var/run/veltor/domain0'):
                for d, dirs, files in os.walk(os.path.join(p, tree)):
                    for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                        os.lchown(n, os.getuid(), os.getgid())
            with open(cfg, 'w') as f:
                f.write(text)
        code, out, err = run(p, 'install domain ' + self.domain_cert)
        self.assertEqual(code, 0, out + err)
        self.assertIn('  * Owner of domain is              %s\n' % USER, out)
        self.assertEqual(xpath(cfg, '//Node/User'), USER)

    def test_c_create_probe(self):
        p, share = self.p, self.share
        term = self.terminal()
        try:
            term.type('create probe domain0')
            self.assertTrue(term.wait_for(r'Enter PROBE  ID \(format=probe<name>\)  :\s*$'), term.screen())
            term.type('probe0')
            self.assertTrue(term.wait_for(r'Enter Description :\s*$'))
            term.type('first probe veltor?veltor')
            screen = term.wait_for(r"using veltorctl_hub 'authorize geo'")
            self.assertTrue(screen, term.screen())
            self.assertIn('  * Wrote a PROBE certificate in : %s/probe0.cert' % share, screen)
            self.assertIn("  * Wait for domain administrator to authorize the probe : using veltorctl_hub 'authorize probe'",
                          screen)
            term.type('quit')
            term.exit_status()
        finally:
            term.close()
        import zmq.auth
        public, secret = zmq.auth.load_certificate(os.path.join(share, 'probe0.cert_secret'))
        self.assertEqual(len(public), 40)
        self.assertEqual(len(secret), 40)
        self.assertEqual(mode(os.path.join(share, 'probe0.cert_secret')), 0o600)
        meta = cert_meta(os.path.join(share, 'probe0.cert'))
        self.assertEqual(meta['node-id'], 'probe0')
        self.assertEqual(meta['node-description'], 'first probe veltor?veltor')
        self.assertEqual(cert_meta(os.path.join(share, 'geo0.cert')),
                         {'node-id': 'geo0', 'node-description': 'colocated geo for probe0'})

        for answer, ok in (('probe', False), ('Probe1', False), ('probe 1', False), (' probe1', False),
                           ('probe_1', True), ('probeEAST', True)):
            with self.subTest(id=answer):
                code, out, err = run(p, 'create probe domain0', answer + '\nsome probe\n')
                self.assertEqual(code == 0, ok, out + err)
                self.assertEqual(os.path.isfile(os.path.join(share, answer + '.cert')), ok)
                if not ok:
                    self.assertIn('Probe id must be in probe<alpha-numeric-string> format.', err)

    def test_d_create_node(self):
        p = self.p
        code, out, err = run(p, 'create node', 'hub1\nthe hub\n')
        self.assertEqual(code, 0, out + err)
        self.assertEqual(cert_meta(os.path.join(self.share, 'hub1.cert'))['node-id'], 'hub1')
        code, out, err = run(p, 'create node', 'probe8\n\n')
        self.assertIn('  * Hub command : authorize probe %s/probe8.cert' % self.share, out)
        code, out, err = run(p, 'create node', 'geo7\n\n')
        self.assertEqual(code, 0, out + err)
        self.assertTrue(os.path.isfile(os.path.join(self.geo_share, 'geo7.cert')))
        self.assertIn('  * Hub command : authorize geo %s/geo7.cert' % self.geo_share, out)
        code, out, err = run(p, 'create node', 'geo-7\n')
        self.assertNotEqual(code, 0)
        self.assertIn('Node id must be an alpha-numeric string.', err)

    def test_e_install_probe(self):
        p, etc, share = self.p, self.etc, self.share
        # A certificate without node-id, and one whose node-id would leave the tree.
        code, out, err = run(p, 'connect domain domain0;install probe ' + self.domain_cert)
        self.assertIn(RED + 'Error : Invalid probe certificate file. Unable to file meta node-id' + self.domain_cert,
                      err)
        evil = mkcert(self.scratch, 'evilnode', 'node-id=../../../../evil')
        code, out, err = run(p, 'connect domain domain0;install probe ' + evil)
        self.assertNotEqual(code, 0)
        self.assertIn(evil, err)
        self.assertEqual(glob.glob(os.path.join(p, '*evil*')) + glob.glob(os.path.join(os.path.dirname(p), 'evil*')), [])

        code, out, err = run(p, 'connect domain domain0;install probe %s/probe0.cert' % share)
        self.assertEqual(code, 0, out + err)
        self.assertIn('SUCCESS! probe0 has been installed on this node', out)
        with open(os.path.join(share, 'probe0.cert'), 'rb') as a, open(os.path.join(etc, 'probe0.cert'), 'rb') as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(mode(os.path.join(etc, 'probe0.cert_secret')), 0o600)
        for d in ('var/lib/veltor-probe/domain0/probe0', 'var/lib/veltor-probe/domain0/probe0/run',
                  'etc/veltor-probe/domain0/probe0', 'var/log/veltor-probe/domain0/probe0'):
            self.assertTrue(os.path.isdir(os.path.join(p, d)), d)
        geo = os.path.join(p, 'etc/veltor-geo/domain0')
        self.assertEqual(mode(os.path.join(geo, 'geo0.cert_secret')), 0o600)
        for d in ('etc/veltor-geo/domain0', 'var/lib/veltor-geo/domain0/geo0', 'var/lib/veltor-geo/domain0/geo0/run',
                  'var/log/veltor-geo/domain0/geo0', 'var/run/veltor-geo/domain0/geo0'):
            self.assertTrue(os.path.isdir(os.path.join(p, d)), d)
        server = os.path.join(geo, 'veltorGeoConfig.xml')
        self.assertEqual(xpath(server, '//GeoServer/ZmqConnection'),
                         'ipc://' + p + '/var/run/veltor-geo/domain0/geo0/geoserver.sock')
        self.assertEqual(xpath(server, '//GeoServer/PidFile'), p + '/var/lib/veltor-geo/domain0/geo0/run/veltor_geoserver.pid')
        self.assertEqual(xpath(server, '//Logging/Logdir'), p + '/var/log/veltor-geo/domain0/geo0')
        self.assertEqual(xpath(server, '//GeoServer/BaseDir'), p + '/share/veltor-geo/plugins')
        self.assertEqual(xpath(server, '//GeoServer/BGPRoutesDir'), p + '/var/ramdisk')
        self.assertNotIn('/usr/local', read(server))

        # A reinstall asks; only YES goes on.
        term = self.terminal()
        try:
            term.type('install probe %s/probe0.cert' % share)
            self.assertTrue(term.wait_for(r'Probe probe0 already exists\. Update certificate\? \[YES/no\] :\s*$'),
                            term.screen())
            term.type('yes')
            self.assertTrue(term.wait_for(r'Cancelled due to user request'))
            self.assertTrue(at_prompt(term))
            term.type('install probe %s/probe0.cert' % share)
            self.assertTrue(term.wait_for(r'(?s)Cancelled.*\[YES/no\] :\s*$'))
            term.type('YES')
            self.assertTrue(term.wait_for(r'SUCCESS! probe0 has been installed'), term.screen())
            term.type('quit')
        finally:
            term.close()

        # A missing secret file is an error: no SUCCESS line.
        lone = mkcert(self.scratch, 'probe9', 'node-id=probe9')
        os.unlink(lone + '_secret')
        code, out, err = run(p, 'connect domain domain0;install probe ' + lone)
        self.assertNotEqual(code, 0)
        self.assertNotIn('SUCCESS', out)
        self.assertIn('probe9.cert_secret', err)
        self.assertEqual(glob.glob(os.path.join(p, 'etc/veltor-probe/domain0/probe9*')), [])

    def test_f_install_context(self):
        p, etc = self.p, self.etc
        phrases = []
        for arg, c in (('default', 'context0'), ('nf1', 'context_nf1'), ('debug0', 'context_debug0')):
            with self.subTest(context=arg):
                code, out, err = run(p, 'connect domain domain0;install context probe0 ' + arg)
                self.assertEqual(code, 0, out + err)
                cfg = os.path.join(etc, 'probe0', c, 'veltorProbeConfig.xml')
                self.assertEqual(subprocess.run(['xmllint', '--noout', cfg]).returncode, 0)
                self.assertNotRegex(read(cfg), 'VX[A-Z]+')
                root = os.path.join(p, 'var/lib/veltor-probe/domain0/probe0', c)
                for d in (root, root + '/caps', root + '/config', root + '/config/local-lua', root + '/run',
                          os.path.join(p, 'var/log/veltor-probe/domain0/probe0', c)):
                    self.assertTrue(os.path.isdir(d), d)
                ring = os.path.join(etc, 'probe0', c, 'ringpass.txt')
                self.assertEqual(mode(ring), 0o600)
                phrase = read(ring)
                self.assertNotIn('\n', phrase)
                self.assertGreaterEqual(len(phrase), 32)
                self.assertNotIn('velvet moons', phrase)
                phrases.append(phrase)
                code, out, err = run(p, 'connect domain domain0;install context probe0 ' + arg)
                self.assertIn('Error:   Context already exists %s@probe0/domain0' % c, err)
        self.assertEqual(len(set(phrases)), 3)
        self.assertEqual(xpath(os.path.join(etc, 'probe0/context_debug0/veltorProbeConfig.xml'), '//Logging/Loglevel'),
                         'DBG')

        # A domain file without //Logging/Logdir: the reader's text in one line, nothing written.
        cfg = os.path.join(etc, 'domain.xml')
        saved = read(cfg)
        try:
            with open(cfg, 'w') as f:
                f.write(re.sub(r'<Logdir>[^<]*</Logdir>', '', saved))
            before = tree_listing(p)
            code, out, err = run(p, 'connect domain domain0;install context probe0 nf2')
            self.assertRegex(err, r"(?m)^Error: .*Node not found: //Logging/Logdir try using 'set state prefix=<dir>' to fix $")
            self.assertEqual(tree_listing(p), before)
            # A configured root elsewhere: the configuration goes where its ring pass phrase and the engine's
            # ../../domain.xml are, under that root.
            alt = os.path.join(p, 'etc/alt-root/domain0')
            with open(cfg, 'w') as f:
                f.write(saved.replace('<ConfigRoot>%s</ConfigRoot>' % etc, '<ConfigRoot>%s</ConfigRoot>' % alt))
            before = tree_listing(p)
            code, out, err = run(p, 'connect domain domain0;install context probe0 nf3')
            if os.geteuid() == 0:
                # As root a root that the domain's account names outside the domain's trees is refused.
                self.assertIn('refused //Node/ConfigRoot "%s" of %s: it lies outside the domain\'s trees' % (alt, cfg),
                              err)
                self.assertNotEqual(code, 0)
                self.assertEqual(tree_listing(p), before)
            else:
                self.assertEqual(code, 0, out + err)
                self.assertTrue(os.path.isfile(os.path.join(alt, 'probe0/context_nf3/veltorProbeConfig.xml')))
                self.assertTrue(os.path.isfile(os.path.join(alt, 'probe0/context_nf3/ringpass.txt')))
                self.assertFalse(os.path.exists(os.path.join(etc, 'probe0/context_nf3')))
        finally:
            with open(cfg, 'w') as f:
                f.write(saved)

    def test_g_the_installed_domain_runs(self):
        p, hub = self.p, self.hub
        # The hub side authorizes the installed probe and its geo node.
        for f in glob.glob(os.path.join(hub.hub_tree, 'client_certs', 'probe0.cert')):
            os.unlink(f)
        shutil.copy(os.path.join(self.etc, 'probe0.cert'), os.path.join(hub.hub_tree, 'client_certs'))
        shutil.copy(os.path.join(p, 'etc/veltor-geo/domain0/geo0.cert'), os.path.join(hub.hub_tree, 'client_certs'))
        hub.start_all()
        code, out, err = run(p, 'start domain')
        self.assertIn('veltor_cp_probe', out)
        logs = os.path.join(p, 'var/log/veltor-probe/domain0/probe0')
        self.assertTrue(wait_until(lambda: any('REGISTRATION SUCCESS' in read(f)
                                               for f in glob.glob(os.path.join(logs, 'cp*.log'))), 60),
                        out + err + ''.join(read(f) for f in glob.glob(os.path.join(logs, '*.log'))))
        code, out, err = run(p, 'connect domain domain0;list nodes')
        self.assertRegex(out, r'(?m)^.*probe0.*$')

        # nf1 made by install context, created on the configuration node and the hub, imports a capture.
        req = xpath(os.path.join(self.etc, 'domain.xml'), '//Domain/LocalReq')
        v = vrp()

        def ask(command, node, **fields):
            m = v.Message()
            m.command = getattr(v.Message, command)
            m.destination_node = node
            for name, values in fields.items():
                getattr(m, name).SetInParent()
                for k, val in values.items():
                    setattr(getattr(m, name), k, val)
            import vrpc
            return vrpc.exchange(req, m, 120)

        # The hub side's context template, with its daemons' logs named by their codes.
        text = read(os.path.join(ROOT, 'scripts/example/veltorHubConfig.xml'))
        text = text.replace('flushd-???.log', 'fs-???.log').replace('vrpd-???.log', 'qs-???.log')
        text = text.replace('<BinDirectory>VXBINDIR</BinDirectory>',
                            '<BinDirectory>VXBINDIR</BinDirectory><DataDirectory>%s</DataDirectory>'
                            % os.path.join(hub.prefix.path, 'share/veltor-hub'), 1)
        with open(os.path.join(hub.prefix.path, 'var/lib/veltor-hub/domain0/veltorHubConfig.xml'), 'w') as f:
            f.write(text)
        ask('SUBSYSTEM_INIT', 'config0')
        for node in ('config0', 'hub0'):
            reply = ask('CONTEXT_CREATE_REQUEST', node, context_create_request={'context_name': 'nf1'})
            self.assertEqual(reply.command, v.Message.OK_RESPONSE, str(reply))
        reply = ask('CONTEXT_START_REQUEST', 'hub0', context_start_request={'context_name': 'nf1'})
        self.assertEqual(reply.command, v.Message.OK_RESPONSE, str(reply))
        self.addCleanup(ask, 'CONTEXT_STOP_REQUEST', 'hub0', context_stop_request={'context_name': 'nf1'})
        engine_logs = os.path.join(logs, 'context_nf1')
        engine_pid = os.path.join(p, 'var/lib/veltor-probe/domain0/probe0/context_nf1/run/veltor.pid')

        def engine_log():
            return ''.join(read(f) for f in sorted(glob.glob(os.path.join(engine_logs, 'ns-*.log'))))

        # As the main job does: a run on a capture without packets registers the plug-ins' groups on the
        # configuration node, then the example capture is imported.
        empty = os.path.join(self.scratch, 'empty.pcap')
        with open(empty, 'wb') as f:
            f.write(bytes.fromhex('d4c3b2a1020004000000000000000000ffff000001000000'))
        for count, capture in enumerate((empty, os.path.join(ROOT, 'scripts/example/example.pcap')), 1):
            reply = ask('CONTEXT_START_REQUEST', 'probe0',
                        context_start_request={'context_name': 'nf1', 'run_mode': 'offline', 'daemon': False,
                                               'pcap_path': capture})
            self.assertIsNotNone(reply)
            self.assertTrue(wait_until(lambda: engine_log().count('PCAP Import Success') >= count or
                                       engine_log().count('Quitting!') >= count, 120), str(reply))
            self.assertEqual(engine_log().count('PCAP Import Success'), count,
                             str(reply) + engine_log()[-3000:])
            # The engine flushes to the hub after its last log line; the next run waits for its end.
            self.assertTrue(wait_until(lambda: not alive(engine_pid), 120))

    def test_h_uninstall_probe(self):
        p, etc = self.p, self.etc
        data = os.path.join(p, 'var/lib/veltor-probe/domain0/probe0')
        pid_file = os.path.join(data, 'run', 'veltor_cp_probe.pid')

        def running():
            return alive(pid_file)
        if not running():
            run(p, 'start domain')
        # install domain while the agents run: the question first, the stop only after YES.
        cfg = os.path.join(etc, 'domain.xml')
        written = os.stat(cfg).st_mtime_ns
        code, out, err = run(p, 'install domain ' + self.domain_cert, 'yes\n')
        self.assertIn('Need to stop running domain processes to install the new domain. Continue ? Enter YES to '
                      'continue : Cancelled due to user request', out)
        self.assertTrue(running())
        self.assertEqual(os.stat(cfg).st_mtime_ns, written)
        code, out, err = run(p, 'install domain ' + self.domain_cert, 'YES\n')
        self.assertEqual(code, 0, out + err)
        question = out.index('Enter YES to continue : ')
        self.assertLess(question, out.index('veltor_cp_probe      stopped'))
        self.assertLess(out.index('veltor_cp_probe      stopped'), out.index('  * Wrote new config file'))
        self.assertFalse(running())
        run(p, 'start domain')
        self.assertTrue(wait_until(running, 10))
        # Three contexts, then one non-default, then packets in the store: each refused with the agent still up.
        code, out, err = run(p, 'uninstall probe domain0 probe0', 'YES\n')
        self.assertIn('Error: Cannot uninstall probe probe0 there are 3active contexts', out)
        self.assertNotIn('stopped', out)
        for c in ('context0', 'context_debug0'):
            shutil.rmtree(os.path.join(etc, 'probe0', c))
        code, out, err = run(p, 'uninstall probe domain0 probe0', 'YES\n')
        self.assertIn("Found context  nf1\nError: Cannot uninstall probe probe0 delete context nf1 first : 'delete context nf1'\n",
                      out)
        shutil.rmtree(os.path.join(etc, 'probe0', 'context_nf1'))
        os.makedirs(os.path.join(data, 'caps'), exist_ok=True)
        with open(os.path.join(data, 'caps', 'METASLICE.SQDB'), 'w') as f:
            f.write('x')
        code, out, err = run(p, 'uninstall probe domain0 probe0', 'YES\n')
        self.assertIn("Error: There are still some PCAPs stored in context0. Do 'reset context'  first", out)
        self.assertTrue(running())
        os.unlink(os.path.join(data, 'caps', 'METASLICE.SQDB'))

        # A file system mounted in what would go (a context's ramfs), seen in a mount namespace of the shell's
        # own, and a domain file gone: each refused with the agent still up and nothing removed.
        mounted = os.path.join(data, 'ramfs')
        os.makedirs(mounted, exist_ok=True)
        r = subprocess.run(['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
                            'mount -t tmpfs tmpfs "$1" && exec "$2" "$3"', 'sh', mounted,
                            os.path.join(p, 'bin', 'veltorctl_probe'), 'uninstall probe domain0 probe0'],
                           input='YES\n', capture_output=True, text=True, cwd=p, timeout=120,
                           env=dict(os.environ, HOME=p, TZ='UTC', TERM='xterm'))
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('Error : a file system is mounted at %s : unmount it first (umount %s)\n' % (mounted, mounted),
                      r.stderr)
        self.assertNotIn('stopped', r.stdout)
        self.assertTrue(running())
        self.assertTrue(os.path.isdir(mounted))
        os.rmdir(mounted)
        os.rename(cfg, cfg + '.away')
        code, out, err = run(p, 'uninstall probe domain0 probe0', 'YES\n')
        os.rename(cfg + '.away', cfg)
        self.assertNotEqual(code, 0, out + err)
        self.assertIn('Error:  Missing domain config file %s\n' % cfg, err)
        self.assertNotIn('stopped', out)
        self.assertTrue(running())
        self.assertTrue(os.path.isfile(os.path.join(etc, 'probe0.cert')))

        code, out, err = run(p, 'uninstall probe domain0 probe0', 'yes\n')
        self.assertIn('Cancelled due to user request', out)
        self.assertTrue(os.path.isfile(os.path.join(etc, 'probe0.cert')))
        self.assertTrue(running())

        # The geo node up to its lookup server, so that the stop finds every process it has to end.
        server_pid = os.path.join(p, 'var/lib/veltor-geo/domain0/geo0/run/veltor_geoserver.pid')
        self.assertTrue(wait_until(lambda: os.path.isfile(server_pid) and
                                   os.path.exists('/proc/' + read(server_pid).strip()), 30))
        code, out, err = run(p, 'uninstall probe domain0 probe0', 'YES\n')
        self.assertIn(' and colocated geo [geo0] ? Enter YES to continue : ', out)
        self.assertIn('Successfully removed probe probe0 and its files\nLeft in place: ', out)
        self.assertIn('  * Removed colocated geo geo0', out)
        self.assertFalse(running())
        for gone in (data, os.path.join(etc, 'probe0'), os.path.join(p, 'var/log/veltor-probe/domain0/probe0'),
                     os.path.join(etc, 'probe0.cert'), os.path.join(etc, 'probe0.cert_secret'),
                     os.path.join(p, 'var/lib/veltor-geo/domain0/geo0'), os.path.join(p, 'var/log/veltor-geo/domain0/geo0'),
                     os.path.join(p, 'var/run/veltor-geo/domain0/geo0'), os.path.join(p, 'etc/veltor-geo/domain0/geo0.cert'),
                     os.path.join(p, 'etc/veltor-geo/domain0/geo0.cert_secret')):
            self.assertFalse(os.path.lexists(gone), gone)
        self.assertTrue(os.path.isfile(os.path.join(etc, 'domain.xml')))


OWNERSHIP_STEPS = r'''
import json, os, stat, subprocess, sys
p, cert, bindir, out, support = sys.argv[1:6]
sys.path.insert(0, support)
from shelldomain import edit_xml, plant_link, tree_manifest
def sh(line, stdin=''):
    r = subprocess.run([p + '/bin/veltorctl_probe', line], input=stdin, capture_output=True, text=True, cwd=p,
                       env=dict(os.environ, HOME=p, TERM='xterm'))
    return r.stdout + r.stderr
def owner(path):
    st = os.lstat(path)
    return '%d:%d' % (st.st_uid, st.st_gid)
res = {'log': []}
res['log'].append(sh('install domain ' + cert))
res['log'].append(sh('create probe domain0', 'probe0\nowned\n'))
res['log'].append(sh('connect domain domain0;install probe ' + p + '/share/veltor-probe/probe0.cert'))
# A link planted in a handed-over tree, pointing at a file of root's outside it.
outside = p + '/outside.txt'
open(outside, 'w').write('x')
os.symlink(outside, p + '/var/log/veltor-probe/domain0/probe0/planted')
res['log'].append(sh('connect domain domain0;install probe ' + p + '/share/veltor-probe/probe0.cert', 'YES\n'))
res['log'].append(sh('connect domain domain0;install context probe0 default'))
paths = {}
for rel in ('var/lib/veltor-probe/domain0', 'var/run/veltor/domain0', 'var/log/veltor-probe/domain0',
            'etc/veltor-probe/domain0', 'etc/veltor-probe/domain0/domain.xml', 'etc/veltor-probe/domain0/domain0.cert',
            'var/lib/veltor-probe/domain0/probe0', 'var/lib/veltor-probe/domain0/probe0/run',
            'etc/veltor-probe/domain0/probe0', 'var/log/veltor-probe/domain0/probe0',
            'etc/veltor-probe/domain0/probe0.cert', 'etc/veltor-probe/domain0/probe0.cert_secret',
            'etc/veltor-geo/domain0', 'etc/veltor-geo/domain0/geo0.cert', 'etc/veltor-geo/domain0/geo0.cert_secret',
            'etc/veltor-geo/domain0/veltorGeoConfig.xml', 'var/lib/veltor-geo/domain0/geo0',
            'var/log/veltor-geo/domain0/geo0', 'var/run/veltor-geo/domain0/geo0',
            'var/lib/veltor-probe/domain0/probe0/context0', 'var/lib/veltor-probe/domain0/probe0/context0/caps',
            'var/log/veltor-probe/domain0/probe0/context0', 'etc/veltor-probe/domain0/probe0/context0',
            'etc/veltor-probe/domain0/probe0/context0/ringpass.txt'):
    paths[rel] = owner(os.path.join(p, rel))
res['paths'] = paths
res['outside'] = owner(outside)

# What the domain's account could write into its files and trees, each against a victim tree of root's.
victim = p + '/victim'
os.makedirs(victim + '/geo0')
open(victim + '/key', 'w').write('private')
os.chmod(victim + '/key', 0o600)
cfg = p + '/etc/veltor-probe/domain0/domain.xml'
geo_cfg = p + '/etc/veltor-geo/domain0/domain.xml'
context = 'connect domain domain0;install context probe0 nf7'
probe = 'connect domain domain0;install probe ' + p + '/share/veltor-probe/probe0.cert'
attacks = (('context DomainRoot', lambda: edit_xml(cfg, 'DomainRoot', victim), context, ''),
           ('context ConfigRoot', lambda: edit_xml(cfg, 'ConfigRoot', victim), context, ''),
           ('context Logdir', lambda: edit_xml(cfg, 'Logdir', '/'), context, ''),
           ('context link', lambda: plant_link(p + '/var/lib/veltor-probe/domain0/probe0', victim), context, ''),
           ('probe DomainRoot', lambda: edit_xml(cfg, 'DomainRoot', victim), probe, 'YES\n'),
           ('probe link', lambda: plant_link(p + '/var/log/veltor-probe/domain0/probe0', victim), probe, 'YES\n'),
           ('geo DomainRoot', lambda: edit_xml(geo_cfg, 'DomainRoot', victim), probe, 'YES\n'),
           ('uninstall geo', lambda: edit_xml(geo_cfg, 'DomainRoot', victim), 'uninstall probe domain0 probe0',
            'YES\n'),
           ('connect ConfigRoot', lambda: edit_xml(cfg, 'ConfigRoot', victim + '/made/etc/veltor-probe/domain0'),
            'connect domain domain0;show state', ''))
res['attacks'] = []
for name, attack, line, stdin in attacks:
    before = tree_manifest(victim)
    undo = attack()
    try:
        said = sh(line, stdin)
    finally:
        undo()
    res['attacks'].append([name, said, tree_manifest(victim) == before, os.path.isfile(p + '/etc/veltor-probe/domain0/probe0.cert'),
                           os.path.exists(p + '/etc/veltor-probe/domain0/probe0/context_nf7')])

# The account puts a link to root's key at its geo configuration, then flips that name by rename between
# such a link and its own file while root reinstalls the probe: a run that refuses fails without SUCCESS, and
# no run leaves anything of root's in the account's trees.
def sh_status(line, stdin=''):
    r = subprocess.run([p + '/bin/veltorctl_probe', line], input=stdin, capture_output=True, text=True, cwd=p,
                       env=dict(os.environ, HOME=p, TERM='xterm'))
    return [r.stdout + r.stderr, r.returncode]
def root_owned():
    """What root owns in the account's trees, but the link this script planted there as root."""
    found = []
    for rel in ('etc/veltor-probe/domain0', 'etc/veltor-geo/domain0', 'var/lib/veltor-probe/domain0',
                'var/lib/veltor-geo/domain0', 'var/log/veltor-probe/domain0', 'var/log/veltor-geo/domain0',
                'var/run/veltor-geo/domain0'):
        for top, dirs, files in os.walk(p + '/' + rel):
            found += [x for x in [top] + [os.path.join(top, n) for n in dirs + files]
                      if os.lstat(x).st_uid == 0 and x != p + '/var/log/veltor-probe/domain0/probe0/planted']
    return found
account = os.lstat(p + '/etc/veltor-geo/domain0').st_uid
geo_dir = p + '/etc/veltor-geo/domain0'
as_account = ['setpriv', '--reuid=%d' % account, '--regid=%d' % account, '--clear-groups', '/usr/bin/python3', '-c']
kept = open(geo_dir + '/veltorGeoConfig.xml').read()
subprocess.run(as_account + ['import os,sys\nd,key=sys.argv[1:]\nos.remove(d+"/veltorGeoConfig.xml")\n'
                             'os.symlink(key, d+"/veltorGeoConfig.xml")', geo_dir, victim + '/key'], check=True)
res['linked'] = sh_status(probe, 'YES\n')
res['linked_root_owned'] = root_owned()
res['linked_pair'] = [[owner(geo_dir + '/' + n), stat.S_IMODE(os.lstat(geo_dir + '/' + n).st_mode)]
                      for n in ('geo0.cert', 'geo0.cert_secret')]
stop = p + '/flip-stop'
flipper = subprocess.Popen(as_account + [
    'import os,sys\nd,key,text,stop=sys.argv[1:]\nfor i in range(400000):\n'
    '    if os.path.exists(stop): break\n'
    '    t=d+"/.flip"\n'
    '    if i % 2: os.symlink(key, t)\n'
    '    else: open(t, "w").write(text)\n'
    '    os.rename(t, d+"/veltorGeoConfig.xml")\n', geo_dir, victim + '/key', kept, stop])
res['raced'] = [sh_status(probe, 'YES\n') for run in range(8)]
open(stop, 'w').close()
flipper.wait(60)
res['raced_root_owned'] = root_owned()
subprocess.run(as_account + ['import os,sys\nd,text=sys.argv[1:]\nopen(d+"/.kept","w").write(text)\n'
                             'os.rename(d+"/.kept", d+"/veltorGeoConfig.xml")', geo_dir, kept], check=True)
os.remove(stop)

# An account named only in the domain file gets nothing: a reinstall keeps the owner the trees have.
text = open(cfg).read().replace('<User>veltor.veltor</User>', '<User>second.second</User>')
open(cfg, 'w').write(text)
res['log'].append(sh('install domain ' + cert))
res['named'] = {rel: owner(os.path.join(p, rel)) for rel in ('var/lib/veltor-probe/domain0', 'etc/veltor-probe/domain0')}
# The owner an operator set with changeuser (the trees handed over, the file naming the account) is kept.
subprocess.run(['chown', '-R', 'second:second'] + [p + '/' + t for t in (
    'etc/veltor-probe/domain0', 'var/lib/veltor-probe/domain0', 'var/log/veltor-probe/domain0', 'var/run/veltor/domain0')],
    check=True)
open(cfg, 'w').write(text)
res['log'].append(sh('install domain ' + cert))
res['second'] = {rel: owner(os.path.join(p, rel)) for rel in ('var/lib/veltor-probe/domain0', 'etc/veltor-probe/domain0')}
json.dump(res, open(out, 'w'))
'''


class Ownership(unittest.TestCase):
    """The hand-over to the domain owner, as root in a mount namespace whose /etc/passwd and /etc/group are
    scratch copies holding the accounts veltor and second, and what the domain's account could write into its
    files and trees to make the installation commands act elsewhere, each refused with nothing changed."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest('needs root')
        if not shutil.which('unshare'):
            raise unittest.SkipTest('needs unshare')
        cls.p = installed_prefix()
        if not os.path.isfile(os.path.join(cls.p, 'bin', 'veltorctl_probe')):
            shutil.rmtree(cls.p, True)
            raise unittest.SkipTest('veltorctl_probe is not built')
        cls.scratch = tempfile.mkdtemp(prefix='vinst-own.', dir='/tmp')
        mkcert(cls.scratch, 'domain0', 'domain-id=domain0', 'domain-frontend=tcp://127.0.0.1:1',
               'domain-backend=tcp://127.0.0.1:2')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.p, True)
        shutil.rmtree(cls.scratch, True)

    def test_trees_go_to_the_domain_owner(self):
        s = self.scratch
        uid = 61000 + os.getpid() % 1000
        passwd, group = os.path.join(s, 'passwd'), os.path.join(s, 'group')
        # Accounts of these names that the machine has are left out of the copies.
        def others(path):
            return ''.join(line for line in read(path).splitlines(True)
                           if line.split(':')[0] not in ('veltor', 'second'))
        with open(passwd, 'w') as f:
            f.write(others('/etc/passwd') + 'veltor:x:%d:%d::/nonexistent:/usr/sbin/nologin\n'
                    'second:x:%d:%d::/nonexistent:/usr/sbin/nologin\n' % (uid, uid, uid + 1, uid + 1))
        with open(group, 'w') as f:
            f.write(others('/etc/group') + 'veltor:x:%d:\nsecond:x:%d:\n' % (uid, uid + 1))
        steps, out = os.path.join(s, 'steps.py'), os.path.join(s, 'result.json')
        with open(steps, 'w') as f:
            f.write(OWNERSHIP_STEPS)
        script = ('mount --make-rprivate / && mount --bind %s /etc/passwd && mount --bind %s /etc/group && '
                  'exec /usr/bin/python3 %s %s %s %s %s %s' % (passwd, group, steps, self.p,
                                                               os.path.join(s, 'domain0.cert'), BIN, out, SUPPORT))
        r = subprocess.run(['unshare', '--mount', 'sh', '-c', script], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out) as f:
            res = json.load(f)
        log = '\n'.join(res['log'])
        self.assertIn('  * Transferring ownership of domain to veltor.veltor', log)
        self.assertIn('  * Transferring ownership of node to domain owner : veltor.veltor', log)
        owned = '%d:%d' % (uid, uid)
        for rel, who in res['paths'].items():
            self.assertEqual(who, owned, rel + '\n' + log)
        self.assertEqual(res['outside'], '0:0')
        # Each attack refused by name, the victim tree as it was, the probe and nothing of nf7 installed.
        cfg, geo_cfg = self.p + '/etc/veltor-probe/domain0/domain.xml', self.p + '/etc/veltor-geo/domain0/domain.xml'
        victim = self.p + '/victim'
        expected = {
            'context DomainRoot': 'refused //Node/DomainRoot "%s" of %s: it lies outside' % (victim, cfg),
            'context ConfigRoot': 'refused //Node/ConfigRoot "%s" of %s: it lies outside' % (victim, cfg),
            'context Logdir': 'refused //Logging/Logdir "/" of %s: it lies outside' % cfg,
            'context link': 'Too many levels of symbolic links : %s/var/lib/veltor-probe/domain0/probe0' % self.p,
            'probe DomainRoot': 'refused //Node/DomainRoot "%s" of %s: it lies outside' % (victim, cfg),
            'probe link': 'Too many levels of symbolic links : %s/var/log/veltor-probe/domain0/probe0' % self.p,
            'geo DomainRoot': 'refused //Node/DomainRoot "%s" of %s: it lies outside' % (victim, geo_cfg),
            'uninstall geo': 'Error deleting colocated geo directory/files Error : refused //Node/DomainRoot "%s"'
                             % victim,
            # As root the prefix is where the domain file lies, and nothing the file names is made.
            'connect ConfigRoot': 'Install prefix                %s\n' % self.p}
        self.assertEqual([a[0] for a in res['attacks']], list(expected))
        for name, said, unchanged, installed, nf7 in res['attacks']:
            self.assertIn(expected[name], said, name)
            self.assertTrue(unchanged, name + '\n' + said)
            self.assertTrue(installed, name + '\n' + said)
            self.assertFalse(nf7, name + '\n' + said)
        uninstall = dict((a[0], a[1]) for a in res['attacks'])['uninstall geo']
        self.assertNotIn('Successfully removed', uninstall)
        self.assertNotIn('stopped', uninstall)
        # The link at the geo configuration is refused, and so the install fails: nothing of root's stays, and
        # the geo pair is the account's with its modes, so the geo agent can read its key.
        said, code = res['linked']
        self.assertIn('refusing to rewrite a symbolic link : %s/etc/veltor-geo/domain0/veltorGeoConfig.xml' % self.p,
                      said)
        self.assertNotEqual(code, 0, said)
        self.assertNotIn('SUCCESS', said)
        self.assertEqual(res['linked_root_owned'], [])
        self.assertEqual(res['linked_pair'], [[owned, 0o644], [owned, 0o600]])
        for said, code in res['raced']:
            self.assertEqual(code == 0, 'SUCCESS' in said, said)
            self.assertEqual(code == 0, 'Error' not in said, said)
        self.assertEqual(res['raced_root_owned'], [])
        for rel, who in res['named'].items():
            self.assertEqual(who, owned, rel)
        for rel, who in res['second'].items():
            self.assertEqual(who, '%d:%d' % (uid + 1, uid + 1), rel)
        # Outside the namespace the real account files were never touched.
        self.assertNotIn('second:x:%d' % (uid + 1), read('/etc/passwd'))

    def test_without_root_nothing_changes_owner(self):
        p = installed_prefix()
        self.addCleanup(shutil.rmtree, p, True)
        nobody = 65534
        for d, dirs, files in os.walk(p):
            for n in [d] + [os.path.join(d, x) for x in files]:
                os.lchown(n, nobody, nobody)
        os.chown(self.scratch, nobody, nobody)
        cert = os.path.join(self.scratch, 'domain0.cert')
        os.chown(cert, nobody, nobody)
        r = subprocess.run(['setpriv', '--reuid=%d' % nobody, '--regid=%d' % nobody, '--clear-groups',
                            os.path.join(p, 'bin', 'veltorctl_probe'), 'install domain ' + cert],
                           capture_output=True, text=True, cwd=p, env=dict(os.environ, HOME=p))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn('Transferring ownership', r.stdout)
        for rel in ('etc/veltor-probe/domain0', 'var/lib/veltor-probe/domain0', 'etc/veltor-probe/domain0/domain.xml'):
            self.assertEqual(os.lstat(os.path.join(p, rel)).st_uid, nobody, rel)


if __name__ == '__main__':
    BIN = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
