"""qnsetup's upgrade and removal of an installation under a root prefix.

The upgrade stops the old servers through the control clients and the
watchdog (a signal only to a pid that still is the watchdog), moves a
manager_password of the settings file to ctlpass.dat and comments it out,
and changes the settings file in nothing else.  The removal gives
inetd.conf, rc.local and the submission command back as they were, removes
the init script, its links and the settings file, and keeps every mailbox.
"""

import os
import unittest

from qnharness import read
from setupfixture import (INETD, ORIGINAL_SENDMAIL, RC_LOCAL, SetupTestCase, full_dialogue,
                          pop_only_dialogue)


def upgrade_dialogue(new_password="", stop_guard=False):
    d = [("Enter option", "2")]
    if stop_guard:
        d.append(("Shall I stop quarnguard process", ""))
    d += [("New manager password", new_password), ("Shall I start", "n")]
    return d


REMOVE_DIALOGUE = [
    ("Enter option", "3"),
    ("Do you want to do that before we remove QUARNBOX", ""),
    ("Shall I attempt to uncomment the POP3 or SMTP lines", "y"),
]


class Upgrade(SetupTestCase):

    def test_manager_password_moves_to_the_password_file(self):
        s = self.make_setup(layout="debian")
        s.run(full_dialogue())
        work = os.path.join(s.home, "work")
        os.unlink(os.path.join(work, "ctlpass.dat"))
        with open(s.conf, "a") as f:
            f.write("manager_password old-secret-9\n")
        before = read(s.conf)
        # A pid file names a process that is not the watchdog (its number
        # was given again): it is left alone.
        decoy = self.decoy(s, "sleeper")
        with open(os.path.join(s.guard, "quarnguard.pid"), "w") as f:
            f.write("%d\n" % decoy.pid)

        out = s.run(upgrade_dialogue())
        text = read(s.conf)
        self.assertEqual(text, before.replace("\nmanager_password old-secret-9\n",
                                              "\n#manager_password old-secret-9\n"))
        self.assertIn("Commenting out manager_password line from quarn.conf", out)
        self.assertEqual(sorted(f for f in os.listdir(s.path("/etc")) if "quarn" in f),
                         ["quarn.conf"], "no copy beside the settings file")
        # The old password is the default of the question and is stored.
        self.assertIn("New manager password [old-secret-9] ?", out)
        self.assertRegex(read(os.path.join(work, "ctlpass.dat")),
                         r"^[0-9a-f]{%d}\n$" % (2 * len("old-secret-9") + 2))
        self.assertIn("scrambled", out)
        self.assertIn("(New manager password) answer (********)", s.log())
        self.assertNotIn("old-secret-9", s.log())

        # The old servers were told to stop, in the one form.
        log = s.log()
        self.assertIn("Spawn (%s/quarnboxctl -i %s shutdown 10)" % (s.home, s.conf), log)
        self.assertIn("Spawn (%s/quarnmtactl shutdown 10)" % s.home, log)
        if "quarnmtactl" in s.stubbed:
            self.assertIn("quarnmtactl shutdown 10 QUARN_ETC=%s/etc\n" % s.root, s.calls())
        self.assertIsNone(decoy.poll(), "a process that is not the watchdog got a signal")
        self.assertFalse(os.path.exists(os.path.join(s.guard, "quarnguard.pid")))
        # The stub is updated in place; the original stays where it was kept.
        self.assertIn("Updating quarnsubmit stub", out)
        self.assertEqual(read(s.path("/usr/sbin/sendmail_old")), ORIGINAL_SENDMAIL)

    def test_the_watchdog_is_stopped_when_its_pid_file_names_it(self):
        s = self.make_setup(layout="debian")
        s.run(full_dialogue())
        guard = self.decoy(s, "quarnguard")
        with open(os.path.join(s.guard, "quarnguard.pid"), "w") as f:
            f.write("%d\n" % guard.pid)
        s.run([("Enter option", "2"), ("Shall I stop quarnguard process", ""),
               ("Shall I start", "n")])
        self.assertEqual(guard.wait(timeout=10), -15)
        self.assertFalse(os.path.exists(os.path.join(s.guard, "quarnguard.pid")))

    def test_a_pop_only_installation_becomes_a_full_one(self):
        s = self.make_setup(layout="debian", smtp=False)
        s.run(pop_only_dialogue())
        # The SMTP server's template arrives with the new distribution.
        import shutil
        from setupfixture import SRC
        shutil.copy(os.path.join(SRC, "dist", "qn_conf.tpl"), s.dist)
        s.patch_template("qn_conf.tpl", {"smtp_port": str(s.smtp_port), "bind_in": "127.0.0.1"})
        d = [("Enter option", "2"),
             ("I presume you want to upgrade from quarnbox to quarn/quarnbox/quarncast", "")]
        # The rest is a full installation (no group question: it is no
        # fresh one).
        d += [q for q in full_dialogue()
              if q[0] not in ("Enter option", "Check drop files belong to group mail")]
        s.run(d)
        self.assertIn("Spawn (%s/quarnboxctl -i %s shutdown 10)" % (s.home, s.conf), s.log())
        block = s.block()
        self.assertIn("\nquarnmta_path %s\n" % s.home, block)
        self.assertIn("\nquarnguard_path %s\n" % s.guard, block)
        self.assertTrue(os.path.exists(os.path.join(s.guard, "quarnmta.wat")))


