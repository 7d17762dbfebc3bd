"""quarnmta's rule engine on the real server: the rules file varaviz.rul in
the work directory compiled at start-up (before the log is open; what the
compiler said reaches the log once it is) and at a reload, the control
subcommand varaviz_test with its trace and verdict, and the rules over real
SMTP sessions, where the post-DATA pipeline runs them before delivery.

Without a rules file the log says so and mail passes; a rules file that does
not compile is reported with the compiler's messages, and a reload of one
keeps the rules that were working.
"""

import os
import smtplib
import socket

from qnharness import MtaTestCase, wait_for, wait_log
from test_mta_control import PASSWORD, ControlCase, hide

FINAL = "250 "


class RulesStartTest(MtaTestCase):

    def start(self, rules=None):
        mta = self.make_mta({"relay_to": "remote.test"}, start=False)
        if rules is not None:
            with open(os.path.join(mta.work, "varaviz.rul"), "w") as f:
                f.write(rules)
        return mta.start()

    def send(self, mta):
        with smtplib.SMTP("127.0.0.1", mta.port, timeout=10) as s:
            s.helo("client.test")
            code, _ = s.mail("<sender@client.test>")
            self.assertEqual(code, 250)
            code, msg = s.rcpt("<someone@remote.test>")
            if code == 500:
                self.skipTest("RCPT is not served yet")
            self.assertEqual(code, 250, msg)
            code, msg = s.data(b"Subject: hello\r\n\r\nbody\r\n")
            return code, msg.decode(errors="replace")

    def test_without_rules_file_the_log_says_so_and_mail_passes(self):
        mta = self.start()
        wanted = "Compile failed or file doesn't exist (%svaraviz.rul)" % mta.work
        wait_for(lambda: wanted in mta.log(), what="the rules line in the log")
        code, msg = self.send(mta)
        self.assertEqual(code, 250, msg)

    def test_rules_file_is_compiled_at_start(self):
        mta = self.start("if (exists(subject)) then\nprint seen\nend\n")
        wait_for(lambda: "Compiling %svaraviz.rul" % mta.work in mta.log(),
                 what="the compile line in the log")
        self.assertNotIn("Compile failed", mta.log())

    def test_broken_rules_file_shows_the_compiler_messages(self):
        mta = self.start("reject \"open\nif (nosuch(x)) reject y\n")
        wait_for(lambda: "Compile failed" not in mta.log()
                 and "Terminating quote missing, on line 1,  reject \"open" in mta.log(),
                 what="the compiler's message in the log")
        wait_log(mta, "No such function (nosuch) on line 2")




