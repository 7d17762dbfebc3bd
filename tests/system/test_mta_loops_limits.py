"""The per-address limits of quarnmta run as more than one loop, for real.

The loops count in one shared table, so a limit holds whichever loop the
kernel gives a client to.  Each loop takes inbound channels from its own
range, so the log's "Assigned socket to channel NN" line of a connection
tells which loop took it; the tests make their connections one after the
other, so each new such line is the newest connection's.
"""

import os
import re
import shutil
import signal
import smtplib
import socket
import tempfile
import time

from qnharness import MtaTestCase, read, wait_for, wait_log
from test_mta_loops import loop_of, workers

DOMAIN = "mail.example.test"
LOOPS = 3
ASSIGNED = re.compile(r"Assigned socket to channel (\d+)")


def holder(m, client):
    """The pid of the server process that holds client's connection."""
    def hexed(addr):  # as /proc/net/tcp shows an IPv4 address and port
        return "%s:%04X" % (socket.inet_aton(addr[0])[::-1].hex().upper(), addr[1])

    want = (hexed(client.sock.getpeername()), hexed(client.sock.getsockname()))
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == want:
                inode = fields[9]
    if inode is None:
        return None
    for pid in [m.proc.pid] + list(workers(m).values()):
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    return pid
        except OSError:
            continue
    return None


class LimitsTestCase(MtaTestCase):

    def start(self, settings):
        s = {"loops": str(LOOPS), "authent_method": "brindle"}
        s.update(settings)
        m = self.make_mta(s)
        wait_for(lambda: len(workers(m)) == LOOPS - 1, what="the workers")
        return m

    def assigned(self, m):
        return [int(c) for c in ASSIGNED.findall(m.log())]

    def next_loop(self, m, seen):
        """The loop of the connection after the first `seen` (waits for its line)."""
        wait_for(lambda: len(self.assigned(m)) > seen, what="the connection's channel")
        return loop_of(self.assigned(m)[seen], LOOPS)

    def connect(self, m):
        c = m.connect()
        self.addCleanup(c.close)
        return c


class Connections(LimitsTestCase):

    def test_the_per_address_limit_holds_over_all_loops(self):
        # max_simultaneous 8: nine connections from one address, not ten.
        m = self.start({"max_simultaneous": "8"})
        held, loops = [], set()
        for i in range(9):
            c = self.connect(m)
            self.assertTrue(c.line().startswith("220 "), i)
            loops.add(self.next_loop(m, i))
            held.append(c)
        self.assertGreater(len(loops), 1, "one loop took every connection")
        # One more is refused as with one loop, by whichever loop takes it;
        # tried until two different loops have refused one.
        refused_by = set()
        seen = 9
        for _ in range(12):
            extra = self.connect(m)
            self.assertEqual(extra.line(), "435 Sorry only 200 connections permited, try later")
            self.assertTrue(extra.closed())
            extra.close()
            refused_by.add(self.next_loop(m, seen))
            seen += 1
            if len(refused_by) > 1:
                break
        self.assertGreater(len(refused_by), 1, "every refusal came from one loop")
        wait_log(m, "Connection rejected because there too many existing connections from "
                 "127.0.0.1")
        # The held ones are unaffected.
        held[0].send("NOOP\r\n")
        self.assertTrue(held[0].line().startswith("250 "))
        # A closed connection frees its place, once: the server sees the end
        # a moment later, so a new one is tried until it is let in.
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:
            c = self.connect(m)
            first = c.line()
            seen += 1
            if first.startswith("220 "):
                break
            self.assertEqual(first, "435 Sorry only 200 connections permited, try later")
            c.close()
            self.assertLess(time.monotonic(), deadline, "the closed connection's place stayed")
            time.sleep(0.05)
        extra = self.connect(m)
        self.assertEqual(extra.line(), "435 Sorry only 200 connections permited, try later")

    def test_the_connections_in_all_loops_stop_where_one_loops_table_would(self):
        # tcp_max 20 and max_send 20: one loop takes 11 remote peers before
        # what is left is its reserve; three loops together take as many.
        m = self.start({"tcp_max": "20", "log_level": "error"})
        lines, held = [], set()
        for i in range(12):
            c = self.client(m, "127.5.0.%d" % (i + 1))
            lines.append(c.line())
            if i < 11:
                held.add(wait_for(lambda: holder(m, c), what="the connection's process"))
        self.assertGreater(len(held), 1, "one loop took every connection")
        self.assertEqual([l[:4] for l in lines[:11]], ["220 "] * 11)
        self.assertEqual(lines[11], "435 Sorry only 11 connections permited, try later")
        # The host's own address is not held back.
        self.assertTrue(self.connect(m).line().startswith("220 "))

    def test_a_workers_connections_leave_the_count_when_it_dies(self):
        m = self.start({"max_simultaneous": "5"})
        holders = []
        for i in range(6):
            c = self.connect(m)
            self.assertTrue(c.line().startswith("220 "), i)
            holders.append(wait_for(lambda: holder(m, c), what="the connection's process"))
        extra = self.connect(m)
        self.assertTrue(extra.line().startswith("435 "))
        # Kill a worker that holds some of them: its connections are gone
        # (the first loop clears its column when it sees the end).
        pids = {pid: k for k, pid in workers(m).items()}
        victim = next((pids[p] for p in holders if p in pids), None)
        if victim is None:
            self.skipTest("the kernel gave every connection to the first loop")
        old = workers(m)[victim]
        lost = holders.count(old)
        os.kill(old, signal.SIGKILL)
        wait_log(m, "Loop %d (pid %d) ended by signal 9" % (victim, old))
        wait_for(lambda: workers(m).get(victim, old) != old, what="the worker started again")
        # Each of as many new connections gets in at once, whichever loop
        # takes it.
        for i in range(lost):
            self.assertTrue(self.connect(m).line().startswith("220 "), i)
        extra = self.connect(m)
        self.assertTrue(extra.line().startswith("435 "))


