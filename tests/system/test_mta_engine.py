"""quarnmta's process life: start, greet, serve lines, time out, refuse, stop."""

import os
import re
import select
import socket
import time
import unittest

from qnharness import MtaTestCase, Mta, wait_for, wait_log, read, QUARNMTA


class VersionAndStartup(MtaTestCase):

    def test_version_prints_and_touches_nothing(self):
        m = Mta()
        self.addCleanup(m.cleanup)
        before = sorted(os.listdir(m.root))
        status, out = m.run(["-version"])
        self.assertEqual(status, 0)
        # The version word is the suite's; the system and the build date
        # are the real ones.
        line = re.search(r"\*\*\* QUARNMTA v 3\.1a \((\S+) build ([A-Z][a-z]{2} [ 0-9]\d \d{4})\)",
                         out)
        self.assertIsNotNone(line, out)
        self.assertEqual(line.group(1), os.uname().sysname)
        built = time.strptime(line.group(2).replace("  ", " 0"), "%b %d %Y")
        self.assertGreater(built.tm_year, 2003)
        self.assertLessEqual(time.mktime(built), time.time())
        self.assertEqual(sorted(os.listdir(m.root)), before)
        self.assertEqual(os.listdir(m.work), [])

    def test_the_log_names_the_real_build(self):
        m = self.make_mta()
        head = [l for l in m.log().split("\n") if "logfile commenced on" in l]
        self.assertEqual(len(head), 1, m.log())
        self.assertRegex(head[0], r"\(%s build [A-Z][a-z]{2} [ 0-9]\d \d{4}\) *$"
                         % re.escape(os.uname().sysname))
        self.assertNotIn("Sep  8 2003", head[0])

    def test_version_in_second_place_is_not_a_version_request(self):
        m = self.make_mta(start=False)
        m.settings["sysadmin"] = ""
        m.write_conf()
        status, out = m.run(["-i", m.conf, "-version", "-nofork"])
        self.assertNotIn(" build ", out.split("\n")[0])
        self.assertNotEqual(status, 0)  # it read the settings and stopped on sysadmin

    def test_empty_sysadmin_is_fatal(self):
        m = self.make_mta({"sysadmin": None}, start=False)
        status, out = m.run(["-i", m.conf, "-nofork"])
        self.assertNotEqual(status, 0)
        self.assertIn("*** FATAL *** No sysadmin", out)
        self.assertIn("*** FATAL *** No sysadmin", m.log())
        self.assertFalse(os.path.exists(m.pidfile))

    def test_unreadable_settings_file_is_fatal(self):
        m = self.make_mta(start=False)
        status, out = m.run(["-i", os.path.join(m.root, "missing.conf"), "-nofork"])
        self.assertNotEqual(status, 0)
        self.assertIn("*** FATAL *** Cannot load config file:", out)

    def test_second_server_on_busy_port_keeps_first_pid_file(self):
        first = self.make_mta()
        pid = read(first.pidfile)
        self.assertEqual(pid.strip(), str(first.proc.pid))
        second = Mta({"quarnguard_path": first.guard}, port=first.port)
        self.addCleanup(second.cleanup)
        status, out = second.run(["-i", second.conf, "-nofork"])
        self.assertNotEqual(status, 0)
        self.assertIn("*** FATAL *** Cannot listen on port %d" % first.port, out)
        self.assertEqual(read(first.pidfile), pid)
        c = self.client(first)
        self.assertTrue(c.line().startswith("220 "))


class Greeting(MtaTestCase):

    def test_default_banner_and_pid_file(self):
        m = self.make_mta()
        self.assertEqual(read(m.pidfile), "%d\n" % m.proc.pid)
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test QUARNMTA ESMTP Mail Server")

    def test_two_line_welcome_template(self):
        m = self.make_mta({"smtp_welcome": r"$HOST welcomes $WHOIP\nat $HOSTIP ($VERSION) $ADMIN $NONE"})
        c = self.client(m)
        self.assertEqual(c.reply(), [
            "220-mail.example.test welcomes 127.0.0.1",
            "220 at 127.0.0.1 (3.1a) postmaster@mail.example.test $NONE"])

    def test_neutral_wording_with_another_product(self):
        m = self.make_mta(start=False)
        with open(os.path.join(m.etc, "mail_server.id"), "w") as f:
            f.write("name Mailhub\n")
        m.logfile_name = "smtp.log"
        m.start(wait=False)
        wait_for(lambda: "** Listening on port" in read(os.path.join(m.work, "smtp.log")),
                 what="smtp.log")
        wait_for(lambda: os.path.exists(os.path.join(m.guard, "smtp.pid")), what="smtp.pid")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test ESMTP Mail Server")
        with open(os.path.join(m.guard, "smtp.exit"), "w"):
            pass
        m.proc.wait(timeout=10)
        self.assertFalse(os.path.exists(os.path.join(m.guard, "smtp.pid")))


