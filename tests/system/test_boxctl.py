"""quarnboxctl, the POP-side administration tool, run for real.

The tool is run as an administrator runs it, with a settings file in a
fresh temporary directory: against the real quarnbox built in this tree for
its password, bulletins and manager commands, against small stand-in
servers on loopback where a server must misbehave (a foreign greeting, no
token, silence), and over daily logs for its reports, both fixture logs and
the ones the real quarnmta writes.  Waits for a silent server are shortened
with QUARNBOXCTL_WAIT so that no test sits out the real 30 seconds.
"""

import hashlib
import hmac
import os
import re
import signal
import smtplib
import socket
import subprocess
import threading
import time

from qnharness import BUILD, Box, Mta, POP_DOMAIN, free_port, read, wait_for
from test_pop_server import MAIL, PopTestCase, USER

QUARNBOXCTL = os.path.join(BUILD, "src", "quarnboxctl", "quarnboxctl")
WELCOME = "QUARNBOX Version number supressed."


def answer(token, password):
    d = hmac.new(password.encode(), str(token).encode(), hashlib.md5).digest()
    return (d[0] << 16) | (d[1] << 8) | d[2]


def ctl(box, args, stdin=b"", env=None, timeout=30):
    """Runs quarnboxctl with the box's settings: (status, output)."""
    e = box.env()
    e.update(env or {})
    r = subprocess.run([QUARNBOXCTL, "-i", box.conf] + list(args), cwd=box.root, env=e,
                       input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace")


class StandIn:
    """A one-connection stand-in for a POP3 server: greets, answers each
    line the script knows (by its first word; an answer ending in "<close>"
    hangs up after it), hangs up at "quit" (unless told to stay silent), and
    keeps everything the client sent."""

    def __init__(self, greeting, replies=None, quit_ends=True):
        self.greeting = greeting
        self.quit_ends = quit_ends
        self.replies = replies or {}
        self.received = b""
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(20)
        try:
            conn.sendall(self.greeting.encode())
            buf = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                self.received += chunk
                buf += chunk
                hang_up = False
                while b"\n" in buf and not hang_up:
                    line, buf = buf.split(b"\n", 1)
                    word = line.strip().decode(errors="replace").split(" ")[0]
                    reply = self.replies.get(word, "")
                    hang_up = (word == "quit" and self.quit_ends) or reply.endswith("<close>")
                    if reply:
                        conn.sendall(reply.replace("<close>", "").encode())
                if hang_up:
                    break
        except OSError:
            pass
        finally:
            conn.close()
            self.done.set()

    def close(self):
        self.listener.close()


class BoxctlTestCase(PopTestCase):

    def stand_in(self, greeting, replies=None, quit_ends=True):
        s = StandIn(greeting, replies, quit_ends)
        self.addCleanup(s.close)
        return s

    def settings_only(self, settings=None):
        """A box whose settings the tool reads, with no server running."""
        return self.make_box(settings, start=False)


class LocalCommands(BoxctlTestCase):

    def test_usage_and_settings_that_cannot_be_loaded(self):
        b = self.settings_only()
        status, out = ctl(b, [])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Quarnboxctl 3.1a\n"), out)
        self.assertIn("Useage: quarnboxctl [-i inifile] [-port n]  [-dom domain] "
                      "[-passwd password] command\nUse: quarnboxctl help      For a list of "
                      "valid commands\n", out)
        status, out = ctl(b, ["-h"])
        self.assertEqual(status, 0)
        self.assertIn("Useage: quarnboxctl", out)
        r = subprocess.run([QUARNBOXCTL, "-i", os.path.join(b.root, "missing.conf"), "help"],
                           cwd=b.root, env=b.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=20)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertNotIn(b"Quarnboxctl commands:", r.stdout)
        status, out = ctl(b, ["help"])
        self.assertEqual(status, 0)
        self.assertIn("Quarnboxctl commands:\n  Abort ", out)
        self.assertIn("Test commands documented here only for completeness:\n", out)

    def test_password_is_the_one_quarnbox_reads(self):
        b = self.make_box({"manager_password": None}, start=False)
        b.add_user("bob", "secret")
        # No password stored yet: the tool asks; an empty answer saves none.
        status, out = ctl(b, ["pass", "s3cret"], stdin=b"")
        self.assertEqual(status, 0)
        self.assertIn("Enter quarn manager password: \nNo password given: none saved\n", out)
        self.assertIn("New password saved ok\r\n", out)
        self.assertEqual(os.stat(os.path.join(b.work, "ctlpass.dat")).st_mode & 0o777, 0o600)
        with open(os.path.join(b.work, "ctlpass.dat"), "rb") as f:
            self.assertNotIn(b"s3cret", f.read())
        b.start()
        self.addCleanup(b.stop)
        c = self.client(b)
        self.assertTrue(c.line().startswith("+OK "))
        c.send("XTRAUTH\r\n")
        tok = int(c.line().split()[1])
        c.send("ZODIROVUZUDU %d ONLINE\r\n" % answer(tok, "s3cret"))
        self.assertEqual(c.line(), "+OK QUARNBOX online")
        # A generated password is printed once and works too.
        status, out = ctl(b, ["PASSWORD"])
        generated = out.split("Generated random password ")[1].split("\r\n")[0]
        self.assertRegex(generated, r"^\d+$")
        status, out = ctl(b, ["reload"], env={"QUARNBOXCTL_WAIT": "5"})
        self.assertIn("-ERR invalid manager command", out)  # the server still has the old one
        b.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "+OK QUARNBOX online" in ctl(b, ["online"])[1],
                 what="the new password to take effect")

    def test_bulletins_from_standard_input_reach_the_users(self):
        b = self.make_box(start=False)
        b.add_user("bob", "secret")
        bulletins = os.path.join(b.work, "bulletins")
        os.makedirs(bulletins)
        b.settings["bulletin_path"] = bulletins + "/"
        b.write_conf()
        with open(os.path.join(bulletins, "7.txt"), "w") as f:
            f.write("Subject: older\n\nan older bulletin\n")
        status, out = ctl(b, ["bulletin"], stdin=b"\nHello from the administrator\n.\n")
        self.assertEqual(status, 0)
        self.assertIn("Creating bulletin 8. Enter text finish with .<cr>\n", out)
        self.assertEqual(read(os.path.join(bulletins, "8.txt")),
                         "Hello from the administrator\n")
        # A domain the server does not serve: no bulletin.
        status, out = ctl(b, ["bull"], stdin=b"%s nowhere.test\ntext\n.\n" % POP_DOMAIN.encode())
        self.assertEqual(status, 0)
        self.assertIn("\nDomain nowhere.test not found.  Aborting bulletin creation.\n", out)
        self.assertEqual(sorted(os.listdir(bulletins)), ["7.txt", "8.txt"])
        status, out = ctl(b, ["bulletins"], stdin=b"%s\nfor the domain\n.\n" % POP_DOMAIN.encode())
        self.assertEqual(read(os.path.join(bulletins, "9.txt")),
                         "X-QUARNBOX-Domainlist: %s\nfor the domain\n" % POP_DOMAIN)
        b.put_mail("bob", MAIL)
        b.start()
        self.addCleanup(b.stop)
        p = b.pop()
        self.addCleanup(p.close)
        p.user(USER)
        p.pass_("secret")
        count, _ = p.stat()
        texts = [b"\n".join(p.retr(i)[1]) for i in range(1, count + 1)]
        self.assertTrue(any(b"Hello from the administrator" in t for t in texts), texts)
        self.assertTrue(any(b"for the domain" in t for t in texts), texts)


