"""quarnmta's content filter, run for real.

Messages go through the real server over SMTP to local users of the
internal lookup method (the drop file of user bob is mail/bob).  The filter
file, the message processor, the virus robot and the external scanner are
set in the settings file; the processor, robot and scanner are the small
stand-ins of stubs/, which decide by what the message says (an "X-Exit:",
"X-Robot:" or "EICAR-STUB" line).  The external processor daemon is played
by the test itself: it waits for the hand-off file and writes the answer.

Tests skip themselves while RCPT or DATA is not served.
"""

import glob
import os
import signal

from qnharness import MtaTestCase, read, wait_for, wait_log

DOMAIN = "mail.example.test"
STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs")
ROBOT = os.path.join(STUBS, "vrobot.py")
PROCESSOR = os.path.join(STUBS, "processor.sh")
SCANNER = os.path.join(STUBS, "scanner.sh")


def attachment_message(name, body="aGVsbG8gd29ybGQK", extra_headers=""):
    return ("From: <alice@example.org>\r\n"
            "Subject: files\r\n" + extra_headers +
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
            "\r\n"
            "preamble\r\n"
            "--XYZ\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "see the file\r\n"
            "--XYZ\r\n"
            "Content-Type: application/octet-stream; name=\"%s\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"%s\"\r\n"
            "\r\n"
            "%s\r\n"
            "--XYZ--\r\n" % (name, name, body))


class FilterCase(MtaTestCase):

    def start(self, settings=None, filters=None):
        m = self.make_mta(start=False)
        s = {"authent_method": "brindle", "log_mime": "true"}
        if filters is not None:
            path = os.path.join(m.root, "qnfilter.txt")
            with open(path, "w") as f:
                f.write("".join(line + "\n" for line in filters))
            s["msg_filter"] = path
        s.update(settings or {})
        # "{root}" in a value stands for the server's own directory.
        for k, v in s.items():
            if isinstance(v, str):
                s[k] = v.replace("{root}", m.root)
            elif isinstance(v, list):
                s[k] = [x.replace("{root}", m.root) for x in v]
        m.settings.update(s)
        m.write_conf()
        m.start()
        self.need_data(m)
        return m

    def need_data(self, m):
        c = self.client(m)
        c.line()
        c.send("HELO probe.test\r\nMAIL FROM:<p@probe.test>\r\nRCPT TO:<probe@%s>\r\n" % DOMAIN)
        c.line()
        c.line()
        if c.line().startswith("500"):
            self.skipTest("RCPT is not served yet")
        c.send("RSET\r\nQUIT\r\n")
        c.close()

    def send(self, m, msg, to="bob", sender="alice@example.org", client=None, timeout=30):
        """Sends one message; the final reply to its data."""
        c = client or self.client(m)
        if client is None:
            c.line()
            c.send("HELO client.example.test\r\n")
            c.line()
        c.send("MAIL FROM:<%s>\r\n" % sender)
        self.assertTrue(c.line().startswith("250"))
        c.send("RCPT TO:<%s@%s>\r\n" % (to, DOMAIN))
        r = c.line()
        self.assertTrue(r.startswith("250"), r)
        c.send("DATA\r\n")
        self.assertTrue(c.line().startswith("354"))
        c.send(msg + ".\r\n")
        return c.line(timeout=timeout)

    def data_client(self, m):
        """A client whose DATA has been answered 354 (the message to follow)."""
        c = self.client(m)
        c.line()
        c.send("HELO client.example.test\r\nMAIL FROM:<alice@example.org>\r\n"
               "RCPT TO:<bob@%s>\r\nDATA\r\n" % DOMAIN)
        for _ in range(4):
            c.line()
        return c

    def drop(self, m, name="bob"):
        return read(os.path.join(m.mail, name))


