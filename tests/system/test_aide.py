"""System tests of the mailbox maintenance slave quarnaide: the real program
on two pipes, as the POP3 server runs it, with the store's files checked
after each request."""

import email.utils
import os
import unittest

from aidefixture import (QUARNAIDE, AideHome, FlockHeld, Piped, mbox_message, read, read_index,
                         wait_for)
from qnharness import POP_DOMAIN, BoxTestCase, TimedTestCase

OLD = "Mon, 5 Jan 2004 10:00:00 +0100"


def young():
    return email.utils.formatdate(localtime=False)


class AideTestCase(TimedTestCase):
    def home(self, settings=None):
        h = AideHome(settings)
        self.addCleanup(h.cleanup)
        return h

    def write_drop(self, h, messages, user="bob"):
        with open(h.drop(user), "w", newline="") as f:
            f.write("".join(messages))
        os.chmod(h.drop(user), 0o600)

    def burst(self, h, slave, user="bob"):
        self.assertEqual(slave.ask("burst %s %s" % (h.drop(user), user)),
                         "+OK %s Burst done" % user)
        return read_index(os.path.join(h.store(user), "msg.idx"))


class RequestTest(AideTestCase):
    def test_replies_to_bad_requests_one_line_each(self):
        h = self.home()
        s = h.start()
        cases = [
            ("", "-ERR  Invalid command: "),
            ("   \t ", "-ERR  Invalid command: "),
            ("frobnicate /x/y bob", "-ERR bob Invalid command: frobnicate"),
            ("BURST %s bob" % h.drop(), "-ERR bob Invalid command: BURST"),
            ("expire %s bob" % h.drop(), "-ERR Expire error: missing parameters"),
            ("expire %s bob age 3" % h.drop(), "-ERR Expire error: no size in {age 3}"),
            ("expire %s bob size 10" % h.drop(), "-ERR Expire error: no age "),
            ("expire %s bob size 10 age 3" % h.drop(),
             "-ERR Expire error: error loading msg index for bob"),
            ("burst %s ../etc" % h.drop(), "-ERR Burst error: invalid user name or drop path"),
            ("burst /x/\x01y bob", "-ERR Burst error: invalid user name or drop path"),
            ("x" * 3000, "-ERR Invalid command: request line too long"),
        ]
        for req, want in cases:
            with self.subTest(req=req[:40]):
                self.assertEqual(s.ask(req), want)
        # Nothing was left unanswered or answered twice: exit ends it at once.
        s.send("exit")
        self.assertIsNone(s.line())
        self.assertEqual(s.wait(), 0)
        self.assertIn("QuarnAide 3.1a Closing", h.log())
        self.assertIn("QuarnAide 3.1a Starting", h.log())

    def test_end_of_input_ends_quietly_and_settings_come_from_the_command_line(self):
        h = self.home()
        os.rename(h.conf, os.path.join(h.root, "other.conf"))
        s = h.start(["-i", os.path.join(h.root, "other.conf")])
        self.assertEqual(s.ask("nothing"), "-ERR  Invalid command: nothing")
        s.close_input()
        self.assertIsNone(s.line())
        self.assertEqual(s.wait(), 0)
        self.assertNotIn("Closing", h.log())

    def test_start_without_settings_fails_and_without_manager_password_runs(self):
        h = self.home()
        self.assertFalse(os.path.exists(os.path.join(h.work, "ctlpass.dat")))
        s = h.start()
        self.assertEqual(s.ask("x"), "-ERR  Invalid command: x")
        os.unlink(h.conf)
        bad = h.start()
        self.assertIsNone(bad.line())
        self.assertNotEqual(bad.wait(), 0)


