"""quarnguard on the fixed default ports (25, 110, 7110), which only a
network namespace of the test's own has free: the scenario of
guard_default_ports.py runs there, under unshare -n (as root)."""

import os
import shutil
import subprocess
import sys
import unittest

from qnharness import TimedTestCase

HERE = os.path.dirname(os.path.abspath(__file__))


class DefaultPorts(TimedTestCase):

    def test_the_default_ports_are_probed_listened_on_and_mailed_to(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a network namespace")
        r = subprocess.run(["unshare", "-n", sys.executable, os.path.join(HERE,
                                                                          "guard_default_ports.py")],
                           cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=50)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
