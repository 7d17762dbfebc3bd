"""quarnmtactl against the real quarnmta: the challenge, control commands
and their replies, the password file (read, or asked for and stored), the
settings scan, the raw line, the recipient test, an SMTP script, and the
exit statuses of a refused answer and of a server out of reach."""

import os
import socket
import subprocess
import unittest

from qnharness import BUILD, MtaTestCase, free_port, read, wait_for
from test_mta_control import hide

QUARNMTACTL = os.path.join(BUILD, "src", "quarnmtactl", "quarnmtactl")
PASSWORD = "ctl-secret-9"


class MtaCtlCase(MtaTestCase):

    def make(self, password=PASSWORD, settings=None):
        m = self.make_mta(settings, start=False)
        if password:
            with open(os.path.join(m.work, "ctlpass.dat"), "w") as f:
                f.write(hide(password, socket.gethostname()))
        m.start()
        return m

    def ctl(self, m, *args, stdin=b"", conf=True, host=True):
        """Runs quarnmtactl; (status, output)."""
        cmd = [QUARNMTACTL]
        if conf:
            cmd += ["-i", m.conf]
        if host:
            cmd += ["-n", "127.0.0.1"]
        cmd += list(args)
        r = subprocess.run(cmd, cwd=m.root, env=m.env(), input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=40)
        return r.returncode, r.stdout.decode(errors="replace")


class Commands(MtaCtlCase):

    def test_status_prints_the_listing(self):
        m = self.make()
        status, out = self.ctl(m, "status")
        self.assertEqual(status, 0, out)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^sending \(xquarnctl \d+ status\)$")
        self.assertIn("+DATA", lines)
        self.assertTrue(any(" QUARNMTA v3.1a status as at " in l for l in lines), out)
        self.assertIn("+OK finished", lines)
        self.assertTrue(lines[-1].startswith("221"), out)
        # Neither the password nor an answer of it reaches the log.
        self.assertNotIn(PASSWORD, m.log())

    def test_a_wrong_password_is_refused_with_a_non_zero_status(self):
        m = self.make()
        status, out = self.ctl(m, "-passwd", "not-the-one", "status")
        self.assertEqual(status, 2, out)
        self.assertIn("-ERR Invalid password, command rejected", out)
        self.assertNotIn("+DATA", out)

    def test_an_unreachable_server_ends_with_status_1(self):
        m = self.make()
        port = free_port()
        status, out = self.ctl(m, "-p", str(port), "status")
        self.assertEqual(status, 1)
        self.assertIn("Couldn't connect to 127.0.0.1:%d" % port, out)
        self.assertIn("Mail server may not be running on 127.0.0.1:%d." % port, out)

    def test_the_settings_file_names_port_host_and_password_directory(self):
        # quarnmtactl_host may be followed by blanks; no -n, no -p.
        m = self.make(settings={"quarnmtactl_host": "127.0.0.1  "})
        status, out = self.ctl(m, "queue_count", host=False)
        self.assertEqual(status, 0, out)
        self.assertIn("q-files found", out)

    def test_a_raw_line_and_the_recipient_test(self):
        # Every name is a local user with the internal lookup method.
        m = self.make(settings={"authent_method": "brindle"})
        status, out = self.ctl(m, "smtp", "HELO", "ctl.example.test")
        self.assertEqual(status, 0, out)
        self.assertIn("sending (HELO ctl.example.test)", out)
        self.assertRegex(out, r"\n250[ -]")
        status, out = self.ctl(m, "testrcpt", "bob@mail.example.test")
        self.assertEqual(status, 0, out)
        self.assertIn("+DATA", out)
        self.assertIn("bob@mail.example.test: ", out)
        status, out = self.ctl(m, "testrcpt")
        self.assertEqual(out, "Need a recipient to test\n")

    def test_shutdown_stops_the_server(self):
        m = self.make()
        status, out = self.ctl(m, "shutdown")
        self.assertEqual(status, 0, out)
        self.assertIn("+OK quarnmta terminating normally", out)
        m.proc.wait(timeout=20)
        self.assertFalse(os.path.exists(m.pidfile))

    def test_an_smtp_script_is_played(self):
        m = self.make(settings={"authent_method": "brindle"})
        script = os.path.join(m.root, "hello.msc")
        with open(script, "w") as f:
            f.write("HELO ctl.example.test\nMAIL FROM:<a@example.test>\n"
                    "RCPT TO:<bob@mail.example.test>\nDATA\nSubject: scripted\n\n"
                    "body line\n.\nQUIT\n")
        status, out = self.ctl(m, script)
        self.assertEqual(status, 0, out)
        self.assertIn("Send (DATA)", out)
        self.assertRegex(out, r"\n250[ -]")
        box = wait_for(lambda: read(os.path.join(m.mail, "bob")), what="the delivery")
        self.assertIn("Subject: scripted", box)

    def test_sendlog_keeps_printing_the_log(self):
        m = self.make()
        out = open(os.path.join(m.root, "sendlog.out"), "w+")
        self.addCleanup(out.close)
        p = subprocess.Popen([QUARNMTACTL, "-i", m.conf, "-n", "127.0.0.1", "sendlog"], cwd=m.root,
                             env=m.env(), stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        wait_for(lambda: "sendlog)" in read(out.name), what="the control line")
        # Work of the server after the command shows in the listing.
        c = m.connect()
        c.line()
        c.send("HELO later.example.test\r\n")
        c.line()
        c.close()
        wait_for(lambda: "later.example.test" in read(out.name), timeout=20,
                 what="a log line of the later connection")
        self.assertIsNone(p.poll(), "a log session goes on")


class Password(MtaCtlCase):

    def test_a_missing_password_is_asked_for_and_stored(self):
        m = self.make(password=None)
        stored = os.path.join(m.work, "ctlpass.dat")
        self.assertFalse(os.path.exists(stored))
        status, out = self.ctl(m, "status", stdin=b"typed-secret\n")
        self.assertEqual(status, 0, out)
        self.assertIn("Could not read password, please enter a new one: ", out)
        self.assertNotIn("typed-secret", out)
        self.assertTrue(os.path.exists(stored))
        self.assertNotIn("typed-secret", read(stored))
        # The server reads the same file: the command went through.
        self.assertIn("+OK finished", out)

    def test_with_passwd_nothing_is_asked_or_stored(self):
        m = self.make(password=None)
        status, out = self.ctl(m, "-passwd", "given", "status", stdin=b"")
        self.assertNotIn("please enter", out)
        self.assertFalse(os.path.exists(os.path.join(m.work, "ctlpass.dat")))
        self.assertIn("-ERR Could not find password file, command rejected", out)
        self.assertEqual(status, 2)


class Usage(MtaCtlCase):

    def test_help_and_usage(self):
        for args, first in (([], "quarnmtactl version 3.1a"), (["-h"], "quarnmtactl version 3.1a"),
                            (["help"], "quarnmtactl version 3.1a"),
                            (["-p", "25"], "Usage: quarnmtactl [-p port]")):
            with self.subTest(args=args):
                r = subprocess.run([QUARNMTACTL] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=10)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.decode().startswith(first), r.stdout)
        r = subprocess.run([QUARNMTACTL, "help"], stdout=subprocess.PIPE, timeout=10)
        self.assertIn(b"sendlog    Initiates a live logfile update\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
