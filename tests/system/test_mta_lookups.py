"""quarnmta's user-lookup method at start-up and VRFY, spoken to for real.

The method comes from authent_method: the platform has no NT user database,
so nt_user (like an unknown word) stops the start-up.  With fake_verify off,
VRFY asks the method: the internal method takes every user, the system
method finds the machine's own accounts (root) in /etc/passwd.
"""

import unittest

from qnharness import MtaTestCase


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


if __name__ == "__main__":
    unittest.main()