class Removal(SetupTestCase):

    def test_removal_restores_what_the_installation_changed_and_keeps_the_mail(self):
        s = self.make_setup(layout="debian")
        s.run(full_dialogue())
        mbox = s.path("/var/spool/mail/bob")
        with open(mbox, "w") as f:
            f.write("From a@b Sat Dec 26 10:00:00 2026\nSubject: kept\n\nbody\n")
        bins = s.path("/var/spool/mail/bob.bin")
        os.makedirs(bins)
        s.run(REMOVE_DIALOGUE + [("Shall I restore the original copy of sendmail", "")])

        self.assertEqual(read(s.path("/etc/inetd.conf")), INETD)
        self.assertEqual(read(s.path("/usr/sbin/sendmail")), ORIGINAL_SENDMAIL)
        self.assertFalse(os.path.exists(s.path("/usr/sbin/sendmail_old")))
        self.assertFalse(os.path.exists(s.conf))
        self.assertFalse(os.path.exists(s.path("/etc/init.d/quarn.init")))
        for n in range(7):
            self.assertEqual(os.listdir(s.path("/etc/rc%d.d" % n)), [], n)
        self.assertIn("Subject: kept", read(mbox))
        self.assertTrue(os.path.isdir(bins))
        self.assertTrue(os.path.exists(os.path.join(s.home, "quarnbox")), "programs stay")
        self.assertIn("Removal complete", s.runs[-1])

    def test_removal_takes_out_only_the_start_lines_it_added(self):
        s = self.make_setup(layout="rclocal")
        s.write("/etc/rc.local", RC_LOCAL.replace("exit 0", "# %s/qg_start.sh\nexit 0" % s.guard),
                0o750)
        original = read(s.path("/etc/rc.local"))
        s.run(full_dialogue(layout="rclocal", append="y"))
        self.assertNotEqual(read(s.path("/etc/rc.local")), original)
        s.run(REMOVE_DIALOGUE + [
            ("Shall I comment out any QUARNMTA/QUARNBOX startup lines from", ""),
            ("Shall I restore the original copy of sendmail", ""),
        ])
        rc = s.path("/etc/rc.local")
        self.assertEqual(read(rc), original)
        self.assertEqual(os.stat(rc).st_mode & 0o7777, 0o750, "rc.local keeps its mode")

    def test_answering_yes_to_drop_all_changes_nothing(self):
        s = self.make_setup(layout="debian")
        s.run(full_dialogue())
        conf = read(s.conf)
        s.run([("Enter option", "3"), ("Do you want to do that before we remove QUARNBOX", "y")])
        self.assertIn("QUARNBOX removal aborted.", s.runs[-1])
        self.assertEqual(read(s.conf), conf)
        self.assertTrue(os.path.exists(s.path("/etc/init.d/quarn.init")))


if __name__ == "__main__":
    unittest.main()
