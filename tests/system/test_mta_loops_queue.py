"""quarnmta's queue with loops = 3: the workers write the pairs of the mail
they take and send them first; what is left after that attempt goes to the
first loop's queue.

Mail for a remote domain relayed through a sink on a loopback port, from
many connections that the kernel spreads over the three processes, arrives
exactly once each, sent by the loop that took it; a worker killed
(SIGKILL) right after its 250s loses none of it (what it was sending at
that moment may arrive twice, as after any crash); pairs of a worker's
numbers that it never reported are found once it dies; and an ETRN that
lands on a worker is run by the first loop and answered as one loop
answers it.  Which process took a connection is read from /proc: the one
holding the server's end of the socket.
"""

import os
import re
import signal
import socket
import time
import unittest

from qnharness import MtaTestCase, wait_for, wait_log
from smtpsink import Sink
from test_mta_loops import workers

LOOPS = 3


def socket_inode(client_port, server_port):
    """The inode of the server's end of a loopback connection."""
    want_local = "%04X" % server_port
    want_remote = "%04X" % client_port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            # Established only: a closed connection of the same ports may
            # linger in TIME_WAIT, owned by nobody.
            if (cols[1].rsplit(":", 1)[1] == want_local
                    and cols[2].rsplit(":", 1)[1] == want_remote
                    and cols[3] == "01" and cols[9] != "0"):
                return cols[9]
    return None


def holder(pids, inode):
    """Which of pids holds the socket of inode."""
    want = "socket:[%s]" % inode
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == want:
                        return pid
                except OSError:
                    continue
        except OSError:
            continue
    return None


def message(mid):
    return ("From: <alice@example.org>\r\nTo: <%s@remote.test>\r\nSubject: %s\r\n"
            "Message-ID: <%s@client.test>\r\n\r\nBEGIN %s\r\nbody of %s\r\nEND %s\r\n"
            % (mid, mid, mid, mid, mid, mid))


def write_pair(work, n, rcpt, mid):
    """A pair as a worker leaves it: whole on disk, its number of the
    worker's class."""
    now = int(time.time())
    body = "Subject: %s\n\nBEGIN %s\nEND %s\n" % (mid, mid, mid)
    with open(os.path.join(work, "q_%d.itm" % n), "w") as f:
        f.write(body)
    with open(os.path.join(work, "q_%d.idx" % n), "w") as f:
        f.write("comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\n"
                "itmsize: %d\nmsgid: %s@client.test\ndomain: client.test\n"
                "lastdate: %d\nlasttime: 01/01 00:00:00\narrived: %d\n"
                "revpath: <alice@example.org>\nflags: 0\nenvid: ?\n"
                "fwd: %s 0 0 ? 0 None\n" % (len(body), mid, now, now, rcpt))


