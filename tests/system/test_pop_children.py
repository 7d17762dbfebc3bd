"""quarnbox's children, spoken to for real: the mailbox slave quarnaide
bursting a large drop, a stand-in slave that answers for another user, the
external authentication program quarngate with its pool, queue and cache,
a silent stand-in authenticator, and the scheduled manager commands.

Stand-ins are small shell scripts written into the test's directory; the
real companions are the built programs."""

import os
import re
import socket
import struct
import time
import unittest

from aidefixture import QUARNAIDE, QUARNGATE
from qnharness import BoxTestCase, POP_DOMAIN, read, wait_for
from test_pop_manager import answer

USER = "bob@" + POP_DOMAIN

BIG = ["From: a@example.org\nSubject: m%d\n\n%s\n" % (i, "x" * 200) for i in range(5)]


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class ChildTestCase(BoxTestCase):

    def box(self, settings, users=(("bob", "secret"), ("carol", "carol-pw")), mail=None):
        b = self.make_box(dict({"log_level": "debug"}, **settings), start=False)
        for name, pw in users:
            b.add_user(name, pw)
        for name, msgs in (mail or {}).items():
            b.put_mail(name, msgs)
        b.start()
        self.addCleanup(b.stop)
        return b

    def login(self, b, user=USER, password="secret"):
        c = self.client(b)
        self.assertTrue(c.line().startswith("+OK "))
        c.send("USER %s\r\nPASS %s\r\n" % (user, password))
        self.assertTrue(c.line().startswith("+OK "))
        return c

    def listing(self, c, verb):
        c.send(verb + "\r\n")
        lines = [c.line()]
        if lines[0].startswith("+OK"):
            while lines[-1] != ".":
                lines.append(c.line())
        return lines


class Slaves(ChildTestCase):

    def test_a_large_drop_is_burst_by_the_slave(self):
        b = self.box({"slave_process": QUARNAIDE, "slave_number": "2",
                      "slave_burst_size": "500", "log_slaves": "true"},
                     mail={"bob": BIG})
        wait_for(lambda: "Spawning first slave sub-process" in b.log(), what="first slave")
        c = self.login(b)
        self.assertEqual(c.line(), "+OK burst ok bob has 5 msgs")
        lst = self.listing(c, "LIST")
        self.assertEqual(len(lst), 7, lst)
        uidl = self.listing(c, "UIDL")
        c.send("RETR 3\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        body = []
        while True:
            line = c.line()
            if line == ".":
                break
            body.append(line)
        self.assertIn("Subject: m2", body)
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        log = b.log()
        self.assertIn("calling slave burst: {burst ", log)
        self.assertEqual(os.path.getsize(b.drop("bob")), 0)
        # The slave log is written with log_slaves.
        slog = read(os.path.join(b.work, "slavelog.log"))
        self.assertIn("slave channel logging", slog)
        self.assertIn("schan_spawn(): slave request 'burst ", slog)
        # A second login finds the same messages, burst before.
        c2 = self.login(b)
        self.assertEqual(c2.line(), "+OK bob has 5 mail messages")
        self.assertEqual(self.listing(c2, "UIDL"), uidl)

    def test_a_slave_answering_for_another_user_loses_step(self):
        stub = script(os.path.join(self.tmpdir(), "slave.sh"),
                      "#!/bin/sh\nwhile read cmd a b; do echo \"+OK mallory Burst done\"; done\n")
        b = self.box({"slave_process": stub, "slave_number": "1", "slave_burst_size": "500"},
                     mail={"bob": BIG})
        c = self.login(b)
        self.assertEqual(c.line(), "-ERR Synchronisation with external slave lost")
        wait_for(lambda: "synch lost on schan=0 got user {mallory}" in b.log(), what="log")
        # The session can go on: nothing was lost from the drop.
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))

    def test_a_slave_that_cannot_be_started_is_reported(self):
        b = self.box({"slave_process": "/nonexistent/quarnaide", "slave_number": "1",
                      "slave_burst_size": "500"}, mail={"bob": BIG})
        wait_for(lambda: "schan_spawn: Error creating slave subprocess /nonexistent/quarnaide"
                 " on schan 0 error:No such file or directory" in b.log(), what="start failure")
        self.assertIn("lib_spawn: Error on exec /nonexistent/quarnaide", b.log())
        # The login is not left waiting for a slave that cannot come.
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 5 mail messages")

    def test_a_slave_that_fails_at_exec_leaves_the_burst_to_the_server(self):
        bad = os.path.join(self.tmpdir(), "notaprogram")
        with open(bad, "wb") as f:
            f.write(b"\x00\x01\x02 not a program\n")
        os.chmod(bad, 0o755)
        b = self.box({"slave_process": bad, "slave_number": "2", "slave_burst_size": "500"},
                     mail={"bob": BIG})
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 5 mail messages")
        self.assertIn("no slave for the burst of p1_bob, bursting in the server", b.log())
        self.assertIn("Exec format error", b.log())

    def tmpdir(self):
        import tempfile
        import shutil
        d = tempfile.mkdtemp(prefix="qnkids-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class Expiry(ChildTestCase):

    def test_the_expiry_run_removes_old_large_messages_and_leaves_a_notice(self):
        old = ("From: a@example.org\nDate: Mon, 01 Jan 2001 10:00:00 +0000\n"
               "Subject: ancient\n\n" + "y" * 3000 + "\n")
        new = ("From: a@example.org\nDate: %s\nSubject: fresh\n\n" %
               time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()) + "z" * 3000 + "\n")
        b = self.box({"slave_process": QUARNAIDE, "slave_number": "1",
                      "slave_burst_size": "100000000"},
                     mail={"bob": [old, new, "From: a@example.org\nSubject: small\n\nhi\n"]})
        # The user must be known to the user index before a run finds him.
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("QUIT\r\n")
        c.line()
        # The manager's EXPIRE starts the run at once, as the timer would.
        m = self.client(b)
        m.line()
        m.send("XTRAUTH\r\n")
        token = int(m.line().split()[1])
        m.send("ZODIROVUZUDU %d EXPIRE size 1000 age 30\r\n" % answer(token))
        self.assertEqual(m.line(), "+OK expire with size>1000 and age>30 started")
        wait_for(lambda: "Expire complete: removed 1 messages" in b.log(), what="the expiry run")
        self.assertIn("Expire of 1 users size>1000 age>30 started", b.log())
        notice = read(b.drop("bob"))
        self.assertIn("ancient", notice)
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")


