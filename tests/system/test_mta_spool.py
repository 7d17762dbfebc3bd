"""quarnmta's spool import, on the real server.

Files dropped into a spool directory are imported by the housekeeping
cycle (every five seconds or so): the test drops them, waits for the queue
pairs, and checks what stays in the directory.  The recipients are in a
suspended domain, so that nothing sends the pairs while the test reads them.
"""

import glob
import os
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log

MSG = ("From: Alice <alice@example.org>\r\nTo: <bob@held.test>\r\n"
       "Subject: %s\r\n\r\nfirst line\r\n.\r\nlast line\r\n")


class Spool(MtaTestCase):

    def start(self, settings=None):
        m = self.make_mta(start=False)
        self.spool = os.path.join(m.root, "spool") + "/"
        os.makedirs(self.spool)
        m.settings.update({"spool_dir": self.spool, "suspend_domain": "held.test"})
        m.settings.update(settings or {})
        m.write_conf()
        m.start()
        self.m = m
        return m

    def drop(self, name, text):
        tmp = os.path.join(self.m.root, "drop.tmp")
        with open(tmp, "w", newline="") as f:
            f.write(text)
        os.rename(tmp, self.spool + name)  # as writers are asked to

    def queued(self):
        out = []
        for idx in glob.glob(os.path.join(self.m.work, "q_*.idx")):
            out.append((read(idx), read(idx[:-4] + ".itm")))
        return out

    def names(self):
        return sorted(os.listdir(self.spool))

    def test_due_files_are_queued_and_removed_held_and_bad_ones_stay(self):
        self.start()
        self.drop("2099010100.msg", MSG % "held")
        self.drop("x.msg", MSG % "due")
        os.symlink("/etc/passwd", self.spool + "link.msg")
        wait_for(lambda: "x.msg" not in self.names() and "link.msg.bad" in self.names(),
                 what="the import")
        self.assertEqual(self.names(), ["2099010100.msg", "link.msg.bad"])
        q = wait_for(self.queued, what="the queue pair")
        self.assertEqual(len(q), 1)
        idx, itm = q[0]
        self.assertIn("revpath: <alice@example.org>\n", idx)
        self.assertIn("fwd: <bob@held.test> ", idx)
        self.assertIn("Subject: due\n", itm)
        self.assertTrue(itm.endswith("\n\nfirst line\n..\nlast line\n"), itm)
        # The server writes a pass's log lines at the pass's end, which may
        # come after the spooled file is gone.
        wait_log(self.m, "** inserted message from <alice@example.org> to <bob@held.test> ",
                 "** Read in 1 files from the spool",
                 "link.msg.bad: it cannot be read: a symbolic link")
        self.assertNotIn("root:", itm)

    def test_with_ready_markers_a_file_waits_for_its_marker(self):
        self.start({"spool_readyfile": "true"})
        self.drop("a.msg", MSG % "marked")
        self.drop("b.eml", MSG % "eml")  # needs no marker: the same scan takes it
        wait_for(lambda: "b.eml" not in self.names(), what="a scan")
        self.assertEqual(self.names(), ["a.msg"])
        self.drop("a.rdy", "")
        wait_for(lambda: self.names() == [], what="the marked file imported")
        q = wait_for(lambda: len(self.queued()) == 2 and self.queued(), what="the queue pairs")
        self.assertEqual(sorted("Subject: marked\n" in itm for _, itm in q), [False, True])


if __name__ == "__main__":
    unittest.main()
