"""The list server's SMTP client against the project's SMTP sink on
loopback: batches, pipelining only when offered, dot-stuffing, refused
commands, the copies kept for a retry and sent by the running server, the
administration port while the SMTP server does not answer, template mails
and footers."""

import glob
import os
import shutil
import socket
import subprocess
import sys
import unittest

from castharness import CastTestCase
from qnharness import free_port, wait_for
from smtpsink import Sink

POST = ("From: owner@lists.example.test\n"
        "To: big@lists.example.test\n"
        "Subject: a post\n"
        "\n"
        "first line\n"
        ".\n"
        ".hidden line\n"
        "last line\n")

MULTIPART = ("From: owner@lists.example.test\n"
             "To: news@lists.example.test\n"
             "Subject: parts\n"
             "MIME-Version: 1.0\n"
             'Content-Type: multipart/alternative; boundary="BND"\n'
             "\n"
             "--BND\n"
             "Content-Type: text/plain\n"
             "Content-Transfer-Encoding: quoted-printable\n"
             "\n"
             "plain text\n"
             "--BND\n"
             "Content-Type: text/html\n"
             "\n"
             "<p>html text</p>\n"
             "--BND--\n")


class SmtpClient(CastTestCase):

    def sink(self, **kw):
        s = Sink("127.0.0.1", 0, **kw)
        self.addCleanup(s.stop)
        return s

    def cast_for(self, sink_port, lists, start=False):
        return self.make_cast(settings={"quarncast_smtp_host": "127.0.0.1:%d" % sink_port},
                              lists=lists, start=start)

    def message(self, c, text, name="msg.txt"):
        path = os.path.join(c.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def send(self, c, msg, *args):
        """qn_cast send with the options among args, then msg, then the
        recipients among args."""
        opts, rcpts, args = [], [], list(args)
        while args:
            a = args.pop(0)
            if a.startswith("-"):
                opts += [a, args.pop(0)]
            else:
                rcpts.append(a)
        status, out = c.tool(["send"] + opts + [msg] + rcpts)
        self.assertEqual(status, 0, out)
        self.assertIn("result ", out)
        return out

    def kept(self, c):
        return sorted(glob.glob(c.path("retry_*.rty")))

    def test_250_members_in_batches_of_100_with_and_without_pipelining(self):
        for pipelining in (True, False):
            with self.subTest(pipelining=pipelining):
                s = self.sink(pipelining=pipelining)
                c = self.cast_for(s.port, "list big\nsend_faster true\n")
                self.send(c, self.message(c, POST), "-list", "big", "-from",
                          "big-bounce@lists.example.test", "-count", "250")
                txns = s.transactions()
                self.assertEqual([len(t["rcpts"]) for t in txns], [100, 100, 50])
                self.assertEqual(txns[0]["rcpts"][0], "m0@members.test")
                self.assertEqual(txns[2]["rcpts"][-1], "m249@members.test")
                for t in txns:
                    self.assertEqual(t["from"], "<big-bounce@lists.example.test>")
                    self.assertIn("Subject: a post", t["data"])
                    # No personal header in a batch.
                    self.assertFalse([l for l in t["data"] if l.startswith("X-listMember")])
                self.assertEqual(s.connections(), 1)
                self.assertEqual(s.unasked_pipelining, 0)
                self.assertEqual(self.kept(c), [])

    def test_the_smtp_host_by_address_or_by_name(self):
        # A name is looked up away from the loop; an address needs no lookup.
        for host in ("127.0.0.1", "[127.0.0.1]", "localhost"):
            with self.subTest(host=host):
                s = self.sink()
                c = self.make_cast(settings={"quarncast_smtp_host": "%s:%d" % (host, s.port)},
                                   lists="list big\n", start=False)
                self.send(c, self.message(c, POST), "-list", "big", "ann@x.test")
                self.assertEqual([t["rcpts"] for t in s.transactions()], [["ann@x.test"]])
                self.assertEqual(self.kept(c), [])

    def test_a_name_server_that_does_not_answer_holds_nothing_up(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for namespaces of its own")
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["unshare", "-m", "-n", sys.executable,
                            os.path.join(here, "cast_slow_resolver.py")], cwd=here,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))

    def test_lines_beginning_with_a_dot_are_stuffed(self):
        s = self.sink()
        c = self.cast_for(s.port, "list big\n")
        self.send(c, self.message(c, POST), "-list", "big", "ann@x.test")
        data = s.transactions()[0]["data"]
        i = data.index("first line")
        self.assertEqual(data[i:i + 4], ["first line", "..", "..hidden line", "last line"])

    def test_one_copy_per_member_with_its_own_headers(self):
        s = self.sink()
        c = self.cast_for(s.port, "list big\nto_user true\n")
        self.send(c, self.message(c, POST), "-list", "big", "ann@x.test", "bob@x.test")
        txns = s.transactions()
        self.assertEqual([t["rcpts"] for t in txns], [["ann@x.test"], ["bob@x.test"]])
        for t, who in zip(txns, ("ann@x.test", "bob@x.test")):
            self.assertIn("X-listMember: %s [big-request]" % who, t["data"])
            self.assertIn("To: %s" % who, t["data"])
            self.assertNotIn("To: big@lists.example.test", t["data"])

    def test_a_refused_data_command_gets_no_body_and_the_copy_is_kept(self):
        s = self.sink(replies={"DATA": ["451 not now"]})
        c = self.cast_for(s.port, "list big\nsend_faster true\n")
        self.send(c, self.message(c, POST), "-list", "big", "ann@x.test", "bob@x.test")
        self.assertIsNone(s.transactions()[0]["data"])
        self.assertNotIn("first line", s.text())
        kept = self.kept(c)
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            copy = f.read()
        self.assertIn("rcpt ann@x.test\nrcpt bob@x.test\ndata\n" + POST, copy)

        # The running server sends the kept copy; it survives the restart.
        s2 = self.sink()
        c.settings["quarncast_smtp_host"] = "127.0.0.1:%d" % s2.port
        c.write_conf()
        c.start()
        wait_for(lambda: not self.kept(c), timeout=20, what="the kept copy to go out")
        t = s2.transactions()
        self.assertEqual(t[0]["rcpts"], ["ann@x.test", "bob@x.test"])
        self.assertIn("first line", t[0]["data"])
        self.assertEqual(c.stop(), 0)

    def test_permanent_refusals_are_logged_not_kept(self):
        cases = (
            ({"replies": {"DATA": ["554 no data here"]}}, False,
             "DATA refused, copy for 1 recipients not sent: SMTP server said: 554 no data here"),
            ({"data_end": "554 not this one"}, True,
             "Copy for 1 recipients not sent: SMTP server said: 554 not this one"),
            ({"replies": {"MAIL": ["553 not you"]}}, False, "Bad from response 553 not you"),
        )
        for kw, body_sent, said in cases:
            with self.subTest(said=said):
                s = self.sink(**kw)
                c = self.cast_for(s.port, "list big\n")
                self.send(c, self.message(c, POST), "-list", "big", "ann@x.test")
                self.assertEqual(self.kept(c), [])
                self.assertEqual("first line" in s.text(), body_sent)
                self.assertIn(said, c.log())

    def test_a_member_refused_for_now_is_kept_the_others_get_it(self):
        s = self.sink(replies={"RCPT": ["250 ok", "451 later", "550 no such user", "250 ok"]})
        c = self.cast_for(s.port, "list big\nsend_faster true\n")
        self.send(c, self.message(c, POST), "-list", "big", "a@x.test", "b@x.test",
                  "c@x.test", "d@x.test")
        self.assertEqual(s.transactions()[0]["rcpts"], ["a@x.test", "d@x.test"])
        kept = self.kept(c)
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            copy = f.read()
        self.assertIn("\nrcpt b@x.test\ndata\n", copy)
        self.assertIn("Invalid destination user c@x.test", c.log())

    def test_helo_when_ehlo_is_refused_and_an_end_of_data_refused_for_now(self):
        s = self.sink(replies={"EHLO": ["502 say helo"]}, data_end=["451 full", "250 ok"])
        c = self.cast_for(s.port, "list big\n")
        self.send(c, self.message(c, POST), "-list", "big", "a@x.test", "b@x.test")
        self.assertIn("\r\nHELO ", s.text())
        kept = self.kept(c)
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            self.assertIn("\nrcpt a@x.test\ndata\n", f.read())

    def test_the_port_answers_while_the_smtp_server_does_not(self):
        # A copy kept while nothing listens on the SMTP port...
        closed = free_port()
        c = self.cast_for(closed, "list big\n")
        self.send(c, self.message(c, POST), "-list", "big", "a@x.test")
        self.assertIn("Could not connect to SMTP server 127.0.0.1:%d" % closed, c.log())
        self.assertEqual(len(self.kept(c)), 1)
        # ... and then an SMTP server that takes the connection and says nothing.
        silent = self.sink(greeting="<silent>")
        c.settings["quarncast_smtp_host"] = "127.0.0.1:%d" % silent.port
        c.write_conf()
        c.start()
        wait_for(lambda: silent.connections() > 0, what="the server to try the copy")
        cl = self.client(c)
        first = cl.line(timeout=5)
        self.assertRegex(first, r"^hash \d+$")
        cl.send("xtrauth\r\n")
        self.assertEqual(cl.line(timeout=5), "token " + first.split()[1])
        # The exit file stops it in the middle of its wait; the copy stays.
        with open(c.exitfile, "w"):
            pass
        self.assertEqual(c.proc.wait(timeout=15), 0)
        self.assertEqual(len(self.kept(c)), 1)
        self.assertFalse(os.path.exists(c.pidfile))


