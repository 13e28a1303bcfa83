#!/usr/bin/python3
"""scripts/vrpc.py as an operator runs it: the script itself as the command, from another working directory,
for a user without a cache directory and for one whose home cannot be written, against the built query
daemon; and its failures, said at once and without a traceback, when nothing can answer at the endpoint or an
argument is bad.
    vrpc_test.py BINDIR"""
import ctypes
import grp
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VRPC = os.path.join(ROOT, 'scripts', 'vrpc.py')
BIN = None
HELLO = 'command: HELLO_REQUEST'


def die_with_parent():
    """The daemon ends with the test, also when ctest kills the test at its time-out."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def vrpc(args, env=None, seconds=60):
    environment = {k: v for k, v in os.environ.items() if k not in ('VRPC_GEN', 'XDG_CACHE_HOME')}
    environment.update(env or {})
    return subprocess.run([VRPC] + args, cwd='/', env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=seconds)


class Vrpc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix='vrpc-test.')
        top = cls.dir.name
        os.chmod(top, 0o755)
        os.mkdir(os.path.join(top, 'log'))
        cls.endpoint = 'ipc://%s/vrp.sock' % top
        owner = '%s.%s' % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
        config = os.path.join(top, 'veltorHubConfig.xml')
        with open(config, 'w') as f:
            f.write('<ZYDASurgeConfig><App><User>%s</User><TrafficDBRoot>%s/db</TrafficDBRoot>'
                    '<ConfigDB>%s/VELTORCONFIG.SQDB</ConfigDB></App>'
                    '<Logging><Logdir>%s/log</Logdir><VrpLogfile>vrpd-???.log</VrpLogfile></Logging>'
                    '<Server><ZmqConnection>%s</ZmqConnection><PidFile>%s/vrpd.pid</PidFile>'
                    '<NumServers>1</NumServers></Server></ZYDASurgeConfig>\n' % (owner, top, top, top, cls.endpoint,
                                                                                 top))
        cls.daemon = subprocess.Popen([os.path.join(BIN, 'veltor_vrpd'), '-nodemon', config],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      preexec_fn=die_with_parent)
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(top, 'vrp.sock')) and time.time() < deadline:
            if cls.daemon.poll() is not None:
                break
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.terminate()
        try:
            cls.daemon.wait(30)
        except subprocess.TimeoutExpired:
            cls.daemon.kill()
            cls.daemon.wait()
        cls.dir.cleanup()

    def test_the_script_answers_for_users_without_a_cache_directory(self):
        with tempfile.TemporaryDirectory(prefix='vrpc-home.') as home, \
                tempfile.TemporaryDirectory(prefix='vrpc-tmp.') as scratch:
            # A home without ~/.cache; a home nobody can write (not even root: /proc takes no directory).
            for env, cache in (({'HOME': home}, os.path.join(home, '.cache', 'veltor-vrpc', 'vrp_pb2.py')),
                               ({'HOME': '/proc/no-such-home', 'TMPDIR': scratch}, None)):
                with self.subTest(home=env['HOME']):
                    r = vrpc(['send', self.endpoint, HELLO], env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith('command: HELLO_RESPONSE '), r.stdout)
                    if cache:
                        self.assertTrue(os.path.isfile(cache))
                    else:
                        # The private generation directory went with the run.
                        self.assertEqual(os.listdir(scratch), [])

    def test_help_is_an_answer_and_bad_arguments_a_refusal(self):
        for args, status in [(['-h'], 0), (['--help'], 0), ([], 64), (['sned'], 64), (['--help', 'send'], 64)]:
            with self.subTest(args=args):
                r = vrpc(args)
                self.assertEqual(r.returncode, status, r.stderr)
                shown = r.stdout if status == 0 else r.stderr
                self.assertTrue(shown.startswith('A small VRP client for scripts and operators'), shown)
                self.assertEqual(r.stderr if status == 0 else r.stdout, '')

    def test_an_error_reply_is_shown_and_exits_1(self):
        r = vrpc(['send', self.endpoint, 'command: PCAP_REQUEST'])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stdout.startswith('command: ERROR_RESPONSE '), r.stdout)

    def test_failures_are_said_at_once(self):
        top = self.dir.name
        stale = os.path.join(top, 'stale.sock')
        left = socket.socket(socket.AF_UNIX)
        left.bind(stale)
        left.close()
        # Each waits for nothing: SECONDS is far beyond the run's own bound.
        cases = [
            (['send', 'ipc://%s/none.sock' % top, HELLO, '3600'], 2, 'no socket at %s/none.sock' % top),
            (['send', 'ipc://' + stale, HELLO, '3600'], 2, 'nothing listens at ' + stale),
            (['report', 'ipc://' + stale, '0', '1'], 2, 'nothing listens at ' + stale),
            (['send', 'no-such-transport', HELLO], 64, 'bad endpoint no-such-transport'),
            (['send', self.endpoint, 'command: NO_SUCH_COMMAND'], 64, 'not a VRP message in text format'),
            (['send', self.endpoint, HELLO, 'soon'], 64, 'SECONDS must be a number, not "soon"'),
            (['report', self.endpoint, 'yesterday', '1'], 64, 'FROM must be a number, not "yesterday"'),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = vrpc(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn('vrpc: ' + text, r.stderr)
                self.assertNotIn('Traceback', r.stderr)


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
