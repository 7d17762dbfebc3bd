"""quarnmta's DATA over a real socket: where the data ends, and the refusals
at its end.

The data of a message ends only at CR LF "." CR LF.  Each test sends the whole
exchange at once, with a command after the message, so the order of the
replies shows where the server took the data to end: a sequence that ended
it too early would make the rest of the message arrive as commands.

A sender listed as "vanish" in bad_mail is taken without recipients, so DATA
runs without RCPT; a message refused as a mail loop is kept as loop01.ded in
the work directory, where the tests read what the server stored.  Tests that
need recipients skip themselves while RCPT is not served.
"""

import os
import smtplib
import unittest

from qnharness import MtaTestCase, read

START = "354 Command DATA Start mail input; end with <CRLF>.<CRLF>"
# The final reply of an accepted message comes from delivery, once delivery
# and the queue keep it.
FINAL = ("250 Command DATA Processed mail data Ok",)
MX_LOOP = "501 Command DATA found possible MX loop"
TOO_BIG = "552 Message size exceeds fixed maximum message size"


def received(n):
    return "".join("Received: from hop%d.test\r\n" % i for i in range(n))


class DataTestCase(MtaTestCase):

    def start(self, settings=None):
        s = {"bad_mail": "vanish *@vanish.test", "relay_to": "remote.test"}
        s.update(settings or {})
        return self.make_mta(s)

    def session(self, mta, sender="<who@vanish.test>"):
        c = self.client(mta)
        self.assertTrue(c.line().startswith("220 "))
        c.send("HELO client.test\r\nMAIL FROM:%s\r\n" % sender)
        self.assertTrue(c.line().startswith("250 "))
        self.assertEqual(c.line(), "250 Command MAIL OK")
        return c

    def exchange(self, c, data, after="NOOP\r\n", count=3):
        """Sends DATA, the data and one more command at once; the replies."""
        c.send(b"DATA\r\n" + data + after.encode())
        return [c.line() for _ in range(count)]

    def need_rcpt(self, c, address):
        c.send("RCPT TO:%s\r\n" % address)
        r = c.line()
        if r.startswith("500 Command rcpt not recognised"):
            self.skipTest("RCPT is not served yet")
        self.assertTrue(r.startswith("250 "), r)

    def loopfile(self, mta, n=1):
        return os.path.join(mta.work, "loop%02d.ded" % n)


class EndOfData(DataTestCase):

    def test_only_crlf_dot_crlf_ends_the_data(self):
        m = self.start()
        vectors = [b"\n.\n", b"\r.\r", b"\r\n.\n", b"\n.\r\n", b"\r.\r\n", b"\r\n.\r"]
        for v in vectors:
            with self.subTest(vector=v):
                c = self.session(m)
                data = b"Subject: vector\r\n\r\nbefore" + v + b"after\r\n.\r\n"
                replies = self.exchange(c, data)
                self.assertEqual(replies[0], START)
                self.assertIn(replies[1], FINAL)
                self.assertEqual(replies[2], "250 Command NOOP OK")

    def test_a_lone_dot_between_crlf_ends_the_data_at_once(self):
        m = self.start()
        c = self.session(m)
        replies = self.exchange(c, b"Subject: s\r\n\r\nbody\r\n.\r\n", after="NOOP\r\nNOOP\r\n",
                                count=4)
        self.assertEqual(replies[0], START)
        self.assertIn(replies[1], FINAL)
        self.assertEqual(replies[2:], ["250 Command NOOP OK"] * 2)
        # The same connection takes the next message.
        c.send("MAIL FROM:<again@vanish.test>\r\n")
        self.assertEqual(c.line(), "250 Command MAIL OK")

    def test_stored_message_as_received(self):
        """What the server stores, read from the loop file of a refused loop:
        its own Received line first, the store's own marks gone, dot-stuffing
        kept, and a "." that came without CR LF around it stored as ".."."""
        m = self.start()
        c = self.session(m)
        data = (received(31).encode() +
                b"X-UIDL: forged\r\nStatus: RO\r\nSubject: kept\r\n\r\n"
                b"line one\r\n..stuffed\r\nbare\n.\nend\r\n.\r\n")
        replies = self.exchange(c, data, count=3)
        self.assertEqual(replies, [START, MX_LOOP, "250 Command NOOP OK"])
        stored = read(self.loopfile(m))
        first, rest = stored.split("\n", 1)
        self.assertTrue(first.startswith(
            "Received: from client.test ([127.0.0.1]) by mail.example.test ; "), first)
        self.assertEqual(rest, "".join("Received: from hop%d.test\n" % i for i in range(31)) +
                         "Subject: kept\n\nline one\n..stuffed\nbare\n..\nend\n")
        self.assertNotIn("\r", stored)
        self.assertEqual([f for f in os.listdir(m.work) if f.startswith("m_")], [])

    def test_message_without_a_blank_line_gets_a_body_and_loops_rotate(self):
        m = self.start()
        for subject in ("first", "second"):
            c = self.session(m)
            replies = self.exchange(c, (received(31) + "Subject: %s\r\n.\r\n" % subject).encode())
            self.assertEqual(replies[1], MX_LOOP)
        self.assertTrue(read(self.loopfile(m)).endswith(
            "Subject: second\n\n[This message had no body]\n"))
        self.assertIn("Subject: first\n", read(self.loopfile(m, 2)))

    def test_thirty_received_lines_pass(self):
        m = self.start()
        c = self.session(m)
        replies = self.exchange(c, (received(30) + "\r\nbody\r\n.\r\n").encode())
        self.assertIn(replies[1], FINAL)
        self.assertFalse(os.path.exists(self.loopfile(m)))


