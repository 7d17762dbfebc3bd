"""quarnmta as three loops: control sessions and the statistics.

The control subcommands work on the first loop's state, so a worker that
receives XTRAUTH or XQUARNCTL hands the whole connection to the first loop,
which goes on with it in the state the worker had it.  The tests open many
control sessions (the kernel spreads them over the loops' listeners) and
check that every one answers right, with the HELO name it gave before the
hand-over and the lines it sent behind the control command, and that the
first loop's log names sessions taken from more than one worker.  Then
messages go in over many connections, and the first loop's statistics count
every one of them, whichever loop took it.
"""

import os
import re
import selectors
import signal
import smtplib
import socket
import time
import unittest

from qnharness import read, wait_for
from test_mta_control import LOCKOUT, PASSWORD, ControlCase, answer
from test_mta_loops import loop_of, workers

DOMAIN = "mail.example.test"
TAKEN = re.compile(r"Control session from \S+ taken over from loop (\d+)")


class LoopsControlCase(ControlCase):

    def make(self, settings=None):
        s = {"loops": "3", "authent_method": "brindle", "relay_to": "remote.test",
             "suspend_domain": "remote.test,example.org"}
        s.update(settings or {})
        m = ControlCase.make(self, s)
        wait_for(lambda: len(workers(m)) == 2, what="the workers")
        return m

    def session(self, m, words):
        """A control session with a HELO name before the control command
        and lines pipelined behind it; the replies of the subcommand."""
        c = self.connect(m)
        # EHLO, XTRAUTH and NOOP in one write: the NOOP is read with the
        # XTRAUTH and must be answered where the session goes on.
        c.send("EHLO client.example.test\r\nXTRAUTH\r\nNOOP\r\n")
        ehlo = c.reply()
        self.assertTrue(ehlo[-1].startswith("250 "), ehlo)
        token = c.line()
        self.assertRegex(token, r"^token \d+$")
        self.assertTrue(c.line().startswith("250"))
        c.send("xquarnctl %d %s\r\nEHLO again.example.test\r\nQUIT\r\n" %
               (answer(PASSWORD, int(token[6:])), words))
        lines = self.until_final(c)
        # The HELO name came along: a second EHLO is refused with it.
        self.assertEqual(c.line(), "503 client.example.test, you've already said EHLO or HELO")
        self.assertTrue(c.line().startswith("221"))
        self.assertIsNone(c.line())
        return lines

    def restart_workers(self, m, sig):
        """Ends every worker with sig and waits for all to start again."""
        before = workers(m)
        for pid in before.values():
            os.kill(pid, sig)
        wait_for(lambda: len(workers(m)) == 2 and
                 not set(workers(m).values()) & set(before.values()),
                 timeout=20, what="the workers started again")

    def taken_from(self, m):
        return {int(k) for k in TAKEN.findall(m.log())}

    def status_value(self, m, label):
        lines = self.session(m, "status")
        for l in lines:
            if l.startswith(label):
                return int(l[len(label):])
        self.fail("no %r in %r" % (label, lines))


