"""The list server quarncast as a process: start-up, pid and exit files,
detaching, signals, its command line, its log's rotation, and its
administration port spoken to over loopback."""

import os
import re
import signal
import subprocess
import unittest

from castharness import QN_CAST, Cast, CastTestCase
from qnharness import read, started_with, wait_for


def all_logs(c):
    """The log with its older copies: every start moves the last one up."""
    return "".join(read(os.path.join(c.work, name))
                   for name in ("quarncast4.log", "quarncast3.log", "quarncast2.log",
                                "quarncast1.log", "quarncast.log"))


def lib_hash(word, challenge):
    out = subprocess.run([QN_CAST, "hash", word, str(challenge)], check=True,
                         stdout=subprocess.PIPE).stdout
    return int(out)


class StartAndStop(CastTestCase):

    def test_start_writes_the_pid_file_and_the_exit_file_stops_it(self):
        c = self.make_cast(lists="list x@d.com\ndomain e.com\n")
        with open(c.pidfile) as f:
            self.assertEqual(f.read(), "%d\n" % c.proc.pid)
        cl = self.client(c)
        self.assertRegex(cl.line(), r"^hash \d+$")
        with open(c.exitfile, "w"):
            pass
        self.assertEqual(c.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(c.pidfile))
        self.assertFalse(os.path.exists(c.exitfile))
        log = c.log()
        self.assertIn("Found quarncast.exit, shutting down", log)
        self.assertIn("Shutdown requested, shutting down normally", log)
        self.assertRegex(c.stdout(), r"QUARNCAST V3\.1a \S+ starting, logging to %s, build date "
                         r"\w{3} [ \d]\d \d{4}" % re.escape(c.logfile))
        # The list directory and its state file were made.
        self.assertTrue(os.path.exists(c.path("x@d_com", "info.dat")))

    def test_an_exit_file_left_over_is_removed_not_obeyed(self):
        c = self.make_cast(start=False)
        with open(c.exitfile, "w"):
            pass
        c.start()
        wait_for(lambda: not os.path.exists(c.exitfile), what="the old exit file to go")
        self.assertIsNone(c.proc.poll())
        self.assertEqual(c.stop(), 0)

    def test_start_without_quarncast_path_or_settings_fails(self):
        c = Cast()
        self.addCleanup(c.cleanup)
        c.settings["quarncast_path"] = None
        c.write_conf()
        status, out = c.run(["-ini", c.conf, "-nodetach"])
        self.assertNotEqual(status, 0)
        self.assertIn("quarncast_path must be defined in %s" % c.conf, out)
        self.assertIn("quarncast_path must be defined in %s" % c.conf, c.log())
        status, out = c.run(["-ini", os.path.join(c.root, "none.conf"), "-nodetach"])
        self.assertEqual(status, 1)
        self.assertIn("FATAL, config file could not be read %s" % os.path.join(c.root, "none.conf"),
                      out)
        os.remove(os.path.join(c.lists, "lists.dat"))
        c.settings["quarncast_path"] = c.lists
        c.write_conf()
        status, out = c.run(["-ini", c.conf, "-nodetach"])
        self.assertEqual(status, 1)
        self.assertIn("lists.dat file could not be read", out)

    def test_it_detaches_once_it_listens(self):
        c = self.make_cast(start=False)
        status, _ = c.run(["-ini", c.conf])
        self.assertEqual(status, 0)
        # The parent is gone; its child runs, has written its pid and greets.
        with open(c.pidfile) as f:
            pid = int(f.read())
        self.addCleanup(lambda: started_with(pid, c.etc) and os.kill(pid, signal.SIGKILL))
        self.assertRegex(self.client(c).line(), r"^hash \d+$")
        with open(c.exitfile, "w"):
            pass
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                 " Z " in read("/proc/%d/stat" % pid), what="the detached server to stop")
        self.assertFalse(os.path.exists(c.pidfile))

    def test_signals(self):
        c = self.make_cast()
        c.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "Got HUP signal" in c.log(), what="the HUP line")
        self.assertIsNone(c.proc.poll())
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=10), 0)
        self.assertIn("Got exit signal 15", c.log())
        self.assertFalse(os.path.exists(c.pidfile))


class CommandLine(CastTestCase):

    def test_help_and_bad_options(self):
        c = self.make_cast(start=False)
        status, out = c.run(["-h"])
        self.assertEqual(status, 0)
        self.assertIn("usage: quarncast", out)
        self.assertIn("-testbounce file", out)
        status, out = c.run(["-ini", c.conf, "-bogus"])
        self.assertEqual(status, 2)
        self.assertIn("unknown option -bogus", out)
        status, out = c.run(["-ini", c.conf, "-testlist"])
        self.assertEqual(status, 2)
        self.assertIn("-testlist needs a message file", out)

    def test_the_actions_run_and_end_the_process(self):
        c = self.make_cast(start=False, lists="list other\n")
        msg = os.path.join(c.root, "msg.txt")
        with open(msg, "w") as f:
            f.write("Subject: test\n\nbody\n")
        for opt in ("-testlist", "-testrequest", "-testbounce"):
            status, _ = c.run(["-ini", c.conf, opt, msg])
            self.assertEqual(status, 1, opt)
        self.assertEqual(all_logs(c).count("List juggle does not exist"), 3)
        c.write_lists("list juggle\n")
        status, _ = c.run(["-ini", c.conf, "-testlist", msg, "-dup"])
        self.assertEqual(status, 0)
        status, _ = c.run(["-ini", c.conf, "-digest"])
        self.assertEqual(status, 2)
        self.assertIn("You must specifiy a list for which to send a digest", all_logs(c))
        status, _ = c.run(["-ini", c.conf, "-digest", "juggle"])
        self.assertEqual(status, 0)
        status, _ = c.run(["-ini", c.conf, "-dup"], stdin=b"ann@x.test\nhour\nbob@x.test\nstop\n"
                          b"never@x.test\n")
        self.assertEqual(status, 0)
        self.assertEqual(c.log().count("number of emails ="), 2)
        # None of them started a server.
        self.assertFalse(os.path.exists(c.pidfile))


