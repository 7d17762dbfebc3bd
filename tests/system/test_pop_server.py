"""quarnbox, the POP3 server, spoken to for real.

Each test starts the built server with a settings file in a fresh temporary
directory on a free loopback port.  Users belong to the virtual domain of
the harness (Box): they log in as name@mail.example.test with the password
of the domain's password file, and their drop files are written here as
local delivery writes them.  The tests check replies line by line on raw
sockets where the exact text matters, use poplib where a client's view is
enough, and read the files the server writes.
"""

import os
import poplib
import signal
import socket
import struct
import time
import unittest

from qnharness import BoxTestCase, POP_DOMAIN, read, wait_for

USER = "bob@" + POP_DOMAIN

MAIL = [
    "From: a@example.org\nSubject: one\n\nfirst body\n.leading dot\n",
    "From: a@example.org\nSubject: two\n\nsecond body\n",
    "From: a@example.org\nSubject: three\n\nthird body\n",
]


class PopTestCase(BoxTestCase):

    def box(self, settings=None, mail=MAIL):
        b = self.make_box(settings, start=False)
        b.add_user("bob", "secret")
        b.add_user("carol", "carol-pw")
        if mail:
            b.put_mail("bob", mail)
        b.start()
        self.addCleanup(b.stop)
        return b

    def session(self, b, user=USER, password="secret"):
        c = self.client(b)
        self.assertTrue(c.line().startswith("+OK "))
        c.send("USER %s\r\n" % user)
        self.assertEqual(c.line(), "+OK %s nice to hear from you - password required"
                         % user.split("@")[0])
        c.send("PASS %s\r\n" % password)
        return c

    def listing(self, c):
        lines = [c.line()]
        if lines[0].startswith("+OK"):
            while lines[-1] != ".":
                lines.append(c.line())
        return lines


class Process(PopTestCase):

    def test_version_and_bad_starts(self):
        b = self.make_box(start=False)
        status, out = b.run(["-version"])
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^QUARNBOX 3\.1a\.  Build date [A-Z][a-z]{2} [ \d]\d \d{4}\.\n$")
        # Settings that cannot be read, and a port already taken: a status
        # other than 0, and no server left behind.
        status, out = b.run(["-foreground", "-i", os.path.join(b.root, "missing.conf")])
        self.assertNotEqual(status, 0)
        status, out = b.run(["-foreground", "-i", b.conf, "-port", "123456789012345678901"])
        self.assertNotEqual(status, 0, "an argument too long for its buffer")

    def test_exit_file_stops_the_server_and_removes_its_pid_file(self):
        b = self.box()
        self.assertEqual(read(b.pidfile), "%d\n" % b.proc.pid)
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        t0 = time.monotonic()
        with open(b.exitfile, "w"):
            pass
        # An idle session is told and closed; the server stops after it.
        self.assertEqual(c.line(), "-ERR QUARNBOX Shutting down")
        self.assertEqual(b.proc.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - t0, 4.5)
        self.assertFalse(os.path.exists(b.pidfile))
        self.assertFalse(os.path.exists(b.exitfile))
        log = b.log()
        for line in ("QUARNBOX 3.1a Starting (BSDI, build date", "Found %s, so shutting down"
                     % b.exitfile, "QUARNBOX closing down active chans", "Save userfile",
                     "Remove PIDF", "Close Logfile...."):
            self.assertIn(line, log)
        # The session was not updated: its mail is still there.
        b.start()
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")

    def test_log_files_rotate_at_start_and_hangup_reloads(self):
        b = self.box({"log_level": "normal"})
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        for name in ("quarnbox.log", "quarnbox_msg.log", "quarnbox_channel.log"):
            self.assertTrue(os.path.exists(os.path.join(b.work, name)), name)
        self.assertFalse(os.path.exists(os.path.join(b.work, "quarnbox_info.log")))
        self.assertRegex(b.log(), r"\n[ \d]\d \d\d:\d\d:\d\d \[0\] Info: p1_bob Burst of 3 msgs")
        self.assertNotIn("Debug:", b.log())
        # A reload with an unknown level name keeps the level.
        b.settings["log_level"] = "chatty"
        b.write_conf()
        b.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "Unknown log_level {chatty} refused" in b.log(), what="the refusal")
        self.assertIn("quarnbox: Signal 1 SIGHUP", b.log())
        c.send("STAT\r\n")
        self.assertEqual(c.line()[:4], "+OK ")
        b.stop()
        b.start()
        self.assertIn("QUARNBOX 3.1a Starting", read(os.path.join(b.work, "quarnbox1.log")))


    def test_separate_logs_and_size_rotation(self):
        b = self.box({"separate_logs": "true", "max_log_size": "2000", "log_level": "verbose"})
        for _ in range(8):
            c = self.session(b)
            self.assertEqual(c.line(), "+OK bob has 3 mail messages")
            c.send("QUIT\r\n")
            c.line()
            c.close()
        names = set(os.listdir(b.work))
        for n in ("quarnbox.log", "quarnbox_msg.log", "quarnbox_channel.log",
                  "quarnbox_debug.log", "quarnbox_info.log", "quarnbox_error.log"):
            self.assertIn(n, names)
        self.assertIn("quarnbox4.log", names)
        self.assertNotIn("quarnbox5.log", names)
        for g in ("", "1", "2", "3", "4"):
            self.assertLessEqual(os.path.getsize(os.path.join(b.work, "quarnbox%s.log" % g)), 2000 + 600)
        info = read(os.path.join(b.work, "quarnbox_info.log"))
        self.assertIn("Info: ", info)
        self.assertNotIn("Debug: ", info)