class ExternalAuth(ChildTestCase):

    def gatebox(self, extra=None, users=None):
        self.dir = self.tmpdir()
        self.users = os.path.join(self.dir, "users.dat")
        self.write_users(users or "p1_bob:secret:::Bob::\np1_carol:carol-pw:::Carol::\n"
                         "p1_dave:dave-pw:::Dave::\n")
        settings = {"authent_method": "external", "authent_number": "2",
                    "authent_timeout": "3",
                    "authent_process": "%s -path %s" % (QUARNGATE, self.dir),
                    "slave_number": "0"}
        settings.update(extra or {})
        mail = {n: ["From: a@example.org\nSubject: for %s\n\nhi\n" % n]
                for n in ("bob", "carol", "dave")}
        return self.box(settings, users=(), mail=mail)

    def write_users(self, text):
        tmp = self.users + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.users)

    def tmpdir(self):
        return Slaves.tmpdir(self)

    def requests(self):
        return len(re.findall(r"Auth request: check2? ", read_or_empty(self.logpath)))

    def test_good_and_bad_logins_the_cache_and_an_edit_of_the_users_file(self):
        b = self.gatebox()
        self.logpath = b.logfile
        wait_for(lambda: "Spawning first authent sub-process" in b.log(), what="first process")
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 1 mail messages")
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        self.assertEqual(self.requests(), 1)

        # A wrong password, then one with a blank: refused before a request.
        c = self.client(b)
        c.line()
        c.send("USER carol@%s\r\nPASS wrong\r\n" % POP_DOMAIN)
        c.line()
        self.assertEqual(c.line(), "-ERR p1_carol password wrong or not a valid user")
        self.assertEqual(self.requests(), 2)
        time.sleep(0)  # the pace of passwords counts seconds: a new connection
        c2 = self.client(b)
        c2.line()
        c2.send("USER carol@%s\r\nPASS two words\r\n" % POP_DOMAIN)
        c2.line()
        self.assertEqual(c2.line(), "-ERR invalid characters in user name or password")
        self.assertEqual(self.requests(), 2)

        # The same login again comes from the cache: no request.
        c = self.login(b)
        self.assertEqual(c.line(), "+OK bob has 1 mail messages")
        c.send("QUIT\r\n")
        c.line()
        self.assertEqual(self.requests(), 2)
        self.assertIn("Found cache entry", b.log())

        # A new password in users.dat: the old one is refused by the process
        # once the cache no longer vouches for it.
        time.sleep(1.1)  # the program looks at its file at most once a second
        self.write_users("p1_bob:newpass:::Bob::\np1_carol:carol-pw:::Carol::\n")
        c = self.login(b, password="newpass")
        self.assertEqual(c.line(), "+OK bob has 1 mail messages")
        c.send("QUIT\r\n")
        c.line()
        self.assertEqual(self.requests(), 3)

    def test_apop_checks_carry_the_stamp(self):
        # quarngate keeps no APOP secrets: a stand-in that wants the fourth
        # field answers for it.
        stub = script(os.path.join(self.tmpdir(), "apopgate.sh"),
                      "#!/bin/sh\nwhile read cmd user digest ip stamp; do\n"
                      "  [ \"$cmd\" = exit ] && exit 0\n"
                      "  case \"$stamp\" in *.*@*) echo \"+OK $user config 0\" ;;\n"
                      "  *) echo \"-ERR no stamp\" ;; esac\ndone\n")
        b = self.gatebox({"apop_enable": "true", "authent_process": stub})
        p = b.pop()
        self.addCleanup(p.close)
        self.assertEqual(p.apop(USER, "secret"), b"+OK bob has 1 mail messages")
        p.quit()
        self.assertRegex(b.log(), r"Auth request: check p1_bob xxxx 127\.0\.0\.1 \d+\.\d+@")
        self.assertNotIn("secret", b.log())

    def test_two_checks_at_once_and_a_third_waiting(self):
        # Each check answers a second late, so three logins overlap.
        slow = script(os.path.join(self.tmpdir(), "slowgate.sh"),
                      "#!/bin/sh\nwhile read cmd user pw rest; do\n"
                      "  [ \"$cmd\" = exit ] && exit 0\n"
                      "  sleep 1; echo \"+OK $user config 0\"\ndone\n")
        b = self.gatebox({"authent_process": slow, "authent_timeout": "20"})
        self.logpath = b.logfile
        wait_for(lambda: "Spawning first authent sub-process" in b.log(), what="first process")
        clients = []
        for name in ("bob", "carol", "dave"):
            c = self.client(b)
            c.line()
            c.send("USER %s@%s\r\n" % (name, POP_DOMAIN))
            c.line()
            clients.append(c)
        for c, pw in zip(clients, ("secret", "carol-pw", "dave-pw")):
            c.send("PASS %s\r\n" % pw)
        for c, name in zip(clients, ("bob", "carol", "dave")):
            self.assertEqual(c.line(timeout=15), "+OK %s has 1 mail messages" % name)
        log = b.log()
        # Two processes at most; the third request waited for one of them.
        self.assertEqual(len(re.findall(r"Auth request: check2? ", log)), 3)
        self.assertEqual(log.count("Spawning an authent request"), 1)

    def test_an_answer_for_a_client_that_left_is_dropped(self):
        slow = script(os.path.join(self.tmpdir(), "slowgate.sh"),
                      "#!/bin/sh\nwhile read cmd user pw rest; do\n"
                      "  [ \"$cmd\" = exit ] && exit 0\n"
                      "  sleep 1; echo \"+OK $user config 0\"\ndone\n")
        b = self.gatebox({"authent_process": slow, "authent_timeout": "20"})
        c = self.client(b)
        c.line()
        c.send("USER bob@%s\r\nPASS secret\r\n" % POP_DOMAIN)
        c.line()
        wait_for(lambda: "Auth request: check" in b.log(), what="the request")
        # A reset, which the loop sees without reading.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        wait_for(lambda: "achan_poll: tcp chan we were working for has gone" in b.log(),
                 what="the answer dropped")
        # The process is idle again and serves the next login.
        c = self.login(b)
        self.assertEqual(c.line(timeout=15), "+OK bob has 1 mail messages")

    def test_the_manager_passes_a_line_through_and_clears_the_cache(self):
        b = self.gatebox()
        c = self.client(b)
        c.line()

        def request(command):
            c.send("XTRAUTH\r\n")
            token = int(c.line().split()[1])
            c.send("ZODIROVUZUDU %d %s\r\n" % (answer(token), command))
            return c.line()
        self.assertEqual(request("ACACHECLEAR"), "+OK successfully cleared authentication cache")
        # A fresh process outside the pool answers the line itself.
        self.assertTrue(request("AUTH lookup p1_bob").startswith("+OK p1_bob"))
        self.assertTrue(request("AUTH check p1_bob wrong").startswith("-ERR"))

    def test_a_silent_process_times_out(self):
        silent = script(os.path.join(self.tmpdir(), "silent.sh"),
                        "#!/bin/sh\nwhile read line; do :; done\n")
        b = self.gatebox({"authent_process": silent, "authent_timeout": "1"})
        c = self.client(b)
        c.line()
        c.send("USER bob@%s\r\nPASS secret\r\n" % POP_DOMAIN)
        c.line()
        self.assertEqual(c.line(timeout=15),
                         "-ERR password check failed (authentication (external) timed out)")
        wait_for(lambda: "auth_poll: Timeout error for p1_bob achan 0" in b.log(), what="log")


def read_or_empty(path):
    try:
        return read(path)
    except OSError:
        return ""


class Scheduled(ChildTestCase):

    def test_a_regular_command_runs_at_the_minute_tick(self):
        b = self.box({"regular": ["* * DISABLE bob", "0 0", "1-1 5-5 STATUS"]})
        wait_for(lambda: "executing regular quarnboxctl command {DISABLE bob}" in b.log(),
                 what="the scheduled command")
        log = b.log()
        self.assertIn("found illegal regular command 0 0", log)
        self.assertIn("added command {STATUS}", log)
        self.assertIn("added command {DISABLE bob}", log)
        # The scheduled command took effect in the manager's disabled set,
        # which holds the name as DISABLE gave it.
        c = self.client(b)
        c.line()
        c.send("USER bob\r\n")
        self.assertEqual(c.line(), "-ERR Sorry bob currently disabled")


if __name__ == "__main__":
    unittest.main()