class Fromip(LimitsTestCase):

    def test_the_hourly_recipient_limit_holds_over_all_loops(self):
        # fromip_max 10: ten local recipients an hour, and the message that
        # passes the count is still taken; the next is refused at DATA.
        m = self.start({"fromip_max": "10"})
        # Every loop has taken its limits from the settings.
        wait_for(lambda: m.log().count("** Aging fromip records") >= LOOPS,
                 what="each loop's first ageing")
        loops, seen = set(), 0
        for i in range(11):
            with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
                s.ehlo("client.example.test")
                self.assertEqual(s.sendmail("alice@example.org", ["bob@" + DOMAIN],
                                            "Subject: n %d\r\n\r\nbody\r\n" % i), {})
            loops.add(self.next_loop(m, seen))
            seen += 1
        self.assertGreater(len(loops), 1, "one loop took every message")
        refused_by = set()
        for _ in range(12):
            with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
                s.ehlo("client.example.test")
                with self.assertRaises(smtplib.SMTPDataError) as e:
                    s.sendmail("alice@example.org", ["bob@" + DOMAIN], "Subject: x\r\n\r\nx\r\n")
                self.assertEqual(e.exception.smtp_code, 412)
                self.assertEqual(e.exception.smtp_error,
                                 b"Command DATA Too many messages from your domain this hour")
            refused_by.add(self.next_loop(m, seen))
            seen += 1
            if len(refused_by) > 1:
                break
        self.assertGreater(len(refused_by), 1, "every refusal came from one loop")
        wait_log(m, "Rejected message from 127.0.0.1: fromip_max limit reached")


class Senders(LimitsTestCase):

    def send(self, m, i, loops, seen):
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            self.assertEqual(s.sendmail("alice@example.org", ["bob@" + DOMAIN],
                                        "Subject: n%d\r\n\r\nbody %d\r\n" % (i, i)), {})
        loops.add(self.next_loop(m, seen))

    def test_the_sender_limit_holds_over_all_loops(self):
        # max_from 10: the sender's eleventh message is refused at MAIL,
        # whichever loop takes it, and "ALICE" is the same sender.
        m = self.start({"max_from": "10"})
        loops = set()
        for i in range(10):
            self.send(m, i, loops, i)
        self.assertGreater(len(loops), 1, "one loop took every message")
        for sender in ("alice@example.org", "ALICE@example.org"):
            with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
                s.ehlo("client.example.test")
                self.assertEqual(s.mail(sender), (570, b"Command MAIL not OK"), sender)
        wait_log(m, "Command rejected: FROM <alice@example.org> has exceed message count")

    def test_mail_bomb_copies_count_over_all_loops_under_names_of_their_own(self):
        # bomb_max 5: five reach the mailbox, the other four are kept aside,
        # each as a copy of its own whichever loop delivered it.
        bombs = tempfile.mkdtemp(prefix="qnbombs-") + "/"
        self.addCleanup(shutil.rmtree, bombs, True)
        m = self.start({"bomb_max": "5", "bomb_dir": bombs})
        loops = set()
        for i in range(9):
            self.send(m, i, loops, i)
        self.assertGreater(len(loops), 1, "one loop took every message")
        names = ["bomb%03d.ded" % n for n in range(1, 5)]
        wait_for(lambda: sorted(os.listdir(bombs)) == names, timeout=30, what="four copies")
        box = wait_for(lambda: read(m.mail + "bob").count("\nSubject: n") == 5
                       and read(m.mail + "bob"), timeout=30, what="five in the mailbox")
        kept = sorted(re.search(r"\nSubject: (n\d+)\n", read(bombs + n)).group(1) for n in names)
        inbox = sorted(re.findall(r"\nSubject: (n\d+)\n", box))
        self.assertEqual(sorted(kept + inbox), sorted("n%d" % i for i in range(9)))
