"""System tests of the external authentication program quarngate: the real
program on two pipes, as the servers run it, over a small users.dat."""

import os
import shutil
import smtplib
import subprocess
import tempfile
import time
import unittest

from aidefixture import QUARNGATE, Piped, read
from qnharness import MtaTestCase, TimedTestCase

USERS = """# users of the news server
bob:Secret:a1:a2:Bob Smith:staff,news:
Carol:pw2:::::popdisabled="true" ip="10.0.0.1"
dave::::Dave
short:x:y:z
quote:pw3:::Say "hi":g1:
"""


class GateTestCase(TimedTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qngate-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.users = os.path.join(self.dir, "users.dat")
        self.write_users(USERS)
        self.etc = os.path.join(self.dir, "etc")
        os.makedirs(self.etc)

    def write_users(self, text):
        tmp = self.users + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.users)

    def env(self):
        e = dict(os.environ)
        e["QUARN_ETC"] = self.etc
        return e

    def gate(self, *args):
        g = Piped([QUARNGATE, "-path", self.dir] + list(args), self.dir, self.env())
        self.addCleanup(g.kill)
        return g

    def run_gate(self, *args):
        r = subprocess.run([QUARNGATE] + list(args), cwd=self.dir, env=self.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        return r.returncode, r.stdout.decode(errors="replace")


class ProtocolTest(GateTestCase):
    def test_checks_and_lookups(self):
        g = self.gate()
        cases = [
            ("check bob Secret 127.0.0.1",
             '+OK bob config 0  name="Bob Smith" usergroups="staff,news"'),
            ("CHECK BOB Secret 127.0.0.1 <1.2@host>",
             '+OK BOB config 0  name="Bob Smith" usergroups="staff,news"'),
            ("check bob secret 127.0.0.1", "-ERR bob password wrong or not a valid user"),
            ("check bob SECRET", "-ERR bob password wrong or not a valid user"),
            ("check bob", "-ERR bob password wrong or not a valid user"),
            ("check nobody Secret", "-ERR nobody password wrong or not a valid user"),
            ("check carol pw2", '+OK carol config 0 popdisabled="true" ip="10.0.0.1"'),
            ("check dave x", "-ERR dave password wrong or not a valid user"),
            ("check dave", "-ERR dave password wrong or not a valid user"),
            ("lookup dave mailfrom=<a@b>", '+OK dave config 0  name="Dave"'),
            ("lookup short", "-ERR short not found"),
            ("lookup quote", '+OK quote config 0  name="Invalid Data" usergroups="g1"'),
            ("check bob Sec\x01ret", "-ERR invalid characters in user name or password"),
            ("check bo\tb Secret", "-ERR invalid characters in user name or password"),
            ("lookup b\x7fob", "-ERR invalid characters in user name or password"),
            ("frob x", "-ERR Invalid command (frob) use help"),
            ("", "-ERR Invalid command (nocommand) use help"),
            ("check bob " + "x" * 2000, "-ERR request line too long"),
        ]
        for req, want in cases:
            with self.subTest(req=req[:40]):
                self.assertEqual(g.ask(req), want)
        self.assertEqual(g.ask("exit"), "+OK goodbye")
        self.assertIsNone(g.line())
        self.assertEqual(g.wait(), 0)
        # Only failures go to the log without -debug, and never a password.
        log = read(os.path.join(self.dir, "quarngate.log"))
        self.assertNotIn("Secret", log)
        self.assertNotIn("SECRET", log)

    def test_search_and_help(self):
        g = self.gate()
        g.send("search BO")
        self.assertEqual(g.line(), '+DATA bob  name="Bob Smith" usergroups="staff,news"')
        self.assertEqual(g.line(), "+OK Search Complete 1 items found")
        self.assertEqual(g.ask("search @example"), "+OK Search Complete 0 items found")
        g.send("help")
        lines = [g.line() for _ in range(7)]
        self.assertEqual(lines[0], "+DATA Valid commands")
        self.assertEqual(lines[2], "+DATA \tcheck username password")
        self.assertEqual(lines[-1], "+OK ")
        self.assertEqual(g.ask("quit"), "+OK goodbye")

    def test_users_file_edits_are_noticed(self):
        g = self.gate()
        self.assertTrue(g.ask("check bob Secret").startswith("+OK bob "))
        self.write_users(USERS.replace("bob:Secret", "bob:Changed") + "erin:pw5:::\n")
        # The file is looked at once a second at most: ask until it shows.
        deadline = time.monotonic() + 10
        while g.ask("check bob Changed").startswith("-ERR"):
            self.assertLess(time.monotonic(), deadline, "edit not noticed")
            time.sleep(0.1)
        self.assertEqual(g.ask("check bob Secret"), "-ERR bob password wrong or not a valid user")
        self.assertEqual(g.ask("check erin pw5"), "+OK erin config 0 ")
        # An edit within the same second as the last one is noticed as well.
        self.write_users(USERS)
        deadline = time.monotonic() + 10
        while g.ask("check bob Secret").startswith("-ERR"):
            self.assertLess(time.monotonic(), deadline, "second edit not noticed")
            time.sleep(0.1)

    def test_debug_log_holds_replies_but_no_password(self):
        g = self.gate("-debug")
        self.assertTrue(g.ask("check bob Secret").startswith("+OK"))
        self.assertTrue(g.ask("check bob Wrong9").startswith("-ERR"))
        g.ask("exit")
        g.wait()
        log = read(os.path.join(self.dir, "quarngate.log"))
        self.assertIn("**QuarnGate Started in debug mode, 1.0c", log)
        self.assertIn("Read 4 lines from", log)
        self.assertIn("Password wrong", log)
        # A refusal is logged without the name it refused.
        self.assertIn(" --> -ERR password wrong or not a valid user", log)
        self.assertNotIn("-ERR bob", log)
        self.assertIn("QuarnGate Terminating", log)
        self.assertNotIn("Secret", log)
        self.assertNotIn("Wrong9", log)


class CommandLineTest(GateTestCase):
    def test_one_shot_commands(self):
        cases = [
            (["-version"], 0, "version 1.0c\n"),
            (["-path", self.dir, "-check", "bob", "Secret"], 0,
             '+OK bob config 0  name="Bob Smith" usergroups="staff,news"\n'),
            (["-path", self.dir, "-check", "bob", "nope"], 0,
             "-ERR bob password wrong or not a valid user\n"),
            (["-path", self.dir, "-lookup", "carol"], 0,
             '+OK carol config 0 popdisabled="true" ip="10.0.0.1"\n'),
            (["-path", self.dir, "-search", "smith"], 0,
             '+DATA bob  name="Bob Smith" usergroups="staff,news"\n'
             "+OK Search Complete 1 items found\n"),
            (["-path", self.dir, "-check", "bob"], 0,
             "-ERR Invalid command line, wrong number of paramters\n"),
            (["-path", self.dir, "-frob"], 0,
             "-ERR Invalid command line parameter, {-frob} use -help\n"),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_gate(*args), (status, out))
        status, out = self.run_gate("-help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage:\n\tquarngate -check user password\n"))

    def test_users_file_from_the_news_servers_settings(self):
        with open(os.path.join(self.etc, "quarnpress.conf"), "w") as f:
            f.write("other x\nCONFIG\t%s\n" % self.dir)
        logdir = os.path.join(self.dir, "logs")
        os.makedirs(logdir)
        with open(os.path.join(self.etc, "quarn.conf"), "w") as f:
            f.write("quarnmta_path %s\n" % logdir)
        self.assertEqual(self.run_gate("-lookup", "dave"), (0, '+OK dave config 0  name="Dave"\n'))
        self.assertEqual(self.run_gate("-lookup", "zed"), (0, "-ERR zed not found\n"))
        log = os.path.join(logdir, "quarngate.log")
        self.assertIn(" --> -ERR not found", read(log))
        self.assertNotIn("zed", read(log))
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)