class Admission(PopTestCase):

    def test_greeting_macros_and_apop_stamp(self):
        b = self.box({"pop_welcome": "Mail for $WHOIP at $HOST ($ADMIN) $NOPE",
                      "apop_enable": "true", "sysadmin": None}, mail=None)
        c = self.client(b)
        greeting = c.line()
        self.assertRegex(greeting, r"^\+OK Mail for 127\.0\.0\.1 at mail\.example\.test "
                                   r"\(\$ADMIN\) \$NOPE <\d+\.\d+@mail\.example\.test>$")
        # With the system's password files APOP cannot work: they hold no
        # password in clear.
        c.send("APOP %s 0123456789abcdef0123456789abcdef\r\n" % USER)
        self.assertEqual(c.line(), "-ERR Authentication method APOP not supported")

    def test_apop_with_the_built_in_word(self):
        # The built-in method knows its word in clear, so APOP works with it
        # as with the external authentication processes.
        b = self.make_box({"apop_enable": "true", "authent_method": "brindle",
                           "builtin_auth_word": "demo"}, start=False)
        b.put_mail("demobob", ["Subject: a\n\nfor demobob\n"])
        b.start()
        self.addCleanup(b.stop)
        p = b.pop()
        self.addCleanup(p.close)
        self.assertRegex(p.getwelcome(), rb"^\+OK .* <\d+\.\d+@mail\.example\.test>$")
        self.assertEqual(p.apop("demobob", "demo"), b"+OK demobob has 1 mail messages")
        self.assertEqual(p.stat()[0], 1)
        p.quit()
        p = b.pop()
        self.addCleanup(p.close)
        with self.assertRaises(poplib.error_proto) as cm:
            p.apop("demobob", "wrong")
        self.assertEqual(cm.exception.args[0], b"-ERR authentication failed")

    def test_max_sessions_and_refused_addresses(self):
        b = self.box({"max_sessions": "2"}, mail=None)
        first, second = self.client(b), self.client(b)
        self.assertTrue(first.line().startswith("+OK "))
        self.assertTrue(second.line().startswith("+OK "))
        third = self.client(b)
        self.assertEqual(third.line(), "-ERR max_sessions exceeded, Goodbye")
        self.assertTrue(third.closed())
        first.send("QUIT\r\n")
        self.assertEqual(first.line(), "+OK bye")
        self.assertTrue(first.closed())
        wait_for(lambda: self.client(b).line().startswith("+OK "), what="a free session")
        self.assertIn("Refusing connection from {127.0.0.1} max_sessions exceeded", b.log())

        b.stop()
        b.settings["user_ip_address"] = "10.*.*.*"
        b.write_conf()
        b.start()
        c = self.client(b)
        self.assertEqual(c.line(), "-ERR You have no permission to talk, Goodbye")
        self.assertTrue(c.closed())
        self.assertIn("Refusing connection from {127.0.0.1} - You have no permission to talk",
                      b.log())

    def test_idle_client_is_timed_out(self):
        b = self.box({"pop_timeout": "2", "authent_timeout": "1"}, mail=None)
        c = self.client(b)
        c.line()
        line = c.line(timeout=15)
        self.assertRegex(line, r"^-ERR Connection \[0:\d+\] timed out closing\.\.\.$")
        self.assertTrue(c.closed())


