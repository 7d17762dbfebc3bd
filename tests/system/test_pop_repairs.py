"""quarnbox against replays, bad numbers, overlong lines, refusals that must
reach the client, and stores or user indexes that something damaged: each
spoken to for real over raw sockets and poplib, with the files checked
afterwards."""

import hashlib
import os
import re
import select
import shutil
import smtplib
import struct
import subprocess
import tempfile
import time

from test_pop_children import script
from test_pop_manager import ManagerTestCase
from test_pop_fetch import FetchTestCase
from test_pop_server import USER
from qnharness import POP_DOMAIN, read, wait_for


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stamp_of(greeting):
    return greeting[greeting.index("<"):greeting.index(">") + 1]


def apop_digest(stamp, secret):
    return hashlib.md5((stamp + secret).encode()).hexdigest()


class RepairCase(ManagerTestCase):

    def store(self, b, name="bob"):
        return b.drop(name) + ".bin"

    def fetch_all(self, b, user=USER, password="secret"):
        p = b.pop()
        self.addCleanup(p.close)
        p.user(user)
        p.pass_(password)
        out = [b"\n".join(p.retr(i + 1)[1]) for i in range(p.stat()[0])]
        p.quit()
        return out

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="qnrep-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


class Repairs(RepairCase):

    def test_an_apop_answer_is_good_for_its_own_connection_only(self):
        # A stand-in that knows bob's secret: a digest of the stamp it is
        # given, or the secret itself, passes.
        d = os.path.join(self.tmpdir(), "apop.sh")
        script(d, "#!/bin/sh\nwhile read cmd user word ip stamp; do\n"
                  "  [ \"$cmd\" = exit ] && exit 0\n"
                  "  want=$(printf '<%s>secret' \"$stamp\" | md5sum | cut -d' ' -f1)\n"
                  "  if [ \"$word\" = \"$want\" ] || [ \"$word\" = secret ]; then\n"
                  "    echo \"+OK $user config 0\"\n"
                  "  else echo \"-ERR $user refused\"; fi\n"
                  "done\n")
        b = self.box({"apop_enable": "true", "authent_method": "external",
                      "authent_process": d, "slave_number": "0"})
        c = self.client(b)
        stamp = stamp_of(c.line())
        digest = apop_digest(stamp, "secret")
        c.send("APOP %s %s\r\n" % (USER, digest))
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
        # The same line again on a new connection (whose stamp differs, even
        # on the same channel in the same second), and the digest as a
        # password: both refused.
        c = self.client(b)
        other = stamp_of(c.line())
        self.assertNotEqual(other, stamp)
        c.send("APOP %s %s\r\n" % (USER, digest))
        self.assertEqual(c.line(), "-ERR p1_bob refused")
        c = self.client(b)
        c.line()
        c.send("USER %s\r\nPASS %s\r\n" % (USER, digest))
        c.line()
        self.assertEqual(c.line(), "-ERR p1_bob refused")
        # The password itself still works, and only a PASS is cached.
        c = self.client(b)
        c.line()
        c.send("USER %s\r\nPASS secret\r\n" % USER)
        c.line()
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")

    def test_message_numbers_are_plain_numbers_and_long_lines_are_refused(self):
        b = self.box()
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 3 mail messages")
        # Numbers that wrapped at 2^32 named messages 1 and 2.
        for line, reply in (("DELE 4294967297", "-ERR invalid message number"),
                            ("DELE 1x", "-ERR invalid message number"),
                            ("DELE -1", "-ERR invalid message number"),
                            ("DELE +1", "-ERR invalid message number"),
                            ("RETR 4294967298", "-ERR invalid message number -1"),
                            ("LIST 4294967297", "-ERR invalid message number"),
                            ("LIST x", "-ERR invalid message number"),
                            ("UIDL 4294967298", "-ERR invalid message number"),
                            ("TOP 4294967297 0", "-ERR no such message -1"),
                            ("TOP 1 4294967296", "-ERR no such message 1"),
                            ("LIST 2", None)):
            c.send(line + "\r\n")
            got = c.line()
            if reply is None:
                self.assertRegex(got, r"^\+OK 2 \d+$")
            else:
                self.assertEqual(got, reply, line)
        # A line longer than the input buffer gets one refusal; the session
        # goes on.
        c.send("APOP " + "a" * 5000 + "\r\nNOOP\r\n")
        self.assertEqual(c.line(), "-ERR line too long")
        self.assertEqual(c.line(), "+OK")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
        self.assertEqual(len(self.fetch_all(b)), 3, "nothing was deleted")
        # A long USER before the login too.
        c = self.client(b)
        c.line()
        c.send("USER " + "u" * 3000 + "\r\n")
        self.assertEqual(c.line(), "-ERR line too long")

    def test_refusals_of_the_login_reach_the_client_as_their_text(self):
        b = self.box({"lock_user": "true"})
        drop = b.drop("bob")
        # A lock file that cannot be opened.
        os.mkdir(drop + ".flk")
        c = self.session(b)
        self.assertEqual(c.line(), "-ERR problem with open or lock of your mail file - "
                                   "couldn't open or create")
        os.rmdir(drop + ".flk")
        # A drop file that is a symbolic link.
        os.rename(drop, drop + ".real")
        os.symlink(drop + ".real", drop)
        c = self.session(b)
        self.assertEqual(c.line(), "-ERR problem with open or lock of your mail file - "
                                   "maildrop failed check")
        c.close()
        os.unlink(drop)
        os.rename(drop + ".real", drop)
        # Too little disk space.
        b.stop()
        b.settings["min_space"] = "100000000"
        b.write_conf()
        b.start()
        c = self.session(b)
        self.assertEqual(c.line(), "-ERR problem with open or lock of your mail file - "
                                   "insufficient disk-space")
        self.assertNotIn("'%s'", b.log())

    def test_a_damaged_index_or_user_index_locks_nobody_out(self):
        b = self.box()
        self.assertEqual(len(self.fetch_all(b)), 3)
        b.stop()
        # A message index counting far more records than it holds, and a
        # bin index doing the same.
        for name in ("msg.idx", "bin.idx"):
            path = os.path.join(self.store(b), name)
            with open(path, "r+b") as f:
                f.seek(8)
                f.write(struct.pack("<i", 99999))
        # A user index cut in the middle of a record.
        users = os.path.join(b.work, "users.idx")
        with open(users, "r+b") as f:
            f.truncate(12 + 40)
        b.put_mail("bob", ["Subject: four\n\nfourth body\n"])
        b.start()
        got = self.fetch_all(b)
        self.assertEqual(len(got), 4)
        self.assertIn(b"fourth body", got[3])
        self.assertIn("holds 3 records: taking those", b.log())
        self.assertIn("users.idx says", b.log())

    def test_records_with_impossible_sizes_are_never_listed(self):
        b = self.box()
        self.assertEqual(len(self.fetch_all(b)), 3)
        b.stop()
        path = os.path.join(self.store(b), "msg.idx")
        with open(path, "r+b") as f:
            f.seek(16 + 44 + 8)  # the size of message 2
            f.write(struct.pack("<i", -5000))
        b.start()
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 2 mail messages")
        c.send("LIST\r\n")
        self.assertRegex(c.line(), r"^\+OK 2 \(\d+\)$")
        for line in self.lines_until_dot(c):
            self.assertRegex(line, r"^\d+ \d+$")
        self.assertIn("damaged records of p1_bob left out", b.log())

    def test_loglevel_with_a_name_it_does_not_know(self):
        b = self.box()
        c = self.manager(b)
        self.assertEqual(self.request(c, "LOGLEVEL bogus"), "-ERR unknown log level bogus")
        self.assertEqual(self.request(c, "LOGLEVEL debug"), "+OK log_level = debug")

    def test_store_directories_and_files_are_private(self):
        bins = os.path.join(self.tmpdir(), "bins")
        b = self.box({"bin_path": bins + "/deep/"})
        self.assertEqual(len(self.fetch_all(b)), 3)
        found = []
        for root, dirs, files in os.walk(bins):
            found += [(os.path.join(root, d), 0o700) for d in dirs]
            found += [(os.path.join(root, f), 0o600) for f in files]
        self.assertTrue(any(p.endswith(".bin") for p, _ in found), found)
        for path, mode in found:
            self.assertEqual(os.stat(path).st_mode & 0o777, mode, path)


