"""quarnmta's local delivery, spoken to for real with smtplib.

Local users come from the internal lookup method (every name is a user whose
drop file is drop_path followed by the name); remote recipients are in the
relay_to domain and stay in the queue: the settings hold that domain and the
sender's (suspend_domain), so that the outbound side sends neither the queued
mail nor the notices while a test reads them.
The tests read the drop files, the maildirs, the queue files and the daily
log the server writes.  The last test kills the server at random moments
while several sessions send, restarts it, and checks that every message that
was answered 250 is whole in the mailbox or the queue.

Tests skip themselves while RCPT or DATA is not served.
"""

import fcntl
import glob
import os
import random
import re
import select
import signal
import smtplib
import socket
import threading
import time
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log
from smtpsink import Sink

DOMAIN = "mail.example.test"
SENDER = "alice@example.org"
DATE = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}"
RFCDATE = r"[A-Z][a-z]{2}, \d\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}"


def leftovers(m):
    """Work files that hold something of a message: a channel keeps its
    last message file ("m_N.old") and envelope, emptied once its connection
    ends, for its next connection."""
    return [f for f in glob.glob(os.path.join(m.work, "m_*"))
            if not (f.endswith((".old", ".env")) and os.path.getsize(f) == 0)]


class DeliveryTestCase(MtaTestCase):

    def start(self, settings=None):
        s = {"authent_method": "brindle", "relay_to": "remote.test",
             "suspend_domain": "remote.test,example.org", "oneline_stats": "true"}
        s.update(settings or {})
        m = self.make_mta(s)
        self.need_data(m)
        return m

    def need_data(self, m):
        c = self.client(m)
        c.line()
        c.send("HELO probe.test\r\nMAIL FROM:<p@probe.test>\r\nRCPT TO:<probe@%s>\r\n" % DOMAIN)
        c.line()
        c.line()
        r = c.line()
        if r.startswith("500 Command rcpt not recognised"):
            self.skipTest("RCPT is not served yet")
        c.send("RSET\r\nMAIL FROM:<p@probe.test>\r\nDATA\r\n")
        c.line()
        c.line()
        r = c.line()
        if r.startswith("500 Command data not recognised"):
            self.skipTest("DATA is not served yet")
        c.close()

    def send(self, m, to, msg, sender=SENDER):
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            return s.sendmail(sender, to, msg)

    def drop(self, m, name):
        return read(os.path.join(m.mail, name))

    def queued(self, m):
        """The queue's message files with their envelopes, oldest first."""
        out = []
        for idx in sorted(glob.glob(os.path.join(m.work, "q_*.idx")),
                          key=lambda p: int(re.search(r"q_(\d+)", p).group(1))):
            out.append((read(idx), read(idx[:-4] + ".itm")))
        return out

    def notices(self, m, n=1):
        """The queue once the notices the server sends are in it: a notice
        is queued without the reply waiting for it."""
        wait_for(lambda: len(self.queued(m)) >= n, what="the notice in the queue")
        return self.queued(m)

    def daily(self, m):
        return "".join(read(p) for p in glob.glob(os.path.join(m.work, "qn*.log")))


