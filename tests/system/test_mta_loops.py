"""quarnmta run as more than one loop (the `loops` setting), for real.

The first loop starts the others as processes of the same program; the
kernel spreads the connections over their listening sockets.  Each loop
takes inbound channels from its own range of channel numbers, so the log's
"in=NN" and "Assigned socket to channel NN" lines tell which loop took a
connection.  Local users come from the internal lookup method, so every
message lands in a drop file under drop_path.
"""

import itertools
import os
import re
import signal
import socket
import smtplib
import threading
import unittest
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


def holds(path, text):
    try:
        with open(path, "rb") as f:
            return text in f.read()
    except OSError:
        return False


class LoopsTestCase(MtaTestCase):

    def start(self, loops, settings=None):
        # The streams send one client's mail to one user: no mail-bomb or
        # hourly limit is wanted here (each loop counts its own for now).
        s = {"loops": str(loops), "authent_method": "brindle", "relay_to": "remote.test",
             "suspend_domain": "remote.test,example.org", "bomb_exception_ip": "127.0.0.1",
             "fromip_nolimit": "127.0.0.1"}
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


class Processes(LoopsTestCase):

    def stream(self, m, tag, stop, accepted, refused):
        """Sends messages one connection each until stop is set: the numbers
        answered 250 go to accepted, the others to refused."""
        while not stop.is_set():
            number = next(self.numbers)
            try:
                self.send(m, number, tag)
                accepted.append(number)
            except (OSError, smtplib.SMTPException):
                refused.append(number)

    def test_a_worker_killed_during_a_stream_is_started_again_and_nothing_answered_is_lost(self):
        # One sender to one recipient all along: past bomb_max (counted over
        # all loops) the messages would be kept aside as mail bombs.
        m = self.start(3, {"bomb_max": "100000"})
        before = workers(m)
        self.numbers = itertools.count()
        stop = threading.Event()
        accepted, refused = [], []
        threads = [threading.Thread(target=self.stream, args=(m, "kill", stop, accepted, refused))
                   for _ in range(4)]
        for t in threads:
            t.start()
        try:
            wait_for(lambda: len(accepted) >= 20, what="the stream under way")
            os.kill(before[1], signal.SIGKILL)
            wait_log(m, "Loop 1 (pid %d) ended by signal 9" % before[1])
            wait_for(lambda: workers(m).get(1) not in (None, before[1]),
                     what="loop 1 started again")
            count = len(accepted)
            wait_for(lambda: len(accepted) >= count + 20, what="the stream after the restart")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(workers(m)[2], before[2])
        # Every 250 is in the mailbox, once.
        box = self.delivered(m, "kill")
        self.assertEqual(sorted(set(box)), sorted(box))
        self.assertFalse(set(accepted) - set(box), "answered 250 and lost")
        # The new worker takes connections again.
        wait_log(m, "*** Loop 1 of 3 commenced")
        log_before = len(re.findall(r"Assigned socket to channel (\d+)", m.log()))
        for i in range(30):
            self.assertEqual(self.send(m, i, "after"), {})
        self.assertEqual(self.delivered(m, "after"), list(range(30)))
        chans = re.findall(r"Assigned socket to channel (\d+)", m.log())[log_before:]
        self.assertIn(1, {loop_of(int(c), 3) for c in chans})

    def test_a_worker_killed_mid_message_leaves_a_crash_copy_of_it(self):
        m = self.start(3)
        before = workers(m)
        chan, sock = None, None
        for _ in range(40):
            seen = len(re.findall(r"Assigned socket to channel (\d+)", m.log()))
            sock = socket.create_connection(("127.0.0.1", m.port), timeout=10)
            self.addCleanup(sock.close)
            self.assertTrue(sock.recv(4096).startswith(b"220"))
            chans = wait_for(lambda: re.findall(r"Assigned socket to channel (\d+)",
                                                m.log())[seen:] or None, what="the channel")
            if loop_of(int(chans[0]), 3) == 1:
                chan = int(chans[0])
                break
            sock.close()
        self.assertIsNotNone(chan, "no connection reached loop 1")
        f = sock.makefile("rb")
        for line in (b"HELO client.example.test", b"MAIL FROM:<alice@example.org>",
                     b"RCPT TO:<bob@%s>" % DOMAIN.encode(), b"DATA"):
            sock.sendall(line + b"\r\n")
            f.readline()
        sock.sendall(b"Subject: cut short\r\n\r\nTIDYMARK\r\n" + b"x" * 70000 + b"\r\n")
        tmp = os.path.join(m.work, "m_%d.tmp" % chan)
        wait_for(lambda: holds(tmp, b"TIDYMARK"), what="the message file under way")
        os.kill(before[1], signal.SIGKILL)
        crash = os.path.join(m.work, "crashm_%d.tmp" % chan)
        wait_for(lambda: holds(crash, b"TIDYMARK"), what="the crash copy")
        self.assertFalse(os.path.exists(tmp))
        wait_for(lambda: workers(m).get(1) not in (None, before[1]), what="loop 1 started again")

    def test_term_stops_every_loop_and_the_first_waits_for_them(self):
        m = self.start(3)
        pids = list(workers(m).values())
        self.assertEqual(self.send(m, 0, "term"), {})
        os.kill(m.proc.pid, signal.SIGTERM)
        m.proc.wait(timeout=10)
        log = wait_log(m, "** Every loop has ended")
        self.assertIn("Stopping: signal 15, 2 loops to end first", log)
        for pid in pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid) and
                             "zombie" not in read("/proc/%d/status" % pid).lower(),
                             "worker %d still runs" % pid)
        # The workers had ended before the first loop did.
        self.assertLess(log.index("Loop 2 (pid"), log.index("** Every loop has ended"))

    def test_a_reload_reaches_every_worker(self):
        m = self.start(3)
        c = m.connect()
        self.assertTrue(c.line().startswith("220 mail.example.test "))
        c.close()
        m.settings["host_domain"] = "other.example.test"
        m.write_conf()
        os.kill(m.proc.pid, signal.SIGHUP)
        wait_log(m, "** Loop 1 reloads its settings from " + m.conf,
                 "** Loop 2 reloads its settings from " + m.conf)
        wait_for(lambda: m.log().count("*** config file reloaded") >= 3,
                 what="three reloads")
        greetings = set()
        for _ in range(24):
            c = m.connect()
            greetings.add(" ".join(c.line().split()[:2]))
            c.close()
        self.assertEqual(greetings, {"220 other.example.test"})
        self.assertGreater(len(self.loops_seen(m, 3)), 1)

    def test_workers_append_to_the_log_the_first_loop_rotated(self):
        m = self.start(3, {"max_loglen": "16"})
        rotated = os.path.join(m.work, "quarnmta1.log")
        i = 0
        # Sends until the first loop has rotated the log and the file it
        # started holds lines of the workers' connections.
        def worker_lines_after_rotation():
            nonlocal i
            self.send(m, i, "rot")
            i += 1
            if not os.path.exists(rotated):
                return False
            chans = re.findall(r"Assigned socket to channel (\d+)", m.log())
            return {loop_of(int(c), 3) for c in chans} - {0}
        wait_for(worker_lines_after_rotation, timeout=20, what="worker lines in the new log")
        self.assertEqual(self.delivered(m, "rot"), list(range(i)))
        # No line is cut or glued to another: each begins with a time stamp.
        for line in m.log().splitlines():
            if line.strip():
                self.assertRegex(line, r"^(\d\d/\d\d \d\d:\d\d:\d\d|Rotated|\*\* loglevel|\*\*\*)", line)

    def test_the_exit_file_ends_every_loop_before_the_first(self):
        m = self.start(3)
        pids = list(workers(m).values())
        with open(m.exitfile, "w"):
            pass
        m.proc.wait(timeout=10)
        self.assertEqual(m.proc.returncode, 0)
        log = wait_log(m, "** Every loop has ended")
        self.assertIn("** Stopping: 2 loops to end first", log)
        self.assertFalse(os.path.exists(m.pidfile))
        for pid in pids:
            self.assertNotIn(pid, children(m.proc.pid))

    def test_workers_end_with_the_first_loop(self):
        m = self.start(3)
        pids = list(workers(m).values())
        m.proc.kill()
        m.proc.wait()

        def gone():
            return all(not os.path.exists("/proc/%d" % p) or
                       "State:\tZ" in read("/proc/%d/status" % p) for p in pids)
        wait_for(gone, what="the workers to end")