class Dispatcher(PopTestCase):

    def test_verbs_by_state(self):
        b = self.box()
        c = self.client(b)
        c.line()
        cases = [
            ("CAPA", ["+OK Capability list follows", "TOP", "USER", "UIDL", "."]),
            ("noop", ["+OK"]),
            ("STAT", ["-ERR Invalid command not logged in"]),
            ("AUTH PLAIN", ["-ERR Authentication method PLAIN not supported"]),
            ("STLS", ["-ERR not permitted for current user"]),
            ("PASS secret", ["-ERR Invalid command not logged in"]),
            ("USER", ["-ERR Sorry invalid username length"]),
            ("USER " + "x" * 80, ["-ERR Sorry %s invalid username length" % ("x" * 80)]),
            ("USER ../etc@" + POP_DOMAIN, ["-ERR Sorry ../etc@%s invalid username" % POP_DOMAIN]),
            ("USER " + USER, ["+OK bob nice to hear from you - password required"]),
            ("AUTH PLAIN", ["-ERR Invalid command not logged in"]),
            ("RAVORUVID LIST", ["-ERR Invalid command not logged in"]),
        ]
        for line, want in cases:
            c.send(line + "\r\n")
            got = [c.line() for _ in want]
            self.assertEqual(got, want, line)
        # The manager line is heard in every state: a wrong answer to the
        # challenge (which comes from a random source) is refused.
        c.send("XTRAUTH\r\n")
        tok = c.line()
        self.assertRegex(tok, r"^token \d+$")
        c.send("XTRAUTH\r\n")
        self.assertNotEqual(c.line(), tok)
        c.send("ZODIROVUZUDU 12345 STATUS\r\n")
        self.assertEqual(c.line(), "-ERR invalid manager command or wrong version of quarnboxctl")
        c.send("PASS secret\r\n")
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        for line, want in [
            ("RAVORUVID LIST", ["-ERR invalid RAVORUVID command = LIST"]),
            ("FOO", ["-ERR Invalid command"]),
            ("stat", ["+OK 3 %d" % self.stat_total(c)]),
        ]:
            c.send(line + "\r\n")
            self.assertEqual([c.line() for _ in want], want, line)

    def stat_total(self, c):
        c.send("LIST\r\n")
        lines = self.listing(c)
        return sum(int(l.split()[1]) for l in lines[1:-1])

    def test_pipelined_commands_and_long_lines(self):
        b = self.box()
        c = self.client(b)
        c.line()
        # One packet: each command is answered in turn.
        c.send("USER %s\r\nPASS secret\r\nSTAT\r\nNOOP\r\n" % USER)
        self.assertEqual(c.line(), "+OK bob nice to hear from you - password required")
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        self.assertRegex(c.line(), r"^\+OK 3 \d+$")
        self.assertEqual(c.line(), "+OK")
        # A line longer than 2000 bytes is refused once, whole; the next is
        # served.
        c.send("NOOP " + "y" * 5000 + "\r\nLAST\r\n")
        self.assertEqual(c.line(), "-ERR line too long")
        self.assertEqual(c.line(), "+OK 0")
        # Control bytes never come back in a reply.
        c.send("RAVORUVID \x1b[2Jx\r\n")
        self.assertEqual(c.line(), "-ERR invalid RAVORUVID command = ?[2Jx")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
        self.assertTrue(c.closed())


class Login(PopTestCase):

    def test_wrong_passwords_and_the_guess_bar(self):
        b = self.box()
        # Ten failures from one address within a minute bar the eleventh
        # attempt before its password is looked at.
        for i in range(10):
            c = self.session(b, password="wrong%d" % i)
            self.assertEqual(c.line(), "-ERR authentication failed")
            c.close()
        c = self.session(b)
        self.assertEqual(c.line(), "-ERR too many guesses - wait 10 minutes then try again")
        self.assertIn("login: 10 failed logins from (127.0.0.1 p1_bob)", b.log())
        # Another user from the same address is not barred.
        c = self.session(b, user="carol@" + POP_DOMAIN, password="carol-pw")
        self.assertEqual(c.line(), "+OK carol has 0 mail messages")

    def test_second_password_too_soon_and_duplicate_login(self):
        b = self.box()
        c = self.session(b, password="wrong")
        self.assertEqual(c.line(), "-ERR authentication failed")
        c.send("PASS secret\r\n")
        self.assertEqual(c.line(), "-ERR too soon for another password - try again later")

        first = self.session(b)
        self.assertEqual(first.line(), "+OK bob has 3 mail messages")
        # A second session that only gave USER does not count.
        waiting = self.client(b)
        waiting.line()
        waiting.send("USER %s\r\n" % USER)
        waiting.line()
        second = self.session(b)
        self.assertEqual(second.line(), "-ERR you are already connected")
        self.assertIn("already connected on another channel", b.log())

    def test_unknown_user_and_a_user_switch(self):
        b = self.box()
        c = self.session(b, user="nobody@" + POP_DOMAIN)
        self.assertEqual(c.line(), "-ERR authentication failed")
        c = self.session(b)
        t0 = time.monotonic()
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("DELE 1\r\n")
        self.assertEqual(c.line(), "+OK ")
        # The next password of a session is taken 5 seconds after the last.
        time.sleep(max(0, 5.2 - (time.monotonic() - t0)))
        # USER again: the first mailbox is closed without its deletion.
        c.send("USER carol@%s\r\nPASS carol-pw\r\n" % POP_DOMAIN)
        self.assertEqual(c.line(), "+OK carol nice to hear from you - password required")
        self.assertEqual(c.line(), "+OK carol has 0 mail messages")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye carol")
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")