class SmtpAuthTest(MtaTestCase):
    """quarngate as the SMTP server's authentication process."""

    def test_smtp_auth_through_quarngate(self):
        m = self.make_mta(start=False)
        with open(os.path.join(m.root, "users.dat"), "w") as f:
            f.write("extuser:Secret:::Ext User::\n")
        m.settings.update({"auth_allow": "relay", "authent_method": "external",
                           "authent_process": "%s -path %s" % (QUARNGATE, m.root),
                           "authent_number": "1"})
        m.write_conf()
        m.start()
        for password, code in (("Secret", 235), ("secret", 535), ("Secret", 235)):
            with self.subTest(password=password):
                s = smtplib.SMTP("127.0.0.1", m.port, local_hostname="client.test", timeout=10)
                try:
                    s.ehlo()
                    s.user, s.password = "extuser", password
                    try:
                        got, _ = s.auth("PLAIN", s.auth_plain, initial_response_ok=True)
                    except smtplib.SMTPAuthenticationError as e:
                        got = e.smtp_code
                    self.assertEqual(got, code)
                finally:
                    s.close()
        log = read(os.path.join(m.root, "quarngate.log"))
        self.assertIn("-ERR password wrong or not a valid user", log)
        self.assertNotIn("extuser", log)
        self.assertNotIn("Secret", log + m.log())


if __name__ == "__main__":
    unittest.main()
