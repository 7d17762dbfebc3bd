"""Mail from quarnmta to a POP3 client through quarnbox, end to end.

Both servers run from one settings file in a temporary directory, on free
loopback ports: Python's smtplib hands messages to quarnmta, whose local
delivery appends them to the user's drop file; Python's poplib (and, when
it is installed, the POP3 client mpop, run as a user runs it) fetches them
from quarnbox, which bursts the drop file into its store at login.
"""

import email
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from qnharness import Box, BoxTestCase, Mta, POP_DOMAIN, read, wait_for

USER = "bob@" + POP_DOMAIN
SENDER = "alice@example.org"

MESSAGES = [
    "From: Alice <alice@example.org>\r\nTo: bob@%s\r\nSubject: first\r\n\r\n"
    "Hello Bob.\r\n.A line that begins with a dot\r\n..and one with two\r\n" % POP_DOMAIN,
    "From: Alice <alice@example.org>\r\nSubject: second\r\n\r\n"
    + "".join("line %04d of a longer message, to fill a few chunks\r\n" % i
              for i in range(600)),
    "From: Alice <alice@example.org>\r\nSubject: third\r\n\r\nFrom here on\r\nthe end\r\n",
]


class FetchTestCase(BoxTestCase):

    def start_both(self, settings=None):
        m = Mta({"oneline_stats": "false"})
        self.addCleanup(m.cleanup)
        b = Box(settings, mta=m)
        b.add_user("bob", "bob-secret")
        m.start()
        b.start()
        self.addCleanup(b.stop)
        self.addCleanup(m.stop)
        return m, b

    def send_all(self, m):
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            for msg in MESSAGES:
                self.assertEqual(s.sendmail(SENDER, [USER], msg), {})

    def login(self, b):
        p = b.pop()
        self.addCleanup(p.close)
        self.assertEqual(p.user(USER), b"+OK bob nice to hear from you - password required")
        self.assertEqual(p.pass_("bob-secret"), b"+OK bob has 3 mail messages")
        return p