class Mailbox(PopTestCase):

    def test_listing_and_retrieval_replies(self):
        b = self.box()
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("LIST\r\n")
        listing = self.listing(c)
        sizes = [int(l.split()[1]) for l in listing[1:-1]]
        self.assertEqual(listing[0], "+OK 3 (%d)" % sum(sizes))
        for line, want in [
            ("LIST 2", "+OK 2 %d" % sizes[1]),
            ("LIST 4", "-ERR invalid message number"),
            ("UIDL 9", "-ERR invalid message number"),
            ("RETR 0", "-ERR invalid message number 0"),
            ("TOP 7 1", "-ERR no such message 7"),
            ("DELE 3", "+OK "),
            ("DELE 3", "-ERR message 3 already deleted or moved"),
            ("LIST 3", "-ERR invalid message number"),
            ("RETR 3", "-ERR message 3 is marked as deleted or moved"),
            ("STAT", "+OK 2 %d" % (sizes[0] + sizes[1])),
            ("RSET", "+OK "),
            ("STAT", "+OK 3 %d" % sum(sizes)),
            ("DELE ALL", "-ERR invalid message number"),
        ]:
            c.send(line + "\r\n")
            self.assertEqual(c.line(), want, line)
        c.send("RETR 1\r\n")
        self.assertEqual(c.line(), "+OK %d octets" % sizes[0])
        body = []
        while True:
            line = c.line()
            if line == ".":
                break
            body.append(line)
        unstuffed = [l[1:] if l.startswith(".") else l for l in body]
        self.assertEqual(sum(len(l) + 2 for l in unstuffed), sizes[0])
        self.assertIn("..leading dot", body)
        self.assertEqual(body[body.index("") - 1], "Status: U")
        c.send("DELE 2\r\nDELE all\r\n")
        self.assertEqual(c.line(), "+OK ")
        # Only what this command deleted is counted.
        self.assertEqual(c.line(), "+OK 2 messages deleted")

    def test_deletions_take_effect_only_at_quit(self):
        b = self.box()
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("UIDL\r\n")
        uidls = self.listing(c)[1:-1]
        c.send("DELE 1\r\n")
        self.assertEqual(c.line(), "+OK ")
        c.close()  # gone without QUIT: nothing changes
        wait_for(lambda: "Closing pchan" in b.log(), what="the session to end")
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("DELE 1\r\nQUIT\r\n")
        self.assertEqual(c.line(), "+OK ")
        self.assertEqual(c.line(), "+OK bye bob")
        self.assertTrue(c.closed())
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 2 mail messages")
        c.send("UIDL\r\n")
        self.assertEqual([l.split()[1] for l in self.listing(c)[1:-1]],
                         [l.split()[1] for l in uidls[1:]])

    def test_a_large_mailbox_is_listed_and_sent_whole(self):
        big = "From: a@example.org\nSubject: big\n\n" + "".join(
            ".%05d a line of the body that is long enough to make chunks\n" % i
            for i in range(3000))
        b = self.box(mail=[big] + ["Subject: %d\n\nsmall\n" % i for i in range(250)])
        p = b.pop()
        self.addCleanup(p.close)
        p.user(USER)
        self.assertEqual(p.pass_("secret"), b"+OK bob has 251 mail messages")
        resp, listing, _ = p.list()
        self.assertEqual(len(listing), 251)
        resp, uidls, _ = p.uidl()
        self.assertEqual(len(set(l.split()[1] for l in uidls)), 251)
        resp, lines, octets = p.retr(1)
        size = int(listing[0].split()[1])
        self.assertEqual(resp, b"+OK %d octets" % size)
        self.assertEqual(sum(len(l) + 2 for l in lines), size)
        self.assertEqual(lines[-1], b".02999 a line of the body that is long enough to make chunks")
        resp, top, _ = p.top(1, 5)
        self.assertEqual(top[-5:], [b".%05d a line of the body that is long enough to make chunks"
                                    % i for i in range(5)])
        p.quit()