class ManagerClient(BoxctlTestCase):

    def test_status_goes_through_the_challenge(self):
        b = self.box()
        status, out = ctl(b, ["status"])
        self.assertEqual(status, 0, out)
        self.assertIn("Trying to connect to hostname '127.0.0.1'...connected!\n", out)
        self.assertRegex(out, r"\+OK \d+\r\nQUARNBOX Version 3\.1a port:%d started" % b.pop_port)
        self.assertRegex(b.log(), r"zodirovuzudu command \(xxxxxx (?i:status)\)")
        self.assertNotIn("manager-secret", b.log())
        # Arguments keep their case; the command word does not.
        status, out = ctl(b, ["DISABLE", "Bob"])
        self.assertIn("+OK Bob disabled", out)
        status, out = ctl(b, ["list_disabled"])
        self.assertIn("+OK 1 disabled users:\r\nUser Bob disabled\r\n.\r\n", out)
        # A wrong password prints the refusal; the tool's status stays 0.
        status, out = ctl(b, ["-passwd", "wrong", "status"])
        self.assertEqual(status, 0)
        self.assertIn("-ERR invalid manager command or wrong version of quarnboxctl", out)
        # The test command adds users through the challenge as well.
        status, out = ctl(b, ["xtest", "2"])
        self.assertEqual(status, 0, out)
        self.assertIn("+OK User test0 added ok", out)
        self.assertIn("+OK User test1 added ok", out)
        # No server on the port.
        status, out = ctl(b, ["-port", str(free_port()), "status"])
        self.assertEqual(status, 1)
        self.assertIn("tcp_open failed for host {127.0.0.1}\nQUARNBOX may not be running.\n", out)

    def test_shutdown_waits_for_the_server_to_close(self):
        b = self.box()
        status, out = ctl(b, ["shutdown", "1"], timeout=30)
        self.assertEqual(status, 0, out)
        self.assertIn("+OK QUARNBOX Shutting down in <1 seconds...", out)
        self.assertEqual(b.proc.wait(timeout=15), 0)

    def test_a_silent_server_times_out(self):
        b = self.box()
        os.kill(b.proc.pid, signal.SIGSTOP)
        try:
            t0 = time.monotonic()
            status, out = ctl(b, ["status"], env={"QUARNBOXCTL_WAIT": "1"})
            self.assertLess(time.monotonic() - t0, 10)
        finally:
            os.kill(b.proc.pid, signal.SIGCONT)
        self.assertEqual(status, 1, out)
        self.assertIn("QUARNBOX connection timed out\n", out)
        # One that greets and gives a token, then says nothing more.
        s = self.stand_in("+OK %s\r\n" % WELCOME, {"xtrauth": "token 4242\r\n"},
                          quit_ends=False)
        status, out = ctl(b, ["-port", str(s.port), "status"], env={"QUARNBOXCTL_WAIT": "1"})
        self.assertEqual(status, 0, out)
        self.assertIn("QUARNBOX connection timed out\n", out)
        wait_for(s.done.is_set, what="the tool to hang up")
        self.assertIn(b"zodirovuzudu %d status\r\nquit\r\n" % answer(4242, "manager-secret"),
                      s.received)

    def test_foreign_greeting_and_withheld_token(self):
        b = self.settings_only()
        s = self.stand_in("+OK Dovecot ready.\r\n")
        status, out = ctl(b, ["-port", str(s.port), "status"])
        self.assertEqual(status, 255)
        self.assertIn("\nYou have tried to connect quarnboxctl to a non-Quarn server.\n\n"
                      "Quarnboxctl received the response: Dovecot ready.\n"
                      "Quarnboxctl expected the response: %s\n" % WELCOME, out)
        # A server of the right kind that gives no token never gets the password.
        s = self.stand_in("+OK %s\r\n" % WELCOME, {"xtrauth": "-ERR what?\r\n"})
        status, out = ctl(b, ["-port", str(s.port), "-passwd", "plain-secret", "status"],
                          env={"QUARNBOXCTL_WAIT": "1"})
        self.assertEqual(status, 1, out)
        self.assertIn("-ERR what?\r\n", out)
        self.assertIn("Error: No valid token returned\n", out)
        wait_for(s.done.is_set, what="the tool to hang up")
        self.assertEqual(s.received, b"xtrauth\r\nquit\r\n")
        # Nor does a test command.
        s = self.stand_in("+OK %s\r\n" % WELCOME, {"xtrauth": "-ERR what?\r\n"})
        status, out = ctl(b, ["-port", str(s.port), "xusers", "1"],
                          env={"QUARNBOXCTL_WAIT": "1"})
        self.assertEqual(status, 1, out)
        wait_for(s.done.is_set, what="the tool to hang up")
        self.assertNotIn(b"zodirovuzudu", s.received)