def sockets(pid):
    """The socket inodes process pid holds, by descriptor."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            out[int(fd)] = target
    return out


@unittest.skipUnless(os.geteuid() == 0, "programs never run as root: only root can switch")
class Descriptors(LoopsTestCase):

    def test_no_loop_socket_reaches_another_loop_or_a_program(self):
        m = self.make_mta(start=False)
        os.chmod(m.root, 0o755)
        out = os.path.join(m.root, "out")
        os.makedirs(out)
        os.chmod(out, 0o777)
        script = os.path.join(m.root, "prog.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ncat > /dev/null\nls -l /proc/$$/fd > \"$1/fds.$$\"\nexit 0\n")
        os.chmod(script, 0o755)
        aliases = os.path.join(m.root, "aliases")
        with open(aliases, "w") as f:
            f.write('prog: "|%s %s"\n' % (script, out))
        m.settings.update({"loops": "3", "alias_file": aliases, "authent_method": "brindle",
                           "suspend_domain": "example.org"})
        m.write_conf()
        m.start()
        wait_for(lambda: len(workers(m)) == 2, what="the workers")
        found = workers(m)
        mine = {k: set(sockets(pid).values()) for k, pid in found.items()}
        # A worker holds its own sockets: none of the other worker's.
        self.assertFalse(mine[1] & mine[2])
        first = set(sockets(m.proc.pid).values())
        for k in (1, 2):
            # Its listener and its message socket, beside what it opened itself.
            self.assertTrue(mine[k] & first, "worker %d has no socket of the first loop" % k)
        for i in range(12):
            with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
                s.sendmail("alice@example.org", ["prog@" + DOMAIN], "Subject: %d\r\n\r\nx\r\n" % i)
        wait_for(lambda: len(os.listdir(out)) >= 12, what="the programs' records")
        self.assertGreater(len(self.loops_seen(m, 3)), 1)
        for name in os.listdir(out):
            lines = read(os.path.join(out, name)).splitlines()
            held = [l for l in lines if "socket:" in l or "anon_inode" in l]
            self.assertEqual(held, [], name)


class Port(LoopsTestCase):

    def test_a_second_server_on_a_held_port_fails_its_start(self):
        m = self.start(2)
        for loops in ("2", "1"):
            with self.subTest(loops=loops):
                other = self.make_mta({"loops": loops, "smtp_port": str(m.port)}, start=False)
                status, out = other.run(["-i", other.conf, "-nofork"], timeout=20)
                self.assertNotEqual(status, 0)
                self.assertIn("*** FATAL *** Cannot listen on port %d" % m.port, out)
        # The first server still has every connection.
        for i in range(10):
            self.assertEqual(self.send(m, i, "held"), {})
        self.assertEqual(self.delivered(m, "held"), list(range(10)))