class Robustness(PopTestCase):

    def big_box(self):
        big = "From: a@example.org\nSubject: big\n\n" + ("z" * 99 + "\n") * 40000
        b = self.make_box(start=False)
        b.add_user("bob", "secret")
        b.add_user("carol", "carol-pw")
        b.put_mail("bob", [big, "Subject: small\n\nsmall\n"])
        b.put_mail("carol", ["Subject: hi\n\nfor carol\n"])
        b.start()
        self.addCleanup(b.stop)
        return b

    def test_a_client_that_does_not_read_holds_up_nobody(self):
        b = self.big_box()
        slow = self.session(b)
        self.assertEqual(slow.line(), "+OK bob has 2 mail messages")
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        slow.send("RETR 1\r\n")
        # Four megabytes are on their way to a client that reads nothing;
        # another session is served meanwhile, command by command.
        t0 = time.monotonic()
        other = self.session(b, user="carol@" + POP_DOMAIN, password="carol-pw")
        self.assertEqual(other.line(), "+OK carol has 1 mail messages")
        for _ in range(20):
            other.send("NOOP\r\n")
            self.assertEqual(other.line(), "+OK")
        other.send("RETR 1\r\n")
        self.assertRegex(other.line(), r"^\+OK \d+ octets$")
        lines = []
        while not lines or lines[-1] != ".":
            lines.append(other.line())
        self.assertIn("for carol", lines)
        self.assertLess(time.monotonic() - t0, 5)
        # The slow client gets the whole message once it reads.
        first = slow.line()
        self.assertRegex(first, r"^\+OK \d+ octets$")
        size = int(first.split()[1])
        got = 0
        while True:
            line = slow.line()
            if line == ".":
                break
            got += len(line) + 2
        self.assertEqual(got, size)

    def test_a_client_that_leaves_during_retr_changes_nothing(self):
        b = self.big_box()
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 2 mail messages")
        c.send("DELE 2\r\nRETR 1\r\n")
        self.assertEqual(c.line(), "+OK ")
        self.assertRegex(c.line(), r"^\+OK \d+ octets$")
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # reset in the middle of the message
        wait_for(lambda: "Closing pchan" in b.log(), what="the session to end")
        c = self.session(b)
        self.assertEqual(c.line(), "+OK bob has 2 mail messages")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")

    def test_sigterm_leaves_the_pid_file_and_a_backtrace(self):
        b = self.box(mail=None)
        b.proc.send_signal(signal.SIGTERM)
        status = b.proc.wait(timeout=10)
        self.assertNotEqual(status, 0)
        log = b.log()
        self.assertIn("quarnbox: Signal 15 exiting", log)
        self.assertIn("producing backtrace for diagnostics:", log)
        self.assertTrue(os.path.exists(b.pidfile), "the watchdog finds a dead server")


class UserIndex(PopTestCase):

    def test_users_idx_holds_every_user_sorted(self):
        b = self.box(mail=None)
        names = ["zed", "amy", "kim", "bea"]
        for n in names:
            b.add_user(n, n + "-pw")
        for n in names:
            p = b.pop()
            p.user("%s@%s" % (n, POP_DOMAIN))
            self.assertEqual(p.pass_(n + "-pw"), b"+OK %s has 0 mail messages" % n.encode())
            p.quit()
        b.stop()
        with open(os.path.join(b.work, "users.idx"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 12 + 88 * len(names))
        version, count = struct.unpack("=8si", data[:12])
        self.assertEqual(version.rstrip(b"\0"), b"1.6")
        self.assertEqual(count, len(names))
        stored = [data[12 + 88 * i:12 + 88 * i + 80].split(b"\0")[0].decode()
                  for i in range(count)]
        self.assertEqual(stored, sorted("p1_" + n for n in names))

        # An index of another version is moved aside, not lost.
        with open(os.path.join(b.work, "users.idx"), "r+b") as f:
            f.write(b"0.9\0")
        b.start()
        b.stop()
        self.assertTrue(os.path.exists(os.path.join(b.work, "users.idx.old")))
        with open(os.path.join(b.work, "users.idx"), "rb") as f:
            self.assertEqual(len(f.read()), 12)


if __name__ == "__main__":
    unittest.main()