class WithRecipients(DataTestCase):

    def test_message_over_the_size_limit_is_refused_after_its_end(self):
        m = self.start({"max_msgsize": "2"})
        c = self.session(m, "<s@example.org>")
        self.need_rcpt(c, "<someone@remote.test>")
        body = b"".join(b"%04d %s\r\n" % (i, b"x" * 90) for i in range(100))
        replies = self.exchange(c, b"Subject: big\r\n\r\n" + body + b".\r\n")
        self.assertEqual(replies, [START, TOO_BIG, "250 Command NOOP OK"])
        self.assertEqual([f for f in os.listdir(m.work) if f.startswith("m_")], [])

    def test_the_limit_crossed_inside_a_long_line_still_ends_the_data(self):
        # The line is longer than the server's read cut (4,088 bytes), so the
        # limit falls in the middle of it; the "." after it must still end
        # the data.  Single-line bodies of 10 KB and 100 KB, and a header
        # line that is too long, each followed by more lines.
        m = self.start({"max_msgsize": "10"})
        cases = {
            "one 10 KB line": b"Subject: big\r\n\r\n" + b"y" * 10240 + b"\r\n",
            "one 100 KB line, then more": b"Subject: big\r\n\r\n" + b"y" * 102400 + b"\r\nz\r\n",
            "a long header line": b"Subject: " + b"h" * 20000 + b"\r\n\r\nbody\r\n",
        }
        for what, data in cases.items():
            with self.subTest(what):
                c = self.session(m, "<s@example.org>")
                self.need_rcpt(c, "<someone@remote.test>")
                replies = self.exchange(c, data + b".\r\n")
                self.assertEqual(replies, [START, TOO_BIG, "250 Command NOOP OK"])
                c.close()

    def test_smtplib_sends_a_message(self):
        m = self.start()
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.helo("client.test")
            code, text = s.docmd("MAIL", "FROM:<s@example.org>")
            self.assertEqual(code, 250)
            code, text = s.docmd("RCPT", "TO:<someone@remote.test>")
            if code == 500:
                self.skipTest("RCPT is not served yet")
            self.assertEqual(code, 250)
            code, text = s.data("Subject: hello\r\n\r\n.leading dot\r\nbody\r\n")
            self.assertEqual(code, 250)
            self.assertEqual(s.noop()[0], 250)


if __name__ == "__main__":
    unittest.main()
