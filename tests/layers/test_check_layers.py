#!/usr/bin/env python3
"""The layer check itself: a small source tree with one include against
the order, allowed or not, and an allowed edge that is gone."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.allow = os.path.join(self.root, "allow.txt")
        self.write("commands/chan.h", '#include "quarnmta/engine/tcp.h"\n')
        self.write("engine/tcp.h", "")
        self.write("engine/server.cpp", '#include "quarnmta/commands/chan.h"\n')
        self.write("main.cpp", '#include "quarnmta/engine/server.h"\n')
        self.write("engine/server.h", "")
        self.set_allow([])

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, "src", "quarnmta", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def set_allow(self, edges):
        with open(self.allow, "w") as f:
            f.write("# edges\n" + "".join(e + "\n" for e in edges))

    def run_check(self):
        r = subprocess.run([sys.executable, CHECK, self.root, self.allow],
                           capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_order(self):
        # Downward includes and the wiring at the top pass.
        self.assertEqual(self.run_check()[0], 0)
        # An upward one fails, until it is listed.
        self.write("engine/tcp.cpp", '#include "quarnmta/commands/chan.h"\n'
                   '#  include "quarnmta/engine/tcp.h"\n#include <vector>\n')
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("engine/tcp.cpp -> commands/chan.h", out)
        self.set_allow(["engine/tcp.cpp  ->  commands/chan.h  # still to cut"])
        self.assertEqual(self.run_check()[0], 0)
        # The server.cpp of the bottom folder is the top; its header is not.
        self.write("queue/send.cpp", '#include "quarnmta/engine/server.h"\n')
        self.assertEqual(self.run_check()[0], 0)
        self.write("queue/send.cpp", '#include "quarnmta/main.cpp"\n')
        self.assertEqual(self.run_check()[0], 1)
        # The resolver sits below the engine.
        self.write("queue/send.cpp", "")
        self.write("dns/mx.cpp", '#include "quarnmta/engine/tcp.h"\n')
        self.assertEqual(self.run_check()[0], 1)

    def test_list_only_shrinks(self):
        self.set_allow(["engine/tcp.cpp -> commands/chan.h"])
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("no longer needed", out)

    def test_unknown_folder(self):
        self.write("tls/tls.cpp", "")
        self.assertEqual(self.run_check()[0], 1)


if __name__ == "__main__":
    unittest.main()
