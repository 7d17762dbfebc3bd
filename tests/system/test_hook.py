"""quarnhook, the re-injector, run for real: against a stub SMTP server (the
rewritten envelope, the exit code of each refusal) and as a delivery program
of the real quarnmta, which it hands the message back to.

quarnhook finds the SMTP server's port as QUARNMTA_PORT in quarn.conf under
QUARN_ETC; the program is copied into the test's own directory, so that its
log (its path with ".log") lands there."""

import glob
import os
import shutil
import smtplib
import unittest

from companions import QUARNHOOK, Place
from qnharness import MtaTestCase, TimedTestCase, read, wait_for
from smtpsink import Sink

MESSAGE = "From: a@old.example\nSubject: hooked\n\n.dot\nbody\n"
DOMAIN = "mail.example.test"


class WithStub(TimedTestCase):

    def setUp(self):
        super().setUp()
        self.p = Place()
        self.addCleanup(self.p.cleanup)
        self.prog = self.p.path("quarnhook")
        shutil.copy(QUARNHOOK, self.prog)

    def sink(self, **kw):
        s = Sink("127.0.0.1", 0, **kw)
        self.addCleanup(s.stop)
        self.p.conf("quarn.conf", {"QUARNMTA_PORT": s.port})
        return s

    def hook(self, args, env=None):
        e = {"MAILFROM": "<a@OLD.example>", "RCPTTO": "<b@here.test>"}
        e.update(env or {})
        return self.p.run([self.prog] + args, MESSAGE, env=e)

    def test_the_envelope_is_rewritten_and_the_message_sent_unchanged(self):
        s = self.sink()
        r = self.hook(["-f<*@old.example><*@new.example>", "-r<*@here.test><*@there.test>"])
        self.assertEqual(r.status, 0, r)
        s.wait_closed()
        t = s.text()
        self.assertIn("MAIL FROM:<a@new.example>\r\nRCPT TO:<b@there.test>\r\nDATA\r\n", t)
        self.assertIn("\r\nFrom: a@old.example\r\nSubject: hooked\r\n\r\n..dot\r\nbody\r\n.\r\n"
                      "QUIT\r\n", t)
        log = read(self.p.path("quarnhook.log"))
        self.assertIn("ERROR: MAIL FROM = (<a@new.example>), RCPT TO = (<b@there.test>)", log)
        self.assertIn("ERROR: Message delivered: 250 queued", log)

    def test_a_refused_recipient_gets_quit_and_the_failure_code(self):
        for reply, status in (("550 no such user", 1), ("451 try later", 75)):
            s = self.sink(replies={"RCPT": [reply]})
            r = self.hook(["-f<*@old.example><*@new.example>"])
            self.assertEqual(r.status, status, r)
            self.assertIn("Recipient (<b@here.test>) rejected: " + reply, r.out)
            s.wait_closed()
            t = s.text()
            self.assertTrue(t.endswith("RCPT TO:<b@here.test>\r\nQUIT\r\n"), t)

    def test_no_server_is_a_temporary_failure_and_no_arguments_the_usage(self):
        self.p.conf("quarn.conf", {"QUARNMTA_PORT": 1})
        r = self.hook(["-debug"])
        self.assertEqual(r.status, 75, r)
        self.assertIn("ERROR: Could not connect to SMTP server {Connection refused}", r.out)
        r = self.p.run([self.prog, "-h"])
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith("usage: quarnhook [-f<pattern1><pattern2>] "), r)
        r = self.p.run([self.prog])
        self.assertEqual(r.status, 1)
        self.assertTrue(r.out.startswith(
            "Usage: quarnhook [-f<pattern1><pattern2>]  [-r<pattern1><pattern2>]\nNOTES:\n"), r)


@unittest.skipUnless(os.geteuid() == 0, "delivery programs never run as root: only root can switch")
class AsDeliveryProgram(MtaTestCase):
    """An alias hands its mail to quarnhook, which gives it back to a server:
    the real quarnmta itself, or a stub that refuses it for now."""

    def start(self, port=None, settings=None):
        m = self.make_mta(start=False)
        os.chmod(m.root, 0o755)
        prog = os.path.join(m.root, "quarnhook")
        shutil.copy(QUARNHOOK, prog)
        aliases = os.path.join(m.root, "aliases")
        with open(aliases, "w") as f:
            f.write('old: "|%s -r<old@*><new@*>"\n' % prog)
        with open(os.path.join(m.etc, "quarn.conf"), "w") as f:
            f.write("QUARNMTA_PORT %d\n" % (port or m.port))
        m.settings.update({"alias_file": aliases, "authent_method": "brindle"})
        m.settings.update(settings or {})
        m.write_conf()
        m.start()
        wait_for(lambda: "** Loading alias file" in m.log(), what="the aliases")
        self.m = m
        return m

    def send(self):
        with smtplib.SMTP("127.0.0.1", self.m.port, timeout=30) as s:
            s.sendmail("ann@far.test", ["old@" + DOMAIN],
                       "Subject: moved\r\n\r\nfor the new address\r\n")

    def queued(self):
        return [(read(i), read(i[:-4] + ".itm"))
                for i in sorted(glob.glob(os.path.join(self.m.work, "q_*.idx")))]

    def test_the_message_comes_back_for_the_rewritten_recipient(self):
        self.start()
        self.send()
        box = os.path.join(self.m.mail, "new")
        wait_for(lambda: "for the new address" in read(box), what="the re-injected message")
        got = read(box)
        self.assertTrue(got.startswith("From ann@far.test "), got[:80])
        self.assertEqual(got.count("\nReceived: "), 2)  # taken in twice
        self.assertFalse(os.path.exists(os.path.join(self.m.mail, "old")))

    def test_a_451_keeps_the_message_in_the_queue(self):
        stub = Sink("127.0.0.1", 0, replies={"RCPT": ["451 not now"]})
        self.addCleanup(stub.stop)
        gw = Sink("127.0.0.1", 0)
        self.addCleanup(gw.stop)
        self.start(port=stub.port, settings={"relay_to": "gw.test",
                                             "gateway": "gw.test [127.0.0.1]:%d" % gw.port})
        self.send()
        wait_for(lambda: "failed for now (status 75)" in self.m.log(), what="the requeue")
        self.assertEqual(stub.connections(), 1)
        # A message queued after it has gone out: the queue has had its passes.
        with smtplib.SMTP("127.0.0.1", self.m.port, timeout=30) as s:
            s.sendmail("ann@" + DOMAIN, ["x@gw.test"], "Subject: later\r\n\r\nafter\r\n")
        wait_for(lambda: "QUIT\r\n" in gw.text(0), what="the later message at the gateway")
        self.assertEqual(stub.connections(), 1)  # not tried again before retry_interval
        q = self.queued()
        self.assertEqual(len(q), 1, q)
        # Kept under the alias it came to, as its first attempt, due a retry
        # interval from when it failed.
        self.assertRegex(q[0][0], r"\nfwd: <old@%s> 1 \d+ " % DOMAIN.replace(".", r"\."))
        self.assertIn("Subject: moved", q[0][1])
        log = self.m.log()
        self.assertNotIn("Delivery program failed", log)
        self.assertNotIn("Possible message loop", "".join(i for _, i in q))


if __name__ == "__main__":
    unittest.main()