class Mbox(DeliveryTestCase):

    def test_a_message_lands_in_the_mbox_as_the_drop_format_says(self):
        m = self.start()
        msg = ("Subject: hello\r\n\r\nFrom the start\r\n.leading dot\r\n"
               ">From quoted\r\nlast line\r\n")
        self.send(m, ["bob@" + DOMAIN], msg)
        got = self.drop(m, "bob")
        want = (r"From alice@example\.org  " + DATE + r"\n"
                r"Received: from client\.example\.test \(\[127\.0\.0\.1\]\) by mail\.example\.test ; "
                + RFCDATE + r"\n"
                r"Subject: hello\n"
                r"X-Rcpt-To: <bob@mail\.example\.test>\n"
                r"Message-ID: <\d+@mail\.example\.test>\n"
                r"Return-Path: <alice@example\.org>\n"
                r"Date: " + RFCDATE + r"\n"
                r"\n"
                r">From the start\n"
                r"\.leading dot\n"
                r">>From quoted\n"
                r"last line\n\Z")
        self.assertRegex(got, want)
        wait_log(lambda: self.daily(m), "deliver  date ")
        # The second message follows after an empty line.
        self.send(m, ["bob@" + DOMAIN], "Subject: second\r\n\r\nagain\r\n")
        got = self.drop(m, "bob")
        self.assertRegex(got, r"\nlast line\n\nFrom alice@example\.org  " + DATE +
                         r"\nReceived: [^\n]*\nSubject: second\n")
        self.assertEqual(os.stat(os.path.join(m.mail, "bob")).st_mode & 0o7777, 0o600)

    def test_local_and_remote_recipients_of_one_message(self):
        m = self.start()
        self.send(m, ["bob@" + DOMAIN, "carol@remote.test", "dave@remote.test"],
                  "Subject: both\r\n\r\nbody\r\n")
        self.assertIn("Subject: both\n", self.drop(m, "bob"))
        q = self.queued(m)
        self.assertEqual(len(q), 1)
        self.assertIn("fwd: <carol@remote.test> 0 0 ? 0 None\n", q[0][0])
        self.assertIn("fwd: <dave@remote.test> 0 0 ? 0 None\n", q[0][0])
        self.assertIn("Subject: both\n", q[0][1])
        self.assertEqual(glob.glob(os.path.join(m.work, "m_*.tmp")), [])

    def test_maildir(self):
        m = self.start({"use_maildir": "true"})
        self.send(m, ["bob@" + DOMAIN], "Subject: md\r\n\r\nbody\r\n")
        self.send(m, ["bob@" + DOMAIN], "Subject: md2\r\n\r\nbody\r\n")
        # The maildir of the internal method's users carries ".mdir".
        md = os.path.join(m.mail, "bob.mdir")
        self.assertEqual(sorted(os.listdir(md)), ["cur", "new", "tmp"])
        self.assertEqual(os.listdir(os.path.join(md, "tmp")), [])
        files = os.listdir(os.path.join(md, "new"))
        self.assertEqual(len(files), 2)
        texts = sorted(read(os.path.join(md, "new", f)) for f in files)
        self.assertTrue(all(t.startswith("Received: ") for t in texts), texts)
        self.assertIn("Subject: md\n", texts[0] + texts[1])

    def test_quota_refusal_leaves_a_notice_a_record_and_a_report(self):
        m = self.start({"user_quota": "1"})  # 1024 bytes
        self.send(m, ["bob@" + DOMAIN], "Subject: big\r\n\r\n" + "x" * 2000 + "\r\n")
        got = self.drop(m, "bob")
        self.assertNotIn("x" * 2000, got)
        self.assertRegex(got, r"\AFrom alice@example\.org  " + DATE + r"\n"
                         r"From: POSTMASTER@mail\.example\.test\nTo: <bob@mail\.example\.test>\n")
        self.assertIn("Subject: Quota exceeded\n\n<alice@example.org> attempted to send a "
                      "message to you, but you had exceeded your quota\nquota of 1 kbytes.\n", got)
        wait_log(lambda: self.daily(m),
                 re.compile(r"quotahit  date [^\n]* from <alice@example\.org> to "
                            r"bob@mail\.example\.test rcpt <bob@mail\.example\.test> "
                            r"size \d{9}"))
        q = self.notices(m)
        self.assertEqual(len(q), 1)
        self.assertIn("fwd: <alice@example.org> 0 0 ? 0 None", q[0][0])
        self.assertIn("revpath: <>\n", q[0][0])
        self.assertIn("Status: 5.2.2\nDiagnostic-Code: smtp; 500 Recipient exceeded email quota\n",
                      q[0][1])

    def test_a_symlinked_drop_file_is_refused(self):
        m = self.start()
        target = os.path.join(m.root, "elsewhere")
        with open(target, "w") as f:
            f.write("precious\n")
        os.symlink(target, os.path.join(m.mail, "bob"))
        self.send(m, ["bob@" + DOMAIN], "Subject: link\r\n\r\nbody\r\n")
        self.assertEqual(read(target), "precious\n")
        wait_log(m, "*** Error *** Destination %sbob is not a regular file" % m.mail)
        q = self.notices(m)
        self.assertEqual(len(q), 1)
        self.assertIn("Diagnostic-Code: smtp; 500 Error while writing to dropfile", q[0][1])
        self.assertNotIn("deliver  date ", wait_log(lambda: self.daily(m), "fileerr   date "))

    def test_drop_max(self):
        m = self.start({"drop_max": "1"})
        path = os.path.join(m.mail, "bob")
        with open(path, "w") as f:
            f.write("o" * 2000)
        self.send(m, ["bob@" + DOMAIN], "Subject: full\r\n\r\nbody\r\n")
        self.assertEqual(read(path), "o" * 2000)
        wait_log(m, "is too big (1k)")
        q = self.notices(m)
        self.assertEqual(len(q), 1)
        self.assertIn("Diagnostic-Code: smtp; 500 Recipient exceeded dropfile size quota", q[0][1])


