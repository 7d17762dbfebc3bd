"""quarnmta's deliveries to programs and files named in aliases, for real.

An alias names a shell script that records what it was given (its standard
input, the envelope in its environment, the user it runs as) and ends with
the code the alias gives it; another alias names a file.  The server runs
as root here, so the identity a program or file gets is the real one.
"""

import glob
import os
import re
import smtplib
import stat
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log

DOMAIN = "mail.example.test"
SENDER = "alice@example.org"

SCRIPT = """#!/bin/sh
cat > "$1/stdin"
echo "$MAILFROM|$RCPTTO|$ADDRESS|$MSGSIZE|$FROMIP" > "$1/env"
id -u > "$1/uid"
exit $2
"""


@unittest.skipUnless(os.geteuid() == 0, "programs never run as root: only root can switch")
class Programs(MtaTestCase):

    def setUp(self):
        super().setUp()
        m = self.make_mta(start=False)
        os.chmod(m.root, 0o755)
        self.out = {}
        for name in ("staff", "broken", "later"):
            d = os.path.join(m.root, "out-" + name)
            os.makedirs(d)
            os.chmod(d, 0o777)
            self.out[name] = d
        self.files = os.path.join(m.root, "files")
        os.makedirs(self.files)
        os.chmod(self.files, 0o777)
        script = os.path.join(m.root, "prog.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        os.chmod(script, 0o755)
        aliases = os.path.join(m.root, "aliases")
        with open(aliases, "w") as f:
            f.write('staff: "|%s %s 0"\n' % (script, self.out["staff"]))
            f.write('broken: "|%s %s 1"\n' % (script, self.out["broken"]))
            f.write('later: "|%s %s 75"\n' % (script, self.out["later"]))
            f.write("files: %s/box\n" % self.files)
            f.write("void: /dev/null\n")
        # The sender's domain has no route here: its notices are held in the
        # queue to be looked at, never tried (an attempt would fail them).
        m.settings.update({"alias_file": aliases, "authent_method": "brindle",
                           "oneline_stats": "true", "suspend_domain": "example.org"})
        m.write_conf()
        self.m = m

    def start(self):
        self.m.start()
        wait_for(lambda: "** Loading alias file" in self.m.log(), what="the aliases")

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", self.m.port, timeout=30) as s:
            s.ehlo("client.example.test")
            s.sendmail(SENDER, to, "Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject))

    def queued(self):
        out = []
        for idx in sorted(glob.glob(os.path.join(self.m.work, "q_*.idx"))):
            out.append((read(idx), read(idx[:-4] + ".itm")))
        return out

    def test_a_program_of_an_alias_runs_as_the_mapped_user_with_the_message(self):
        self.m.settings["robot_defaultuser"] = "daemon"
        self.m.settings["robot_defaultgroup"] = "daemon"
        self.m.write_conf()
        self.start()
        self.send(["staff@" + DOMAIN], "to staff")
        out = self.out["staff"]
        wait_for(lambda: read(os.path.join(out, "uid")), what="the program's record")
        stdin = read(os.path.join(out, "stdin"))
        self.assertIn("Subject: to staff\n", stdin)
        self.assertIn("\nbody of to staff\n", stdin)
        self.assertIn("X-Rcpt-To: <staff@%s>\n" % DOMAIN, stdin)
        self.assertEqual(read(os.path.join(out, "env")),
                         "<%s>|<staff@%s>|staff@%s|%d|127.0.0.1\n"
                         % (SENDER, DOMAIN, DOMAIN, len(stdin)))
        self.assertEqual(read(os.path.join(out, "uid")).strip(), "1")  # daemon
        log = wait_log(self.m, "Root-robot acquired uid of 1 from robot_defaultuser")
        self.assertNotIn("run as user nobody", log)
        wait_for(lambda: "deliver  date " in self.daily(), what="the delivery record")
        self.assertEqual(self.queued(), [])  # no notice
        # Nothing of the program's message is left behind.
        wait_for(lambda: not glob.glob(os.path.join(self.m.work, "q_*.rbt")),
                 what="the program's file removed")

    def test_with_the_defaults_a_program_runs_as_nobody(self):
        self.start()
        wait_log(self.m, "run as user nobody (65534) and group nogroup")
        self.send(["staff@" + DOMAIN], "as nobody")
        wait_for(lambda: read(os.path.join(self.out["staff"], "uid")), what="the record")
        self.assertEqual(read(os.path.join(self.out["staff"], "uid")).strip(), "65534")

    def test_a_program_that_fails_gets_the_sender_a_notice(self):
        self.start()
        self.send(["broken@" + DOMAIN], "to broken")
        wait_for(lambda: self.queued(), what="the notice in the queue")
        idx, itm = self.queued()[0]
        self.assertIn("fwd: <%s>" % SENDER, idx)
        self.assertIn("Diagnostic-Code: smtp; 500 Delivery program failed with status 1", itm)
        self.assertIn("Subject: to broken", itm)  # the copy of the message
        daily = wait_log(self.daily, "fileerr   date ")
        self.assertNotIn("deliver  date ", daily)
        wait_log(self.m, "Robot pid=")

    def test_a_program_that_fails_for_now_is_queued_again(self):
        self.start()
        self.send(["later@" + DOMAIN], "to later")
        wait_for(lambda: self.queued(), what="the message in the queue")
        q = self.queued()
        self.assertEqual(len(q), 1)
        self.assertIn("fwd: <later@%s> " % DOMAIN, q[0][0])
        self.assertIn("Subject: to later", q[0][1])

    def test_a_file_of_an_alias_gets_an_mbox_append_never_as_root(self):
        self.start()
        self.send(["files@" + DOMAIN], "first")
        self.send(["files@" + DOMAIN], "second")
        box = os.path.join(self.files, "box")
        wait_for(lambda: "Subject: second" in read(box), what="both messages in the file")
        text = read(box)
        self.assertRegex(text, r"^From alice@example\.org  ")
        self.assertIn("\n\nFrom alice@example.org  ", text)
        st = os.stat(box)
        self.assertEqual(st.st_uid, 65534)
        self.assertNotEqual(st.st_uid, 0)

    def test_an_alias_to_dev_null_delivers_with_check_regulardrop_false(self):
        # With the default every drop path must be a regular file: the
        # refusal is reported, for good, with a permanent code.  Switched
        # off, a file the alias files name may be a device; nothing of it is
        # owned or synced, and /dev/null stays what it is.
        before = os.stat("/dev/null")
        self.start()
        self.send(["void@" + DOMAIN], "to nowhere")
        wait_for(lambda: self.queued(), what="the notice in the queue")
        idx, itm = self.queued()[0]
        self.assertIn("fwd: <%s>" % SENDER, idx)
        self.assertIn("Action: failed\nStatus: 5.2.0\n"
                      "Diagnostic-Code: smtp; 550 Error while writing to dropfile\n", itm)
        wait_log(self.m, "Destination /dev/null is not a regular file")
        for q in glob.glob(os.path.join(self.m.work, "q_*")):
            os.unlink(q)
        self.m.stop()
        self.m.settings["check_regulardrop"] = "false"
        self.m.write_conf()
        self.start()
        self.send(["void@" + DOMAIN], "to nowhere again")
        wait_for(lambda: "deliver  date " in self.daily(), what="the delivery record")
        self.assertEqual(self.queued(), [])  # no notice
        after = os.stat("/dev/null")
        self.assertTrue(stat.S_ISCHR(after.st_mode))
        self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                         (before.st_uid, before.st_gid, stat.S_IMODE(before.st_mode)))

    def daily(self):
        return "".join(read(p) for p in glob.glob(os.path.join(self.m.work, "qn*.log")))


if __name__ == "__main__":
    unittest.main()
