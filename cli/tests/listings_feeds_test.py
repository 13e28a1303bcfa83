#!/usr/bin/python3
"""Admission, listings and feeds across the two shells, on the one-node domain with its real router,
configuration, hub and probe agents: authorize hub, list hubs, list probes and list domains in both shells,
add feed and remove feed in the probe shell, notify feed in the hub shell.
    listings_feeds_test.py BINDIR"""
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
import zmq.auth  # noqa: E402
from shelldomain import OneNodeDomain, ShellPrefix, Terminal, plain, read, wait_until  # noqa: E402

BIN = None
HUB = 'veltorctl_hub'
PROBE = 'veltorctl_probe'
BLACKLIST = '2F3CCCA3-38D4-4773-97AB-3ED732F82533'
URLFILTER = '8F2D0AAB-2015-4BBE-9F1A-B76B1D324F17'
GEO = 'A1B2C3D4-0000-4000-8000-00000000BEEF'
RED = '\x1b[31m'


def pad(text, width):
    return text.ljust(width)


def public_key(path):
    return zmq.auth.load_certificate(path)[0].decode()


def count_within(root, pattern, depth=3):
    """Files whose name holds a match of the pattern, within `depth` levels below root."""
    rx = re.compile(pattern)
    n = 0
    for dirpath, dirnames, filenames in os.walk(root):
        level = 0 if dirpath == root else os.path.relpath(dirpath, root).count(os.sep) + 1
        if level <= depth:
            n += sum(1 for f in filenames if rx.search(f))
    return n


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def rules_file(path, guid, name):
    write(path, '<Feed>\n  <ID>{%s}</ID>\n  <Name>%s</Name>\n  <Url>https://feeds.example/%s</Url>\n</Feed>\n'
          % (guid, name, name))
    return path