CUT = 4088  # the longest piece the server reads a line in


class LongLines(DeliveryTestCase):
    """Body lines longer than the read cut arrive in pieces; the piece after
    a cut is the middle of a line, never a line start: no dot is removed,
    no "From " quoted, and a "." there never ends the data.  Both the
    mailbox and the queue (what a later hop gets) hold the lines whole."""

    # (line as the message has it, line as the mailbox holds it when that
    # differs); the client dot-stuffs the lines, and the queue's message
    # file holds them in that dot-stuffed form.
    LINES = [
        ("a" * CUT + ".tail" + "b" * 1000, None),
        ("a" * CUT + "From here on", None),
        ("a" * CUT + ".", None),
        ("a" * CUT + "..", None),
        ("a" * CUT, None),
        ("a" * (CUT - 1), None),
        ("a" * (CUT + 1), None),
        ("d" * CUT + ".e" + "f" * (CUT - 2) + "From x" + "g" * 3000, None),
        ("." + "c" * 5000, None),
        (".." + "c" * 5000, None),
        ("From " + "h" * 6000, ">From " + "h" * 6000),
        (">From " + "i" * CUT, ">>From " + "i" * CUT),
    ]

    def same_lines(self, got, want):
        """Line by line, naming the first difference briefly."""
        g, w = got.split("\n"), want.split("\n")
        for i, (a, b) in enumerate(zip(g, w)):
            if a != b:
                at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]),
                          min(len(a), len(b)))
                self.fail("line %d differs at byte %d (lengths %d, %d): %r != %r"
                          % (i, at, len(a), len(b), a[at - 3:at + 8], b[at - 3:at + 8]))
        self.assertEqual(len(g), len(w), "lines: %r" % [len(x) for x in g])

    def message(self, tag):
        body = "".join(line + "\r\n" for line, _ in self.LINES)
        return "Subject: %s\r\n\r\n%sEND %s\r\n" % (tag, body, tag)

    def test_long_lines_reach_the_mailbox_and_the_queue_whole(self):
        m = self.start()
        for tag, raw in (("smtplib", False), ("raw", True)):
            with self.subTest(client=tag):
                msg = self.message(tag)
                if raw:
                    # Sent in one write with the next command behind it: a
                    # "." that ended the data early would turn the rest of
                    # the message into commands.
                    c = self.client(m)
                    self.assertTrue(c.line().startswith("220 "))
                    stuffed = "".join(("." + l if l.startswith(".") else l) + "\r\n"
                                      for l in msg.split("\r\n")[:-1])
                    c.send("HELO raw.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<bob@%s>\r\n"
                           "RCPT TO:<long@remote.test>\r\nDATA\r\n%s.\r\nNOOP\r\n"
                           % (SENDER, DOMAIN, stuffed))
                    replies = [c.line() for _ in range(7)]
                    self.assertEqual(replies[5], "250 Command DATA Processed mail data Ok")
                    self.assertEqual(replies[6], "250 Command NOOP OK")
                else:
                    self.send(m, ["bob@" + DOMAIN, "long@remote.test"], msg)
                mbox = self.drop(m, "bob")
                start = mbox.index("Subject: %s\n" % tag)
                body = mbox[mbox.index("\n\n", start) + 2:]
                body = body[:body.index("END %s\n" % tag)]
                want = "".join((boxed if boxed is not None else line) + "\n"
                               for line, boxed in self.LINES)
                self.same_lines(body, want)
                itm = [i for _, i in self.queued(m) if ("Subject: %s\n" % tag) in i]
                self.assertEqual(len(itm), 1)
                qbody = itm[0][itm[0].index("\n\n") + 2:]
                qwant = "".join(("." + l if l.startswith(".") else l) + "\n"
                                for l, _ in self.LINES) + "END %s\n" % tag
                self.same_lines(qbody, qwant)

    def test_long_lines_in_a_maildir(self):
        m = self.start({"use_maildir": "true"})
        self.send(m, ["bob@" + DOMAIN], self.message("md"))
        new = os.path.join(m.mail, "bob.mdir", "new")
        files = os.listdir(new)
        self.assertEqual(len(files), 1)
        text = read(os.path.join(new, files[0]))
        body = text[text.index("\n\n") + 2:]
        want = "".join((boxed if boxed is not None else line) + "\n"
                       for line, boxed in self.LINES) + "END md\n"
        self.same_lines(body, want)