class AdministrationPort(CastTestCase):

    # Silence allowed to a client that has not logged in.  Only the test of
    # silent clients shortens it, so that no test waits out the real one;
    # for the others a client is never idle long enough for the server to
    # close it, however slowly a loaded machine lets them speak.
    SHORT_IDLE = ("test_silent_clients_are_closed_and_the_administrator_gets_in",)

    def setUp(self):
        idle = "2" if self._testMethodName in self.SHORT_IDLE else "30"
        self.c = self.make_cast(start=False, settings={"quarncast_port_idle": idle})
        status, out = self.c.save_password("list-secret")
        self.assertEqual(status, 0, out)
        self.c.start()

    def greet(self, cl):
        line = cl.line()
        self.assertRegex(line, r"^hash \d+$")
        return int(line.split()[1])

    def ask(self, cl, request):
        cl.send(request + "\r\n")
        return cl.line()

    def test_login_and_shutdown(self):
        cl = self.client(self.c)
        n = self.greet(cl)
        self.assertEqual(self.ask(cl, "xtrauth"), "token %d" % n)
        self.assertEqual(self.ask(cl, "shutdown"), "error NOT AUTHORIZED YET")
        self.assertEqual(self.ask(cl, "password %d" % lib_hash("list-secret", n)),
                         "ok Password correct")
        self.assertEqual(self.ask(cl, "shutdown"), "ok Shutting down quarncast")
        self.assertEqual(cl.line(), "ok clearing cache")
        self.assertEqual(self.c.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(self.c.pidfile))

    def test_a_twentieth_client_is_closed_at_once(self):
        clients = [self.client(self.c) for _ in range(19)]
        for cl in clients:
            self.greet(cl)
        extra = self.client(self.c)
        self.assertTrue(extra.closed(timeout=5))
        self.assertEqual(extra.buf, b"")

    def test_a_client_from_another_address_is_refused_before_any_greeting(self):
        # 127.0.0.2 is neither in manager_ip_address nor one of the host's
        # own addresses.
        cl = self.client(self.c, source="127.0.0.2")
        self.assertTrue(cl.closed(timeout=5))
        self.assertEqual(cl.buf, b"")
        wait_for(lambda: "Refused connection from 127.0.0.2" in self.c.log(),
                 what="the refusal in the log")

    def test_silent_clients_are_closed_and_the_administrator_gets_in(self):
        clients = [self.client(self.c) for _ in range(19)]
        for cl in clients:
            self.greet(cl)
        for cl in clients:
            self.assertTrue(cl.closed(timeout=10))
        admin = self.client(self.c)
        n = self.greet(admin)
        self.assertEqual(self.ask(admin, "password %d" % lib_hash("list-secret", n)),
                         "ok Password correct")

    def test_the_live_log(self):
        cl = self.client(self.c)
        n = self.greet(cl)
        self.assertEqual(self.ask(cl, "sendlog %d" % lib_hash("list-secret", n)),
                         "ok Quarncast 3.1a, loglevel debug, sending log to this channel")
        other = self.client(self.c)
        self.greet(other)
        # The other client's connection shows in the live log.
        for _ in range(50):
            line = cl.line()
            if "Got new connection" in line:
                break
        self.assertRegex(line, r"^log [ \d]\d \d\d:\d\d:\d\d  info: Got new connection \[\d+\]$")


class LogRotation(CastTestCase):

    def test_the_log_rotates_with_its_line(self):
        c = self.make_cast(settings={"quarncast_rotate": "60000"})
        cl = self.client(c)
        cl.line()
        # Every request writes two log lines; keep asking until the log has
        # passed its size.
        first = os.path.join(c.work, "quarncast1.log")
        for _ in range(2000):
            if os.path.exists(first):
                break
            cl.send("xtrauth\r\n" * 50)
            for _ in range(50):
                cl.line()
        self.assertTrue(os.path.exists(first))
        self.assertGreater(os.path.getsize(first), 59000)
        self.assertLessEqual(os.path.getsize(first), 60000)
        head = c.log().split("\n", 1)[0]
        self.assertRegex(head, r"^[ \d]\d \d\d:\d\d:\d\d  QuarnCast log rotated \(\d+kbytes\) 3\.1a$")


if __name__ == "__main__":
    unittest.main()
