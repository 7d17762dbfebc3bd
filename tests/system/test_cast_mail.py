"""What flows through the list server: drop files taken over and split,
posts distributed, mail commands with their replies, moderation, loops and
bounces, digests and file retrieval.  The real quarncast takes its mail
from drop files written as the SMTP server's delivery writes them and sends
through the project's SMTP sink; the last class runs it behind the real
quarnmta, with mail sent by smtplib."""

import base64
import glob
import os
import re
import signal
import smtplib
import unittest

from castharness import CastTestCase
from qnharness import read, wait_for
from smtpsink import Sink

DOMAIN = "lists.example.test"
WAIT = 30  # seconds a pass of the list server may take under load


def post(n, sender="ann@remote.test", extra=""):
    return ("From: %s\nTo: news@%s\nSubject: post %d\n%s\nbody of post %d\n"
            % (sender, DOMAIN, n, extra, n))


def command(text, sender="ann@remote.test", subject="commands"):
    return "From: %s\nSubject: %s\n\n%s" % (sender, subject, text)


class ListCase(CastTestCase):
    """A quarncast that sends through a sink, with its list drop files in
    listdrop/ and a pass every second or two."""

    def start_cast(self, lists, members=None, settings=None, **sink):
        self.sink = Sink("127.0.0.1", 0, **sink)
        self.addCleanup(self.sink.stop)
        s = {"quarncast_smtp_host": "127.0.0.1:%d" % self.sink.port,
             "quarncast_loop_wait": "1"}
        s.update(settings or {})
        c = self.make_cast(settings=s, lists=lists, start=False)
        drop = os.path.join(c.root, "listdrop") + "/"
        os.makedirs(drop)
        c.settings["quarncast_drop_path"] = drop
        c.write_conf()
        for name, lines in (members or {}).items():
            self.set_members(c, name, lines)
        c.start()
        return c

    def set_members(self, c, name, lines):
        os.makedirs(c.path(name), exist_ok=True)
        with open(c.path(name, "users.lst"), "w") as f:
            for line in lines:
                f.write(line + "\n")

    def members(self, c, name):
        return read(c.path(name, "users.lst"))

    def mails(self, to=None, having=None):
        """The messages the sink took, each (envelope sender, recipients,
        text), optionally only those for one recipient or holding a text."""
        out = []
        for t in self.sink.transactions():
            if not t["done"] or not t["rcpts"]:
                continue
            text = "\n".join(t["data"])
            if to is not None and to not in t["rcpts"]:
                continue
            if having is not None and having not in text:
                continue
            out.append((t["from"], t["rcpts"], text))
        return out

    def wait_mail(self, to, having, n=1):
        return wait_for(lambda: len(self.mails(to, having)) >= n and self.mails(to, having),
                        timeout=WAIT, what="%d mail(s) to %s holding %r" % (n, to, having))

    def wait_log(self, c, text, n=1):
        wait_for(lambda: c.log().count(text) >= n, timeout=WAIT, what="log line %r" % text)