class ClientGoesAway(DeliveryTestCase):

    def test_a_client_that_leaves_during_delivery_still_has_its_message_delivered(self):
        """The client closes after its "." while the mailbox is locked by
        someone else: the delivery goes on once the lock is free, no work
        file is left, and the next client on the same channel is served."""
        m = self.start()
        path = os.path.join(m.mail, "bob")
        with open(path, "w"):
            pass
        holder = open(path, "r+")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        c = self.client(m)
        self.assertTrue(c.line().startswith("220 "))
        c.send("HELO gone.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<bob@%s>\r\nDATA\r\n"
               "Subject: left early\r\n\r\nbody\r\n.\r\n" % (SENDER, DOMAIN))
        for _ in range(4):
            c.line()
        wait_for(lambda: "drop file (%s)" % path in m.log(), what="the delivery to start")
        c.close()
        fcntl.flock(holder, fcntl.LOCK_UN)
        wait_for(lambda: "Subject: left early\n" in read(path), what="the delivery")
        wait_for(lambda: not leftovers(m), what="no work file left")
        self.send(m, ["bob@" + DOMAIN], "Subject: next\r\n\r\nbody\r\n")
        self.assertIn("Subject: next\n", read(path))


class WorkFiles(DeliveryTestCase):

    def test_a_work_file_reused_by_the_next_connection_holds_nothing_of_the_last(self):
        """A connection per message: the message file and envelope of the
        first connection are emptied when it ends and taken up by the next
        connection on the channel; the message processor, which is handed
        the message file, sees the same file (its inode) holding only the
        new message.  No probe connection comes first, so both connections
        are served on the first channel."""
        m = self.make_mta(start=False)
        script = os.path.join(m.root, "copier.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nn=$(ls %s/seen.*.ino 2>/dev/null | wc -l)\n'
                    'stat -c "%%i %%n" "$1" > %s/seen.$n.ino\n'
                    'cat "$1" > %s/seen.$n\nexit 0\n' % (m.root, m.root, m.root))
        os.chmod(script, 0o755)
        m.settings.update({"authent_method": "brindle", "oneline_stats": "true",
                           "message_process": script + " $FILE",
                           "message_process_action": "* accept"})
        m.write_conf()
        m.start()
        secret = "".join("SECRET line %04d %s\r\n" % (i, "s" * 60) for i in range(300))
        self.send(m, ["bob@" + DOMAIN, "carol@" + DOMAIN],
                  "Subject: first\r\n\r\n" + secret)
        seen0 = read(os.path.join(m.root, "seen.0"))
        self.assertEqual(seen0.count("SECRET line"), 300)
        ino0, name0 = read(os.path.join(m.root, "seen.0.ino")).split()
        kept = name0[:-len(".tmp")] + ".old"
        env = name0[:-len(".tmp")] + ".env"
        # Between the connections both files wait, empty.
        # The server cuts the two one after the other: wait for both.
        wait_for(lambda: os.path.exists(kept) and os.path.getsize(kept) == 0
                 and os.path.getsize(env) == 0,
                 what="the message file and envelope emptied at the connection's end")
        self.assertEqual(str(os.stat(kept).st_ino), ino0)

        self.send(m, ["bob@" + DOMAIN], "Subject: second\r\n\r\nshort\r\n")
        seen1 = read(os.path.join(m.root, "seen.1"))
        ino1, name1 = read(os.path.join(m.root, "seen.1.ino")).split()
        self.assertEqual((ino1, name1), (ino0, name0), "the same file, taken up again")
        self.assertIn("Subject: second\n", seen1)
        self.assertIn("\nshort\n", seen1)
        self.assertNotIn("SECRET", seen1)
        self.assertNotIn("first", seen1)
        # What the mailbox got: each message whole, nothing of one in the other.
        messages = self.drop(m, "bob").split("\nFrom ")
        self.assertEqual(len(messages), 2)
        self.assertEqual(messages[0].count("SECRET line"), 300)
        self.assertNotIn("SECRET", messages[1])
        self.assertIn("Subject: second", messages[1])
        wait_for(lambda: os.path.getsize(kept) == 0 and os.path.getsize(env) == 0,
                 what="the files emptied again")


    def test_a_shorter_message_after_a_longer_one_carries_nothing_of_it(self):
        """Plain local delivery and the queue read the message file through
        the descriptor the channel keeps, with the length the end of data
        left: a shorter message written over a longer one, on the same
        connection and on the next one, reaches the mailbox and the queue
        whole and with nothing of the longer one's tail."""
        m = self.start()
        bob, remote = "bob@" + DOMAIN, "x@remote.test"
        tail = "".join("LONGTAIL %04d %s\r\n" % (i, "t" * 70) for i in range(200))
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            s.sendmail(SENDER, [bob], "Subject: long\r\n\r\n" + tail)
            s.sendmail(SENDER, [bob, remote], "Subject: short\r\n\r\nshort body\r\n")
        wait_for(lambda: not leftovers(m), what="the work files emptied")
        self.send(m, [bob], "Subject: shorter\r\n\r\nend\r\n")
        messages = self.drop(m, "bob").split("\nFrom ")
        self.assertEqual(len(messages), 3)
        self.assertEqual(messages[0].count("LONGTAIL"), 200)
        for got, subject, body in ((messages[1], "short", "short body"),
                                   (messages[2], "shorter", "end")):
            self.assertNotIn("LONGTAIL", got)
            self.assertIn("Subject: %s\n" % subject, got)
            self.assertTrue(got.endswith("\n\n%s\n" % body), got[-200:])
        (idx, itm), = self.queued(m)
        self.assertRegex(itm, r"\AReceived: [^\n]+\nSubject: short\n"
                         r"Message-ID: <\d+@mail\.example\.test>\n\nshort body\n\Z")
        self.assertIn("fwd: <x@remote.test>", idx)
        wait_for(lambda: not leftovers(m), what="the work files emptied again")
        self.assertEqual(glob.glob(os.path.join(m.work, "m_*.tmp")), [])

    def test_a_data_that_comes_while_the_last_files_are_emptied_waits_for_them(self):
        """The disk workers empty the files a connection leaves; the next
        connection's DATA, when it comes first, waits (its channel paused)
        until they are, and its message holds nothing of the last one.  The
        test holds the emptying at a FIFO the server's cuts read first."""
        m = self.make_mta(start=False)
        gate = os.path.join(m.root, "cutgate")
        os.mkfifo(gate)
        env = m.env()
        env["QUARNMTA_TEST_CUT_GATE"] = gate
        m.env = lambda: env
        m.settings.update({"authent_method": "brindle", "oneline_stats": "true"})
        m.write_conf()
        m.start()
        bob = "bob@" + DOMAIN
        secret = "".join("SECRET line %04d %s\r\n" % (i, "s" * 60) for i in range(300))
        self.send(m, [bob, "carol@" + DOMAIN], "Subject: first\r\n\r\n" + secret)
        # The next connection is served on the same channel once it is free.
        wait_for(lambda: "Freeing channel" in m.log(), what="the first connection's end")
        kept = glob.glob(os.path.join(m.work, "m_*.old"))
        self.assertEqual(len(kept), 1)
        self.assertGreater(os.path.getsize(kept[0]), 20000, "the cut is held")

        c = self.client(m)
        self.assertTrue(c.line().startswith("220"))
        c.send("HELO client.example.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\n" % (SENDER, bob))
        for _ in range(3):
            self.assertTrue(c.line().startswith("250"))
        c.send("DATA\r\n")
        wait_for(lambda: "paused by chan.cpp" in m.log(), what="DATA waiting for the cut")
        self.assertEqual(select.select([c.sock], [], [], 0)[0], [], "no answer yet")

        def release():
            try:
                fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return False  # the cut has not opened it yet
            os.close(fd)
            return True
        wait_for(release, what="the held cut reading its gate")
        self.assertTrue(c.line().startswith("354"))
        c.send("Subject: second\r\n\r\nshort\r\n.\r\n")
        self.assertTrue(c.line().startswith("250"))
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("221"))

        messages = self.drop(m, "bob").split("\nFrom ")
        self.assertEqual(len(messages), 2)
        self.assertEqual(messages[0].count("SECRET line"), 300)
        self.assertNotIn("SECRET", messages[1])
        self.assertIn("Subject: second", messages[1])
        self.assertTrue(messages[1].endswith("\n\nshort\n\n") or
                        messages[1].endswith("\n\nshort\n"), messages[1][-200:])
        wait_for(lambda: not leftovers(m), what="the work files emptied again")


