#!/usr/bin/python3
"""The shells' test support ends what a test started when the test fails: a test class whose set-up starts
router0 and config0 and then fails ("No space left on device"), without any clean-up of its own, leaves no
process of its scratch installation running and no installation behind once its run has ended.

Usage: shelldomain_test.py <bin dir>"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support')
sys.path.insert(0, SUPPORT)
from shelldomain import end_matching, processes  # noqa: E402

BIN = None

FAILING_RUN = textwrap.dedent('''
    import errno, sys, unittest
    sys.path.insert(0, %r)
    from shelldomain import OneNodeDomain, ShellPrefix

    class FailingSetUp(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            prefix = ShellPrefix(%r)
            domain = OneNodeDomain(prefix)
            domain.start_router()
            domain.start_config()
            print(prefix.path, flush=True)
            raise OSError(errno.ENOSPC, 'No space left on device')

        def test_nothing(self):
            pass

    unittest.main(argv=['failing'])
''')


class FailedSetUp(unittest.TestCase):
    def test_a_set_up_that_fails_leaves_no_process_of_its_installation(self):
        with tempfile.NamedTemporaryFile('w', suffix='.py') as script:
            script.write(FAILING_RUN % (SUPPORT, BIN))
            script.flush()
            r = subprocess.run([sys.executable, script.name], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('No space left on device', r.stderr)
        prefix = r.stdout.strip()
        # The premise: the run got as far as starting both.
        self.assertTrue(prefix.startswith('/tmp/vcli.'), r.stdout + r.stderr)
        mark = prefix + '/'
        left = processes(lambda args: mark in '\0'.join(args))
        if left:
            end_matching(lambda args: mark in '\0'.join(args))
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(prefix))


if __name__ == '__main__':
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