class LoopsQueue(MtaTestCase):

    def setUp(self):
        self.sink = Sink("127.0.0.1", port=0)
        self.addCleanup(self.sink.stop)

    def start(self, extra=None):
        s = {"loops": str(LOOPS), "relay_to": ["remote.test", "held.test"], "bomb_max": "100000",
             "gateway": "remote.test [127.0.0.1]:%d" % self.sink.port}
        s.update(extra or {})
        m = self.make_mta(s)
        found = wait_for(lambda: (lambda w: w if len(w) == LOOPS - 1 else None)(workers(m)),
                         what="the workers")
        return m, found

    def loops(self, m):
        """The first loop and the workers running now (a worker killed is
        started again under a new pid)."""
        return [m.proc.pid] + list(workers(m).values())

    def taken_by(self, m, client):
        """The pid of the loop serving client."""
        inode = wait_for(lambda: socket_inode(client.sock.getsockname()[1], m.port),
                         what="the connection in the socket table")
        return wait_for(lambda: holder(self.loops(m), inode),
                        what="the process holding the connection")

    def connect(self, m):
        c = self.client(m)
        self.assertTrue(c.line().startswith("220 "))
        return c

    def send(self, c, mids, helo=True):
        if helo:
            c.send("HELO client.test\r\n")
            self.assertTrue(c.line().startswith("250"))
        for mid in mids:
            c.send("MAIL FROM:<alice@example.org>\r\n")
            self.assertTrue(c.line().startswith("250"))
            c.send("RCPT TO:<%s@remote.test>\r\n" % mid)
            self.assertTrue(c.line().startswith("250"))
            c.send("DATA\r\n")
            self.assertTrue(c.line().startswith("354"))
            c.send(message(mid) + ".\r\n")
            r = c.line()
            self.assertTrue(r.startswith("250"), r)

    def arrived(self):
        got = {}
        for t in self.sink.transactions():
            if t["done"] and t["data"]:
                for line in t["data"]:
                    if line.startswith("BEGIN "):
                        mid = line.split()[1]
                        got[mid] = got.get(mid, 0) + 1
        return got

    def wait_all(self, mids, timeout=30):
        wait_for(lambda: all(mid in self.arrived() for mid in mids), timeout=timeout,
                 what="every message at the sink")

    def queue_empty(self, m):
        for _, _, names in os.walk(m.work):
            if [n for n in names if re.match(r"q_\d+\.(idx|itm)$", n)]:
                return False
        return True

    def test_mail_from_many_connections_arrives_once_each(self):
        self.many_connections({}, 36)

    def test_the_same_with_hashed_queue_directories(self):
        self.many_connections({"hash_qfiles": "true"}, 12)

    def many_connections(self, settings, connections):
        m, loops = self.start(settings)
        mids, seen = [], {}
        for i in range(connections):
            c = self.connect(m)
            pid = self.taken_by(m, c)
            batch = ["c%dm%d" % (i, k) for k in range(3)]
            self.send(c, batch)
            c.send("QUIT\r\n")
            c.line()
            c.close()
            seen.setdefault(pid, []).extend(batch)
            mids.extend(batch)
        self.assertGreater(len([p for p in seen if p != m.proc.pid]), 0,
                           "no worker took a connection: %r" % list(seen))
        self.wait_all(mids)
        wait_for(lambda: self.queue_empty(m), timeout=30, what="the queue sent")
        got = self.arrived()
        self.assertEqual(sorted(got), sorted(mids))
        self.assertEqual([mid for mid in mids if got[mid] != 1], [])
        # Each worker sent the mail it took: a sent pair's files become
        # spares named after the process that removed it.
        log = m.log()
        for k, pid in loops.items():
            if pid in seen:
                self.assertRegex(log, r"\*\* Kept file \S+ as \S+/qspare_%d_\d+" % pid)

    def test_a_worker_killed_after_its_250s_loses_nothing(self):
        m, _ = self.start()
        victims = []
        for i in range(40):
            c = self.connect(m)
            pid = self.taken_by(m, c)
            if pid == m.proc.pid:
                c.close()
                continue
            batch = ["k%dm%d" % (i, k) for k in range(4)]
            self.send(c, batch)
            os.kill(pid, signal.SIGKILL)
            victims.append((pid, batch))
            if len(victims) == 2:
                break
        self.assertTrue(victims, "no connection reached a worker")
        self.wait_all([mid for _, b in victims for mid in b])
        wait_for(lambda: self.queue_empty(m), timeout=30, what="the queue sent")
        got = self.arrived()
        for _, batch in victims:
            for mid in batch:
                self.assertGreaterEqual(got.get(mid, 0), 1, mid)

    def test_pairs_a_dead_worker_never_reported_are_sent(self):
        m, loops = self.start()
        k = 1
        worker = loops[k]
        # Numbers of the worker's class high up, which it has not reached.
        nums = [LOOPS * (30000 + i) + k for i in range(3)]
        mids = ["lost%d" % n for n in nums]
        for n, mid in zip(nums, mids):
            write_pair(m.work, n, "<%s@remote.test>" % mid, mid)
        # Nobody told the first loop of them.
        self.assertEqual(self.arrived(), {})
        os.kill(worker, signal.SIGKILL)
        self.wait_all(mids)
        for n in nums:
            wait_log(m, "** qfile %d of loop %d, never reported, joins the queue" % (n, k))
        got = self.arrived()
        self.assertEqual([got[mid] for mid in mids], [1, 1, 1])

    def test_a_first_attempt_deferred_in_a_worker_is_retried_by_the_first_loop(self):
        self.sink.data_end = ["451 try later", "250 queued"]
        m, loops = self.start()
        c = None
        for _ in range(40):
            c = self.connect(m)
            pid = self.taken_by(m, c)
            if pid != m.proc.pid:
                break
            c.close()
            c = None
        self.assertIsNotNone(c, "no connection reached a worker")
        k = [i for i, p in loops.items() if p == pid][0]
        self.send(c, ["d1"])
        # The worker tried it, was told to come back later, and handed the
        # pair to the first loop's queue.
        wait_log(m, "** Loop %d handed over 1 qfiles" % k)
        self.assertEqual(self.arrived(), {"d1": 1})  # the transaction refused
        c.send("ETRN remote.test\r\n")
        self.assertTrue(c.line().startswith("250 Command ETRN OK."))
        wait_for(lambda: self.arrived() == {"d1": 2}, what="the second attempt")
        # Sent by the first loop: the pair's files became spares under its
        # name.
        wait_log(m, "as %s/qspare_%d_" % (m.work.rstrip("/"), m.proc.pid))
        self.assertEqual(len(self.sink.transactions()), 2)

    def test_an_etrn_on_a_worker_is_run_by_the_first_loop(self):
        m, _ = self.start({"suspend_domain": "held.test", "suspend_domain_timeout": "0",
                           "gateway": ["remote.test [127.0.0.1]:%d" % self.sink.port,
                                       "held.test [127.0.0.1]:%d" % self.sink.port]})
        c = None
        for _ in range(40):
            c = self.connect(m)
            if self.taken_by(m, c) != m.proc.pid:
                break
            c.close()
            c = None
        self.assertIsNotNone(c, "no connection reached a worker")
        c.send("HELO client.test\r\n")
        c.line()
        # Two messages for a held domain: queued, not sent until asked for.
        for mid in ("e1", "e2"):
            c.send("MAIL FROM:<alice@example.org>\r\nRCPT TO:<%s@held.test>\r\nDATA\r\n" % mid)
            c.line()
            self.assertTrue(c.line().startswith("250"))
            self.assertTrue(c.line().startswith("354"))
            c.send(message(mid) + ".\r\n")
            self.assertTrue(c.line().startswith("250"))
        c.send("ETRN held.test\r\n")
        self.assertEqual(c.line(), "250 Command ETRN OK. 2 messages queued for held.test")
        c.send("ETRN held.test\r\n")
        self.assertEqual(c.line(),
                         "458 Unable to queue messages for held.test: ETRN for it was asked "
                         "less than 60 seconds ago, try later")
        c.send("ETRN *\r\n")
        self.assertEqual(c.line(), "459 Command ETRN will have no effect: messages already "
                         "being sent to *")
        self.wait_all(["e1", "e2"])


if __name__ == "__main__":
    unittest.main()