class Fetch(FetchTestCase):

    def test_mail_sent_by_smtp_is_fetched_by_pop3(self):
        m, b = self.start_both()
        self.send_all(m)
        drop = read(b.drop("bob"))
        self.assertEqual(drop.count("\nSubject: "), 3)

        p = self.login(b)
        # The drop file was moved into the store at login.
        self.assertEqual(os.path.getsize(b.drop("bob")), 0)
        count, total = p.stat()
        self.assertEqual(count, 3)
        resp, listing, _ = p.list()
        self.assertEqual(resp, b"+OK 3 (%d)" % total)
        sizes = {int(n): int(s) for n, s in (l.split() for l in listing)}
        self.assertEqual(sorted(sizes), [1, 2, 3])
        self.assertEqual(sum(sizes.values()), total)
        resp, uidls, _ = p.uidl()
        self.assertEqual(resp, b"+OK 3 (%d)" % total)
        uidl = {int(n): u for n, u in (l.split() for l in uidls)}
        self.assertEqual(len(set(uidl.values())), 3)

        # TOP n 0: the header with the server's lines, and no body.
        resp, top, _ = p.top(1, 0)
        self.assertEqual(resp, b"+OK %d octets" % sizes[1])
        self.assertIn(b"Subject: first", top)
        self.assertEqual(top[-1], b"")
        self.assertNotIn(b"Hello Bob.", top)
        self.assertEqual(top[-2], b"Status: U")

        # RETR: the sent message, byte for byte, with the lines the servers
        # add (Received and the envelope lines of delivery before it, the
        # store's X-QUARNBOX, X-UIDL and Status at the end of the header).
        for n, sent in enumerate(MESSAGES, 1):
            resp, lines, octets = p.retr(n)
            self.assertEqual(resp, b"+OK %d octets" % sizes[n])
            got = b"\r\n".join(lines) + b"\r\n"
            self.assertEqual(len(got), sizes[n], "the size announced is the size sent")
            sent_head, sent_body = sent.encode().split(b"\r\n\r\n", 1)
            got_head, got_body = got.split(b"\r\n\r\n", 1)
            self.assertEqual(got_body, sent_body)
            head = got_head.split(b"\r\n")
            self.assertTrue(head[0].startswith(b"Received: from "), head[0])
            for line in sent_head.split(b"\r\n"):
                self.assertIn(line, head)
            self.assertEqual(head[-3:], [b"X-QUARNBOX: Version number supressed",
                                         b"X-UIDL: " + uidl[n], b"Status: U"])
            parsed = email.message_from_bytes(got)
            self.assertEqual(parsed["Return-Path"], "<%s>" % SENDER)

        # The sizes stay exact after RETR, and LAST knows what was read.
        resp, listing, _ = p.list()
        self.assertEqual({int(n): int(s) for n, s in (l.split() for l in listing)}, sizes)
        self.assertEqual(p._shortcmd("LAST"), b"+OK 3")

        self.assertEqual(p.dele(2), b"+OK ")
        self.assertEqual(p.stat(), (2, total - sizes[2]))
        with self.assertRaises(Exception) as cm:
            p.retr(2)
        self.assertIn(b"-ERR message 2 is marked as deleted or moved", cm.exception.args[0])
        self.assertEqual(p.quit(), b"+OK bye bob")

        # A second session sees what is left, under the same identifiers.
        p2 = b.pop()
        self.addCleanup(p2.close)
        p2.user(USER)
        self.assertEqual(p2.pass_("bob-secret"), b"+OK bob has 2 mail messages")
        resp, uidls2, _ = p2.uidl()
        self.assertEqual([l.split()[1] for l in uidls2], [uidl[1], uidl[3]])
        resp, lines, _ = p2.retr(2)
        self.assertIn(b"Subject: third", lines)
        self.assertIn(b"From here on", lines)
        self.assertEqual(p2.quit(), b"+OK bye bob")

        # The files of the store: the indexes, the bins, the user's _inf
        # file, the user index, and one statistics line per session.
        store = b.drop("bob") + ".bin"
        self.assertEqual(sorted(f for f in os.listdir(store) if not f.startswith("bin0")),
                         ["bin.idx", "msg.idx"])
        self.assertTrue(any(f.startswith("bin0") and f.endswith(".dat")
                            for f in os.listdir(store)))
        for f in os.listdir(store):
            self.assertEqual(os.stat(os.path.join(store, f)).st_mode & 0o777, 0o600, f)
        self.assertIn("hbna 0\n", read(b.drop("bob") + "_inf"))
        b.stop()
        self.assertEqual(b.proc.returncode, 0)
        with open(os.path.join(b.work, "users.idx"), "rb") as f:
            idx = f.read()
        self.assertEqual(len(idx), 12 + 88)
        self.assertEqual(idx[:4], b"1.6\0")
        self.assertEqual(idx[12:12 + 7], b"p1_bob\0")
        stats = [f for f in os.listdir(b.work) if re.fullmatch(r"quarnbox[A-Z][a-z]{2}\d\d\.stats", f)]
        self.assertEqual(len(stats), 1)
        lines = read(os.path.join(b.work, stats[0])).splitlines()
        self.assertEqual(len(lines), 2)
        first = lines[0].split(" ")
        self.assertEqual(first[2:5], ["p1_bob", "127.0.0.1", "3"])
        self.assertEqual(int(first[5]), total)
        self.assertLessEqual(int(first[0]), int(first[1]))

    @unittest.skipUnless(shutil.which("mpop"), "mpop is not installed")
    def test_a_real_pop3_client_fetches_the_mail(self):
        m, b = self.start_both()
        self.send_all(m)
        home = tempfile.mkdtemp(prefix="qnmpop-")
        self.addCleanup(shutil.rmtree, home, True)
        mbox = os.path.join(home, "inbox")
        open(mbox, "w").close()
        conf = os.path.join(home, "mpoprc")
        with open(conf, "w") as f:
            f.write("defaults\n"
                    "tls off\n"
                    "auth user\n"
                    "account quarn\n"
                    "host 127.0.0.1\n"
                    "port %d\n"
                    "user %s\n"
                    "password bob-secret\n"
                    "delivery mbox %s\n"
                    "keep off\n"
                    "uidls_file %s/uidls\n" % (b.pop_port, USER, mbox, home))
        os.chmod(conf, 0o600)
        r = subprocess.run(["mpop", "-C", conf, "quarn"], env=dict(os.environ, HOME=home),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        box = read(mbox)
        self.assertEqual(box.count("\nSubject: "), 3)
        self.assertIn("Hello Bob.\n.A line that begins with a dot\n..and one with two\n", box)
        self.assertIn("line 0599 of a longer message", box)
        # keep off: mpop deleted what it fetched, and quarnbox applied it.
        p = b.pop()
        self.addCleanup(p.close)
        p.user(USER)
        self.assertEqual(p.pass_("bob-secret"), b"+OK bob has 0 mail messages")
        self.assertEqual(p.stat(), (0, 0))
        p.quit()


if __name__ == "__main__":
    unittest.main()