class BurstTest(AideTestCase):
    def test_burst_stores_every_message_and_empties_the_drop(self):
        h = self.home()
        msgs = [mbox_message("a@example.test", "one", OLD),
                mbox_message("b@example.test", "two", young(), size=3000),
                mbox_message("c@example.test", "three")]
        self.write_drop(h, msgs)
        s = h.start()
        idx = self.burst(h, s)
        self.assertEqual(len(idx), 3)
        self.assertEqual(os.path.getsize(h.drop()), 0)
        self.assertFalse(os.path.exists(h.drop() + ".old"))
        with open(os.path.join(h.store(), "bin00000.dat"), "rb") as f:
            data = f.read()
        for subject in (b"Subject: one", b"Subject: two", b"Subject: three"):
            self.assertIn(subject, data)
        self.assertIn("Burst of", h.log())
        # A second burst with nothing new leaves the store as it was.
        idx2 = self.burst(h, s)
        self.assertEqual([r["offset"] for r in idx2], [r["offset"] for r in idx])

    @unittest.skipUnless(os.geteuid() == 0, "gives files to another owner")
    def test_the_fresh_drop_file_keeps_its_owner(self):
        h = self.home()
        self.write_drop(h, [mbox_message("a@example.test", "one", OLD)])
        os.chown(h.drop(), 54321, 54322)
        s = h.start()
        self.assertEqual(len(self.burst(h, s)), 1)
        st = os.stat(h.drop())
        # The owner stays; the group is the store's choice (check_gid, else mail).
        self.assertEqual((st.st_size, st.st_uid), (0, 54321))
        self.assertEqual(st.st_mode & 0o777, 0o600)


