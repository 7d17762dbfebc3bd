"""quarnmta's alias engine at start-up: the combined copy it writes."""

import os
import unittest

from qnharness import MtaTestCase, Mta, read, wait_for


class CombinedCopy(MtaTestCase):

    def make_files(self, m):
        os.makedirs(os.path.join(m.root, "lists"), exist_ok=True)
        aliases = os.path.join(m.root, "aliases")
        with open(aliases, "w") as f:
            f.write("# host aliases\n"
                    "staff: anne@mail.example.test,\n"
                    "\tbob@mail.example.test\n"
                    "root: postmaster\n")
        with open(os.path.join(m.root, "lists", "lists.dat"), "w") as f:
            f.write("list news\n"
                    "list team@corp.test\n")
        return aliases

    def test_start_writes_the_copy_with_files_and_lists(self):
        m = Mta()
        self.addCleanup(m.cleanup)
        aliases = self.make_files(m)
        m.settings.update({"alias_file": aliases,
                           "quarncast_path": os.path.join(m.root, "lists"),
                           "quarncast_robot": "listserv"})
        m.write_conf()
        m.start()
        # The copy is written after the pid file, a moment into the start.
        copy = os.path.join(m.work, "aliases.qnl")
        wait_for(lambda: "** Loading alias file" in m.log() and os.path.exists(copy),
                 what="the combined alias copy")
        with open(copy, "rb") as f:
            lines = f.read().decode().split("\r\n")
        self.assertEqual(lines[0], "Postmaster:postmaster@mail.example.test")
        self.assertIn("staff:anne@mail.example.test,bob@mail.example.test", lines)
        self.assertIn("root:postmaster", lines)
        self.assertIn("news:%snews" % m.mail, lines)
        self.assertIn("news-request:%snews-request" % m.mail, lines)
        self.assertIn("team-bounce:%scorp.testteam-bounce" % m.mail, lines)
        self.assertIn("listserv:%slistserv" % m.mail, lines)
        self.assertEqual(lines[-1], "")  # every line ends with CR LF
        # A copy is renamed into place once its sync has come back: no
        # temporary file is left behind.
        wait_for(lambda: not os.path.exists(os.path.join(m.work, "aliases.qnl.tmp")),
                 what="the temporary copy to take its place")
        self.assertIn("** Loading alias file (%s) domain (none)" % aliases, m.log())

    def test_second_engine_writes_no_copy(self):
        m = Mta()
        self.addCleanup(m.cleanup)
        aliases = self.make_files(m)
        m.settings.update({"alias_file": aliases, "use_old_alias": "false"})
        m.write_conf()
        m.start()
        self.assertFalse(os.path.exists(os.path.join(m.work, "aliases.qnl")))


if __name__ == "__main__":
    unittest.main()