class FilterFile(FilterCase):

    def test_attachment_rules(self):
        m = self.start(filters=["reject attachment *.exe", "accept attachment good.exe"])
        self.assertEqual(self.send(m, attachment_message("bad.exe")),
                         "570 Command DATA Message rejected due to presence of banned attachment")
        self.assertEqual(self.send(m, attachment_message("Other.EXE")),
                         "570 Command DATA Message rejected due to presence of banned attachment")
        self.assertTrue(self.send(m, attachment_message("good.exe")).startswith("250"))
        self.assertTrue(self.send(m, attachment_message("notes.txt")).startswith("250"))
        got = self.drop(m)
        self.assertIn("good.exe", got)
        self.assertNotIn("bad.exe", got)
        self.assertIn("due to attachment rule 1 (reject attachment *.exe*)", m.log())

    def test_the_later_rule_counts(self):
        msg = ("From: <friend@example.org>\r\nSubject: offer\r\n\r\n"
               "buy cheap pills now\r\n")
        for rules, want in [
                (["reject body cheap pills", "accept From: *friend@example.org*"], "250"),
                (["accept From: *friend@example.org*", "reject body cheap pills"],
                 "570 Command DATA Message rejected due to content")]:
            m = self.start(filters=rules)
            r = self.send(m, msg)
            self.assertTrue(r.startswith(want), (rules, r))
            m.stop()

    def test_header_rule_and_a_long_pattern(self):
        # A pattern past 254 characters stays one rule: no tail of it
        # becomes a rule of its own.
        long = "x" * 300
        m = self.start(filters=["reject Subject: \"$BLANK\"",
                                "reject body " + long + " reject body tail"])
        self.assertEqual(self.send(m, "Subject:\r\n\r\nbody\r\n"),
                         "570 Command DATA Message rejected due to content")
        self.assertTrue(self.send(m, "Subject: hi\r\n\r\nreject body tail\r\n").startswith("250"))
        self.assertEqual(self.send(m, "Subject: hi\r\n\r\n" + long + " reject body tail\r\n"),
                         "570 Command DATA Message rejected due to content")


def leftovers(m):
    """Work files of messages that are over.  A connection still open keeps
    its last message file ("m_N.old") and envelope for its next message."""
    return [f for f in glob.glob(os.path.join(m.work, "m_*"))
            if not f.endswith((".old", ".env"))]


class Processor(FilterCase):

    def test_exit_codes(self):
        m = self.start({"message_process": PROCESSOR + " {root}/processor.log $FILE",
                        "message_process_action": ["1 reject Go away", "* vanish"]})
        log = os.path.join(m.root, "processor.log")
        self.assertEqual(self.send(m, "Subject: a\r\nX-Exit: 1\r\n\r\nbody\r\n"), "570 Go away")
        self.assertEqual(self.send(m, "Subject: b\r\nX-Exit: 2\r\n\r\nbody\r\n"),
                         "250 Message accepted")
        self.assertEqual(self.drop(m), "")
        self.assertIn("MAILFROM=<alice@example.org> RCPTTO=<bob@%s>" % DOMAIN, read(log))
        self.assertIn("args=%s %s" % (log, os.path.join(m.work, "m_")), read(log))
        self.assertEqual(leftovers(m), [])

    def test_accepting_code_delivers_and_a_missing_program_fails_for_now(self):
        m = self.start({"message_process": "%s /dev/null $FILE" % PROCESSOR,
                        "message_process_action": ["1 reject", "3 deliver"]})
        self.assertTrue(self.send(m, "Subject: ok\r\nX-Exit: 3\r\n\r\nbody\r\n").startswith("250"))
        self.assertIn("Subject: ok", self.drop(m))
        self.assertEqual(self.send(m, "Subject: no\r\nX-Exit: 1\r\n\r\nbody\r\n"),
                         "570 Message rejected due to system policy")
        m.stop()
        m = self.start({"message_process": "/no/such/processor $FILE",
                        "message_process_action": "* accept"})
        r = self.send(m, "Subject: x\r\n\r\nbody\r\n")
        self.assertTrue(r.startswith("4"), r)
        self.assertEqual(self.drop(m), "")


    def test_a_processor_that_never_ends_is_stopped(self):
        # The processor notes its pid and then sleeps for ever.
        m = self.make_mta(start=False)
        script = os.path.join(m.root, "sleeper.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho $$ >> %s/sleeper.pids\nexec sleep 100000\n" % m.root)
        os.chmod(script, 0o755)
        pids = os.path.join(m.root, "sleeper.pids")
        m.settings.update({"authent_method": "brindle", "message_process": script + " $FILE",
                           "message_process_action": "* accept", "process_timeout": "2"})
        m.write_conf()
        m.start()
        self.need_data(m)
        r = self.send(m, "Subject: slow\r\n\r\nbody\r\n", timeout=10)
        self.assertTrue(r.startswith("451"), r)
        self.assertEqual(self.drop(m), "")
        first = int(read(pids).split()[0])
        wait_for(lambda: not running(first), what="the processor to be gone")
        wait_log(m, "ran longer than process_timeout")
        m.stop()
        # One still running when the server stops goes with it.
        m.settings["process_timeout"] = "60"
        m.write_conf()
        m.start()
        c = self.data_client(m)
        c.send("Subject: slow\r\n\r\nbody\r\n.\r\n")
        wait_for(lambda: len(read(pids).split()) == 2, what="the second processor")
        second = int(read(pids).split()[1])
        self.assertTrue(running(second))
        m.stop()
        wait_for(lambda: not running(second), what="the processor to go with the server")
        self.assertEqual(self.drop(m), "")


