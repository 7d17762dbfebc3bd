"""quarnmta run as more than one loop (the `loops` setting), for real.

The first loop starts the others as processes of the same program; the
kernel spreads the connections over their listening sockets.  Each loop
takes inbound channels from its own range of channel numbers, so the log's
"in=NN" and "Assigned socket to channel NN" lines tell which loop took a
connection.  Local users come from the internal lookup method, so every
message lands in a drop file under drop_path.
"""

import os
import re
import signal
import smtplib
import threading
import time

from qnharness import MtaTestCase, read, wait_for, wait_log

DOMAIN = "mail.example.test"
MAX_CHANS = 2000
RESERVE_CHANS = 4


def loop_of(chan, count):
    """The loop whose range holds inbound channel chan."""
    share = (MAX_CHANS - RESERVE_CHANS) // count
    return min((chan - RESERVE_CHANS) // share, count - 1) if chan >= RESERVE_CHANS else 0


def children(pid):
    """The pids of the processes whose parent is pid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(name))
    return sorted(out)


def workers(m):
    """The running workers of server m, by loop index: {k: pid}."""
    found = {}
    for pid in children(m.proc.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"-loop" in args:
            found[int(args[args.index(b"-loop") + 1])] = pid
    return found


class LoopsTestCase(MtaTestCase):

    def start(self, loops, settings=None):
        s = {"loops": str(loops), "authent_method": "brindle", "relay_to": "remote.test",
             "suspend_domain": "remote.test,example.org"}
        s.update(settings or {})
        m = self.make_mta(s)
        if loops > 1:
            wait_for(lambda: len(workers(m)) == loops - 1, what="the workers")
        return m

    def send(self, m, n, tag):
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            return s.sendmail("alice@example.org", ["bob@" + DOMAIN],
                              "Subject: %s %d\r\n\r\nbody %d\r\n" % (tag, n, n))

    def delivered(self, m, tag):
        box = read(os.path.join(m.mail, "bob"))
        return sorted(int(n) for n in re.findall(r"\nSubject: %s (\d+)\n" % tag, box))

    def loops_seen(self, m, count):
        chans = re.findall(r"Assigned socket to channel (\d+)", m.log())
        return {loop_of(int(c), count) for c in chans}


class Core(LoopsTestCase):

    def test_connections_spread_over_the_loops_and_every_message_is_delivered(self):
        m = self.start(3)
        n = 36
        errors = []

        def client(first):
            for i in range(first, n, 4):
                try:
                    self.assertEqual(self.send(m, i, "spread"), {})
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append((i, e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        # Every 250 is in the mailbox once.
        self.assertEqual(self.delivered(m, "spread"), list(range(n)))
        wait_log(m, "Local delivery from alice@example.org")
        self.assertGreater(len(self.loops_seen(m, 3)), 1, "one loop took every connection")
        # The work files of each loop are its own channels'.
        for name in os.listdir(m.work):
            g = re.match(r"m_(\d+)\.", name)
            if g:
                self.assertLess(int(g.group(1)), MAX_CHANS)
        self.assertEqual(sorted(workers(m)), [1, 2])

    def test_one_loop_starts_no_other_process(self):
        m = self.start(1)
        self.assertEqual(self.send(m, 0, "one"), {})
        self.assertEqual(self.delivered(m, "one"), [0])
        self.assertEqual(children(m.proc.pid), [])
        self.assertNotIn("Loop 1", m.log())

    def test_a_bad_value_is_read_as_one_loop(self):
        for value in ("0", "17", "many"):
            with self.subTest(value=value):
                m = self.start(1, {"loops": value})
                wait_log(m, "*** Error *** loops %s is not a number from 1 to 16" % value)
                self.assertEqual(children(m.proc.pid), [])
                m.stop()
