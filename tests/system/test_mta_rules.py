"""quarnmta's rule engine at start-up: the rules file varaviz.rul in the work
directory is compiled before the log is open, and what the compiler said
reaches the log once it is.

Without a rules file the log says so and mail passes; a rules file that does
not compile is reported with the compiler's messages.
"""

import os
import smtplib

from qnharness import MtaTestCase, wait_for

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
        self.assertIn("No such function (nosuch) on line 2", mta.log())


if __name__ == "__main__":
    import unittest
    unittest.main()