class ControlSessions(LoopsControlCase):

    def test_every_session_answers_right_whichever_loop_took_it(self):
        m = self.make()
        deadline = time.monotonic() + 30
        sessions = 0
        # Until sessions were taken from both workers (and at least 24 in all).
        while sessions < 24 or self.taken_from(m) != {1, 2}:
            self.assertLess(time.monotonic(), deadline,
                            "sessions taken from %r only" % self.taken_from(m))
            lines = self.session(m, "status")
            self.assertEqual(lines[0], "+DATA", lines)
            self.assertTrue(any(" QUARNMTA v3.1a status as at " in l for l in lines), lines)
            self.assertEqual(lines[-1], "+OK finished")
            sessions += 1
        # A listing of the first loop's queue, from every loop alike.
        for _ in range(6):
            self.assertEqual(self.session(m, "queue_count")[-1], "+OK 0 q-files found")
        self.assertNotIn(PASSWORD, m.log())

    def test_a_worker_keeps_a_session_with_a_mail_transaction_open(self):
        m = self.make()
        deadline = time.monotonic() + 30
        while True:
            self.assertLess(time.monotonic(), deadline, "no connection landed on a worker")
            c = self.connect(m)
            c.send("HELO client.example.test\r\nMAIL FROM:<alice@example.org>\r\n"
                   "XTRAUTH\r\n")
            self.assertTrue(c.line().startswith("250"))
            self.assertTrue(c.line().startswith("250"))
            first = c.line()
            if first.startswith("token "):
                c.close()  # the first loop took this one itself
                continue
            break
        self.assertEqual(first, "-ERR Control commands are not taken during a mail "
                                "transaction, send RSET first")
        # The transaction goes on where it is; after it, the session moves.
        c.send("RCPT TO:<bob@%s>\r\nRSET\r\nXTRAUTH\r\n" % DOMAIN)
        self.assertTrue(c.line().startswith("250"))
        self.assertTrue(c.line().startswith("250"))
        token = c.line()
        self.assertRegex(token, r"^token \d+$")
        c.send("xquarnctl %d queue_count\r\nQUIT\r\n" % answer(PASSWORD, int(token[6:])))
        self.assertEqual(c.line(), "+OK 0 q-files found")
        self.assertTrue(c.line().startswith("221"))
        self.assertIsNone(c.line())

    def test_wrong_answers_taken_by_every_loop_lock_one_address_out(self):
        m = self.make()
        # The failures count in the first loop's one table, whichever loop
        # took the connection.
        for i in range(11):
            self.assertEqual(self.command(m, "status", password="wrong")[0],
                             "-ERR Invalid password, command rejected", i)
        self.assertEqual(self.command(m, "status")[0], LOCKOUT)
        self.assertEqual(self.command(m, "queue_count", source="127.0.0.2")[0],
                         "+OK 0 q-files found")


class EveryLoopFollows(LoopsControlCase):

    def connections(self, m, n, source="127.0.0.2"):
        out = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", m.port), timeout=10,
                                         source_address=(source, 0))
            self.addCleanup(s.close)
            out.append(s)
        return out

    def test_offline_and_online_reach_every_loop(self):
        m = self.make()
        self.assertEqual(self.command(m, "offline")[0], "+OK Incoming connections suspended")
        # The reply comes once every loop follows, as with one loop.
        for s in self.connections(m, 12):
            self.assertIn(b"currently offline", s.recv(4096))
        self.assertEqual(self.command(m, "online")[0], "+OK Incoming connections allowed")
        for s in self.connections(m, 12):
            self.assertTrue(s.recv(4096).startswith(b"220"))
        # A worker that starts again asks for the state in force.
        self.assertEqual(self.command(m, "offline")[0], "+OK Incoming connections suspended")
        self.restart_workers(m, signal.SIGKILL)
        wait_for(lambda: all(b"currently offline" in s.recv(4096)
                                        for s in self.connections(m, 12)),
                 what="every loop offline after the restart")

    def helo_loops(self, m, n=12):
        """The loops whose channels logged an info line of n new sessions."""
        before = len(m.log())
        for s in self.connections(m, n, "127.0.0.1"):
            s.recv(4096)
            s.sendall(b"HELO client.example.test\r\nQUIT\r\n")
            while s.recv(4096):
                pass
        # Each HELO is logged at every level, in a pass after its session's
        # start: once all are in, so is every line of those starts.
        wait_for(lambda: len(re.findall(r"Command from domain \S+: helo client.example.test",
                                        m.log()[before:])) >= n or None,
                 what="the sessions' commands in the log")
        return {loop_of(int(ch), 3)
                for ch in re.findall(r" in=(\d+): Allocated new channel", m.log()[before:])}

    def test_the_log_level_reaches_every_loop(self):
        m = self.make({"log_level": "error"})
        self.assertEqual(self.helo_loops(m), set())
        self.assertEqual(self.command(m, "loglvl debug")[0], "+OK log level now 'debug'")
        got = wait_for(lambda: (lambda l: l if {1, 2} <= l else None)(self.helo_loops(m)),
                       what="debug lines from the workers")
        self.assertTrue({1, 2} <= got, got)
        # A worker that starts again takes the level in force.
        before = workers(m)
        os.kill(before[1], signal.SIGKILL)
        wait_for(lambda: len(workers(m)) == 2 and workers(m).get(1) not in (None, before[1]),
                 timeout=20, what="loop 1 started again")
        wait_for(lambda: 1 in self.helo_loops(m), what="debug lines from the new loop 1")
        self.assertEqual(self.command(m, "loglvl error")[0], "+OK log level now 'error'")
        wait_for(lambda: self.helo_loops(m) == set(), what="every loop back at error")

    def test_sleep_holds_the_channels_of_every_loop(self):
        m = self.make()
        c = self.connect(m)
        c.send("xquarnctl %d sleep 2\r\nquit\r\n" % answer(PASSWORD, self.token(c)))
        self.assertEqual(c.line(), "+OK Sleeping for 2 seconds")
        start = time.monotonic()
        others = self.connections(m, 12, "127.0.0.1")
        # Every banner waits for the hold's end, whichever loop took it.
        came = {}
        with selectors.DefaultSelector() as sel:
            for s in others:
                sel.register(s, selectors.EVENT_READ)
            while len(came) < len(others):
                self.assertLess(time.monotonic() - start, 10, "banners missing")
                for key, _ in sel.select(timeout=1):
                    self.assertTrue(key.fileobj.recv(4096).startswith(b"220"))
                    came[key.fileobj] = time.monotonic() - start
                    sel.unregister(key.fileobj)
        self.assertGreater(min(came.values()), 1.0, sorted(came.values()))
        self.assertEqual(c.line(), "+OK Done")


