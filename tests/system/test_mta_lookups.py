"""quarnmta's user-lookup method at start-up, VRFY and RCPT, spoken to for real.

The method comes from authent_method: the platform has no NT user database,
so nt_user (like an unknown word) stops the start-up.  With fake_verify off,
VRFY asks the method: the internal method takes every user, the system
method finds the machine's own accounts (root) in /etc/passwd.  With the
authentication processes (the stand-in tests/fixtures/authent.py, which
knows every user and dies when asked for one whose name begins with "die")
an RCPT is answered once every lookup it started is in: an alias of 300
users reaches all 300 mailboxes, and one that names a user whose lookup
fails is refused for now, with nothing delivered.
"""

import os
import smtplib
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log

AUTHENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                       "authent.py")


def ask(client, line):
    client.send(line + "\r\n")
    return client.reply()


class StartUp(MtaTestCase):

    def test_methods_this_platform_cannot_have_stop_the_start(self):
        for word, text in [("nt_user", "*** FATAL *** nt_user lookups only work on NT platforms"),
                           ("ldap", "*** FATAL *** Unknown user lookup method")]:
            m = self.make_mta({"authent_method": word}, start=False)
            status, out = m.run(["-i", m.conf, "-nofork"])
            self.assertNotEqual(status, 0, word)
            self.assertIn(text, out)
            self.assertIn(text, m.log())


class Verify(MtaTestCase):

    def test_vrfy_by_the_lookup_method(self):
        for method, line, want in [
                ("unix_user", "VRFY root", "250 <root@mail.example.test>"),
                ("unix_user", "VRFY <ROOT@other.test>", "250 <root@other.test>"),
                ("unix_user", "VRFY nosuchuser", "550 String does not match anything."),
                ("brindle", "VRFY bob", "250 <bob@mail.example.test>")]:
            m = self.make_mta({"authent_method": method, "fake_verify": "false"})
            c = self.client(m)
            self.assertTrue(c.line().startswith("220 "))
            self.assertEqual(ask(c, line), [want], (method, line))
            self.assertEqual(ask(c, "NOOP"), ["250 Command NOOP OK"])
            m.stop()


class ExternalLookups(MtaTestCase):

    def make(self, aliases):
        m = self.make_mta(start=False)
        path = os.path.join(m.root, "aliases")
        with open(path, "w") as f:
            f.write(aliases)
        m.settings.update({"authent_method": "external",
                           "authent_process": "%s %s" % (AUTHENT, m.root),
                           "authent_number": "4", "alias_file": path})
        m.write_conf()
        m.start()
        return m

    def test_an_alias_of_300_users_reaches_every_one(self):
        users = ["u%d" % i for i in range(1, 301)]
        m = self.make("crowd: " + ", ".join(users) + "\n")
        with smtplib.SMTP("127.0.0.1", m.port, timeout=50) as s:
            s.ehlo("client.example.test")
            self.assertEqual(s.mail("<alice@example.org>")[0], 250)
            self.assertEqual(s.rcpt("<crowd@mail.example.test>"),
                             (250, b"Command RCPT User found OK"))
            self.assertEqual(s.data("Subject: to all\r\n\r\nhello\r\n")[0], 250)
        missing = [u for u in users if "Subject: to all" not in read(os.path.join(m.mail, u))]
        self.assertEqual(missing, [])
        self.assertNotIn("Lookup queue is full", m.log())

    def test_a_lookup_that_fails_refuses_the_rcpt_for_now(self):
        m = self.make("team: ann, die1, bea\n")
        c = self.client(m)
        self.assertTrue(c.line().startswith("220 "))
        for line, want in [("HELO client.example.test", "250 "),
                           ("MAIL FROM:<alice@example.org>", "250 "),
                           ("RCPT TO:<team@mail.example.test>", "450 "),
                           ("DATA", "503 ")]:
            c.send(line + "\r\n")
            self.assertEqual(c.reply()[0][:4], want, line)
        wait_log(m, "Authent died on request (lookup die1)")
        # The others of the alias are not delivered without it.
        for u in ("ann", "bea"):
            self.assertFalse(os.path.exists(os.path.join(m.mail, u)), u)
        # The connection goes on, and the lookups with a new process.
        for line, want in [("RCPT TO:<ann@mail.example.test>", "250 "), ("DATA", "354 ")]:
            c.send(line + "\r\n")
            self.assertEqual(c.reply()[0][:4], want, line)
        c.send("Subject: just ann\r\n\r\nhello\r\n.\r\n")
        self.assertEqual(c.reply()[0][:4], "250 ")
        self.assertIn("Subject: just ann", read(os.path.join(m.mail, "ann")))
        self.assertFalse(os.path.exists(os.path.join(m.mail, "bea")))


if __name__ == "__main__":
    unittest.main()