class Queue(DeliveryTestCase):

    def test_2500_recipients_give_three_pairs_that_survive_a_restart(self):
        """qfile_split 1000: pairs of 1000, 1000 and 500 recipient lines, each
        with the whole message, in their exact format; a restart keeps them
        as they are and counts them."""
        m = self.start()
        rcpts = ["r%04d@remote.test" % i for i in range(2500)]
        self.send(m, rcpts, "Subject: many\r\n\r\n.dot line\r\nbody\r\n")
        q = self.queued(m)
        self.assertEqual(len(q), 3)
        idx_re = re.compile(
            r"\Acomment: QUARNMTA v3\.1a que entry\nformat: 1\.0\narchive: 0\n"
            r"itmsize: (\d+)\nmsgid: (\d+@mail\.example\.test)\ndomain: client\.example\.test\n"
            r"lastdate: (\d+)\nlasttime: [^\n]+\narrived: \3\nrevpath: <alice@example\.org>\n"
            r"flags: 0\nenvid: \?\n((?:fwd: <r\d{4}@remote\.test> 0 0 \? 0 None\n)+)\Z")
        seen = []
        for idx, itm in q:
            got = idx_re.match(idx)
            self.assertIsNotNone(got, idx[:400])
            seen.append(re.findall(r"<(r\d{4}@remote\.test)>", got.group(4)))
            self.assertRegex(itm, r"\AReceived: from client\.example\.test \(\[127\.0\.0\.1\]\) "
                             r"by mail\.example\.test ; [^\n]+\nSubject: many\n"
                             r"Message-ID: <" + re.escape(got.group(2)) + r">\n\n"
                             r"\.\.dot line\nbody\n\Z")
            # The size of the message as it was handed over, without the
            # Message-ID line the queue added.
            self.assertEqual(int(got.group(1)),
                             len(itm) - len("Message-ID: <%s>\n" % got.group(2)))
        self.assertEqual(sorted(len(s) for s in seen), [500, 1000, 1000])
        self.assertEqual(sorted(sum(seen, [])), rcpts)
        before = [(idx, itm) for idx, itm in q]
        m.stop()
        m.start()
        self.assertEqual(self.queued(m), before)
        # The restart counts them: the next message gets a number of its own.
        self.send(m, ["again@remote.test"], "Subject: again\r\n\r\nx\r\n")
        q = self.queued(m)
        self.assertEqual(len(q), 4)
        self.assertEqual(q[:3], before)


