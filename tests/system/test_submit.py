"""quarnsubmit, the submission command, run for real: against the real
quarnmta (mail reaching its mailboxes, the relay of "-bs", a server that is
down) and against a stub SMTP server that shows what goes over the wire.

quarnsubmit reads quarn.conf under QUARN_ETC (the server's own settings file
is copied there, with QUARNMTA_PORT and quarnsubmit_temp in it) and writes
its call log under QUARN_PREFIX."""

import glob
import os
import pwd
import shutil
import stat
import unittest

from companions import QUARNSUBMIT, Place
from qnharness import MtaTestCase, TimedTestCase, read, wait_for
from smtpsink import Sink

DOMAIN = "mail.example.test"


class WithServer(MtaTestCase):
    """The real quarnmta; every local name is a user with a mailbox."""

    def setUp(self):
        super().setUp()
        self.p = Place()
        self.addCleanup(self.p.cleanup)
        m = self.make_mta({"authent_method": "brindle"}, start=False)
        m.settings.update({"QUARNMTA_PORT": str(m.port), "quarnsubmit_temp": self.p.spool})
        m.write_conf()
        shutil.copy(m.conf, os.path.join(m.etc, "quarn.conf"))
        self.p.etc = m.etc
        m.start()
        self.m = m

    def submit(self, args, text, **kw):
        return self.p.run([QUARNSUBMIT, "-host", "127.0.0.1"] + args, text, **kw)

    def box(self, name):
        return read(os.path.join(self.m.mail, name))

    def test_t_reaches_to_cc_and_bcc_without_the_bcc_line(self):
        msg = ("To: Bob <bob@%s>\nCc: carl@%s\nBcc: dave@%s\nSubject: three\n\n"
               ".x\nlast\n" % (DOMAIN, DOMAIN, DOMAIN))
        r = self.submit(["-t"], msg)
        self.assertEqual(r.status, 0, r)
        for name in ("bob", "carl", "dave"):
            wait_for(lambda: "Subject: three" in self.box(name), what="the copy of " + name)
            got = self.box(name)
            self.assertNotIn("Bcc", got)
            if name != "dave":
                self.assertNotIn("dave@", got)
            # Added, with the caller's name.
            self.assertRegex(got, r"\nFrom: <%s@[^>\n]+>\n" % pwd.getpwuid(os.getuid()).pw_name)
            self.assertIn("\n\n.x\nlast\n", got)
        log = self.m.log()
        self.assertNotIn("Unknown ini file setting", log)
        self.assertEqual(os.listdir(self.p.spool), [])  # nothing kept once sent

    def test_bs_relays_a_whole_session(self):
        session = ("HELO client.test\r\nMAIL FROM:<ann@far.test>\r\n"
                   "RCPT TO:<erin@%s>\r\nDATA\r\nSubject: relayed\r\n\r\nvia bs\r\n.\r\n"
                   "QUIT\r\n" % DOMAIN)
        r = self.submit(["-bs"], session)
        self.assertEqual(r.status, 0, r)
        codes = [line[:3] for line in r.out.splitlines()]
        self.assertEqual(codes, ["220", "250", "250", "250", "354", "250", "221"], r.out)
        wait_for(lambda: "via bs" in self.box("erin"), what="the relayed message")
        self.assertIn("Subject: relayed", self.box("erin"))

    def test_with_the_server_down_the_message_is_kept(self):
        self.m.stop()
        r = self.submit(["frank@" + DOMAIN], "Subject: later\n\nkeep me\n")
        self.assertEqual(r.status, 75, r)
        self.assertIn("Could not connect to SMTP server 127.0.0.1 %d" % self.m.port, r.err)
        kept = glob.glob(os.path.join(self.p.spool, "quarn*"))
        self.assertEqual(len(kept), 1, r)
        self.assertIn("kept in " + kept[0], r.err)
        self.assertEqual(stat.S_IMODE(os.stat(kept[0]).st_mode), 0o600)
        text = read(kept[0])
        self.assertIn("Subject: later\n", text)
        self.assertIn("\nkeep me\n", text)


