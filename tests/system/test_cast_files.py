"""The list server's state files under a crash: a process that writes a
list's info.dat and users.lst over and over is killed with SIGKILL at many
points of its work, and after every kill each file is whole, the old one or
the new one, never a mix or a part."""

import os
import random
import re
import signal
import subprocess
import unittest

from castharness import QN_CAST, CastTestCase

INFO = re.compile(r"\Aupto (\d+)\n(stats [0-6] \d+ \d+\n){7}\Z")
USER = re.compile(r"\Au:member(\d+)@x\.test\tf:Member \1\tp:\tt:0\Z")


class CrashesLeaveWholeFiles(CastTestCase):

    def check_files(self, c):
        info_path = c.path("news", "info.dat")
        users_path = c.path("news", "users.lst")
        upto = None
        if os.path.exists(info_path):
            with open(info_path) as f:
                info = f.read()
            m = INFO.match(info)
            self.assertIsNotNone(m, "info.dat is not whole: %r" % info[-200:])
            upto = int(m.group(1))
        if os.path.exists(users_path):
            with open(users_path) as f:
                users = f.read()
            self.assertTrue(users.endswith("\n"), "users.lst ends in the middle of a line")
            lines = users[:-1].split("\n")
            numbers = []
            for line in lines:
                m = USER.match(line)
                self.assertIsNotNone(m, "users.lst holds a broken line %r" % line)
                numbers.append(int(m.group(1)))
            # One whole version: members n down to 1, each once.
            self.assertEqual(numbers, list(range(len(numbers), 0, -1)))
        return upto

    def test_sigkill_in_the_middle_of_writing(self):
        c = self.make_cast(start=False, lists="list news\n")
        rng = random.Random(29)
        reached = 0
        for _ in range(25):
            p = subprocess.Popen([QN_CAST, "churn", "-ini", c.conf, "-list", "news"],
                                 cwd=c.root, env=c.env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=p: p.poll() is None and p.kill())
            # Let it finish a random number of writes, then kill it wherever
            # it stands in the next one.
            for _ in range(rng.randint(1, 40)):
                if not p.stdout.readline():
                    break
            p.send_signal(signal.SIGKILL)
            p.wait()
            p.stdout.close()
            upto = self.check_files(c)
            self.assertIsNotNone(upto)
            reached = max(reached, upto)
        self.assertGreater(reached, 1)
        # Nothing but the two files (and no temporary one left as a file of
        # the list's state).
        left = sorted(n for n in os.listdir(c.path("news")) if not n.endswith(".new"))
        self.assertEqual(left, ["info.dat", "users.lst"])


if __name__ == "__main__":
    unittest.main()