class ExpireTest(AideTestCase):
    def stocked(self, settings=None):
        h = self.home(settings)
        msgs = [mbox_message("old-large@example.test", "old large", OLD, size=2000),
                mbox_message("old-small@example.test", "old small", OLD),
                mbox_message("young@example.test", "young large", young(), size=2000),
                mbox_message("nodate@example.test", "no date", None, size=2000),
                mbox_message("bad@example.test", "bad date", "5 January 2004 10:00", size=2000),
                mbox_message("crlf@example.test", "old crlf", "Tue, 03 Feb 04 23:30 -0130",
                             size=2000, crlf=True)]
        self.write_drop(h, msgs)
        s = h.start()
        self.assertEqual(len(self.burst(h, s)), 6)
        return h, s

    def test_expiry_removes_old_large_messages_and_appends_its_notice(self):
        h, s = self.stocked()
        reply = s.ask("expire %s bob size 1000 age 30" % h.drop())
        words = reply.split()
        self.assertEqual(words[0], "+OK")
        self.assertEqual(words[1], "2")
        self.assertGreaterEqual(int(words[2]), 4)
        self.assertEqual(words[3:], ["bob", "Expire", "done"])
        idx = read_index(os.path.join(h.store(), "msg.idx"))
        self.assertEqual(len(idx), 4)
        notice = read(h.drop())
        self.assertTrue(notice.startswith("From postmaster@example.test  "), notice[:80])
        for text in ("\nTo: bob\n", "\nFrom: postmaster@example.test\n",
                     "\nSubject: Expiry of old mail\n\n",
                     "Your e-mail account contained 2 old messages,\n",
                     " which have been expired.  Details of these messages follow.\n\n",
                     "contact postmaster@example.test.\n"):
            self.assertIn(text, notice)
        # Last expired first; each summary holds its header lines in order.
        crlf = notice.index("From: crlf@example.test Subject: old crlf Date: Tue, 03 Feb 04")
        large = notice.index("From: old-large@example.test Subject: old large Date: " + OLD)
        self.assertLess(crlf, large)
        self.assertNotIn("young", notice)
        self.assertNotIn("\r", notice)
        # The notice is mail of its own: the next burst stores it.
        idx = self.burst(h, s)
        self.assertEqual(len(idx), 5)
        with open(os.path.join(h.store(), "bin00000.dat"), "rb") as f:
            data = f.read()
        self.assertIn(b"Subject: Expiry of old mail", data)
        # A second expiry finds nothing more: nothing rewritten, no notice.
        before = os.stat(os.path.join(h.store(), "msg.idx")).st_mtime_ns
        self.assertEqual(s.ask("expire %s bob size 1000 age 30" % h.drop()),
                         "+OK 0 0 bob Expire done")
        self.assertEqual(os.stat(os.path.join(h.store(), "msg.idx")).st_mtime_ns, before)
        self.assertEqual(os.path.getsize(h.drop()), 0)

    def test_notice_waits_for_the_delivery_sides_flock(self):
        h, s = self.stocked()
        lock = FlockHeld(h.drop())
        self.addCleanup(lock.release)
        s.send("expire %s bob size 1000 age 30" % h.drop())
        wait_for(lambda: "Expire of 2/6 messages for bob" in h.log(), what="the expiry")
        self.assertFalse(s.ready(0.3))
        self.assertEqual(os.path.getsize(h.drop()), 0)
        lock.release()
        self.assertTrue(s.line().startswith("+OK 2 "))
        self.assertIn("Subject: Expiry of old mail", read(h.drop()))

    def test_notice_waits_for_the_drop_files_dot_lock(self):
        h, s = self.stocked({"lock_id": "t1"})
        with open(h.drop() + ".lock", "w"):
            pass
        s.send("expire %s bob size 1000 age 30" % h.drop())
        wait_for(lambda: "Expire of 2/6 messages for bob" in h.log(), what="the expiry")
        self.assertFalse(s.ready(0.3))
        self.assertEqual(os.path.getsize(h.drop()), 0)
        os.unlink(h.drop() + ".lock")
        self.assertTrue(s.line(timeout=30).startswith("+OK 2 "))
        self.assertIn("Subject: Expiry of old mail", read(h.drop()))
        self.assertFalse(os.path.exists(h.drop() + ".lock"))

    def test_damaged_stores_fail_and_keep_their_files(self):
        h, s = self.stocked()
        idx = os.path.join(h.store(), "msg.idx")
        with open(idx, "rb") as f:
            good = f.read()
        req = "expire %s bob size 1000 age 30" % h.drop()
        # A wrong version, a count past the limit, records missing.
        for bad in (b"9.9\0\0\0\0\0" + good[8:], good[:8] + b"\xff\xff\xff\x7f" + good[12:],
                    good[:16 + 44 * 3]):
            with self.subTest(bad=bad[:12]):
                with open(idx, "wb") as f:
                    f.write(bad)
                self.assertEqual(s.ask(req), "-ERR Expire error: error loading msg index for bob")
                with open(idx, "rb") as f:
                    self.assertEqual(f.read(), bad)
        with open(idx, "wb") as f:
            f.write(good)
        # The bin of the first old message is gone: nothing is written back.
        first = read_index(idx)[0]
        os.rename(os.path.join(h.store(), "bin00000.dat"), os.path.join(h.root, "bin.save"))
        self.assertEqual(s.ask(req), "-ERR Expire error: openbin failed for %d %d"
                         % (first["offset"], first["bin"]))
        with open(idx, "rb") as f:
            self.assertEqual(f.read(), good)
        self.assertEqual(os.path.getsize(h.drop()), 0)
        os.rename(os.path.join(h.root, "bin.save"), os.path.join(h.store(), "bin00000.dat"))
        self.assertTrue(s.ask(req).startswith("+OK 2 "))

    def test_template_and_its_tags(self):
        h, s = self.stocked()
        with open(os.path.join(h.root, "expire.tpl"), "w") as f:
            f.write("Dear user, %%x gone (ask %%s).\n%%m"
                    "From here on %%q end\n")
        self.assertTrue(s.ask("expire %s bob size 1000 age 30" % h.drop()).startswith("+OK 2 "))
        notice = read(h.drop())
        self.assertIn("Dear user, 2 gone (ask postmaster@example.test).\n", notice)
        self.assertIn("From: crlf@example.test Subject: old crlf", notice)
        self.assertIn("\n>From here on %UNKNOWN TAG end\n", notice)
        self.assertNotIn("Your e-mail account", notice)

    def test_notify_off_expires_without_a_notice(self):
        h, s = self.stocked({"notify_expire": "false"})
        self.assertTrue(s.ask("expire %s bob size 1000 age 30" % h.drop()).startswith("+OK 2 "))
        self.assertEqual(len(read_index(os.path.join(h.store(), "msg.idx"))), 4)
        self.assertEqual(os.path.getsize(h.drop()), 0)
        self.assertIn("would have notified user bob of expiry, but notify_expire is false",
                      h.log())

    def test_one_expired_message_gets_the_singular_words(self):
        h = self.home()
        self.write_drop(h, [mbox_message("a@example.test", "gone", OLD, size=2000),
                            mbox_message("b@example.test", "stays", young(), size=2000)])
        s = h.start()
        self.burst(h, s)
        self.assertTrue(s.ask("expire %s bob size 0 age 1" % h.drop()).startswith("+OK 1 "))
        notice = read(h.drop())
        self.assertIn("Your e-mail account contained 1 old message,\n", notice)
        self.assertIn(" which has been expired.", notice)