def running(pid):
    """Whether the process runs (a zombie waiting for its reaper does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Robot(FilterCase):

    def start_robot(self, settings=None):
        m = self.make_mta(start=False)
        s = {"virus_robot": "%s %s" % (ROBOT, m.root), "authent_method": "brindle"}
        s.update(settings or {})
        m.settings.update(s)
        m.write_conf()
        m.start()
        self.need_data(m)
        wait_for(lambda: read(os.path.join(m.root, "robot.pid")), what="the robot")
        return m

    def robot_pid(self, m):
        return int(read(os.path.join(m.root, "robot.pid")) or 0)

    def test_the_four_answers(self):
        m = self.start_robot()
        self.assertTrue(self.send(m, "Subject: clean\r\nX-Robot: CLEAN\r\n\r\nok\r\n")
                        .startswith("250 Command DATA Processed mail data Ok"))
        self.assertIn("Subject: clean", self.drop(m))
        self.assertEqual(self.send(m, "Subject: t\r\nX-Robot: TEMPFAIL busy\r\n\r\nx\r\n"),
                         "470 Attempted virus scan failed. Please try again later")
        self.assertEqual(self.send(m, "Subject: d\r\nX-Robot: DISCARD gone\r\n\r\nx\r\n"),
                         "250 Message successfully actioned")
        self.assertEqual(self.send(m, "Subject: r\r\nX-Robot: REJECT Eicar-Test\r\n\r\nx\r\n"),
                         "570 Message rejected due to possible virus Eicar-Test")
        drop = self.drop(m)
        for s in ("Subject: t", "Subject: d", "Subject: r"):
            self.assertNotIn(s, drop)
        self.assertIn("Sent virus robot check for", m.log())

    def test_a_killed_robot_never_lets_mail_through_unscanned(self):
        m = self.start_robot()
        first = self.robot_pid(m)
        c = self.data_client(m)
        c.send("Subject: hang\r\nX-Robot: HANG\r\n\r\nbody\r\n.\r\n")
        wait_for(lambda: "HANG" in read(os.path.join(m.root, "robot.log")),
                 what="the robot to take the request")
        os.remove(os.path.join(m.root, "robot.pid"))
        os.kill(first, signal.SIGKILL)
        r = c.line(timeout=20)
        self.assertTrue(r.startswith("4"), r)
        self.assertNotIn("Subject: hang", self.drop(m))
        # The restarted robot scans the next message.
        wait_for(lambda: read(os.path.join(m.root, "robot.pid")), what="the new robot")
        self.assertNotEqual(self.robot_pid(m), first)
        self.assertTrue(self.send(m, "Subject: after\r\n\r\nbody\r\n").startswith("250"))
        self.assertIn("Subject: after", self.drop(m))
        self.assertIn("seems to have died", m.log())

    def test_a_robot_that_cannot_start_stops_the_start(self):
        m = self.make_mta({"virus_robot": "/no/such/robot"}, start=False)
        status, out = m.run(["-i", m.conf, "-nofork"])
        self.assertNotEqual(status, 0)
        self.assertIn("*** FATAL *** Could not spawn virus robot /no/such/robot", out)


class External(FilterCase):

    def test_processor_answer(self):
        m = self.start({"external_processor": "true"})
        c = self.data_client(m)
        c.send("Subject: ext\r\n\r\nbody\r\n.\r\n")
        dmn = wait_for(lambda: glob.glob(os.path.join(m.work, "m_*.dmn")),
                       what="the hand-off file")[0]
        text = read(dmn)
        self.assertTrue(text.startswith("USERS:\nbob@%s bob*" % DOMAIN), repr(text))
        self.assertIn("\n\nFILES:\n", text)
        with open(dmn[:-4] + ".rdy", "w") as f:
            f.write("550 nope\r\n")
        self.assertEqual(c.line(timeout=20), "550 nope")
        self.assertEqual(self.drop(m), "")
        self.assertEqual(glob.glob(os.path.join(m.work, "m_*")), [])
        # An answer of anything else delivers.
        c.send("MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@%s>\r\nDATA\r\n" % DOMAIN)
        for _ in range(3):
            c.line()
        c.send("Subject: ext2\r\n\r\nbody\r\n.\r\n")
        dmn = wait_for(lambda: glob.glob(os.path.join(m.work, "m_*.dmn")),
                       what="the hand-off file")[0]
        with open(dmn[:-4] + ".rdy", "w") as f:
            f.write("OK\n")
        self.assertTrue(c.line(timeout=20).startswith("250"))
        self.assertIn("Subject: ext2", self.drop(m))

    def test_scanner_removes_an_attachment(self):
        m = self.make_mta(start=False)
        log = os.path.join(m.root, "scanner.log")
        extract = os.path.join(m.root, "extract")
        m.settings.update({"authent_method": "brindle",
                           "extract_mime": extract,
                           "external_viruschecker": "%s %s $FILE" % (SCANNER, log)})
        m.write_conf()
        m.start()
        self.need_data(m)
        import base64
        evil = base64.b64encode(b"X5O!P%@AP EICAR-STUB file\n").decode()
        want = ("571 This message has been rejected due to its attachment: evil.bin "
                "(possible virus)")
        self.assertEqual(self.send(m, attachment_message("evil.bin", evil)), want)
        self.assertEqual(read(log).count("scan "), 1)
        # The same content again is refused without scanning it.
        self.assertEqual(self.send(m, attachment_message("again.bin", evil)),
                         want.replace("evil.bin", "again.bin"))
        self.assertEqual(read(log).count("scan "), 1)
        wait_log(m, "was reported as infected by a previous scan")
        # A clean attachment passes the scanner and is delivered.
        self.assertTrue(self.send(m, attachment_message("fine.bin")).startswith("250"))
        self.assertIn("fine.bin", self.drop(m))
        self.assertEqual(os.stat(extract).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(extract), [])


class Malformed(FilterCase):

    def test_malformed_mime_is_delivered_unchanged(self):
        m = self.start({"extract_mime": "extract"},
                       filters=["reject attachment *.exe"])
        nested = "".join("Content-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n--b%d\r\n"
                         % (i, i) for i in range(200))
        cases = [
            ("missing boundaries",
             "Content-Type: multipart/mixed; boundary=\"never\"\r\n\r\n"
             "--other\r\nContent-Type: text/plain\r\n\r\nno real part\r\n"),
            ("part without headers",
             "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\n\r\nbare part\r\n"
             "--XX\r\nContent-Type: application/octet-stream; name=x.bin\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n!!!not base64!!!\r\n--XX\r\n"),
        ]
        for what, msg in cases:
            r = self.send(m, msg)
            self.assertTrue(r.startswith("250"), (what, r))
        # Past the bound of levels the parts are not read, so their names
        # never met the attachment rule: that message is not passed.
        r = self.send(m, "Subject: deep\r\n" + nested + "deep body\r\n")
        self.assertTrue(r.startswith("451"), r)
        got = self.drop(m)
        self.assertIn("--other\nContent-Type: text/plain\n\nno real part\n", got)
        self.assertNotIn("--b199\ndeep body\n", got)
        self.assertIn("--XX\n\nbare part\n", got)
        wait_log(m, "the rest is read as content")
        self.assertEqual(leftovers(m), [])
