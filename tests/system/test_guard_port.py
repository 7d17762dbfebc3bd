"""quarnguard's administration port, spoken to over loopback with a raw
socket as the outside administration tool does: the peer check, the login
with the one-use challenge, stopping a server, saving the settings file
(the floor of 10 lines, and a watchdog killed during a save), and a
client that sends nothing while the watch loop goes on."""

import os
import signal
import socket
import unittest

from qnharness import Client, TimedTestCase, wait_for
from guardfixture import Suite, alive, greeting
from test_mta_control import answer, hide

PASSWORD = "guard-port-secret"


class PortCase(TimedTestCase):

    def started(self, *names, settings=None):
        s = Suite(settings, sink=False)
        self.addCleanup(s.cleanup)
        with open(os.path.join(s.work, "ctlpass.dat"), "w") as f:
            f.write(hide(PASSWORD, socket.gethostname()))
        for n in names:
            s.watch(n, sysadmin=None)
        status, out = s.start()
        self.assertEqual(status, 0, out)
        s.wait_log("** Listening for qnadmin on port %d" % s.svr_port)
        return s

    def client(self, s, source="127.0.0.1"):
        sock = socket.create_connection(("127.0.0.1", s.svr_port), timeout=10,
                                        source_address=(source, 0))
        c = Client(sock)
        self.addCleanup(c.close)
        return c

    def login(self, s):
        c = self.client(s)
        hello = c.line()
        self.assertRegex(hello, r"^hash \d+$")
        c.send("password %d\r\n" % answer(PASSWORD, int(hello.split()[1])))
        self.assertEqual(c.line(), "ok Password correct")
        return c


class Port(PortCase):

    def test_only_allowed_peers_and_the_right_answer_get_in(self):
        s = self.started("quarnbox")
        # manager_ip_address is 127.0.0.1 by default.
        c = self.client(s, source="127.0.0.2")
        self.assertEqual(c.line(), "Sorry. You're not allowed to connect here.")
        self.assertIsNone(c.line())
        self.assertIn("** Rejected connection from 127.0.0.2", s.log())

        c = self.client(s)
        hello = c.line()
        token = int(hello.split()[1])
        c.send("start quarnbox\r\n")
        self.assertEqual(c.line(), "error NOT AUTHORIZED YET")
        c.send("password %d\r\n" % answer(PASSWORD, token))
        self.assertEqual(c.line(), "ok Password correct")
        c.send("start quarnbox\r\n")
        self.assertEqual(c.line(), "ok Service (quarnbox) already running")
        self.assertNotIn(str(answer(PASSWORD, token)), s.log())

        # A second watchdog finds this one's port.
        status, out = s.start()
        self.assertEqual(status, 1)
        self.assertIn("quarnguard is already active!!", out)

    def test_more_addresses_may_be_allowed(self):
        s = self.started("quarnbox", settings={
            "manager_ip_address": ["10.1.1.1, 127.0.0.3", "127.0.0.2"]})
        c = self.client(s, source="127.0.0.2")
        self.assertRegex(c.line(), r"^hash \d+$")
        c = self.client(s, source="127.0.0.1")
        self.assertEqual(c.line(), "Sorry. You're not allowed to connect here.")

    def test_stop_writes_the_exit_file_and_the_server_is_not_restarted(self):
        s = self.started("quarnmta", "quarnbox")
        mta = s.wait_pid("quarnmta")
        c = self.login(s)
        c.send("stop quarnmta\r\n")
        self.assertEqual(c.line(), "ok service (quarnmta) stopped ")
        wait_for(lambda: not alive(mta), timeout=20, what="quarnmta to stop")
        self.assertIn("** Writing %squarnmta.exit" % s.guard, s.log())
        line = "** got -1 from %s" % s.pid_path("quarnmta")
        s.wait_log(line, count=2)
        self.assertIsNone(greeting(s.smtp_port))
        # ... and started again through the port.
        c.send("start quarnmta\r\n")
        self.assertEqual(c.line(timeout=30), "ok Service (quarnmta) started")
        self.assertIn("QUARNMTA", wait_for(lambda: greeting(s.smtp_port), what="the banner"))

    def test_a_short_settings_file_is_not_saved(self):
        s = self.started("quarnbox")
        with open(s.conf) as f:
            before = f.read()
        c = self.login(s)
        c.send("save quarn.conf\r\n" + "".join("data line %d\r\n" % i for i in range(9)) +
               "dataend\r\n")
        self.assertEqual(c.line(), "error file too short")
        with open(s.conf) as f:
            self.assertEqual(f.read(), before)
        c.send("send quarn.conf\r\n")
        sent = []
        while True:
            line = c.line()
            if line == "dataend":
                break
            sent.append(line)
        self.assertEqual(sent, ["data " + l for l in before.splitlines()])

    def test_a_silent_client_does_not_hold_up_the_watch_loop(self):
        s = self.started("quarnbox")
        box = s.wait_pid("quarnbox")
        silent = self.client(s)
        self.assertRegex(silent.line(), r"^hash \d+$")
        half = self.login(s)
        half.send("sta")  # half a line, and no more
        os.kill(box, signal.SIGKILL)
        s.wait_pid("quarnbox", other_than=box, timeout=15)
        self.assertTrue(wait_for(lambda: greeting(s.pop_port), what="the greeting").startswith("+OK"))

    def test_a_watchdog_killed_during_a_save_leaves_one_whole_settings_file(self):
        s = self.started("quarnbox")
        with open(s.conf) as f:
            old = f.read()
        new = "".join("# saved line %d\n" % i for i in range(4000)) + old
        c = self.login(s)
        data = "".join("data %s\r\n" % l for l in new.splitlines())
        c.send("save quarn.conf\r\n" + data[:len(data) // 2])
        wait_for(lambda: os.path.exists(s.conf + "_new"), what="the new file")
        os.kill(s.guard_pid, signal.SIGKILL)
        wait_for(lambda: not alive(s.guard_pid), what="quarnguard to end")
        with open(s.conf) as f:
            self.assertEqual(f.read(), old)

        # Again, killed right as the last line is in.
        s.guard_pid = None
        status, out = s.start()
        self.assertEqual(status, 0, out)
        s.wait_log("** Listening for qnadmin on port %d" % s.svr_port, count=2)
        c = self.login(s)
        c.send("save quarn.conf\r\n" + data + "dataend\r\n")
        wait_for(lambda: "Closing file (%s)" % s.conf in s.log(), what="the end of the transfer")
        os.kill(s.guard_pid, signal.SIGKILL)
        wait_for(lambda: not alive(s.guard_pid), what="quarnguard to end")
        with open(s.conf) as f:
            self.assertIn(f.read(), (old, new))


if __name__ == "__main__":
    unittest.main()