class QuitOrNot(BoxctlTestCase):

    def test_which_commands_send_quit_at_once(self):
        b = self.settings_only()
        token = {"xtrauth": "token 7\r\n"}
        cases = [
            # shutdown within a minute: no quit; the server hangs up itself.
            (["shutdown", "10"], "+OK QUARNBOX Shutting down in <10 seconds...\r\n<close>",
             b"zodirovuzudu %d shutdown 10\r\n"),
            (["shutdown", "100"], "+OK QUARNBOX Shutting down in <100 seconds...\r\n",
             b"zodirovuzudu %d shutdown 100\r\nquit\r\n"),
            (["shutdown"], "+OK QUARNBOX Shutting down in <2 seconds...\r\n",
             b"zodirovuzudu %d shutdown\r\nquit\r\n"),
            # sendlog waits without a limit; a refusal ends it with a quit.
            (["sendlog"], "-ERR invalid manager command or wrong version of quarnboxctl\r\n",
             b"zodirovuzudu %d sendlog\r\nquit\r\n"),
            (["Reload"], "+OK configuration file reloaded\r\n",
             b"zodirovuzudu %d reload\r\nquit\r\n"),
        ]
        for args, reply, sent in cases:
            with self.subTest(args=args):
                s = self.stand_in("+OK %s\r\n" % WELCOME,
                                  dict(token, zodirovuzudu=reply))
                status, out = ctl(b, ["-port", str(s.port)] + args, timeout=20)
                self.assertEqual(status, 0, out)
                self.assertIn(reply.replace("<close>", ""), out)
                wait_for(s.done.is_set, what="the connection to end")
                self.assertEqual(s.received, b"xtrauth\r\n" + sent % answer(7, "manager-secret"))

    def test_passwd_option_neither_asks_nor_saves(self):
        b = self.make_box({"manager_password": None}, start=False)
        s = self.stand_in("+OK %s\r\n" % WELCOME, {"xtrauth": "token 9\r\n",
                                                   "zodirovuzudu": "+OK fine\r\n"})
        status, out = ctl(b, ["-port", str(s.port), "-passwd", "given", "status"])
        self.assertEqual(status, 0, out)
        self.assertNotIn("Enter quarn manager password", out)
        self.assertFalse(os.path.exists(os.path.join(b.work, "ctlpass.dat")))
        wait_for(s.done.is_set, what="the connection to end")
        self.assertIn(b"zodirovuzudu %d status\r\n" % answer(9, "given"), s.received)