class Statistics(LoopsControlCase):

    def send(self, m, n):
        for i in range(n):
            with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
                s.ehlo("client.example.test")
                s.sendmail("alice@example.org", ["bob@%s" % DOMAIN],
                           "Subject: %d\r\n\r\nbody %d\r\n" % (i, i))

    def test_a_worker_that_ends_sends_what_it_counted_last(self):
        m = self.make()
        n = 12
        # Sent at once after the start, before a worker's first delta is
        # due: what they count leaves when they end.
        self.send(m, n)
        self.restart_workers(m, signal.SIGTERM)
        wait_for(lambda: self.status_value(m, "Messages     received: ") == n,
                 timeout=20, what="every message counted")
        self.assertEqual(self.status_value(m, "Messages    delivered: "), n)

    def test_the_first_loop_counts_the_messages_of_every_loop(self):
        m = self.make()
        n = 30
        self.send(m, n)
        wait_for(lambda: os.path.exists(os.path.join(m.mail, "bob")) and
                 read(os.path.join(m.mail, "bob")).count("\nSubject: ") == n,
                 timeout=20, what="every message delivered")
        # More than one loop took them: each loop has its own channel range.
        chans = re.findall(r" in=(\d+): Command from domain client\.example\.test "
                           r"\[127\.0\.0\.1\]: mail ", m.log())
        self.assertEqual(len(chans), n)
        self.assertGreater(len({loop_of(int(c), 3) for c in chans}), 1, chans)
        # The workers send what they counted every few seconds.
        wait_for(lambda: self.status_value(m, "Messages     received: ") == n,
                 timeout=20, what="every message counted")
        self.assertEqual(self.status_value(m, "Messages    delivered: "), n)
        # Nothing is counted twice however long the workers go on sending.
        self.assertEqual(self.status_value(m, "Messages     received: "), n)
        # The day's statistics file the first loop writes says the same.
        day = time.strftime("%d%m")
        self.assertEqual(self.session(m, "dumpstats " + day), ["+OK done"])
        sta = read(os.path.join(m.work, "qn%s.sta" % day))
        self.assertIn("Messages     received: %d\n" % n, sta)


if __name__ == "__main__":
    unittest.main()