class Lines(MtaTestCase):

    def test_pipelined_lines_answered_in_order(self):
        m = self.make_mta()
        c = self.client(m)
        c.line()
        c.send("FOO one\r\nBar two\nbaz\r\n\r\nqux\r\n")
        self.assertEqual([c.line() for _ in range(4)], [
            "500 Command foo not recognised",
            "500 Command bar not recognised",
            "500 Command baz not recognised",
            "500 Command qux not recognised"])

    def test_a_killed_server_keeps_the_lines_of_every_answered_command(self):
        # Each pass writes its lines before its replies leave, so a reply the
        # client holds means the lines of its command are in the files, even
        # when the server dies by SIGKILL the moment after; none is doubled.
        m = self.make_mta()
        c = self.client(m)
        c.line()
        c.send("HELO client.example.test\r\n")
        self.assertTrue(c.line().startswith("250 "))
        c.send("MAIL FROM:<held@example.test>\r\n")
        self.assertTrue(c.line().startswith("250 "))
        c.send("RSET\r\n")
        self.assertTrue(c.line().startswith("250 "))
        m.kill()
        log = m.log()
        lines = [re.search(r"Command from domain [^:]*: (\S+)", l) for l in log.splitlines()]
        verbs = [x.group(1).upper() for x in lines if x]
        self.assertEqual(verbs[-3:], ["HELO", "MAIL", "RSET"], log)
        self.assertEqual(log.count("FROM:<held@example.test>"), 1, log)
        said = m.stdout()
        self.assertEqual(said.count("No recipients for message from <held@example.test>"), 1,
                         said)

    def test_line_too_long(self):
        m = self.make_mta()
        c = self.client(m)
        c.line()
        c.send("x" * 256 + "\r\n" + "y" * 255 + "\r\n")
        self.assertEqual(c.line(), "501 Error: Line too long")
        self.assertEqual(c.line(), "500 Command %s not recognised" % ("y" * 255))

    def test_a_line_of_any_length_gets_one_reply(self):
        # Pipelined: a reply too many (one per piece the server reads the
        # line in) would put every later reply out of step.
        m = self.make_mta()
        c = self.client(m)
        c.line()
        for size in (4087, 4088, 4089, 8176, 102400):
            with self.subTest(size=size):
                c.send("x" * (size - 4) + "QUIT\r\nNOOP\r\n")
                self.assertEqual(c.line(), "501 Error: Line too long")
                self.assertEqual(c.line(), "250 Command NOOP OK")

    def test_bad_commands_limit_closes(self):
        m = self.make_mta({"bad_commands": "3"})
        c = self.client(m)
        c.line()
        for i in range(3):
            c.send("nope\r\n")
            self.assertEqual(c.line(), "500 Command nope not recognised")
        c.send("nope\r\n")
        self.assertEqual(c.line(), "500 Command nope not recognised")
        self.assertTrue(c.closed())

    def test_data_log_hides_credentials(self):
        m = self.make_mta({"log_data": "true"})
        c = self.client(m)
        c.line()
        c.send("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nNOOP\r\n")
        c.line()
        c.line()
        log = wait_log(m, "<<< NOOP", "<<< auth plain xxxx", ">>> 250 Command NOOP OK")
        self.assertNotIn("AGFsaWNlAHNlY3JldA==", log)

    def test_idle_connection_times_out(self):
        m = self.make_mta({"tcp_timeout": "2", "authent_timeout": "1"})
        c = self.client(m)
        c.line()
        start = time.monotonic()
        self.assertTrue(c.closed(timeout=15))
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        wait_for(lambda: "timeout of 2 seconds (127.0.0.1)" in m.log(), what="timeout log line")


class Admission(MtaTestCase):

    def test_max_simultaneous_refuses_seventh_connection(self):
        m = self.make_mta({"max_simultaneous": "5"})
        clients = []
        for _ in range(6):
            c = self.client(m)
            self.assertTrue(c.line().startswith("220 "))
            clients.append(c)
        extra = self.client(m)
        self.assertEqual(extra.line(), "435 Sorry only 200 connections permited, try later")
        self.assertTrue(extra.closed())
        # the others are unaffected and keep talking
        clients[0].send("noop?\r\n")
        self.assertEqual(clients[0].line(), "500 Command noop? not recognised")


    def test_a_full_table_names_the_number_of_connections_in_force(self):
        # tcp_max 20 and max_send 20 keep 6 channels for outbound mail and
        # the host itself: a remote peer is refused once 11 connections are
        # open, and the refusal says so rather than quoting tcp_max.
        m = self.make_mta({"tcp_max": "20", "log_level": "error"})
        lines = []
        for i in range(12):
            lines.append(self.client(m, "127.5.0.%d" % (i + 1)).line())
        self.assertEqual([l[:4] for l in lines[:11]], ["220 "] * 11)
        self.assertEqual(lines[11], "435 Sorry only 11 connections permited, try later")
        # the host's own address still gets a reserve channel
        self.assertTrue(self.client(m).line().startswith("220 "))


class Burst(MtaTestCase):

    def test_a_burst_of_connections_is_all_greeted(self):
        # More clients at once than a short listen queue holds: the kernel
        # drops the rest, and they see no banner until their SYNs are resent
        # seconds later.
        n = 300
        m = self.make_mta({"tcp_max": "400", "log_level": "error"})
        socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            self.addCleanup(s.close)
            s.connect_ex(("127.0.0.1", m.port))
            socks.append(s)
        got = {}
        deadline = time.monotonic() + 4
        while len(got) < n and time.monotonic() < deadline:
            waiting = [s for s in socks if s.fileno() not in got]
            readable, _, _ = select.select(waiting, [], [], 0.1)
            for s in readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                got[s.fileno()] = data
        self.assertEqual(len(got), n, "clients without a banner after 4 s")
        self.assertFalse([d for d in got.values() if not d.startswith(b"220 ")])


class Stopping(MtaTestCase):

    def test_exit_file_stops_server_and_removes_pid_file(self):
        m = self.make_mta()
        c = self.client(m)
        c.line()
        with open(m.exitfile, "w"):
            pass
        start = time.monotonic()
        status = m.proc.wait(timeout=10)
        self.assertLess(time.monotonic() - start, 7)
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(m.pidfile))
        self.assertFalse(os.path.exists(m.exitfile))
        self.assertIn("*************** terminating via quarnguard ***************", m.log())


if __name__ == "__main__":
    unittest.main()