class CrashSafety(DeliveryTestCase):
    """Sessions send while the server is killed; 250 means kept."""

    time_limit = 120
    ROUNDS = 6
    SESSIONS = 4

    def sender(self, port, tag, acked, stop):
        n = 0
        while not stop.is_set():
            n += 1
            mid = "%s-%d" % (tag, n)
            to = ["bob@" + DOMAIN] if n % 3 else ["bob@" + DOMAIN, "x@remote.test"]
            msg = ("Subject: %s\r\n\r\nBEGIN %s\r\n%s\r\nEND %s\r\n"
                   % (mid, mid, ("line of %s\r\n" % mid) * 200, mid))
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=5) as s:
                    s.ehlo("crash.test")
                    s.sendmail(SENDER, to, msg)
                    acked.append((mid, len(to) > 1))
            except (OSError, smtplib.SMTPException):
                time.sleep(0.01)

    def kill_rounds(self, m, rng, least, most, after_kill=None):
        """ROUNDS times: SESSIONS senders for a random while, the server
        killed (after_kill(m) then), started again for the next round.  The
        acknowledged messages."""
        acked = []
        for r in range(self.ROUNDS):
            if r:
                m.start()
            stop = threading.Event()
            threads = [threading.Thread(target=self.sender,
                                        args=(m.port, "r%ds%d" % (r, i), acked, stop))
                       for i in range(self.SESSIONS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(least, most))
            m.proc.send_signal(signal.SIGKILL)
            m.proc.wait()
            stop.set()
            for t in threads:
                t.join()
            m.out.close()
            m.out = None
            if after_kill:
                after_kill(m)
        return acked

    def test_every_acknowledged_message_survives_a_kill(self):
        # One sender to one recipient many times over: the mail-bomb
        # detector would rightly keep all but the first fifty aside.
        m = self.start({"bomb_max": "100000"})
        acked = self.kill_rounds(m, random.Random(12), 0.3, 1.2)
        self.assertGreater(len(acked), self.ROUNDS)
        mbox = self.drop(m, "bob")
        queue = "".join(itm for _, itm in self.queued(m))
        for mid, remote in acked:
            whole = "BEGIN %s\n%s\nEND %s\n" % (mid, ("line of %s\n" % mid) * 200, mid)
            self.assertIn(whole, mbox, mid)
            if remote:
                self.assertIn(whole, queue, mid)


class RelayCrashSafety(CrashSafety):
    """Mail relayed to a peer while the server is killed: the files of sent
    pairs are written over by new ones, and no pair on disk may then read
    back as another message or a part of one; at each start the server
    reads the queue back and sends what it holds."""

    def whole(self, mid):
        return ["BEGIN %s" % mid] + ["line of %s" % mid] * 200 + ["END %s" % mid]

    def sender(self, port, tag, acked, stop):
        n = 0
        while not stop.is_set():
            n += 1
            mid = "%s-%d" % (tag, n)
            msg = "Subject: %s\r\n\r\n%s\r\n" % (mid, "\r\n".join(self.whole(mid)))
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=5) as s:
                    s.ehlo("crash.test")
                    s.sendmail(SENDER, ["%s@remote.test" % mid], msg)
                    acked.append(mid)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.01)

    def relayed(self, m):
        return [(idx, itm) for idx, itm in self.queued(m)
                if re.search(r"^fwd: <[^>]*@remote\.test>", idx, re.M)]

    def check_pairs(self, m):
        """Every pair on disk holds the one message its envelope names, whole."""
        for idx, itm in self.relayed(m):
            mids = re.findall(r"^fwd: <([^@>]+)@remote\.test>", idx, re.M)
            self.assertEqual(len(mids), 1, idx)
            # Nothing of an earlier message before or after it.
            self.assertTrue(itm.endswith("\n\n%s\n" % "\n".join(self.whole(mids[0]))),
                            mids[0] + ": " + itm[-300:])
            self.assertEqual(itm.count("BEGIN "), 1, mids[0])

    def test_every_acknowledged_message_survives_a_kill(self):
        peer = Sink("127.0.0.1", port=0)
        self.addCleanup(peer.stop)
        m = self.start({"bomb_max": "100000", "suspend_domain": "example.org",
                        "gateway": "remote.test [127.0.0.1]:%d" % peer.port})
        spares = []

        def after_kill(m):
            self.check_pairs(m)
            spares.extend(glob.glob(os.path.join(m.work, "qspare_*")))
        acked = self.kill_rounds(m, random.Random(27), 0.5, 1.5, after_kill)
        self.assertGreater(len(acked), self.ROUNDS)
        self.assertTrue(spares, "sent pairs' files were kept to be written over")
        m.start()
        wait_for(lambda: not self.relayed(m), timeout=60, what="the queue sent")

        def delivered():
            got = {}
            for t in peer.transactions():
                if t["data"] and t["data"][-1].startswith("END "):
                    got.setdefault(t["rcpts"][0].split("@")[0], []).append(t["data"])
            return got
        got = wait_for(lambda: (lambda g: g if all(a in g for a in acked) else None)(delivered()),
                       timeout=30, what="every acknowledged message at the peer")
        for mid, copies in got.items():
            for data in copies:
                self.assertEqual(data[data.index("BEGIN %s" % mid):], self.whole(mid), mid)


if __name__ == "__main__":
    unittest.main()
