"""quarnmta's control extension, driven for real over a loopback socket.

The administration password is written to ctlpass.dat in the work
directory the way the suite hides it (keyed by the host's name), and the
client speaks as the control client does: XTRAUTH, the challenge answer
(HMAC-MD5 of the token under the password, its first 24 bits), XQUARNCTL
with the subcommand, QUIT, and every line until the server closes.  The
tests check the replies, what the subcommands did to the running server
and its files, that no password or answer reaches the logs, and that an
overheard answer cannot be replayed by asking for tokens until its token
comes up again.
"""

import hashlib
import hmac
import os
import socket
import time
import unittest

from qnharness import MtaTestCase, wait_for, wait_log

PASSWORD = "c0ntrol-w0rd"
LOCKOUT = "-ERR This machine has received too many failed command attempts. Denying access."


def hide(password, host):
    """ctlpass.dat's line: the password and its terminator XORed with MD5
    blocks of the host name and a block counter, in lower-case hex."""
    data = password.encode() + b"\0"
    out = bytearray()
    for i, b in enumerate(data):
        if i % 16 == 0:
            block = hashlib.md5(("%s:ctlpass:%d" % (host, i // 16)).encode()).digest()
        out.append(b ^ block[i % 16])
    return out.hex() + "\n"


def answer(password, token):
    d = hmac.new(password.encode(), str(token).encode(), hashlib.md5).digest()
    return (d[0] << 16) | (d[1] << 8) | d[2]


class ControlCase(MtaTestCase):

    def make(self, settings=None):
        m = self.make_mta(settings, start=False)
        with open(os.path.join(m.work, "ctlpass.dat"), "w") as f:
            f.write(hide(PASSWORD, socket.gethostname()))
        m.start()
        return m

    def connect(self, m, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", m.port), timeout=10,
                                     source_address=(source, 0))
        from qnharness import Client
        c = Client(s)
        self.addCleanup(c.close)
        banner = c.line()
        self.assertTrue(banner.startswith("220"), banner)
        return c

    def token(self, c):
        c.send("xtrauth\r\n")
        line = c.line()
        self.assertTrue(line.startswith("token "), line)
        n = int(line[6:])
        self.assertTrue(1 <= n <= 2 ** 31 - 1, line)
        return n

    def until_final(self, c):
        """Lines up to and including the first "+OK"/"-ERR" line."""
        lines = []
        while True:
            line = c.line()
            self.assertIsNotNone(line, "closed after %r" % lines)
            lines.append(line)
            if line.startswith("+OK") or line.startswith("-ERR"):
                return lines

    def command(self, m, words, password=PASSWORD, source="127.0.0.1"):
        """One command as quarnmtactl sends it: every line until the close."""
        c = self.connect(m, source)
        c.send("xquarnctl %d %s\r\n" % (answer(password, self.token(c)), words))
        c.send("quit\r\n")
        lines = []
        while True:
            line = c.line()
            if line is None:
                return lines
            lines.append(line)


class Subcommands(ControlCase):

    def test_status_showq_loglvl_reload_and_shutdown(self):
        m = self.make({"log_data": "true"})
        status = self.command(m, "status")
        self.assertEqual(status[0], "+DATA")
        self.assertIn(" QUARNMTA v3.1a status as at ", status[1])
        self.assertTrue(any(l.startswith("Messages     received: ") for l in status))
        self.assertTrue(any(l.startswith(" Total kbytes read: ") and
                            len(l.split(":")[1].split()) == 1 for l in status), status)
        self.assertEqual(status[-3:], [".", "+OK finished", status[-1]])
        self.assertTrue(status[-1].startswith("221"), status[-1])

        self.assertEqual(self.command(m, "showq")[-2], "+OK finished")
        self.assertEqual(self.command(m, "loglvl")[0], "+OK log level currently 'debug'")
        self.assertEqual(self.command(m, "loglvl info")[0], "+OK log level now 'info'")
        self.assertEqual(self.command(m, "loglvl")[0], "+OK log level currently 'info'")
        self.assertEqual(self.command(m, "loglvl chatty")[0], "-ERR Unknown loglvl (chatty)")

        # A reload reads the settings again, and the log level with them.
        m.settings["max_rcpts"] = "7"
        m.write_conf()
        self.assertEqual(self.command(m, "reload")[0], "+OK successfully reloaded config file")
        wait_log(m, "*** config file reloaded")
        self.assertEqual(self.command(m, "loglvl")[0], "+OK log level currently 'debug'")
        self.assertEqual(self.command(m, "configcount max_rcpts")[0],
                         "+OK Command max_rcpts has 1 entries")

        self.assertEqual(self.command(m, "SHUTDOWN")[0],
                         "-ERR Unknown quarnmtactl command (SHUTDOWN)")
        self.assertIsNone(m.proc.poll())
        self.assertEqual(self.command(m, "shutdown")[0], "+OK quarnmta terminating normally")
        self.assertEqual(m.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(m.pidfile))
        log = m.log()
        self.assertIn("*************** QUARNMTA terminating normally ***************", log)
        self.assertNotIn(PASSWORD, log)
        self.assertIn("xquarnctl xxxx status", log)
        self.assertRegex(log, r"<<< xquarnctl xxxx status")

    def test_die_stops_as_a_crash_would(self):
        m = self.make()
        self.assertEqual(self.command(m, "die"), [])
        self.assertEqual(m.proc.wait(timeout=10), 1)
        # The pid file stays, so that a watchdog starts the server again.
        self.assertTrue(os.path.exists(m.pidfile))

    def test_queue_files_listed_shown_and_killed(self):
        m = self.make({"relay_to": "remote.example"})
        # Nothing leaves the queue while it is looked at.
        self.assertEqual(self.command(m, "suspend")[0], "+OK Outgoing message processing suspended")
        s = self.connect(m)
        s.send("helo client.test\r\n")
        self.assertTrue(s.line().startswith("250"))
        for line in ("mail from:<a@client.test>", "rcpt to:<someone@remote.example>"):
            s.send(line + "\r\n")
            self.assertTrue(s.line().startswith("250"), line)
        s.send("data\r\n")
        self.assertTrue(s.line().startswith("354"))
        s.send("Subject: for the queue\r\n\r\nqueued body\r\n.\r\n")
        self.assertTrue(s.line().startswith("250"))
        s.send("quit\r\n")
        self.assertEqual(self.command(m, "queue_count")[0], "+OK 1 q-files found")
        showq = self.command(m, "showq")
        self.assertIn("remote.example", "\n".join(showq))
        n = int(wait_for(lambda: [f for f in os.listdir(m.work) if f.endswith(".idx")],
                         what="a queue file")[0][2:-4])
        shown = self.command(m, "showqfile %d" % n)
        self.assertIn("+DATA revpath: <a@client.test>", shown)
        self.assertIn("+DATA queued body", shown)
        self.assertEqual(shown[-2], "+OK Done")
        # Only a number names a queue pair: a word is not taken for pair 0.
        for word in ("abc", "%dx" % n, "0x%d" % n):
            self.assertEqual(self.command(m, "killq " + word)[0], "-ERR Invalid q number", word)
        self.assertTrue(os.path.exists(os.path.join(m.work, "q_%d.idx" % n)))
        self.assertEqual(self.command(m, "killq %d" % n)[0], "+OK Killed qfile %d" % n)
        self.assertFalse(os.path.exists(os.path.join(m.work, "q_%d.idx" % n)))
        self.assertEqual(self.command(m, "que_query %d" % n)[0], "+OK qfile is not in memory")
        self.assertEqual(self.command(m, "showqfile %d" % n)[0], "+OK No such qfile %d" % n)
        self.assertEqual(self.command(m, "resume")[0], "+OK Outgoing message processing resumed")

    def test_offline_refuses_other_addresses(self):
        m = self.make()
        self.assertEqual(self.command(m, "offline")[0], "+OK Incoming connections suspended")
        c = socket.create_connection(("127.0.0.1", m.port), source_address=("127.0.0.2", 0))
        self.addCleanup(c.close)
        self.assertIn(b"this server is currently offline", c.recv(4096))
        self.assertEqual(self.command(m, "online")[0], "+OK Incoming connections allowed")
        self.connect(m, "127.0.0.2")

    def test_sleep_holds_every_channel_until_it_ends(self):
        m = self.make()
        c = self.connect(m)
        # The QUIT sent at once waits for the hold's end like everything else.
        c.send("xquarnctl %d sleep 1\r\nquit\r\n" % answer(PASSWORD, self.token(c)))
        self.assertEqual(c.line(), "+OK Sleeping for 1 seconds")
        start = time.monotonic()
        other = socket.create_connection(("127.0.0.1", m.port))
        self.addCleanup(other.close)
        other.settimeout(10)
        banner = other.recv(4096)
        self.assertTrue(banner.startswith(b"220"), banner)
        self.assertEqual(c.line(), "+OK Done")
        self.assertTrue(c.line().startswith("221"))
        # The banner waited for the hold's end.
        self.assertGreater(time.monotonic() - start, 0.5)
        wait_log(m, "** Hold of every channel ended")


class Passwords(ControlCase):

    def test_each_answer_is_good_once_and_the_clear_password_from_loopback(self):
        m = self.make()
        c = self.connect(m)
        a = answer(PASSWORD, self.token(c))
        c.send("xquarnctl %d queue_count\r\n" % a)
        self.assertEqual(c.line(), "+OK 0 q-files found")
        c.send("xquarnctl %d queue_count\r\n" % a)
        self.assertEqual(c.line(), "-ERR Invalid password, command rejected")
        # The lower-case verb before HELO, and the password itself from here.
        c.send("XQUARNCTL %s queue_count\r\n" % PASSWORD)
        self.assertEqual(c.line(), "+OK 0 q-files found")
        log = m.log()
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(" %d " % a, log)

    def test_lock_out_after_eleven_failures_from_one_address(self):
        m = self.make()
        for i in range(11):
            self.assertEqual(self.command(m, "status", password="wrong")[0],
                             "-ERR Invalid password, command rejected", i)
        self.assertEqual(self.command(m, "status")[0], LOCKOUT)
        wait_log(m, "*** ALERT *** There have been a suspicious number of manager commands")
        # Another address still gets in.
        self.assertEqual(self.command(m, "queue_count", source="127.0.0.2")[0],
                         "+OK 0 q-files found")
        self.assertEqual(self.command(m, "queue_count")[0], LOCKOUT)

    def test_an_overheard_answer_is_not_replayed_by_asking_for_tokens_again(self):
        m = self.make()
        # An exchange someone overheard: a token and its right answer.
        c = self.connect(m)
        token = self.token(c)
        overheard = answer(PASSWORD, token)
        c.send("xquarnctl %d queue_count\r\n" % overheard)
        self.assertEqual(c.line(), "+OK 0 q-files found")
        # Asking for token after token, on one connection and on new ones,
        # for the overheard one to come up again: every token that is not
        # answered right counts as a failure, so the address is soon locked
        # out, and the overheard answer never gets in.
        tokens = set()
        replies = []
        for i in range(6):
            r = self.connect(m, "127.0.0.3")
            for j in range(3):
                t = self.token(r)
                tokens.add(t)
                if t == token:
                    r.send("xquarnctl %d queue_count\r\n" % overheard)
                    replies.append(r.line())
            r.send("xquarnctl %d queue_count\r\n" % overheard)
            replies.append(r.line())
        self.assertNotIn("+OK 0 q-files found", replies)
        self.assertEqual(replies[-1], LOCKOUT)
        self.assertEqual(len(tokens), 18, "tokens come from the whole range")
        # Even the right answer to a new token is refused now.
        self.assertEqual(self.command(m, "queue_count", source="127.0.0.3")[0], LOCKOUT)
        # The address that answers its tokens is not affected.
        self.assertEqual(self.command(m, "queue_count")[0], "+OK 0 q-files found")

    def test_no_password_file(self):
        m = self.make()
        os.unlink(os.path.join(m.work, "ctlpass.dat"))
        self.assertEqual(self.command(m, "status")[0],
                         "-ERR Could not find password file, command rejected")
        wait_log(m, "Could not find quarnmtactl (remote admin) password file.")


if __name__ == "__main__":
    unittest.main()