class RulesControlTest(ControlCase):
    """The control subcommands varaviz_test and reload on the real server."""

    MSG = ("To: <a@x.test>\r\nCc: b@x.test\r\nBcc: Friends <c@x.test>\r\n"
           "From: <s@x.test>\r\nIp: 10.0.0.9\r\nSubject: free offer\r\n\r\n"
           "Visit http://x.test/%41bc today\r\n")

    def setUp(self):
        self.m = self.make()

    def put(self, name, text):
        with open(os.path.join(self.m.work, name), "w", newline="") as f:
            f.write(text)

    def trial(self, rules, msg=None):
        self.put("test.rul", rules)
        self.put("msg.txt", msg if msg is not None else self.MSG)
        return self.command(self.m, "varaviz_test msg.txt test.rul")

    def verdict(self, lines):
        for line in lines:
            if line.startswith("ACCEPTED IT") or line.startswith("REJECTED IT"):
                return line
        self.fail("no verdict in %r" % lines)

    def test_compile_messages_reach_the_connection(self):
        out = self.trial("reject \"open\n")
        self.assertIn("Terminating quote missing, on line 1,  reject \"open", out)
        out = self.trial("if (nosuch(a)) reject x\ncall nosuch(b)\n")
        self.assertIn("No such function (nosuch) on line 1", out)
        self.assertIn("Invalid expression on line 2 nosuch...", out)
        self.assertIn("Compile of (%stest.rul) failed (No Error)" % self.m.work, out)
        # The server's log carries no trace lines of the test.
        self.assertNotIn("dfilter: Compile", self.m.log())

    def test_verdicts(self):
        cases = [
            ("setflag(a)\nif (evalflags(\"A || B && C\")) reject expr\n",
             "ACCEPTED IT (No Rule Applied)"),
            ("setflag(a)\nsetflag(c)\nif (evalflags(\"A || B && C\")) reject expr\n",
             "REJECTED IT (line 3: expr)"),
            ("if (rexp(urls,\"x\\.test/Abc\")) reject url\n", "REJECTED IT (line 1: url)"),
            ("if (strcmp(sender-ip,\"10.0.0.9\")) and (strcmp(return-path,\"<s@x.test>\")) "
             "reject env\n", "REJECTED IT (line 1: env)"),
            ("drop quietly\n", "REJECTED IT (999 Drop line 1: quietly)"),
        ]
        for rules, want in cases:
            self.assertEqual(self.verdict(self.trial(rules)), want, rules)

    def test_one_of_three_recipients_rejected(self):
        out = self.trial("recipients\nif (strcmp(recipient,\"b@x.test\")) reject nob\n"
                            "end recipients\n")
        self.assertEqual(self.verdict(out), "ACCEPTED IT (line 2: nob)")
        self.assertIn("Recipient (<b@x.test>) Bounced 570 b@x.test line 2: nob", out)
        self.assertIn("Recipient (<a@x.test>) Accepted ", out)
        self.assertIn("Recipient (<c@x.test>) Accepted ", out)

    def test_rexpstore_counts_over_three_messages(self):
        rules = "if (rexpstore(subject,\"offer\",ids) = 3) reject third\n"
        got = [self.verdict(self.trial(rules)) for _ in range(3)]
        self.assertEqual(got, ["ACCEPTED IT (No Rule Applied)"] * 2 +
                         ["REJECTED IT (line 1: third)"])

    def test_spam_header_written_into_the_message_file(self):
        out = self.trial("call spamdetect(\"0.6\",one)\ncall spamdetect(\"0.6\",two)\n")
        self.assertEqual(self.verdict(out), "ACCEPTED IT (No Rule Applied)")
        with open(os.path.join(self.m.work, "msg.txt"), newline="") as f:
            text = f.read()
        self.assertIn("\r\nX-SpamDetect: *: 1.200000 two,one\r\n\r\nVisit", text)

    def test_files_outside_the_work_directory_are_refused(self):
        out = self.command(self.m, "varaviz_test ../quarn.conf")
        self.assertFalse(any(l.startswith("ACCEPTED") or l.startswith("REJECTED")
                             for l in out), out)

    def test_reload_with_broken_rules_keeps_the_old_ones(self):
        self.put("varaviz.rul", "reject everything\n")
        out = self.command(self.m, "reload")
        self.assertIn("+OK successfully reloaded config file", out)
        wait_for(lambda: "Compiling %svaraviz.rul" % self.m.work in self.m.log(),
                 what="the reload's compile")
        self.put("varaviz.rul", "call nosuch(x)\n")
        self.command(self.m, "reload")
        wait_for(lambda: "Keeping the rules compiled before" in self.m.log(),
                 what="the broken reload in the log")
        wait_log(self.m, "Compile failed or file doesn't exist (%svaraviz.rul)" % self.m.work)


DOMAIN = "mail.example.test"