class Shells(unittest.TestCase):
    """domain0 with router0, config0 and hub0 started by the test support, probe0 by the probe shell."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = ShellPrefix(BIN)
        cls.addClassCleanup(cls.prefix.cleanup)
        cls.domain = d = OneNodeDomain(cls.prefix)
        # The probe's plug-in directory takes the blacklist and URL filter feeds; its blacklist compilers list
        # what arrived.
        cls.plugins = os.path.join(cls.prefix.path, 'var/lib/veltor-probe/domain0/plugins')
        for marker in ('Roguelist.xml', 'Urlfilter.xml'):
            write(os.path.join(cls.plugins, marker), '<Plugin/>\n')
        for tool in ('mkfeeddb', 'mklongtaildb'):
            write(os.path.join(cls.plugins, tool),
                  '#!/bin/sh\ncd "$1" && find . -type f | sed "s|^\\./||" | sort > "$2"\n')
            os.chmod(os.path.join(cls.plugins, tool), 0o755)
        d.start_all()
        code, out, err = cls.prefix.run(['start domain'])
        if code != 0 or not d.probe_agent_pid() or not d.registered_probe():
            cls.tearDownClass()
            raise RuntimeError('start domain: ' + out + err)
        cls.feeds = os.path.join(cls.prefix.path, 'var/lib/veltor-hub/domain0/configdb/domain0/allcontexts/feeds')

    @classmethod
    def tearDownClass(cls):
        cls.domain.stop_all()
        cls.prefix.cleanup()

    def hub(self, *lines):
        return self.prefix.run(list(lines), name=HUB)

    def probe(self, *lines):
        return self.prefix.run(list(lines), name=PROBE)

    def cert(self, directory, name, *meta):
        os.makedirs(directory, exist_ok=True)
        self.domain.cert(directory, name, *meta)
        return os.path.join(directory, name + '.cert')

    def hub_row(self, path, answer):
        meta = dict(re.findall(r'^\s+([\w-]+) = "(.*)"$', read(path), re.M))
        return (pad(meta['node-id'], 16) + pad(meta['node-description'], 32) + pad(public_key(path), 44) +
                'checking..' + answer)

    def probe_row(self, path, answer=None):
        meta = dict(re.findall(r'^\s+([\w-]+) = "(.*)"$', read(path), re.M))
        row = pad(meta['node-id'], 20) + pad(meta['node-description'], 32) + pad(public_key(path), 44)
        return row if answer is None else row + 'checking..' + answer

    # ---- authorize hub, list hubs ----

    def test_authorize_hub_admits_a_hub_of_another_machine(self):
        d = self.domain
        # The pair of a hub of another machine, with the domain certificate it joins with; the file handed to
        # the shell is named apart from its node id.
        other = os.path.join(self.prefix.path, 'other', 'domain0')
        self.cert(other, 'hub7', 'node-id=hub7', 'node-description=remote hub seven')
        shutil.copy(os.path.join(d.hub_tree, 'domain0.cert'), other)
        given = os.path.join(self.prefix.path, 'other', 'hub7-copy.cert')
        shutil.copy(os.path.join(other, 'hub7.cert'), given)
        key = public_key(given)
        cfg = os.path.join(self.prefix.path, 'other', 'agent.xml')
        write(cfg, read(d.hub_cfg).replace('<ConfigRoot>%s</ConfigRoot>' % d.hub_tree, '<ConfigRoot>%s</ConfigRoot>' % other))
        agent = subprocess.Popen([os.path.join(self.prefix.bin, 'cp_test_agent'), cfg, 'hub7'],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            router_out = os.path.join(self.prefix.path, 'router0.out')
            self.assertTrue(wait_until(lambda: 'zauth: - denied (CURVE) client_key=' + key in read(router_out)),
                            read(router_out)[-2000:])
            agent_log = os.path.join(d.logdir_hub, 'hub7', 'agent.log')
            self.assertNotIn('REGISTRATION SUCCESS', read(agent_log))

            code, out, err = self.hub('authorize hub ' + given)
            self.assertEqual((code, err), (0, ''), out)
            target = os.path.join(d.hub_tree, 'client_certs', 'hub7.cert')
            self.assertIn('Installing hub id hub7\n', out)
            self.assertIn(pad('Added client cert', 32) + target + '\n', out)
            self.assertEqual(read(target), read(given))
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)
            if os.geteuid() == 0:
                user = re.search(r'<Node><User>([^<]+)</User>', read(d.hub_cfg)).group(1)
                self.assertIn('Transferring ownership of hub hub7 to user %s\n' % user, out)
            # The router takes the new key without a restart.
            self.assertTrue(wait_until(lambda: 'REGISTRATION SUCCESS' in read(agent_log)), read(agent_log)[-2000:])
            self.assertIn('zauth: - allowed (CURVE) client_key=' + key, read(router_out))
        finally:
            agent.kill()
            agent.wait()

        # A second run replaces the copy.
        again = self.cert(os.path.join(self.prefix.path, 'other2'), 'hub7', 'node-id=hub7', 'node-description=renewed')
        code, out, err = self.hub('authorize hub ' + again)
        self.assertEqual((code, err), (0, ''), out)
        self.assertEqual(read(target), read(again))
        # A link standing at the copy's name is neither followed nor replaced.
        elsewhere = os.path.join(self.prefix.path, 'elsewhere.txt')
        write(elsewhere, 'untouched\n')
        os.remove(target)
        os.symlink(elsewhere, target)
        code, out, err = self.hub('authorize hub ' + given)
        self.assertEqual(code, 1, out)
        self.assertIn('Error : cannot write the allowed-client copy: ', err)
        self.assertNotIn('Added client cert', out)
        self.assertTrue(os.path.islink(target))
        self.assertEqual(read(elsewhere), 'untouched\n')
        os.remove(target)

    def test_authorize_hub_refusals(self):
        d = self.domain
        before = sorted(os.listdir(os.path.join(d.hub_tree, 'client_certs')))
        code, out, err = self.hub('authorize hub ' + os.path.join(d.hub_tree, 'domain0.cert'))
        self.assertEqual(code, 0)
        self.assertIn(RED + 'Error : Invalid hub certificate file. Unable to file meta node-id' +
                      os.path.join(d.hub_tree, 'domain0.cert') + '\n', err)
        self.assertIn('Did you enter a domain/probe certificate by mistake?', err)
        evil = self.cert(os.path.join(self.prefix.path, 'evil'), 'hub4', 'node-id=../../hub4', 'node-description=x')
        code, out, err = self.hub('authorize hub ' + evil)
        self.assertIn('is not a plain node name', err)
        self.assertFalse(os.path.exists(os.path.join(d.hub_tree, 'hub4.cert')))
        self.assertFalse(os.path.exists(os.path.join(self.prefix.path, 'etc', 'hub4.cert')))
        code, out, err = self.hub('authorize hub /nonexistent/hub9.cert')
        self.assertEqual(code, 1)
        self.assertIn('Error : Invalid hub certificate file /nonexistent/hub9.cert\n', err)
        code, out, err = self.hub('authorize hub')
        self.assertEqual(code, 1)
        self.assertIn('Error : missing hub certificate. Usage example', err)
        self.assertEqual(sorted(os.listdir(os.path.join(d.hub_tree, 'client_certs'))), before)

    def test_list_hubs(self):
        d = self.domain
        hub5 = self.cert(d.hub_tree, 'hub5', 'node-id=hub5', 'node-description=fifth hub')
        # A certificate without a description has no row; nor has a file that is no certificate.
        self.cert(d.hub_tree, 'hub6', 'node-id=hub6')
        write(os.path.join(d.hub_tree, 'hub8.cert'), 'not a certificate\n')
        try:
            code, out, err = self.hub('list hubs')
            self.assertEqual(code, 0, err)
            rows = [l for l in out.splitlines() if 'checking..' in l]
            self.assertEqual(sorted(rows), sorted([self.hub_row(os.path.join(d.hub_tree, 'hub0.cert'), 'AUTHORIZED OK'),
                                                   self.hub_row(hub5, 'NOT AUTHORIZED')]), out)
            self.assertIn('\nListing hubs in  domain0\nHub-ID          Description                     Public Key'
                          '                                  Authorized\n' + '-' * 102 + '\n', out)
            self.assertIn('Error : hub certificate file %s lacks node-description, skipped\n'
                          % os.path.join(d.hub_tree, 'hub6.cert'), err)
            self.assertIn('Error : Invalid hub  certificate file %s\n' % os.path.join(d.hub_tree, 'hub8.cert'), err)
            self.assertNotIn('secret', out)

            # Authorized, then its allowed-client copy removed.
            code, out, err = self.hub('authorize hub ' + hub5 + '; list hubs')
            self.assertIn(self.hub_row(hub5, 'AUTHORIZED OK'), out.splitlines())
            os.remove(os.path.join(d.hub_tree, 'client_certs', 'hub5.cert'))
            code, out, err = self.hub('list hubs')
            self.assertIn(self.hub_row(hub5, 'NOT AUTHORIZED'), out.splitlines())

            # Another domain's directory, asked of the connected domain.
            hub3 = self.cert(os.path.join(self.prefix.path, 'etc/veltor-hub/domain3'), 'hub3', 'node-id=hub3',
                             'node-description=third domain hub')
            code, out, err = self.hub('list hubs domain3')
            self.assertIn('Listing hubs in  domain3\n', out)
            self.assertEqual([l for l in out.splitlines() if 'checking..' in l], [self.hub_row(hub3, 'NOT AUTHORIZED')])
        finally:
            for name in ('hub5.cert', 'hub5.cert_secret', 'hub6.cert', 'hub6.cert_secret', 'hub8.cert'):
                if os.path.exists(os.path.join(d.hub_tree, name)):
                    os.remove(os.path.join(d.hub_tree, name))

    # ---- list probes ----

    def test_list_probes_in_the_hub_shell(self):
        d = self.domain
        made = [self.cert(d.hub_tree, 'probe3', 'node-id=probe3', 'node-description=third probe'),
                self.cert(d.hub_tree, 'geo0', 'node-id=geo0', 'node-description=geo')]
        three = self.cert(os.path.join(self.prefix.path, 'etc/veltor-hub/domain3'), 'probe31', 'node-id=probe31',
                          'node-description=probe of domain3')
        try:
            code, out, err = self.hub('list probes')
            self.assertEqual((code, err), (0, ''))
            self.assertIn('\nListing authorized probes in  domain0\nProbe-ID            Description                     '
                          'Public Key\n' + '-' * 92 + '\n' + self.probe_row(made[0]) + '\n\n', out)
            code, out, err = self.hub('list probes domain3')
            self.assertIn('Listing authorized probes in  domain3\n', out)
            self.assertIn(self.probe_row(three) + '\n', out)
            self.assertNotIn('probe3 ', out)
        finally:
            for path in made:
                os.remove(path)
                os.remove(path + '_secret')

    def test_list_probes_in_the_probe_shell(self):
        d = self.domain
        probe1 = self.cert(d.probe_tree, 'probe1', 'node-id=probe1', 'node-description=second probe')
        self.cert(d.probe_tree, 'probe2', 'node-id=probe2')
        try:
            code, out, err = self.probe('list probes')
            self.assertEqual(code, 0, err)
            rows = [l for l in out.splitlines() if 'checking..' in l]
            self.assertEqual(sorted(rows), sorted([
                self.probe_row(os.path.join(d.probe_tree, 'probe0.cert'), 'AUTHORIZED OK'),
                self.probe_row(probe1, 'NOT AUTHORIZED')]), out)
            self.assertIn('Probe-ID            Description                     Public Key                              '
                          '    Authorized\n' + '-' * 106 + '\n', out)
            self.assertIn('Error : probe certificate file %s lacks node-description, skipped\n'
                          % os.path.join(d.probe_tree, 'probe2.cert'), err)
        finally:
            for name in ('probe1', 'probe2'):
                os.remove(os.path.join(d.probe_tree, name + '.cert'))
                os.remove(os.path.join(d.probe_tree, name + '.cert_secret'))

    # ---- list domains ----

    def check_domain_listing(self, out, root, cert, title, header, rule, nodes, contexts):
        meta = dict(re.findall(r'^\s+([\w-]+) = "(.*)"$', read(cert), re.M))
        row = (pad(meta.get('domain-id', ''), 20) + pad(meta.get('domain-description', ''), 32) +
               pad(str(count_within(os.path.dirname(cert), nodes)), 8) +
               pad(str(count_within(os.path.dirname(cert), contexts)), 10) + pad(public_key(cert), 44))
        self.assertIn('\n%s\n%s\n%s\n' % (title, header, '-' * rule), out)
        self.assertIn(row + '\nFront end socket    ' + meta['domain-frontend'] + '\nBack end socket     ' +
                      meta['domain-backend'] + '\n\nPrinting Full domain certificate file  \n' + cert + '\n' +
                      '-' * 61 + '\n' + read(cert) + '\n', out)

    def test_list_domains_in_both_shells(self):
        d = self.domain
        made = [os.path.join(d.hub_tree, 'context0', 'veltorHubConfig.xml'),
                os.path.join(d.hub_tree, 'hub0', 'context_nf1', 'veltorHubConfig.xml'),
                os.path.join(d.hub_tree, 'olddomain1.cert'),
                os.path.join(d.probe_tree, 'context0', 'veltorProbeConfig.xml'),
                os.path.join(d.probe_tree, 'old', 'probe0.cert')]
        for path in made:
            write(path, 'not a certificate\n' if path.endswith('.cert') else '<ZYDASurgeConfig/>\n')
        shutil.copy(os.path.join(d.probe_tree, 'probe0.cert'), made[-1])
        try:
            code, out, err = self.hub('list domains')
            self.assertEqual(code, 0, err)
            self.check_domain_listing(out, d.hub_tree, os.path.join(d.hub_tree, 'domain0.cert'),
                                      'Listing existing domains',
                                      'Domain-ID           Description                     Hubs    Contexts  Public Key',
                                      92, r'hub\w+.cert$', 'veltorHubConfig.xml')
            self.assertIn('   ! not a certificate, skipped: %s\n' % made[2], err)
            # hub0.cert and its allowed-client copy at least, and the two contexts.
            self.assertGreaterEqual(count_within(d.hub_tree, r'hub\w+.cert$'), 2)
            code, out, err = self.probe('list domains')
            self.assertEqual((code, err), (0, ''))
            self.check_domain_listing(out, d.probe_tree, os.path.join(d.probe_tree, 'domain0.cert'),
                                      'Listing domain certificate and nodes found on this system ',
                                      'Domain-ID           Description                     #Probes #Contexts Public Key',
                                      97, r'probe\w+.cert$', 'veltorProbeConfig.xml')
            self.assertIn(pad('2', 8) + pad('1', 10) + public_key(os.path.join(d.probe_tree, 'domain0.cert')), out)
        finally:
            for path in made:
                os.remove(path)

    # ---- add feed, remove feed ----

    def test_add_and_remove_feed(self):
        d = self.domain
        probe1 = self.cert(d.probe_tree, 'probe1', 'node-id=probe1', 'node-description=second probe')
        try:
            rules = rules_file(os.path.join(self.prefix.path, 'Roguelist.xml'), BLACKLIST.lower(), 'Roguelist')
            code, out, err = self.probe('add feed ' + rules)
            self.assertEqual(code, 0, err)
            feed = os.path.join(self.feeds, 'feed-' + BLACKLIST)
            self.assertEqual(read(os.path.join(feed, 'rules.xml')), read(rules))
            self.assertEqual(sorted(f for f in os.listdir(feed) if f.startswith('usedby.')),
                             ['usedby.probe0', 'usedby.probe1'])
            # The probe table comes first, then config0's answer.
            self.assertIn('OK_RESPONSE  Added feed\n', out)
            self.assertLess(out.index('Listing probes in  domain0'), out.index('OK_RESPONSE  Added feed\n'))

            # The last user removed in restore mode keeps a backup, which add feed in restore mode restores.
            code, out, err = self.probe('remove feed %s probe1' % rules)
            self.assertIn('OK_RESPONSE  Not removing feed, used by other probes\n', out)
            code, out, err = self.probe('remove feed %s probe0 restore_mode' % rules)
            self.assertIn('OK_RESPONSE  Backed up feed\n', out)
            self.assertEqual(read(os.path.join(feed, '_rules.xml_backup')), read(rules))
            self.assertFalse(os.path.exists(os.path.join(feed, 'rules.xml')))
            code, out, err = self.probe('add feed %s restore_mode' % rules)
            self.assertIn('OK_RESPONSE  Restored feed\n', out)
            self.assertEqual(read(os.path.join(feed, 'rules.xml')), read(rules))
            code, out, err = self.probe('remove feed ' + rules)
            self.assertEqual(code, 0, err)
            self.assertIn('OK_RESPONSE  Removed feed\n', out)
            self.assertEqual(sorted(os.listdir(feed)), [])

            geo = rules_file(os.path.join(self.prefix.path, 'Geo.xml'), GEO, 'Geo')
            code, out, err = self.probe('add feed %s geo0' % geo)
            self.assertEqual(code, 0, err)
            self.assertNotIn('Listing probes', out)
            self.assertEqual(sorted(os.listdir(os.path.join(self.feeds, 'feed-' + GEO))), ['rules.xml', 'usedby.geo0'])
        finally:
            os.remove(probe1)
            os.remove(probe1 + '_secret')

    def test_feed_refusals(self):
        code, out, err = self.probe('add feed /nonexistent/Roguelist.xml')
        self.assertEqual(code, 1)
        self.assertIn('Error : missing rules file /nonexistent/Roguelist.xml\n', err)
        self.assertNotIn('Listing probes', out)
        no_id = os.path.join(self.prefix.path, 'NoId.xml')
        write(no_id, '<Feed><Name>nameless</Name></Feed>\n')
        code, out, err = self.probe('remove feed ' + no_id)
        self.assertEqual(code, 1)
        self.assertRegex(err, r'Error msg=.*Node not found: //Feed/ID')
        # config0 refuses an id without a GUID: its text, and the command did not do as asked.
        bad = os.path.join(self.prefix.path, 'BadId.xml')
        write(bad, '<Feed><ID>not-a-guid</ID><Name>bad</Name></Feed>\n')
        code, out, err = self.probe('add feed %s geo0' % bad)
        self.assertEqual(code, 1)
        self.assertRegex(err, r"ERROR_RESPONSE  Feed id 'not-a-guid' holds no GUID")
        self.assertNotIn('OK_RESPONSE', out)

    # ---- notify feed ----

    def test_notify_feed(self):
        feed = os.path.join(self.feeds, 'feed-' + BLACKLIST)
        for name in ('rules.xml', 'list.txt', 'usedby.probe0', 'sub/more.txt', 'sub/rules.xml'):
            write(os.path.join(feed, name), name + '\n')
        code, out, err = self.hub('notify feed {%s}' % BLACKLIST.lower())
        self.assertEqual((code, err), (0, ''), out)
        self.assertIn('   <  got async response with token ', out)
        self.assertIn('   * send new feed notification to %sNODE_CONFIG_RESPONSE\n' % pad('probe0', 20), out)
        # Every file but the rules arrived where the compilers looked.
        compiled = sorted(glob.glob(os.path.join(self.plugins, 'incoming_*_AllRogueList.tch')))
        self.assertTrue(compiled)
        self.assertEqual(read(compiled[-1]).split(), ['list.txt', 'sub/more.txt', 'usedby.probe0'])

        # The node's refusal is its row.
        other = os.path.join(self.feeds, 'feed-' + URLFILTER)
        write(os.path.join(other, 'usedby.probe0'), '')
        code, out, err = self.hub('notify feed {%s}' % URLFILTER)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r'   X error sending feed nofication %s\S.*shallalist' % pad('probe0', 20))

        os.remove(os.path.join(other, 'usedby.probe0'))
        code, out, err = self.hub('notify feed {%s}' % URLFILTER)
        self.assertEqual(code, 0, err)
        self.assertIn('Warning: no usedby.* nodes in %s - nothing to notify\n' % other, err)
        self.assertNotIn('got async response', out)

        code, out, err = self.hub('notify feed {2F3CCCA3-38D4}')
        self.assertEqual(code, 1)
        self.assertIn('Error:  Invalid guid {2F3CCCA3-38D4} must be in {..} format\n', err)
        code, out, err = self.hub('notify feed {11111111-2222-3333-4444-555555555555}')
        self.assertEqual(code, 1)
        self.assertIn('Error:  Cant find feed dir %s\n' % os.path.join(self.feeds, 'feed-11111111-2222-3333-4444-555555555555'),
                      err)

    # ---- help ----

    def test_help_topics(self):
        for shell, topic, usage in ((HUB, 'authorize hub', 'authorize hub <hub-certificate-file>'),
                                    (HUB, 'list hubs', 'list hubs [domain]'),
                                    (HUB, 'list domains', 'list domains'),
                                    (HUB, 'notify feed', 'notify feed feed-guid'),
                                    (PROBE, 'list probes', 'list probes'),
                                    (PROBE, 'list domains', 'list domains'),
                                    (PROBE, 'add feed', 'add feed rules_file [domain_node] [restore_mode]'),
                                    (PROBE, 'remove feed', 'remove feed rules_file [domain_node] [restore_mode]')):
            code, out, err = self.prefix.run(['help ' + topic], name=shell)
            self.assertEqual(code, 0, err)
            self.assertNotIn('No detailed help', out, topic)
            self.assertIn('USAGE', plain(out), topic)
            self.assertIn(usage, plain(out), topic)


class Silent(unittest.TestCase):
    """list hubs while the domain's agents are stopped."""

    def test_list_hubs_times_out_per_row_and_reconnects(self):
        prefix = ShellPrefix(BIN)
        try:
            d = OneNodeDomain(prefix)
            d.cert(d.hub_tree, 'hub5', 'node-id=hub5', 'node-description=fifth hub')
            code, out, err = prefix.run(['list hubs'], name=HUB)
            self.assertEqual(code, 0, err)
            rows = [l for l in out.splitlines() if 'checking..' in l]
            self.assertEqual(len(rows), 2, out)
            # No agent listens here: said at once, on each row.
            said = 'checking..No agent: no agent of this node listens at [ipc://%s/hub.req.hub0]' % d.run_dir
            self.assertTrue(all(r.endswith(said) for r in rows), out)
            # The start-up connect, then one after each row.
            self.assertEqual(out.count('   * connecting to domain0 at '), 3, out)
            # Typed, the prompt comes back after the rows.
            term = Terminal(prefix, [prefix.shell(HUB)])
            try:
                shown = 'veltor_hub:%s(domain0)> ' % socket.gethostname()[:63]
                self.assertTrue(term.wait_for(re.escape(shown.rstrip())), term.screen())
                self.assertTrue(term.command('list hubs', shown, 60), term.screen())
                self.assertEqual(term.count(said), 2, term.screen())
            finally:
                term.close()
        finally:
            prefix.cleanup()


if __name__ == '__main__':
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