class TemplatesAndFooters(CastTestCase):

    def setUp(self):
        self.s = Sink("127.0.0.1", 0)
        self.addCleanup(self.s.stop)
        self.c = self.make_cast(settings={"quarncast_smtp_host": "127.0.0.1:%d" % self.s.port},
                                lists="list news\nfooter footer.txt\nfooter_html footer.html\n"
                                      "list plain\nfooter footer.txt\n",
                                start=False)
        with open(self.c.path("footer.txt"), "w") as f:
            f.write("-- ||list_name|| a=b\n.dotted footer line\n")
        with open(self.c.path("footer.html"), "w") as f:
            f.write("<p>||list_name|| footer</p>\n")

    def test_a_template_mail_from_the_request_address(self):
        os.makedirs(self.c.path("news"), exist_ok=True)
        with open(self.c.path("news", "join.tpl"), "w") as f:
            f.write("-Subject: Welcome %%list_name%%\n\nHello %%list_member%%\n")
        status, out = self.c.tool(["respond", "-list", "news", "member@x.test", "join.tpl"])
        self.assertEqual(status, 0, out)
        t = self.s.transactions()[0]
        self.assertEqual(t["from"], "<>")
        self.assertEqual(t["rcpts"], ["member@x.test"])
        self.assertIn("Subject: Welcome news", t["data"])
        self.assertIn("From: news-request@lists.example.test", t["data"])
        self.assertIn("To: member@x.test", t["data"])
        self.assertEqual([l for l in t["data"] if l.startswith("Subject:")], ["Subject: Welcome news"])
        self.assertIn("Hello member@x.test", t["data"])
        # Without its own copy a list uses the one in quarncast_path.
        with open(self.c.path("leave.tpl"), "w") as f:
            f.write("Goodbye\n")
        status, out = self.c.tool(["respond", "-list", "news", "member@x.test", "leave.tpl"])
        self.assertEqual(status, 0, out)
        t = self.s.transactions()[1]
        self.assertIn("Subject: QUARNCAST: Response", t["data"])
        self.assertIn("Goodbye", t["data"])

    def test_footers_go_before_the_boundaries_that_close_their_parts(self):
        msg = os.path.join(self.c.root, "multi.txt")
        with open(msg, "w") as f:
            f.write(MULTIPART)
        status, out = self.c.tool(["send", "-list", "news", msg, "ann@x.test"])
        self.assertEqual(status, 0, out)
        data = self.s.transactions()[0]["data"]
        plain = data.index("plain text")
        # The plain part is quoted-printable: its footer's '=' is encoded,
        # and every footer line that begins with '.' is stuffed.
        self.assertEqual(data[plain + 1:plain + 5], ["-- news a=3Db", "..dotted footer line", "",
                                                     "--BND"])
        html = data.index("<p>html text</p>")
        self.assertEqual(data[html + 1:html + 4], ["<p>news footer</p>", "", "--BND--"])
        self.assertEqual(data[-1], "--BND--")  # nothing after the last boundary

    def test_a_single_part_post_gets_its_footer_after_the_last_line(self):
        msg = os.path.join(self.c.root, "plain.txt")
        with open(msg, "w") as f:
            f.write("Subject: plain\n\nbody=text\n")
        status, out = self.c.tool(["send", "-list", "plain", msg, "ann@x.test"])
        self.assertEqual(status, 0, out)
        data = self.s.transactions()[0]["data"]
        self.assertEqual(data[-3:], ["body=text", "-- plain a=b", "..dotted footer line"])


if __name__ == "__main__":
    unittest.main()