FOUR = ["From: a@example.org\nSubject: m%d\n\n%s\nend of m%d\n" % (i, ("line %d " % i) * 120, i)
        for i in range(1, 5)]


def bodies(messages):
    """Subject and body of each retrieved message (poplib's lines), which the
    store must give back byte for byte."""
    out = []
    for lines in messages:
        text = lines.split(b"\n")
        head = text[:text.index(b"")]
        subject = [h for h in head if h.startswith(b"Subject: ")]
        body = text[text.index(b"") + 1:]
        # A conversion back adds an empty line to the last message of the
        # drop file; empty lines at the end are not compared.
        while body and body[-1] == b"":
            body.pop()
        out.append((subject, body))
    return out


def sent(messages):
    return [([m.split("\n")[1].encode()], [l.encode() for l in m.split("\n\n", 1)[1].split("\n")][:-1])
            for m in messages]


class KilledQuit(RepairCase):
    """QUIT's update killed at every rename, mark and removal it makes: the
    store afterwards is the old one or the new one, whole.  (The kinds of
    update are classes of their own, so that they run side by side.)"""

    def killed_quit(self, b, dele, syscall, n):
        c, first = self.login(b)
        for i in dele:
            c.send("DELE %d\r\n" % i)
            self.assertEqual(c.line(), "+OK ")
        tracer = subprocess.Popen(
            ["strace", "-p", str(b.proc.pid), "-o", os.devnull, "-e", "trace=" + syscall,
             "-e", "inject=%s:signal=KILL:when=%d" % (syscall, n)],
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(tracer.stderr.close)
        self.addCleanup(tracer.kill)
        # strace says so once it is attached.
        self.assertIn("attached", tracer.stderr.readline())
        c.send("QUIT\r\n")
        reply = c.line()
        if reply is not None:
            # The update got through this time: the tracer leaves, the
            # server stops as usual.
            self.assertEqual(reply, "+OK bye bob")
            tracer.terminate()
            tracer.wait(timeout=10)
            b.stop()
            return True
        b.proc.wait(timeout=10)
        tracer.wait(timeout=10)
        return False

    def kill_at_every(self, syscall, settings, count, dele):
        n = 1
        while True:
            with self.subTest(syscall=syscall, n=n):
                b = self.make_box(dict(settings, log_level="debug"), start=False)
                b.add_user("bob", "secret")
                b.put_mail("bob", FOUR[:count])
                b.start()
                whole = sent(FOUR[:count])
                kept = [m for i, m in enumerate(whole) if i + 1 not in dele]
                done = self.killed_quit(b, dele, syscall, n)
                b.start()
                got = bodies(self.fetch_all(b))
                if done:
                    self.assertEqual(got, kept)
                else:
                    self.assertIn(got, (whole, kept))
                # A conversion back keeps what the store holds.
                c = self.manager(b)
                self.assertEqual(self.request(c, "REBUILD bob@" + POP_DOMAIN),
                                 "+OK p1_bob rebuild suceeded")
                self.assertEqual(bodies(self.fetch_all(b)), got)
                b.stop()
            if done:
                return
            n += 1
            self.assertLess(n, 12, "an update with no end")


class CrashSafeQuit(KilledQuit):

    # A compacting update: three of four messages deleted, the bin copied.
    def test_a_kill_at_each_rename_of_a_compacting_update(self):
        self.kill_at_every("rename", {}, 4, [1, 2, 4])

    def test_a_kill_at_each_removal_of_a_compacting_update(self):
        self.kill_at_every("unlink", {}, 4, [1, 2, 4])

    def test_rebuild_after_dele_and_quit_brings_nothing_back(self):
        for settings in ({}, {"bin_pfull": "0.1"}):
            with self.subTest(settings=settings):
                b = self.make_box(settings, start=False)
                b.add_user("bob", "secret")
                b.put_mail("bob", FOUR[:3])
                b.start()
                self.addCleanup(b.stop)
                c, first = self.login(b)
                c.send("DELE 2\r\nQUIT\r\n")
                self.assertEqual(c.line(), "+OK ")
                self.assertEqual(c.line(), "+OK bye bob")
                m = self.manager(b)
                self.assertEqual(self.request(m, "REBUILD bob@" + POP_DOMAIN),
                                 "+OK p1_bob rebuild suceeded")
                whole = sent(FOUR[:3])
                self.assertEqual(bodies(self.fetch_all(b)), [whole[0], whole[2]])
                b.stop()


class CrashSafeMarkingQuit(KilledQuit):

    # An update that keeps the bin and marks the deleted frame dead.
    def test_a_kill_at_each_rename_of_a_marking_update(self):
        self.kill_at_every("rename", {"bin_pfull": "0.1"}, 3, [2])

    def test_a_kill_at_each_mark_of_a_marking_update(self):
        self.kill_at_every("pwrite64", {"bin_pfull": "0.1"}, 3, [2])


class PendingUpdate(RepairCase):

    def test_manager_commands_keep_off_a_store_whose_update_is_pending(self):
        b = self.box()
        c, first = self.login(b)
        c.send("DELE 1\r\n")
        self.assertEqual(c.line(), "+OK ")
        # Every disk sync of the server takes three seconds from now on.
        tracer = subprocess.Popen(
            ["strace", "-f", "-p", str(b.proc.pid), "-o", os.devnull,
             "-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:delay_enter=3000000"],
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(tracer.stderr.close)
        self.addCleanup(tracer.kill)
        # With -f strace takes every thread of the process.
        self.assertIn("attached", tracer.stderr.readline())
        c.send("QUIT\r\n")
        c.close()  # the client does not wait for its answer
        m = self.manager(b)
        self.assertEqual(self.request(m, "DROP bob@" + POP_DOMAIN), "-ERR p1_bob error converting")
        tracer.terminate()
        tracer.wait(timeout=10)
        wait_for(lambda: "Closing pchan" in b.log() and "update of" not in b.log(),
                 what="the update")
        wait_for(lambda: self.request(m, "DROP bob@" + POP_DOMAIN) == "+OK p1_bob converted ok",
                 what="the conversion")
        # The QUIT's deletion is in, and nothing else was lost.
        self.assertEqual(read(b.drop("bob")).count("From QUARNBOX "), 2)


class LongLines(FetchTestCase):

    def test_a_long_body_line_through_quarnmta_comes_back_whole(self):
        m, b = self.start_both()
        long_line = "".join("%05d " % i for i in range(1200))[:7000]
        msg = ("From: Alice <alice@example.org>\r\nSubject: long\r\n\r\nbefore\r\n" + long_line +
               "\r\nafter\r\n")
        with smtplib.SMTP("127.0.0.1", m.port, timeout=10) as s:
            self.assertEqual(s.sendmail("alice@example.org", [USER], msg), {})
        wait_for(lambda: os.path.exists(b.drop("bob")) and long_line in read(b.drop("bob")),
                 what="the delivery")
        # poplib refuses lines past 2048 bytes unless told otherwise.
        import poplib
        self.addCleanup(setattr, poplib, "_MAXLINE", poplib._MAXLINE)
        poplib._MAXLINE = 20000
        p = b.pop()
        self.addCleanup(p.close)
        p.user(USER)
        p.pass_("bob-secret")
        lines = p.retr(1)[1]
        body = lines[lines.index(b"") + 1:]
        self.assertEqual(body, [b"before", long_line.encode(), b"after"])
        # The size announced is the size sent.
        self.assertEqual(p.list(1).split()[2], str(sum(len(x) + 2 for x in lines)).encode())
        p.quit()


class LoopNeverWaits(RepairCase):

    def test_a_login_with_new_mail_syncs_nothing_on_the_loop_thread(self):
        b = self.box({"slave_number": "4"})

        def login():
            c, first = self.login(b)
            self.assertEqual(first, "+OK bob has 3 mail messages")
        on_loop, calls = self.loop_syncs(b, login)
        # The burst made its syncs (in a child of the server), the loop's
        # thread none.
        self.assertTrue(any(pid != str(b.proc.pid) for pid, _ in calls), calls)
        self.assertEqual(on_loop, [])
        self.assertIn("Burst of 3 msgs", b.log())

    def loop_syncs(self, b, action):
        """The disk syncs made on the loop's thread while action runs, and
        every one made."""
        calls = self.traced(b, action, "fsync,fdatasync,sync_file_range,syncfs")
        calls = [(pid, call) for pid, call in calls if "sync" in call]
        return [call for pid, call in calls if pid == str(b.proc.pid)], calls

    def test_a_folder_move_and_the_user_after_it_sync_off_the_loop(self):
        b = self.box()
        c, first = self.login(b)
        c.send("RAVORUVID FMOVE 1 work\r\n")  # makes the folder
        self.assertEqual(c.line(), "+OK msg 1 moved to folder {work}")

        def switch():
            # The move's record is made durable before its answer, and USER
            # while logged in closes bob's mailbox, writing the move there.
            c.send("RAVORUVID FMOVE 2 work\r\n")
            self.assertEqual(c.line(), "+OK msg 2 moved to folder {work}")
            c.send("USER carol@%s\r\n" % POP_DOMAIN)
            self.assertEqual(c.line(), "+OK carol nice to hear from you - password required")
            wait_for(lambda: "quit2: update of p1_bob done" in b.log(), what="the update")
        on_loop, calls = self.loop_syncs(b, switch)
        self.assertEqual(on_loop, [])
        self.assertTrue(calls, "the move was written and synced")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK")
        # The moves are in bob's store.
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 1 mail messages")

    def test_the_conversion_of_a_drop_user_at_quit_syncs_off_the_loop(self):
        b = self.box({"drop_users": "p1_bob"})
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 3 mail messages")

        def quit():
            c.send("DELE 1\r\nQUIT\r\n")
            self.assertEqual(c.line(), "+OK ")
            self.assertEqual(c.line(), "+OK bye bob")
            self.converted(b, 2)
        on_loop, calls = self.loop_syncs(b, quit)
        self.assertEqual(on_loop, [])
        self.assertTrue(any(pid != str(b.proc.pid) for pid, _ in calls), calls)
        # Once the conversion is done the mail is bob's again, as a drop file.
        wait_for(lambda: self.session(b).line() == "+OK bob has 2 mail messages",
                 what="the next login")

    def converted(self, b, count):
        """Waits for the conversion of bob's store back to his drop file to
        end.  The messages show in the drop file before the file is synced;
        the store's files go only after that, so a tracer stopped once they
        are gone has seen the sync."""
        wait_for(lambda: read(b.drop("bob")).count("From QUARNBOX ") == count,
                 what="the conversion")
        wait_for(lambda: os.listdir(self.store(b)) == [], what="the store's removal")

    def traced(self, b, action, syscalls):
        """Every call of syscalls by the server (each thread and child, with
        descriptors shown as paths) while action runs: (pid, call) pairs."""
        out = os.path.join(self.tmpdir(), "strace.out")
        tracer = subprocess.Popen(
            ["strace", "-f", "-y", "-p", str(b.proc.pid), "-o", out, "-e", "trace=" + syscalls],
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(tracer.stderr.close)
        self.addCleanup(tracer.kill)
        self.assertIn("attached", tracer.stderr.readline())
        action()
        tracer.terminate()
        tracer.wait(timeout=10)
        return [tuple(line.split(None, 1)) for line in read(out).splitlines()
                if len(line.split(None, 1)) == 2]

    def test_a_login_with_nothing_new_forks_nothing_and_writes_nothing(self):
        b = self.box()
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 3 mail messages")
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")

        def again():
            for _ in range(2):
                c, first = self.login(b)
                self.assertEqual(first, "+OK bob has 3 mail messages")
                c.send("STAT\r\nLIST\r\nQUIT\r\n")
                self.assertRegex(c.line(), r"^\+OK 3 \d+$")
                self.assertEqual(len(self.listing_lines(c)), 3)
                self.assertEqual(c.line(), "+OK bye bob")
        calls = self.traced(b, again, "clone,clone3,fork,vfork,fsync,fdatasync,openat,write,"
                                      "pwrite64,rename,renameat,renameat2,unlink,unlinkat,"
                                      "fchmod,fchown,chmod,chown,utimensat")
        self.assertEqual([call for _, call in calls if call.startswith(("clone", "fork", "vfork"))],
                         [])
        self.assertEqual([call for _, call in calls if call.startswith(("fsync", "fdatasync"))], [])
        # Nothing of the mail directory (drop files, stores, information
        # files) is opened for writing, written, renamed, removed or changed.
        mail = b.mail.rstrip("/")
        touched = [call for _, call in calls if mail in call and (
            not call.startswith("openat") or any(f in call for f in ("O_WRONLY", "O_RDWR", "O_CREAT")))]
        self.assertEqual(touched, [])

    def listing_lines(self, c):
        head = c.line()
        self.assertTrue(head.startswith("+OK"), head)
        return self.lines_until_dot(c)

    def test_a_store_without_octet_counts_gets_them_once(self):
        b = self.box()
        c, first = self.login(b)
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
        # The store as a writer that kept no counts leaves it: hdrsize 0.
        idx = os.path.join(self.store(b), "msg.idx")
        data = bytearray(read_bytes(idx))
        for i in range(3):
            struct.pack_into("<i", data, 16 + 44 * i + 36, 0)
        with open(idx, "wb") as f:
            f.write(bytes(data))
        p = b.pop()
        self.addCleanup(p.close)
        p.user(USER)
        p.pass_("secret")
        sizes = [int(line.split()[1]) for line in p.list()[1]]
        sent = [sum(len(x) + 2 for x in p.retr(i + 1)[1]) for i in range(3)]
        self.assertEqual(sizes, sent)
        p.quit()
        counts = [struct.unpack_from("<i", read_bytes(idx), 16 + 44 * i + 36)[0]
                  for i in range(3)]
        self.assertNotIn(0, counts)
        self.assertIn("octet counts of 3 messages of p1_bob recorded", b.log())

    def test_folder_commands_sync_off_the_loop(self):
        b = self.box()
        c, first = self.login(b)

        def folders():
            # A fresh mailbox's folder list, a new folder made by a move and
            # by FSET, the current folder written at FSET, a folder deleted.
            c.send("RAVORUVID FLIST\r\n")
            self.assertEqual(c.line(), "+OK 1")
            self.assertEqual(self.lines_until_dot(c), ["IN BOX\t3"])
            for line, want in (("FMOVE 1 work", "+OK msg 1 moved to folder {work}"),
                               ("FSET play", "+OK current folder is {play}"),
                               ("FDELE never", "+OK folder {never} deleted"),
                               ("FDELE work", "-ERR Cannot delete {work} it contains 1 msgs"),
                               ("FSET work", "+OK current folder is {work}")):
                c.send("RAVORUVID %s\r\n" % line)
                self.assertEqual(c.line(), want)
        on_loop, calls = self.loop_syncs(b, folders)
        self.assertEqual(on_loop, [])
        self.assertTrue(calls, "the folders were written and synced")
        c.send("LIST\r\n")
        self.assertRegex(c.line(), r"^\+OK 1 ")
        self.lines_until_dot(c)
        c.send("RAVORUVID FLIST\r\n")
        self.assertEqual(c.line(), "+OK 4")
        # FSET wrote the inbox without the message moved out of it.
        self.assertEqual(self.lines_until_dot(c), ["IN BOX\t2", "work\t1", "play\t0"])
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 2 mail messages")

    def test_the_manager_store_commands_sync_off_the_loop(self):
        b = self.box()
        for _ in range(2):
            c, first = self.login(b)
            c.send("QUIT\r\n")
            self.assertEqual(c.line(), "+OK bye bob")
        m = self.manager(b)
        other = self.manager(b)

        def commands():
            self.assertEqual(self.request(m, "BINS p1_bob"), "+OK 1 -1")
            self.assertRegex(self.lines_until_dot(m)[0], r"^0 \d+ \d+ 3 \( 1,2,3 \)$")
            self.assertEqual(self.request(m, "DELETEMESSAGE p1_bob 2"), "+OK message deleted")
            self.assertEqual(self.request(m, "LISTUSERSADDRESSES %s list.txt" % POP_DOMAIN), ".")
            self.assertEqual(m.line(), "+OK address list complete")
            self.assertEqual(self.request(m, "DROP bob@" + POP_DOMAIN), "+OK p1_bob converted ok")
            # Another client is served meanwhile, and the store is bob's
            # again once the conversion is done.
            other.send("NOOP\r\n")
            self.assertEqual(other.line(), "+OK")
            c, first = self.login(b)
            self.assertEqual(first, "+OK bob has 2 mail messages")
            c.send("QUIT\r\n")
            self.assertEqual(c.line(), "+OK bye bob")
            self.assertEqual(self.request(m, "REBUILD bob@" + POP_DOMAIN),
                             "+OK p1_bob rebuild suceeded")
            c, first = self.login(b)
            self.assertEqual(first, "+OK bob has 2 mail messages")
            c.send("QUIT\r\n")
            self.assertEqual(c.line(), "+OK bye bob")
            self.assertEqual(self.request(m, "DROPALL"), "+OK 1")
            self.assertEqual(self.lines_until_dot(m), ["0 p1_bob converted ok"])
        on_loop, calls = self.loop_syncs(b, commands)
        self.assertEqual(on_loop, [])
        self.assertTrue(any(pid != str(b.proc.pid) for pid, _ in calls), calls)
        self.assertEqual(read(os.path.join(b.work, "list.txt")), "bob@%s\n" % POP_DOMAIN)
        self.assertEqual(read(b.drop("bob")).count("From QUARNBOX "), 2)
        self.assertIn("QUARNBOX online", b.log())

    def test_a_drop_user_closed_by_user_is_converted_off_the_loop(self):
        b = self.box({"drop_users": "p1_bob"})
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 3 mail messages")

        def switch():
            c.send("USER carol@%s\r\n" % POP_DOMAIN)
            self.assertEqual(c.line(), "+OK carol nice to hear from you - password required")
            self.converted(b, 3)
        on_loop, calls = self.loop_syncs(b, switch)
        self.assertEqual(on_loop, [])
        self.assertTrue(any(pid != str(b.proc.pid) for pid, _ in calls), calls)
        # The mail is bob's again, as his drop file, once the conversion is done.
        wait_for(lambda: self.session(b).line() == "+OK bob has 3 mail messages",
                 what="bob's next login")

    def test_a_compacting_quit_copies_and_syncs_off_the_loop(self):
        b = self.make_box(start=False)
        b.add_user("bob", "secret")
        b.put_mail("bob", FOUR)
        b.start()
        self.addCleanup(b.stop)
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 4 mail messages")

        def quit():
            c.send("DELE 1\r\nDELE 2\r\nDELE 4\r\nQUIT\r\n")
            for _ in range(3):
                self.assertEqual(c.line(), "+OK ")
            self.assertEqual(c.line(), "+OK bye bob")
        calls = self.traced(b, quit, "fsync,fdatasync,write,pwrite64")
        loop = str(b.proc.pid)
        self.assertEqual([call for pid, call in calls
                          if pid == loop and call.startswith(("fsync", "fdatasync"))], [])
        # The compacted bin's bytes are written by a child, none by the loop.
        new_bin = re.compile(r"bin\d+\.new>")
        self.assertEqual([call for pid, call in calls if pid == loop and new_bin.search(call)], [])
        self.assertTrue([call for pid, call in calls if pid != loop and new_bin.search(call)],
                        calls)
        self.assertIn("Compacting bin 0", b.log())
        self.assertEqual(bodies(self.fetch_all(b)), [sent(FOUR)[2]])

    def test_a_client_is_served_while_another_user_bursts_many_messages(self):
        b = self.make_box({"slave_number": "0"}, start=False)
        b.add_user("bob", "secret")
        b.add_user("carol", "carol-pw")
        b.put_mail("bob", ["Subject: n%d\n\nbody %d\n" % (i, i) for i in range(20000)])
        b.start()
        self.addCleanup(b.stop)
        carol, first = self.login(b, "carol@" + POP_DOMAIN, "carol-pw")
        bob = self.session(b)
        waits = []
        # NOOPs on carol's session while bob's burst is going on: each must
        # be answered at once, not after the burst (a bound far above what a
        # loop that serves needs, far below what a burst of this size takes).
        while not select.select([bob.sock], [], [], 0)[0] and len(waits) < 200:
            t0 = time.monotonic()
            carol.send("NOOP\r\n")
            self.assertEqual(carol.line(), "+OK")
            waits.append(time.monotonic() - t0)
        self.assertGreater(len(waits), 0, "the burst was over before any NOOP")
        self.assertLess(sorted(waits)[len(waits) // 2], 0.050, waits)
        self.assertEqual(bob.line(timeout=60), "+OK bob has 20000 mail messages")


class LockedDrop(RepairCase):

    def test_a_login_waits_for_a_delivery_holding_the_drop_file(self):
        import fcntl
        b = self.box({"lock_id": "quarnbox", "log_level": "debug"})
        holder = open(b.drop("bob"), "a")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        c = self.session(b)
        wait_for(lambda: "trying lock check for p1_bob again" in b.log(), what="a retry")
        # Still waiting, and its cross-server lock is kept across the tries.
        self.assertFalse(select.select([c.sock], [], [], 0)[0])
        fcntl.flock(holder, fcntl.LOCK_UN)
        self.assertEqual(c.line(), "+OK bob has 3 mail messages")
        self.assertNotIn("already connected on another server", b.log())
        c.send("QUIT\r\n")
        self.assertEqual(c.line(), "+OK bye bob")