class RulesSmtpTest(ControlCase):
    """The rules over real SMTP sessions: the post-DATA pipeline runs them
    before local delivery into the internal method's mailboxes."""

    def start_with(self, rules):
        m = self.make_mta({"authent_method": "brindle", "relay_to": "remote.test",
                           "suspend_domain": "remote.test,example.org"}, start=False)
        with open(os.path.join(m.work, "varaviz.rul"), "w") as f:
            f.write(rules)
        with open(os.path.join(m.work, "ctlpass.dat"), "w") as f:
            f.write(hide(PASSWORD, socket.gethostname()))
        m.start()
        return m

    def send(self, m, to, msg):
        """The final reply of DATA: (code, text)."""
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            s.mail("<alice@example.org>")
            for r in to:
                code, text = s.rcpt(r)
                self.assertEqual(code, 250, text)
            code, text = s.data(msg)
            return code, text.decode(errors="replace")

    def drop(self, m, name):
        try:
            with open(os.path.join(m.mail, name)) as f:
                return f.read()
        except OSError:
            return ""

    def test_one_of_three_recipients_rejected(self):
        m = self.start_with("recipients\n"
                            "if (strcmp(recipient,\"bob@%s\")) reject nobob\n"
                            "end recipients\n" % DOMAIN)
        code, text = self.send(m, ["<%s@%s>" % (u, DOMAIN) for u in ("bob", "carol", "dave")],
                               b"Subject: three\r\n\r\nbody\r\n")
        self.assertEqual(code, 250, text)
        for u in ("carol", "dave"):
            wait_for(lambda: "Subject: three\n" in self.drop(m, u), what="the copy of " + u)
        self.assertEqual(self.drop(m, "bob"), "")

    def test_drop_answers_delivered_and_delivers_nothing(self):
        m = self.start_with("if (isin(subject,bulk)) drop quiet\n")
        code, text = self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: bulk mail\r\n\r\nbody\r\n")
        self.assertEqual((code, text), (250, "Message delivered OK"))
        code, _ = self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: normal\r\n\r\nbody\r\n")
        self.assertEqual(code, 250)
        wait_for(lambda: "Subject: normal\n" in self.drop(m, "bob"), what="the normal message")
        self.assertNotIn("bulk mail", self.drop(m, "bob"))

    def test_reject_urls_and_rexpstore(self):
        m = self.start_with("if (rexp(urls,\"x\\.test/Abc\")) reject \"bad link\"\n"
                            "if (rexpstore(subject,\"offer\",ids) = 3) reject third\n")
        code, text = self.send(m, ["<bob@%s>" % DOMAIN],
                               b"Subject: x\r\n\r\nsee http://x.test/%41bc\r\n")
        self.assertEqual(code, 570, text)
        self.assertIn("bad link", text)
        got = [self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: an offer\r\n\r\nbody\r\n")[0]
               for _ in range(3)]
        self.assertEqual(got, [250, 250, 570])

    def test_spam_header_in_the_delivered_mail(self):
        m = self.start_with("call spamdetect(\"0.7\",one)\ncall spamdetect(\"0.5\",two)\n")
        code, _ = self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: scored\r\n\r\nbody\r\n")
        self.assertEqual(code, 250)
        wait_for(lambda: "Subject: scored\n" in self.drop(m, "bob"), what="the message")
        self.assertIn("X-SpamDetect: *: 1.200000 two,one\n", self.drop(m, "bob"))
        self.assertNotIn("\r", self.drop(m, "bob"))

    def test_a_broken_reload_keeps_the_old_rules_working(self):
        m = self.start_with("if (isin(subject,forbidden)) reject \"not here\"\n")
        with open(os.path.join(m.work, "varaviz.rul"), "w") as f:
            f.write("call nosuch(x)\n")
        self.assertIn("+OK successfully reloaded config file", self.command(m, "reload"))
        code, text = self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: forbidden\r\n\r\nx\r\n")
        self.assertEqual(code, 570, text)
        os.unlink(os.path.join(m.work, "varaviz.rul"))
        self.command(m, "reload")
        code, _ = self.send(m, ["<bob@%s>" % DOMAIN], b"Subject: forbidden\r\n\r\nx\r\n")
        self.assertEqual(code, 250)


if __name__ == "__main__":
    import unittest
    unittest.main()
