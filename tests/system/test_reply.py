"""quarnreply, the auto-responder, run for real: against a stub SMTP server on
its smtpport (who is answered, who is not, the history, the exit codes), and
as a delivery program of the real quarnmta, whose reply reaches the sender's
mailbox.

Its settings file is quarnreply.conf under QUARN_ETC; the program is copied
into the test's own directory, so that its log (its path with ".log") lands
there."""

import os
import shutil
import smtplib
import unittest

from companions import QUARNREPLY, Place
from qnharness import MtaTestCase, TimedTestCase, read, wait_for
from smtpsink import Sink

MESSAGE = ("From: Ann Header <ann-header@far.test>\nTo: <bob@here.test>\n"
           "Subject: lunch?\n\nAre you free?\n")
ENV = {"MAILFROM": "<ann@far.test>", "RCPTTO": "<bob@here.test>"}


class WithStub(TimedTestCase):

    def setUp(self):
        super().setUp()
        self.p = Place()
        self.addCleanup(self.p.cleanup)
        self.prog = self.p.path("quarnreply")
        shutil.copy(QUARNREPLY, self.prog)
        self.reply = self.p.write("away.txt", "I am away.\n.\nBack on Monday.\n")
        self.hist = self.p.path("hist")
        self.sink = Sink("127.0.0.1", 0)
        self.addCleanup(self.sink.stop)
        self.settings(self.sink.port)

    def settings(self, port):
        self.p.conf("quarnreply.conf", {"smtphost": "127.0.0.1", "smtpport": port,
                                        "keep_history": "true", "history_timeout": 1,
                                        "history_path": self.hist})

    def answer(self, msg=MESSAGE, env=ENV, args=()):
        return self.p.run([self.prog, self.reply] + list(args), msg, env=env)

    def test_the_envelope_sender_gets_the_reply_once(self):
        r = self.answer()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.sink.connections(), 1)
        t = self.sink.text(0)
        self.assertIn("MAIL FROM:<>\r\nRCPT TO:<ann@far.test>\r\nDATA\r\n", t)
        self.assertIn("\r\nTo: <ann@far.test>\r\nSubject: Auto-Responder\r\n", t)
        self.assertIn("\r\nX-Autoresponder: Quarnreply\r\n", t)
        self.assertIn("\r\nI am away.\r\n..\r\nBack on Monday.\r\n.\r\n", t)
        his = os.path.join(self.hist, "bo", "bz", "bob@here.test.his")
        self.assertRegex(read(his), r"^\d+ <ann@far\.test>\n$")
        # Within the history period the same sender is not answered again.
        r = self.answer(MESSAGE.replace("lunch?", "again"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("History indicates already replied to this address, stopping.", r.out)
        self.assertEqual(self.sink.connections(), 1)

    def test_robots_lists_and_bounces_get_no_connection(self):
        cases = [
            (MESSAGE, {"MAILFROM": "<MAILER-DAEMON@far.test>", "RCPTTO": "<bob@here.test>"}),
            (MESSAGE.replace("From: Ann Header <ann-header", "From: MAILER-DAEMON <Mailer-Daemon"),
             ENV),
            (MESSAGE, {"MAILFROM": "<>", "RCPTTO": "<bob@here.test>"}),
            ("List-Id: <lunch.far.test>\n" + MESSAGE, ENV),
            ("Precedence: bulk\n" + MESSAGE, ENV),
            ("Auto-Submitted: auto-generated\n" + MESSAGE, ENV),
            ("X-Autoresponder: Quarnreply\n" + MESSAGE, ENV),
        ]
        for msg, env in cases:
            r = self.answer(msg, env)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(self.sink.connections(), 0, msg)
        self.assertFalse(os.path.exists(self.hist))

    def test_the_history_is_named_from_rcptto_only(self):
        for rcpt in ("<../../../etc/evil@x>", "<a/b@here.test>", "", "<>"):
            r = self.answer(env={"MAILFROM": "<ann@far.test>", "RCPTTO": rcpt})
            self.assertEqual(r.status, 0, r)
        # Refused names are not answered; a missing one answers without history.
        self.assertEqual(self.sink.connections(), 1)
        self.assertEqual(sorted(os.listdir(self.p.root)),
                         ["away.txt", "etc", "prefix", "quarnreply", "quarnreply.log", "spool"])

    def test_a_server_that_cannot_be_reached_asks_for_a_retry_which_still_answers(self):
        self.settings(1)  # nothing listens on port 1 of loopback
        r = self.answer()
        self.assertEqual(r.status, 75, r)
        self.assertIn("ERROR: Could not connect to SMTP server {Connection refused}", r.out)
        self.assertEqual(read(self.p.path("quarnreply.log")).count("Could not connect"), 1)
        self.settings(self.sink.port)
        r = self.answer()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.sink.connections(), 1)

    def test_temporary_and_final_refusals(self):
        self.sink.stop()
        for replies, status in (({"RCPT": ["451 later"]}, 75), ({"RCPT": ["550 unknown"]}, 0)):
            s = Sink("127.0.0.1", 0, replies=replies)
            self.addCleanup(s.stop)
            self.settings(s.port)
            r = self.answer()
            self.assertEqual(r.status, status, r)
            self.assertEqual(s.connections(), 1)
            self.assertNotIn("DATA", s.text())
        # Nothing was sent, so nobody is in the history: a retry answers.
        self.assertEqual([f for _, _, fs in os.walk(self.hist) for f in fs], [])

    def test_arguments(self):
        r = self.p.run([self.prog], MESSAGE, env=ENV)
        self.assertEqual(r.status, 1)
        self.assertTrue(r.out.startswith("usage: quarnreply reply-file "), r)
        r = self.p.run([self.prog, "-h"], MESSAGE, env=ENV)
        self.assertEqual(r.status, 0)
        self.assertTrue(r.out.startswith("usage: quarnreply reply-file "), r)
        self.assertNotIn("quarnreply.log", os.listdir(self.p.root))  # nothing made
        r = self.p.run([self.prog, "a.txt", "b.txt"], MESSAGE, env=ENV)
        self.assertNotEqual(r.status, 0)
        self.assertIn("ERROR: More than one filename given for the response message body.\n"
                      "Check all mutiple word arguments are within quotes.\n", r.out)
        r = self.p.run([self.prog, "-echo"], MESSAGE, env=ENV)
        self.assertEqual(r.status, 1)
        self.assertIn("ERROR: No message file was supplied.", r.out)
        self.assertEqual(self.sink.connections(), 0)


@unittest.skipUnless(os.geteuid() == 0, "delivery programs never run as root: only root can switch")
class AsDeliveryProgram(MtaTestCase):

    def test_the_reply_reaches_the_senders_mailbox(self):
        m = self.make_mta(start=False)
        os.chmod(m.root, 0o755)
        prog = os.path.join(m.root, "quarnreply")
        shutil.copy(QUARNREPLY, prog)
        reply = os.path.join(m.root, "away.txt")
        with open(reply, "w") as f:
            f.write("Bob is away.\n")
        os.chmod(reply, 0o644)
        aliases = os.path.join(m.root, "aliases")
        with open(aliases, "w") as f:
            f.write('away: "|%s %s -subject Away"\n' % (prog, reply))
        with open(os.path.join(m.etc, "quarnreply.conf"), "w") as f:
            f.write("smtphost 127.0.0.1\nsmtpport %d\n" % m.port)
        m.settings.update({"alias_file": aliases, "authent_method": "brindle"})
        m.write_conf()
        m.start()
        wait_for(lambda: "** Loading alias file" in m.log(), what="the aliases")
        domain = "mail.example.test"
        with smtplib.SMTP("127.0.0.1", m.port, timeout=30) as s:
            s.sendmail("ann@" + domain, ["away@" + domain],
                       "From: ann@%s\r\nSubject: hello\r\n\r\nare you there?\r\n" % domain)
        box = os.path.join(m.mail, "ann")
        wait_for(lambda: "Bob is away." in read(box), what="the reply in ann's mailbox")
        got = read(box)
        self.assertIn("\nSubject: Away\n", got)
        self.assertIn("\nX-Autoresponder: Quarnreply\n", got)
        self.assertIn("\nAuto-Submitted: auto-replied\n", got)


if __name__ == "__main__":
    unittest.main()