class OnTheWire(TimedTestCase):
    """A stub server shows the commands and the text quarnsubmit sends."""

    def setUp(self):
        super().setUp()
        self.p = Place()
        self.addCleanup(self.p.cleanup)

    def sink(self, **kw):
        s = Sink("127.0.0.1", 0, **kw)
        self.addCleanup(s.stop)
        self.p.conf("quarn.conf", {"QUARNMTA_PORT": s.port, "quarnsubmit_temp": self.p.spool,
                                   "host_domain": DOMAIN})
        return s

    def submit(self, args, text, **kw):
        return self.p.run([QUARNSUBMIT, "-host", "127.0.0.1"] + args, text, **kw)

    def test_dots_senders_and_lines_as_callers_give_them(self):
        s = self.sink()
        long_line = "L" * 3000
        r = self.submit(["-f", "ann@far.test", "bob@x.test"],
                        "Subject: s\n\n.x\n%s\n.\nnot sent\n" % long_line)
        self.assertEqual(r.status, 0, r)
        r = self.submit(["-fann@far.test", "-oi", "bob@x.test"], "Subject: s\n\none\n.\ntwo\n")
        self.assertEqual(r.status, 0, r)
        first, second = s.text(0), s.text(1)
        self.assertIn("MAIL FROM:<ann@far.test>\r\nRCPT TO:<bob@x.test>\r\n", first)
        self.assertIn("\r\nFrom: <ann@far.test>\r\nTo: <bob@x.test>\r\n\r\n..x\r\n" +
                      long_line + "\r\n.\r\nQUIT\r\n", first)
        self.assertNotIn("not sent", first)
        self.assertIn("MAIL FROM:<ann@far.test>\r\n", second)
        self.assertIn("\r\none\r\n..\r\ntwo\r\n.\r\n", second)

    def test_a_refused_recipient_is_told_and_the_message_kept(self):
        s = self.sink(replies={"RCPT": ["250 ok", "550 no such user"]})
        r = self.submit(["good@x.test", "bad@x.test"], "Subject: s\n\nbody\n")
        self.assertEqual(r.status, 1, r)
        self.assertIn("Recipient <bad@x.test> refused: 550 no such user", r.err)
        self.assertIn("Message sent to 1 of 2 recipients; kept in ", r.err)
        self.assertEqual(len(os.listdir(self.p.spool)), 1)
        self.assertIn("\r\nbody\r\n.\r\n", s.text())

    def test_a_temporary_refusal_asks_to_try_again(self):
        self.sink(replies={"MAIL": ["451 not now"]})
        r = self.submit(["bob@x.test"], "Subject: s\n\nbody\n")
        self.assertEqual(r.status, 75, r)
        self.assertIn("-ERR Invalid smtp response (451 not now)", r.err)
        self.assertIn("Message not sent; kept in ", r.err)

    @unittest.skipUnless(os.geteuid() == 0, "runs the program as another user")
    def test_the_call_log_names_the_real_user(self):
        self.sink()
        r = self.submit(["-odi", "bob@x.test"], "Subject: s\n\nbody\n", user=65534)
        self.assertEqual(r.status, 0, r)
        log = read(os.path.join(self.p.prefix, "quarnsubmit.log"))
        self.assertRegex(log, r"\n nobody \S*quarnsubmit -host 127\.0\.0\.1 -odi bob@x\.test \n")

    def test_called_as_mailq_or_newaliases(self):
        for name, out in (("mailq", "Use: quarnmtactl s\n"), ("newaliases", "")):
            link = self.p.path(name)
            os.symlink(QUARNSUBMIT, link)
            r = self.p.run([link])
            self.assertEqual((r.status, r.out), (0, out))


if __name__ == "__main__":
    unittest.main()