def local_day(tz_hours):
    """The time tuple of now in a zone tz_hours east of UTC."""
    return time.gmtime(time.time() + tz_hours * 3600)


class Reports(BoxctlTestCase):

    def setUp(self):
        # A zone in which it is about noon now, so that "today" has room on
        # both sides whenever the test runs.
        self.tz_hours = 12 - time.gmtime().tm_hour
        self.tz = "QNT%+d" % -self.tz_hours
        old = os.environ.get("TZ")
        os.environ["TZ"] = self.tz
        self.addCleanup(lambda: os.environ.pop("TZ") if old is None
                        else os.environ.__setitem__("TZ", old))
        self.day = local_day(self.tz_hours)

    def record(self, kind, hms, sender, to, size, tail=""):
        dm = "%02d/%02d" % (self.day.tm_mday, self.day.tm_mon)
        return ("%s %s %s date %s %s from %s to %s rcpt %s size %09d msgid <m@x> "
                "ipnum 192.0.2.7%s\n" % (dm, hms, kind, dm, hms, sender, to, to, size, tail))

    def test_smtp_statistics_of_fixture_daily_logs(self):
        b = self.settings_only()
        lines = []
        for i in range(10):
            lines.append(self.record("received", "10:00:%02d" % i, "<ann@one.example>",
                                     "<bob@%s>" % POP_DOMAIN, 1000, " auth (unknown)"))
        for i in range(5):
            lines.append(self.record("received", "10:10:%02d" % i, "<ann@one.example>",
                                     "<bob@%s>" % POP_DOMAIN, 1000, " auth (unknown)"))
        lines.append(self.record("received", "10:30:00", "<cy@two.example>",
                                 "<far@away.example>", 4000, " authenticated cy auth cy"))
        lines.append(self.record("sent    ", "10:31:00", "<cy@two.example>",
                                 "<far@away.example>", 4000))
        lines.append("%02d/%02d 10:40:00 ** an ordinary log line\n"
                     % (self.day.tm_mday, self.day.tm_mon))
        name = "qn%02d%02d.log" % (self.day.tm_mday, self.day.tm_mon)
        # The first part of the day was moved aside when the file grew.
        with open(os.path.join(b.work, name.replace(".log", "-1.log")), "w") as f:
            f.writelines(lines[:5])
        with open(os.path.join(b.work, name), "w") as f:
            f.writelines(lines[5:])
        status, out = ctl(b, ["statistics", "-u", "-dall", "so_far_today"])
        self.assertEqual(status, 0, out)
        md = "%02d/%02d" % (self.day.tm_mon, self.day.tm_mday)
        self.assertIn("User: ann@one.example\n"
                      "Recieved:          15", out)
        self.assertRegex(out, r"User: ann@one\.example\nRecieved:          15 +[0-9.]+ +10 "
                         r"10:00:00 %s to 10:10:00 %s\n" % (md, md))
        self.assertIn("User: cy@two.example\nRecieved:           1", out)
        self.assertRegex(out, r"User: cy@two\.example\n(.*\n){1}Sent:               1 ")
        self.assertIn("Grand Total of All Domains\nRecieved:          16", out)
        self.assertIn("\nReadErrors: 1\nPeak Width:600s Denominator of Average:600s "
                      "Num Domains:2\n", out)
        summary = read(os.path.join(b.work, "LogSummary.log"))
        self.assertTrue(summary.startswith("Statistical analysis for time period: 00:00:00 %s to "
                                           % md), summary)
        self.assertTrue(out.endswith(summary), out)
        # Only the authenticated sender's records.
        status, out = ctl(b, ["statistics", "-a", "-u", "-dall", "so_far_today"])
        self.assertNotIn("ann@one.example", out)
        self.assertIn("Grand Total of Authenticated Users\nRecieved:           1 ", out)
        self.assertIn("\nSent:               0 ", out)
        # A report file that cannot be written: said so, and status 1.
        os.remove(os.path.join(b.work, "LogSummary.log"))
        os.mkdir(os.path.join(b.work, "LogSummary.log"))
        status, out = ctl(b, ["statistics", "-d0"])
        self.assertEqual(status, 1)
        self.assertIn("Error: Cant write report file", out)
        self.assertIn("Grand Total of All Domains\nRecieved:          16", out)

    def test_smtp_statistics_read_what_quarnmta_wrote(self):
        m = Mta({"oneline_stats": "true"})
        self.addCleanup(m.cleanup)
        b = Box(None, mta=m)
        b.add_user("bob", "secret")
        m.start()
        self.addCleanup(m.stop)
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            s.ehlo("client.example.test")
            self.assertEqual(s.sendmail("alice@example.org", ["bob@" + POP_DOMAIN],
                                        "Subject: counted\r\n\r\nbody\r\n"), {})
        wait_for(lambda: os.path.getsize(b.drop("bob")) > 0 if os.path.exists(b.drop("bob"))
                 else False, what="the delivery")

        # The delivery's record is written after the mail is in the drop
        # file: wait for both records, not only the first.
        both = re.compile(r"Domain: example\.org\nRecieved:           1 .*\n.*\n"
                          r"Transfer:           1 ")

        def counted():
            status, out = ctl(b, ["statistics", "-dall", "so_far_today"])
            return out if both.search(out) else None
        wait_for(counted, what="the records in the report")

    def test_pop_statistics_of_two_days(self):
        b = self.box()
        c, first = self.login_and_quit(b)
        status, out = ctl(b, ["flush_stats"])
        self.assertIn("+OK Stats file flushed to disk", out)
        stats = [n for n in os.listdir(b.work) if n.startswith("quarnbox") and
                 n.endswith(".stats")]
        self.assertEqual(len(stats), 1, os.listdir(b.work))
        line = read(os.path.join(b.work, stats[0])).splitlines()[0].split()
        user = line[2]
        # The other day: one whose month is not today's.
        months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                  "Dec"]
        other = months[(months.index(stats[0][8:11]) + 6) % 12]
        with open(os.path.join(b.work, "quarnbox%s01.stats" % other), "w") as f:
            t = int(line[0]) - 5 * 86400
            f.write("%d %d %s 10.9.9.9 2 3000\n" % (t, t + 60, user))
            f.write("%d %d aaron 10.9.9.8 0 0\n" % (t, t + 30))
        status, out = ctl(b, ["stats"])
        self.assertEqual(status, 0, out)
        rows = [l for l in out.splitlines() if l.strip().startswith((user, "aaron"))]
        self.assertEqual([r.split()[0] for r in rows], ["aaron", user])
        # Two sessions of the user, five days apart: the gap averaged over them.
        self.assertEqual(rows[1].split()[1:4], ["127.0.0.1", str(5 * 86400 // 2), "2"], out)
        self.assertIn("Total connections = 3\n", out)
        self.assertIn("2 active users\n", out)
        summary = read(os.path.join(b.work, "quarnbox.sum"))
        self.assertIn(rows[0] + "\n", summary)
        self.assertIn("Total connections = 3\n", summary)
        self.assertFalse([n for n in os.listdir(b.work) if n.startswith("qbstats")])

    def login_and_quit(self, b):
        p = b.pop()
        self.assertTrue(p.user(USER).startswith(b"+OK"))
        first = p.pass_("secret")
        p.retr(1)
        p.quit()
        return p, first


if __name__ == "__main__":
    import unittest
    unittest.main()