class LogTest(AideTestCase):
    def test_logs_rotate_at_max_log_size(self):
        h = self.home({"max_log_size": "1000", "separate_logs": "true"})
        s = h.start()
        for i in range(80):
            self.assertEqual(s.ask("expire /x bob%d" % i),
                             "-ERR Expire error: missing parameters")
        for gen in ("quarnaide1.log", "quarnaide2.log"):
            self.assertTrue(os.path.exists(os.path.join(h.work, gen)), gen)
        self.assertIn("start of fresh log after rotation", h.log())
        # Each file is rotated at the size, one line past it at most.
        self.assertLess(os.path.getsize(os.path.join(h.work, "quarnaide.log")), 1200)
        self.assertLess(os.path.getsize(os.path.join(h.work, "quarnaide1.log")), 1200)
        self.assertTrue(os.path.exists(os.path.join(h.work, "quarnaide_error1.log")))
        self.assertFalse(os.path.exists(os.path.join(h.work, "quarnaide5.log")))
        self.assertIn("Error: expire: no params", read(os.path.join(h.work, "quarnaide_error.log")))

    def test_missing_log_directory_does_not_stop_the_replies(self):
        h = self.home({"log_path": "/nonexistent/dir/"})
        s = h.start()
        self.assertEqual(s.ask("hello"), "-ERR  Invalid command: hello")
        s.send("exit")
        self.assertIsNone(s.line())
        self.assertEqual(s.wait(), 0)


class WithPopServerTest(BoxTestCase):
    """The slave's work seen through quarnbox: the store it writes is the
    one the POP3 server's login finds."""

    def test_burst_and_expiry_then_a_pop_login(self):
        b = self.make_box(start=False)
        b.add_user("bob", "bob-secret")
        b.put_mail("bob", ["From: a@example.org\nSubject: old one\nDate: %s\n\n%s" %
                           (OLD, "old text\n" * 300),
                           "From: a@example.org\nSubject: new one\nDate: %s\n\nnew\n" % young()])
        slave = Piped([QUARNAIDE, "-i", b.conf], b.root, b.env())
        self.addCleanup(slave.kill)
        self.assertEqual(slave.ask("burst %s bob" % b.drop("bob")), "+OK bob Burst done")
        self.assertTrue(slave.ask("expire %s bob size 1000 age 30" % b.drop("bob"))
                        .startswith("+OK 1 "))
        b.start()
        self.addCleanup(b.stop)
        p = b.pop()
        self.addCleanup(p.close)
        p.user("bob@" + POP_DOMAIN)
        self.assertEqual(p.pass_("bob-secret"), b"+OK bob has 2 mail messages")
        subjects = []
        for i in (1, 2):
            lines = p.retr(i)[1]
            subjects += [l for l in lines if l.startswith(b"Subject:")]
        self.assertEqual(subjects, [b"Subject: new one", b"Subject: Expiry of old mail"])
        p.quit()


if __name__ == "__main__":
    unittest.main()