class DropFiles(ListCase):

    def test_three_messages_give_three_runs_and_nothing_is_left(self):
        c = self.start_cast("list news\n",
                            {"news": ["u:ann@remote.test\tt:0", "u:bob@remote.test\tt:0"]})
        c.put_mail("news", [post(1), post(2), post(3)])
        for n in (1, 2, 3):
            self.wait_mail("bob@remote.test", "Subject: post %d" % n)
        working = os.path.join(c.drop_dir, "news.old")
        wait_for(lambda: not os.path.exists(working) and not os.path.exists(working + ".pos"),
                 timeout=WAIT, what="the working file and its progress record to go")
        self.assertEqual(c.log().count("Processing Input File"), 3)
        for n in (1, 2, 3):
            self.assertEqual(len(self.mails(having="Subject: post %d" % n)), 2)
        left = sorted(os.listdir(c.drop_dir))
        self.assertEqual([f for f in left if not f.endswith(("_b1", "_b2"))], [])
        self.assertFalse(os.path.exists(c.path("scan.old")))
        # Stored with CR LF line ends, a drop file splits the same way.
        c.put_mail("news", [post(4), post(5)], crlf=True)
        for n in (4, 5):
            self.wait_mail("ann@remote.test", "Subject: post %d" % n)
        self.assertNotIn("\r", self.mails(having="Subject: post 5")[0][2])

    def test_a_drop_file_locked_by_a_writer_is_left_alone(self):
        import fcntl
        c = self.start_cast("list news\n", {"news": ["u:ann@remote.test\tt:0"]})
        path = c.put_mail("news", post(1))
        with open(path, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            self.wait_log(c, "drop file: Cant lock file, must be being written")
            self.assertTrue(os.path.exists(path))
            self.assertFalse(os.path.exists(path + ".old"))
            self.assertEqual(self.mails(), [])
            fcntl.flock(f, fcntl.LOCK_UN)
        self.wait_mail("ann@remote.test", "Subject: post 1")

    def test_a_kill_in_the_middle_repeats_at_most_the_post_in_flight(self):
        # The sink takes four posts, keeps silent after the fifth (the list
        # server waits for its answer), then takes everything.
        c = self.start_cast("list news\n", {"news": ["u:ann@remote.test\tt:0"]},
                            data_end=["250 ok"] * 4 + ["<silent>", "250 ok"])
        c.put_mail("news", [post(n) for n in range(1, 11)])
        wait_for(lambda: self.sink.text().count("\r\n.\r\n") >= 5, timeout=WAIT,
                 what="the fifth post at the sink")
        c.proc.send_signal(signal.SIGKILL)
        c.proc.wait()
        working = os.path.join(c.drop_dir, "news.old")
        self.assertTrue(os.path.exists(working))
        self.assertEqual(read(working + ".pos").strip().isdigit(), True)
        os.remove(c.pidfile)
        c.start()
        for n in range(1, 11):
            self.wait_mail("ann@remote.test", "Subject: post %d\n" % n)
        wait_for(lambda: not os.path.exists(working) and not os.path.exists(working + ".pos"),
                 timeout=WAIT, what="the working file and its progress record to go")
        counts = {n: len(self.mails(having="Subject: post %d\n" % n)) for n in range(1, 11)}
        self.assertEqual({n: k for n, k in counts.items() if k != 1}, {5: 2})


class Commands(ListCase):

    LISTS = ("list news\n"
             "list club\n"
             "join_cookie true\n")

    def start(self, **members):
        m = {"news": ["u:ann@remote.test\tt:0", "u:bob@remote.test\tt:0"]}
        m.update(members)
        return self.start_cast(self.LISTS, m)

    def test_a_blank_line_ends_the_commands(self):
        c = self.start()
        c.put_mail("news-request", command("join\n\nwho\n", sender="carl@remote.test"),
                   sender="carl@remote.test")
        _, _, text = self.wait_mail("carl@remote.test", "Command processing log")[0]
        self.assertIn("--QUARNCAST-Command--> join", text)
        self.assertIn("--QUARNCAST-Command--> (Blank Line, End of commands)", text)
        self.assertNotIn("Members of the list", text)
        self.assertIn("u:carl@remote.test\tf:\tp:\tt:0", self.members(c, "news"))

    def test_a_join_cookie_activates_once_and_never_reaches_the_log(self):
        c = self.start()
        c.put_mail("club-request", command("join\n", sender="carl@remote.test"),
                   sender="carl@remote.test")
        _, _, text = self.wait_mail("carl@remote.test",
                                    "Subject: Please activate your list membership")[0]
        cookie = re.search(r"\tactivate carl@remote\.test (\d+)", text).group(1)
        self.assertIn("u:carl@remote.test\tf:\tp:%s\tt:2" % cookie, self.members(c, "club"))
        self.assertNotIn("Command processing log", text)
        for line in c.log().splitlines():
            if "activate" in line or "ookie" in line:
                self.assertNotRegex(line, r"\b%s\b" % cookie)
        # The reply with the cookie does not stay behind once sent.
        wait_for(lambda: not os.path.exists(c.path("response.txt")), timeout=WAIT,
                 what="response.txt to go")
        wrong = "%05d" % ((int(cookie) + 1) % 100000)
        c.put_mail("club-request", command("activate carl@remote.test %s\n" % wrong,
                                           sender="carl@remote.test"), sender="carl@remote.test")
        self.wait_mail("carl@remote.test", "wrong cookie")
        self.assertIn("\tt:2", self.members(c, "club"))
        c.put_mail("club-request", command("activate carl@remote.test %s\n" % cookie,
                                           sender="carl@remote.test"), sender="carl@remote.test")
        self.wait_mail("carl@remote.test", "is now activated on the list")
        self.assertIn("u:carl@remote.test\tf:\tp:\tt:0", self.members(c, "club"))

    def test_leaving_for_another_member_is_refused(self):
        c = self.start()
        before = self.members(c, "news")
        c.put_mail("news-request", command("leave ann@remote.test\n", sender="bob@remote.test"),
                   sender="bob@remote.test")
        _, _, text = self.wait_mail("bob@remote.test", "Command processing log")[0]
        self.assertIn("Sorry, you cannot unsubscribe another user, please contact the moderator",
                      text)
        self.assertEqual(self.members(c, "news"), before)


class Moderation(ListCase):

    def test_a_post_from_a_non_member_goes_to_the_moderator(self):
        c = self.start_cast("list news\naccess_post password\nmoderator boss@remote.test\n"
                            "password sesame\n", {"news": ["u:ann@remote.test\tt:0"]},
                            settings={"quarncast_log_data": "true"})
        c.put_mail("news", post(1, sender="eve@remote.test"), sender="eve@remote.test")
        _, _, text = self.wait_mail("boss@remote.test", "Subject: Post requiring approval")[0]
        self.assertIn("X-QUARNCAST-Approved: sesame", text)
        self.assertIn("Subject: post 1", text)
        _, _, reply = self.wait_mail("eve@remote.test", "Command processing log")[0]
        self.assertIn("Your POST has been forwarded to the moderator.", reply)
        self.assertEqual(self.mails("ann@remote.test"), [])
        self.assertNotIn("sesame", c.log())
        wait_for(lambda: not os.path.exists(c.path("fwd.txt")), timeout=WAIT,
                 what="fwd.txt to go")


class LoopsAndLimits(ListCase):

    def test_the_lists_own_header_is_a_loop(self):
        c = self.start_cast("list news\n", {"news": ["u:ann@remote.test\tt:0"]})
        c.put_mail("news", [post(1, extra="X-Mailing-List: news@%s\n" % DOMAIN),
                            post(2, extra="X-Mailing-List: other@%s\n" % DOMAIN)])
        self.wait_mail("ann@remote.test", "Subject: post 2")
        self.assertIn("Found mailing-list header that matched (news@%s)" % DOMAIN, c.log())
        self.assertEqual(self.mails(having="Subject: post 1"), [])

    def test_the_201st_message_of_a_sender_within_the_hour_is_dropped(self):
        c = self.start_cast("list quiet\nno_processed_message true\n")
        c.put_mail("quiet-request", [command("password\n")] * 201)
        self.wait_log(c, "Too many messages from that user ann@remote.test")
        wait_for(lambda: not os.path.exists(os.path.join(c.drop_dir, "quiet-request.old")),
                 timeout=WAIT, what="the working file to go")
        self.assertEqual(c.log().count("Too many messages from that user"), 1)
        self.assertIn("n->num is (201)", c.log())


class Refusals(ListCase):

    def test_a_member_refused_with_550_goes_unless_everyone_was_refused(self):
        c = self.start_cast("list news\nbounce_remove true\naccess_post anyone\n",
                            {"news": ["u:x@remote.test\tt:0", "u:y@remote.test\tt:0"]},
                            replies={"RCPT": ["550 5.1.1 no such user", "250 ok"]})
        c.put_mail("news", post(1))
        removed = c.path("news", "removed.log")
        wait_for(lambda: read(removed), timeout=WAIT, what="removed.log")
        got = [r for t in self.sink.transactions() for r in t["rcpts"]]
        self.assertEqual(len(got), 1)
        gone = ({"x@remote.test", "y@remote.test"} - set(got)).pop()
        self.assertEqual(read(removed), "# Invalid local address\n%s\n" % gone)
        self.assertNotIn("u:" + gone, self.members(c, "news"))
        # A server that refuses everyone is at fault: nobody goes, the post
        # is kept for a retry.
        with self.sink.lock:
            self.sink.replies["RCPT"] = ["550 relaying denied"]
        c.put_mail("news", post(2))
        self.wait_log(c, "taken for a fault of the SMTP server or of its relaying")
        wait_for(lambda: glob.glob(c.path("retry_*.rty")), timeout=WAIT, what="the retry copy")
        copy = read(glob.glob(c.path("retry_*.rty"))[0])
        self.assertIn("rcpt %s\n" % got[0], copy)
        self.assertIn("\nmembers\n", copy)
        self.assertIn("Subject: post 2", copy)
        self.assertEqual(read(removed), "# Invalid local address\n%s\n" % gone)
        self.assertIn("u:" + got[0], self.members(c, "news"))


class Digests(ListCase):

    def test_three_posts_make_one_digest_and_numbering_starts_again(self):
        c = self.start_cast("list news\nmoderator boss@remote.test\n",
                            {"news": ["u:ann@remote.test\tt:0", "u:dig@remote.test\tt:1"]})
        c.put_mail("news", [post(1), post(2), post(3)])
        idx = c.path("news", "digest.in.idx")
        wait_for(lambda: read(idx).count("\n") == 3, timeout=WAIT, what="three index lines")
        # Only a moderator may ask for it.
        c.put_mail("news-request", command("test_digest\n"))
        self.wait_mail("ann@remote.test", "test_digest refused")
        c.put_mail("news-request", command("test_digest\n", sender="boss@remote.test"),
                   sender="boss@remote.test")
        _, rcpts, text = self.wait_mail("dig@remote.test", "To: Digest_Members")[0]
        self.assertEqual(rcpts, ["dig@remote.test"])
        self.assertEqual(text.split("\n").count("--QuarnCastMimeBoundary"), 3)
        self.assertIn("--QuarnCastMimeBoundary--", text)
        self.assertIn("Subject: Digest from  news@%s" % DOMAIN, text)
        for n in (1, 2, 3):
            self.assertIn("Subject: post %d" % n, text)
        self.assertEqual(len(self.mails("dig@remote.test")), 1)
        num = c.path("news", "digest.in.num")
        wait_for(lambda: not any(os.path.exists(c.path("news", f))
                                 for f in ("digest.in", "digest.in.idx", "digest.in.num")),
                 timeout=WAIT, what="the collected digest to go")
        c.put_mail("news", post(4))
        wait_for(lambda: read(num), timeout=WAIT, what="the next post's number")
        self.assertEqual(read(num).split("\n")[0], "1")
        self.assertEqual(read(idx), "         1   post 4\n")


class Retrieval(ListCase):

    def test_files_and_archived_posts_by_mail(self):
        lists = "list news\narchive true\n"
        gif = bytes(range(256)) * 2
        c = self.start_cast(lists, {"news": ["u:ann@remote.test\tt:0"]})
        c.stop()
        os.makedirs(c.path("news", "files"))
        with open(c.path("news", "files", "x.gif"), "wb") as f:
            f.write(gif)
        os.makedirs(c.path("news", "archive"))
        for n in (1, 2, 3, 5):
            with open(c.path("news", "archive", "%d.msg" % n), "w") as f:
                f.write("From: ann@remote.test\nSubject: old %d\n\nold post %d\n" % (n, n))
        with open(c.path("news", "info.dat"), "w") as f:
            f.write("upto 5\n")
        c.start()
        c.put_mail("news-request", command("get x.gif\nget 3-5\nget ../x\n"))
        _, _, reply = self.wait_mail("ann@remote.test", "Command processing log")[0]
        self.assertIn("Invalid file name (../x)", reply)
        self.assertRegex(reply, r"Cannot read \S*/archive/4\.msg")
        _, _, mail = self.wait_mail("ann@remote.test", 'name="x.gif"')[0]
        self.assertIn('Content-Type: image/GIF; name="x.gif"', mail)
        body = mail.split("Content-Transfer-Encoding: base64\n\n", 1)[1]
        lines = body.split("\n--")[0].strip("\n").split("\n")
        self.assertTrue(all(len(l) == 60 for l in lines[:-1]), lines)
        self.assertEqual(base64.b64decode("".join(lines)), gif)
        _, _, posts = self.wait_mail("ann@remote.test", 'name="3.msg"')[0]
        self.assertEqual(posts.count("Content-Type: message/rfc822"), 2)
        self.assertIn("Subject: old 3", posts)
        self.assertIn("Subject: old 5", posts)


class ThroughTheSmtpServer(CastTestCase):
    """quarnmta takes the mail with smtplib, delivers it into the list drop
    files, and relays what quarncast sends to local mailboxes and, for
    remote.test, to the sink."""

    def host(self, lists, members):
        self.sink = Sink("127.0.0.1", 0)
        self.addCleanup(self.sink.stop)
        h = self.make_host(self.sink.port, lists=lists)
        os.makedirs(h.path("news"), exist_ok=True)
        with open(h.path("news", "users.lst"), "w") as f:
            f.write("".join(line + "\n" for line in members))
        return h

    def submit(self, h, sender, rcpt, text):
        with smtplib.SMTP("127.0.0.1", h.smtp_port, timeout=10) as s:
            s.sendmail(sender, [rcpt], text.replace("\n", "\r\n"))

    def remote(self, having):
        return [t for t in self.sink.transactions()
                if t["done"] and having in "\n".join(t["data"])]

    def test_a_post_reaches_every_member_once_and_is_archived(self):
        h = self.host("list news\narchive true\nsubject_prefix [news]\n",
                      ["u:m1@%s\tt:0" % DOMAIN, "u:r1@remote.test\tt:0",
                       "u:ann@remote.test\tt:0", "u:gone@remote.test\tt:6"])
        self.submit(h, "ann@remote.test", "news@" + DOMAIN,
                    "From: Ann <ann@remote.test>\nReply-To: <ann@remote.test>\n"
                    "Subject: hello\n\nfirst post\n")
        wait_for(lambda: len(self.remote("first post")) >= 2, timeout=WAIT,
                 what="the post at the sink")
        wait_for(lambda: "first post" in h.mailbox("m1"), timeout=WAIT, what="the local copy")
        got = self.remote("first post")
        self.assertEqual(sorted(r for t in got for r in t["rcpts"]),
                         ["ann@remote.test", "r1@remote.test"])
        for t in got:
            self.assertEqual(t["from"], "<news-bounce@%s>" % DOMAIN)
            text = "\n".join(t["data"])
            self.assertEqual(text.count("Subject: [news] hello"), 1)
            self.assertIn("\nX-Received: from ", text)
            self.assertIn("\nX-Reply-To: <ann@remote.test>", text)
            self.assertIn("\nReply-To: news@%s" % DOMAIN, text)
            self.assertIn("\nX-Mailing-List: news@%s" % DOMAIN, text)
        self.assertEqual(h.mailbox("m1").count("Subject: [news] hello"), 1)
        self.submit(h, "ann@remote.test", "news@" + DOMAIN,
                    "From: ann@remote.test\nSubject: Re: [news] hello\n\nsecond post\n")
        wait_for(lambda: len(self.remote("second post")) >= 2, timeout=WAIT,
                 what="the second post")
        self.assertIn("Subject: Re: [news] hello\n", "\n".join(self.remote("second post")[0]["data"]))
        wait_for(lambda: read(h.path("news", "info.dat")).startswith("upto 2\n"), timeout=WAIT,
                 what="info.dat to count the second archived post")
        for n in (1, 2):
            self.assertIn("Subject: ", read(h.path("news", "archive", "%d.msg" % n)))
        self.assertFalse(any("gone@remote.test" in t["rcpts"] for t in self.sink.transactions()))
        self.submit(h, "ann@remote.test", "news-request@" + DOMAIN,
                    "From: ann@remote.test\nSubject: cmd\n\nindex\n")
        wait_for(lambda: self.remote("Archive of historical items"), timeout=WAIT,
                 what="the index")
        index = "\n".join(self.remote("Archive of historical items")[0]["data"])
        self.assertIn("1 [news] hello, Ann <ann@remote.test>", index)
        self.assertIn("2 Re: [news] hello, ann@remote.test", index)

    def test_a_join_mail_makes_a_member_who_then_gets_the_posts(self):
        h = self.host("list news\n", ["u:ann@remote.test\tt:0"])
        self.submit(h, "carl@remote.test", "news-request@" + DOMAIN,
                    "From: Carl <carl@remote.test>\nSubject: hi\n\njoin\n")
        wait_for(lambda: "u:carl@remote.test\t" in read(h.path("news", "users.lst")),
                 timeout=WAIT, what="carl in users.lst")
        wait_for(lambda: self.remote("successfully joined to list"), timeout=WAIT,
                 what="the command reply")
        self.assertEqual(self.remote("successfully joined to list")[0]["rcpts"],
                         ["carl@remote.test"])
        self.assertIn("u:carl@remote.test\tf:Carl\tp:\tt:0", read(h.path("news", "users.lst")))
        self.submit(h, "ann@remote.test", "news@" + DOMAIN,
                    "From: ann@remote.test\nSubject: welcome\n\nwelcome carl\n")
        wait_for(lambda: len(self.remote("welcome carl")) >= 2, timeout=WAIT,
                 what="the post to both members")
        self.assertEqual(sorted(r for t in self.remote("welcome carl") for r in t["rcpts"]),
                         ["ann@remote.test", "carl@remote.test"])

    def test_only_a_bounce_from_the_null_reverse_path_removes_a_member(self):
        h = self.host("list news\nbounce_remove true\n",
                      ["u:a@b\tt:0", "u:c@b\tt:0", "u:ann@remote.test\tt:0"])
        report = ("From: MAILER-DAEMON@remote.test\nSubject: Mail delivery failed\n\n"
                  "This message was created automatically.\n550 <%s> no such user\n")
        # An ordinary sender's report is read, and removes nobody.
        self.submit(h, "joker@remote.test", "news-bounce@" + DOMAIN, report % "c@b")
        wait_for(lambda: "did not come with the null reverse path" in h.log(), timeout=WAIT,
                 what="the refused removal")
        self.submit(h, "", "news-bounce@" + DOMAIN, report % "a@b")
        wait_for(lambda: os.path.exists(h.path("news", "removed.log")), timeout=WAIT,
                 what="removed.log")
        self.assertEqual(read(h.path("news", "removed.log")), "# remove_now\na@b\n")
        users = read(h.path("news", "users.lst"))
        self.assertNotIn("u:a@b\t", users)
        self.assertIn("u:c@b\t", users)
        self.assertIn("u:ann@remote.test\t", users)


if __name__ == "__main__":
    unittest.main()
