"""quarnmta's command phase up to the recipients, spoken to for real.

HELO and EHLO with the keyword lines the settings call for, HELP, the fixed
replies, unknown verbs and bad-command counting, QUIT, RSET, and MAIL FROM
with its parameters and sender rules, through smtplib where a client's view
is enough and raw sockets where exact lines matter.  The POP-before-SMTP
check reads real access files written the way the POP3 server writes them.
"""

import os
import smtplib
import time
import unittest

from qnharness import MtaTestCase, wait_for

BASE_KEYWORDS = ["250-ETRN", "250-DSN", "250-XSELF"]


def greeted(test, mta):
    c = test.client(mta)
    test.assertTrue(c.line().startswith("220 "))
    return c


def ask(client, line):
    client.send(line + "\r\n")
    return client.reply()


def write_login(path, when, ip, user):
    """Appends one login line as the POP3 server does (file mode 0600)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, ("%d %s %s\n" % (when, ip, user)).encode())
    finally:
        os.close(fd)


class Greetings(MtaTestCase):

    def test_helo_greets_by_name_and_refuses_a_second(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "HELO Client.Test"),
                         ["250 mail.example.test. Hello Client.Test (127.0.0.1)"])
        self.assertEqual(ask(c, "HELO again.test"), ["503 mail.example.test duplicate HELO"])
        self.assertEqual(ask(c, "EHLO again.test"),
                         ["503 client.test, you've already said EHLO or HELO"])
        # the name is kept in lower case for the session
        self.assertEqual(ask(c, "QUIT"), [
            "221 Command QUIT mail.example.test Service closing transmission channel to "
            "client.test"])
        self.assertTrue(c.closed())

    def test_helo_with_the_reverse_name_and_blank_helo(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "HELO 127.0.0.1"), ["250 mail.example.test. Hello 127.0.0.1"])
        c2 = greeted(self, m)
        self.assertEqual(ask(c2, "HELO"), ["251 OK, then. I'll call you 127.0.0.1"])
        self.assertEqual(ask(c2, "NOOP"), ["250 Command NOOP OK"])  # nothing else was pending

    def test_ehlo_default_keywords(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "EHLO client.test"),
                         ["250-mail.example.test. Hello client.test (127.0.0.1)"] +
                         BASE_KEYWORDS + ["250 HELP"])

    def test_ehlo_keywords_follow_the_settings(self):
        m = self.make_mta({
            "show_8bitmime": "true",
            "show_ehlo": "vrfy",
            "auth_allow": "*",
            "show_cram-md5": "true",
            "show_size": "true",
            "max_msgsize": "100",
        })
        c = greeted(self, m)
        self.assertEqual(ask(c, "EHLO client.test"), [
            "250-mail.example.test. Hello client.test (127.0.0.1)"] + BASE_KEYWORDS + [
            "250-8BITMIME",
            "250-VRFY",
            "250-AUTH CRAM-MD5 LOGIN PLAIN",
            "250-SIZE 102400",
            "250 HELP"])
        s = smtplib.SMTP("127.0.0.1", m.port, timeout=10)
        self.addCleanup(s.close)
        code, _ = s.ehlo("client.test")
        self.assertEqual(code, 250)
        self.assertEqual(s.esmtp_features.get("size"), "102400")
        self.assertTrue(s.has_extn("8bitmime"))
        self.assertEqual(s.esmtp_features.get("auth", "").split(), ["CRAM-MD5", "LOGIN", "PLAIN"])

    def test_auth_hidden_from_listed_addresses(self):
        m = self.make_mta({"show_ehlo": "auth,8bit", "auth_hide": "127.0.0.*"})
        c = greeted(self, m)
        lines = ask(c, "EHLO client.test")
        self.assertIn("250-8BITMIME", lines)
        self.assertFalse([l for l in lines if "AUTH" in l])

    def test_blank_ehlo_is_one_reply(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "EHLO"),
                         ["250-mail.example.test. Hello 127.0.0.1"] + BASE_KEYWORDS +
                         ["250 HELP"])
        self.assertEqual(ask(c, "NOOP"), ["250 Command NOOP OK"])
        self.assertEqual(ask(c, "HELO x"), ["503 mail.example.test duplicate HELO"])


class SimpleVerbs(MtaTestCase):

    HELP_ALL = [
        "214-Available commands:",
        "214-    HELO    EHLO    MAIL    RCPT    DATA",
        "214-    RSET    NOOP    QUIT    HELP    VRFY",
        "214-    AUTH    ETRN",
        '214-For information on a specific command, type "HELP <command>".',
        "214 OK"]

    def test_help_topics(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "HELP"), self.HELP_ALL)
        mail = ["214-MAIL FROM:<sender>",
                "214-Identifies the originator of the current SMTP transaction.",
                "214 OK"]
        self.assertEqual(ask(c, "HELP mail"), mail)
        self.assertEqual(ask(c, "help MAIL"), mail)
        self.assertEqual(ask(c, "HELP rcpt"), [
            "214-RCPT TO:<recipient>",
            "214-Adds the given recipient to the list of destinations for",
            "214-the current SMTP transaction.",
            "214 OK"])
        self.assertEqual(ask(c, "HELP data"), [
            "214-DATA",
            "214-The text following a DATA command will be used as the body of the",
            "214-message. A single dot will let the server know when it's done.",
            "214 OK"])
        self.assertEqual(ask(c, "HELP ehlo"), [
            "214-EHLO <hostname>",
            "214-Lets QUARNMTA know who you are, and that you are happy with ESMTP.",
            "214 OK"])
        self.assertEqual(ask(c, "HELP frob"), ['501 No HELP available for topic "FROB"'])

    def test_fixed_replies(self):
        m = self.make_mta()
        c = greeted(self, m)
        for line, want in [
                ("NOOP", "250 Command NOOP OK"),
                ("VRFY alice", "250 Command VRFY User alice OK"),
                ("STARTTLS", "502 Command STARTTLS not implemented"),
                ("TURN", "502 Command TURN is not implemented, as it presents a security risk"),
                ("EXPN staff", "502 This command is not implemented"),
                ("xyzzy plugh", "500 Command xyzzy not recognised"),
                ("ETRN example.test", "251 Command ETRN OK. No messages for example.test"),
                ("RSET", "250 Command RSET OK")]:
            self.assertEqual(ask(c, line), [want], line)

    def test_vrfy_by_fake_verify(self):
        for setting, want in [("reject", "550 Command VRFY User bob not OK"),
                              ("stonewall", "502 Command VRFY not implemented")]:
            m = self.make_mta({"fake_verify": setting})
            c = greeted(self, m)
            self.assertEqual(ask(c, "VRFY bob"), [want])
            m.stop()

    def test_unknown_verbs_count_to_the_limit(self):
        m = self.make_mta({"bad_commands": "2"})
        c = greeted(self, m)
        self.assertEqual(ask(c, "MAIL FROM:<a@b.test>"),
                         ["503 FROM not permitted before HELO/EHLO"])
        self.assertEqual(ask(c, "bogus"), ["500 Command bogus not recognised"])
        self.assertEqual(ask(c, "bogus"), ["500 Command bogus not recognised"])
        self.assertTrue(c.closed())

    def test_drop_rule_closes_silently(self):
        m = self.make_mta({"drop_connection": "helo *.evil.test"})
        c = greeted(self, m)
        c.send("HELO host.evil.test\r\n")
        self.assertTrue(c.closed())
        self.assertEqual(c.buf, b"")
        wait_for(lambda: "Sysadmin requested drop for 'helo host.evil.test'" in m.log(),
                 what="the drop log line")

    def test_quit_before_helo(self):
        m = self.make_mta()
        c = greeted(self, m)
        self.assertEqual(ask(c, "QUIT"), [
            "221 Command QUIT mail.example.test Service closing transmission channel to "
            "<unknown>"])
        self.assertTrue(c.closed())


class ClientTextInReplies(MtaTestCase):
    """Replies that repeat what the client sent carry printable text only."""

    def assertPrintable(self, lines, what):
        for l in lines:
            self.assertIsNotNone(l, what)
            self.assertFalse([ch for ch in l if not " " <= ch <= "~"], (what, l))

    def test_control_bytes_are_not_echoed(self):
        m = self.make_mta({"ban_mailfrom": "*@spam.test"})
        c = greeted(self, m)
        for line, want in [
                ("FOO\rBAR", "500 Command foo?bar not recognised"),
                ("NO\x1b[2JOP x", "500 Command no?[2jop not recognised"),
                ('BAD""\x07', '501 Command bad""? has bad parameter'),
                ("HELP X\x07Y", '501 No HELP available for topic "X?Y"'),
                ("VRFY al\x1bice", "250 Command VRFY User al?ice OK"),
                ("HELO cl\x1bient.test", "250 mail.example.test. Hello cl?ient.test (127.0.0.1)"),
                ("EHLO again.test", "503 cl?ient.test, you've already said EHLO or HELO"),
                ("MAIL FROM:<x\x1b@spam.test>",
                 "501 Command MAIL rejected: the sysadmin here has banned (<x?@spam.test>)"),
                ("MAIL FROM:<a@b.test> BODY=8\x08BIT", "501 Unknown BODY value 8?BIT"),
                ("MAIL FROM:<a@b.test> RET=\x7fFULL", "501 Unknown RET value ?FULL"),
                ("MAIL FROM:<a@b.test> BODY=caf\u00e9", "501 Unknown BODY value caf??")]:
            c.send(line.encode("utf-8") + b"\r\n")
            got = c.reply()
            self.assertPrintable(got, line)
            self.assertEqual(got, [want], repr(line))
        self.assertEqual(ask(c, "QUIT"), [
            "221 Command QUIT mail.example.test Service closing transmission channel to "
            "cl?ient.test"])
        # the log gets blanks for them
        wait_for(lambda: "no [2jop" in m.log(), what="the command in the log")
        self.assertNotIn("\x1b", m.log())
        self.assertNotIn("\x07", m.log())


class MailFrom(MtaTestCase):

    def smtp(self, mta):
        s = smtplib.SMTP("127.0.0.1", mta.port, timeout=10)
        self.addCleanup(s.close)
        self.assertEqual(s.ehlo("client.test")[0], 250)
        return s

    def test_parameters_are_accepted(self):
        m = self.make_mta({"max_msgsize": "10"})
        s = self.smtp(m)
        self.assertEqual(s.mail("alice@client.test",
                                ["SIZE=10240", "BODY=8BITMIME", "RET=FULL", "ENVID=QQ314159"]),
                         (250, b"Command MAIL OK"))
        self.assertEqual(s.rset(), (250, b"Command RSET OK"))
        self.assertEqual(s.mail("<>", ["BODY=7BIT", "RET=HDRS"]), (250, b"Command MAIL OK"))

    def test_size_counts_bytes_whatever_unit_the_setting_is_written_in(self):
        m = self.make_mta({"max_msgsize": "3M", "show_size": "true"})
        s = smtplib.SMTP("127.0.0.1", m.port, timeout=10)
        self.addCleanup(s.close)
        self.assertEqual(s.ehlo("client.test")[0], 250)
        self.assertEqual(s.esmtp_features.get("size"), "3145728")
        self.assertEqual(s.mail("alice@client.test", ["SIZE=3145728"]),
                         (250, b"Command MAIL OK"))
        s.rset()
        self.assertEqual(s.mail("alice@client.test", ["SIZE=3145729"]),
                         (551, b"Sorry, your message is too large."))

    def test_size_above_max_msgsize_is_refused(self):
        m = self.make_mta({"max_msgsize": "10"})
        s = self.smtp(m)
        self.assertEqual(s.mail("alice@client.test", ["SIZE=10241"]),
                         (551, b"Sorry, your message is too large."))
        # the refusal opened nothing: the same sender may try again
        self.assertEqual(s.mail("alice@client.test", ["SIZE=10"]), (250, b"Command MAIL OK"))

    def test_parameter_errors(self):
        m = self.make_mta()
        c = greeted(self, m)
        ask(c, "EHLO client.test")
        for params, want in [
                ("BODY=7BIT BODY=8BITMIME", "501 Conflicting BODY values"),
                ("RET=HDRS RET=FULL", "501 Conflicting RET values"),
                ("BODY=BINARYMIME", "501 Unknown BODY value BINARYMIME"),
                ("ENVID=a ENVID=b", "501 Multiple ENVIDs not permitted"),
                ("SIZE", "501 SIZE requires a value")]:
            self.assertEqual(ask(c, "MAIL FROM:<a@b.test> " + params), [want], params)

    def test_banned_and_malformed_senders(self):
        m = self.make_mta({"ban_mailfrom": "*@spam.test", "fail_bounce": "true"})
        c = greeted(self, m)
        ask(c, "HELO client.test")
        for line, want in [
                ("MAIL FROM:<x@spam.test>",
                 "501 Command MAIL rejected: the sysadmin here has banned (<x@spam.test>)"),
                ("MAIL FROM:<>", "501 Command MAIL Sorry, not interested in bounces right now"),
                ("MAIL FROM:x@ok.test", "501 Command MAIL missing brackets"),
                ("MAIL FROM:<x@ok.test>junk", "501 Command MAIL unbalanced brackets"),
                ("MAIL FROM:<nobody>", "501 Command MAIL no '@' found"),
                ("MAIL <x@ok.test>", "501 Command MAIL expecting FROM:<revpath>"),
                ("MAIL FROM: <x@ok.test >", "250 Command MAIL OK")]:
            self.assertEqual(ask(c, line), [want], line)

    def test_rset_clears_the_transaction(self):
        m = self.make_mta()
        c = greeted(self, m)
        ask(c, "EHLO client.test")
        self.assertEqual(ask(c, "MAIL FROM:<a@b.test> BODY=8BITMIME"), ["250 Command MAIL OK"])
        self.assertEqual(ask(c, "MAIL FROM:<a@b.test>"), ["501 Duplicate FROM"])
        self.assertEqual(ask(c, "RSET"), ["250 Command RSET OK"])
        self.assertEqual(ask(c, "MAIL FROM:<c@d.test> BODY=7BIT"), ["250 Command MAIL OK"])
        # RSET keeps the HELO name
        self.assertEqual(ask(c, "HELO x"), ["503 mail.example.test duplicate HELO"])
        wait_for(lambda: "No recipients for message from <a@b.test>" in m.log(),
                 what="the abandoned-message log line")


class PopBeforeSmtp(MtaTestCase):
    """auth_hide recentpop: a client that logged in by POP lately sees no AUTH."""

    SETTINGS = {"forward_user": "true", "forward_window": "120", "auth_allow": "*",
                "auth_hide": "recentpop"}

    def auth_offered(self, mta):
        c = greeted(self, mta)
        lines = ask(c, "EHLO client.test")
        self.assertEqual(lines[-1], "250 HELP")
        c.close()
        return "250-AUTH LOGIN PLAIN" in lines

    def test_fresh_login_passes_old_one_does_not(self):
        m = self.make_mta(self.SETTINGS, start=False)
        write_login(os.path.join(m.work, "access.now"), time.time() - 1000, "127.0.0.1", "old")
        m.start()
        self.assertTrue(self.auth_offered(m))
        wait_for(lambda: "ip (127.0.0.1) is not recent" in m.log(), what="the not-recent line")
        # a login now, appended by the POP side while the server runs
        write_login(os.path.join(m.work, "access.now"), time.time(), "127.0.0.1", "alice")
        self.assertFalse(self.auth_offered(m))
        wait_for(lambda: "(127.0.0.1) is recent" in m.log(), what="the recent line")

    def test_login_of_another_address_does_not_count(self):
        m = self.make_mta(self.SETTINGS, start=False)
        write_login(os.path.join(m.work, "access.now"), time.time(), "10.1.2.3", "bob")
        m.start()
        self.assertTrue(self.auth_offered(m))

    def test_login_is_ignored_without_forward_user(self):
        s = dict(self.SETTINGS)
        s["forward_user"] = "false"
        m = self.make_mta(s, start=False)
        write_login(os.path.join(m.work, "access.now"), time.time(), "127.0.0.1", "alice")
        m.start()
        self.assertTrue(self.auth_offered(m))


class BannedAddressAfterAPopLogin(MtaTestCase):
    """ban_ip with the word recentpop in ban_ip_except: a peer that logged in
    by POP lately passes the address ban, and only that one rule."""

    REFUSED = "551 You have no permission to connect {127.0.0.1}, Goodbye"

    def first_line(self, settings, login=True):
        s = {"forward_user": "true", "ban_ip": "127.0.0.1"}
        s.update(settings)
        m = self.make_mta(s, start=False)
        if login:
            write_login(os.path.join(m.work, "access.now"), time.time(), "127.0.0.1", "alice")
        m.start()
        c = self.client(m)
        return c.line()

    def test_recentpop_lets_a_fresh_login_in(self):
        self.assertTrue(self.first_line({"ban_ip_except": "recentpop"}).startswith("220 "))
        self.assertEqual(self.first_line({"ban_ip_except": "recentpop"}, login=False),
                         self.REFUSED)

    def test_the_word_is_matched_exactly(self):
        self.assertEqual(self.first_line({"ban_ip_except": "RecentPop"}), self.REFUSED)

    def test_the_reverse_name_ban_still_applies(self):
        # without lookup_names the peer's name is its address
        self.assertEqual(self.first_line({"ban_ip_except": "recentpop",
                                          "reverse_name_ban": "127.0.0.*"}), self.REFUSED)


if __name__ == "__main__":
    unittest.main()
