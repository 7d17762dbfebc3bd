"""quarnmta's SMTP AUTH, spoken to for real with smtplib.

For each user-lookup method a user logs in with PLAIN, LOGIN and CRAM-MD5
and may then relay (auth_allow relay): the internal method by the suite's
built-in test word, the system method by a domain's own password file
(vdomain_passwd, crypt(3) hashes), the authentication processes by the
stand-in tests/fixtures/authent.py.  CRAM-MD5 takes the key that cram_key
gives the client's address, whatever the method.  A wrong password is
refused with 535, AUTH out of turn with 503, and an answer with
relay="false" authenticates without relaying.  "*" at an AUTH LOGIN prompt
cancels with 501, and an authentication process that died while idle is
replaced before the next check reaches it.  No password, digest or base64
credential reaches the log, also with the data log on.
"""

import base64
import hashlib
import hmac
import os
import signal
import smtplib
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log

AUTHENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                       "authent.py")

# crypt(3) of "s3cret" with the salt "qnauthsalt" (openssl passwd -6 -salt qnauthsalt s3cret).
S3CRET_HASH = ("$6$qnauthsalt$mVSG/7Gd62HEnf48NZCk7E2bstHwm7tZpyw7gvEJpjqUJB..PWiWoDnyO9sC655"
               "/josUhNvGj7GowOktsL2eB1")
CRAM_KEY = "cr4m-k3y"
REMOTE = "someone@remote.example"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def alive(pid):
    """Whether the process runs (a zombie waiting to be reaped does not)."""
    stat = read("/proc/%d/stat" % pid)
    return bool(stat) and stat[stat.rfind(")") + 2] != "Z"


class AuthCase(MtaTestCase):

    def make(self, method, extra=None):
        m = self.make_mta(start=False)
        m.settings.update({"auth_allow": "relay",
                           "show_cram-md5": "true",
                           "cram_key": "127.0.0.1 " + CRAM_KEY,
                           "log_data": "true"})
        if method == "brindle":
            m.settings.update({"authent_method": "brindle", "builtin_auth_word": "qtest"})
            users = [("qtest-ann", "qtest")]
        elif method == "unix_user":
            passwd = os.path.join(m.root, "domain.passwd")
            with open(passwd, "w") as f:
                f.write("alice:%s:1000:1000:Alice:/home/alice:/bin/sh\n" % S3CRET_HASH)
            m.settings.update({"authent_method": "unix_user",
                               "vdomain_passwd": "mail.example.test " + passwd})
            users = [("alice", "s3cret"), ("alice@Mail.Example.Test", "s3cret")]
        else:
            m.settings.update({"authent_method": "external",
                               "authent_process": "%s %s" % (AUTHENT, m.root),
                               "authent_number": "1"})
            users = [("extuser", "secret")]
        m.settings.update(extra or {})
        m.write_conf()
        m.start()
        return m, users

    def smtp(self, m):
        s = smtplib.SMTP("127.0.0.1", m.port, local_hostname="client.test", timeout=10)
        self.addCleanup(s.close)
        return s

    def may_relay(self, s):
        s.rset()
        self.assertEqual(s.mail("<sender@remote.example>")[0], 250)
        code, text = s.rcpt("<%s>" % REMOTE)
        s.rset()
        return code, text.decode()

    def assert_clean_log(self, m, secrets):
        log = m.log()
        for secret in secrets:
            self.assertNotIn(secret, log)


class Mechanisms(AuthCase):

    def test_each_mechanism_by_each_method_and_then_relaying(self):
        for method in ("brindle", "unix_user", "external"):
            m, users = self.make(method)
            secrets = [CRAM_KEY]
            for user, password in users:
                for mech, initial in [("PLAIN", True), ("LOGIN", True), ("LOGIN", False),
                                      ("CRAM-MD5", False)]:
                    what = (method, user, mech, initial)
                    s = self.smtp(m)
                    s.ehlo()
                    self.assertIn("CRAM-MD5 LOGIN PLAIN", s.esmtp_features.get("auth", ""))
                    code, text = self.may_relay(s)
                    self.assertEqual(code, 551, what)
                    self.assertIn("relaying not permitted", text)
                    s.user = user
                    s.password = CRAM_KEY if mech == "CRAM-MD5" else password
                    auth = getattr(s, "auth_" + mech.lower().replace("-", "_"))
                    code, text = s.auth(mech, auth, initial_response_ok=initial)
                    self.assertEqual((code, text), (235, b"Authentication succeeded"), what)
                    self.assertEqual(self.may_relay(s),
                                     (250, "Command RCPT OK (authenticated channel)"), what)
                    # Once is enough for a connection.
                    self.assertEqual(s.docmd("AUTH", "LOGIN"),
                                     (503, b"Command AUTH rejected: you are already "
                                           b"authenticated"))
                    s.quit()
                    secrets += [b64("\0%s\0%s" % (user, password)), b64(password)]
                    if method != "brindle":
                        secrets.append(password)
            self.assert_clean_log(m, secrets)
            m.stop()

    def test_login_picks_a_mechanism_that_works(self):
        # smtplib tries CRAM-MD5 first (with the password as key, which fails
        # here), then PLAIN.
        m, users = self.make("unix_user")
        s = self.smtp(m)
        self.assertEqual(s.login("alice", "s3cret"), (235, b"Authentication succeeded"))
        wait_log(m, "Mismatching CRAM-MD5 response from user alice, ip 127.0.0.1")
        self.assertEqual(self.may_relay(s)[0], 250)


class Refusals(AuthCase):

    def test_wrong_passwords_are_refused_for_each_method(self):
        for method in ("brindle", "unix_user", "external"):
            m, users = self.make(method)
            user = users[0][0]
            for mech in ("PLAIN", "LOGIN", "CRAM-MD5"):
                s = self.smtp(m)
                s.ehlo()
                s.user, s.password = user, "not-the-password"
                auth = getattr(s, "auth_" + mech.lower().replace("-", "_"))
                with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                    s.auth(mech, auth, initial_response_ok=mech != "LOGIN")
                self.assertEqual(e.exception.smtp_code, 535, (method, mech))
                self.assertEqual(self.may_relay(s)[0], 551)
                s.quit()
            self.assertNotIn("not-the-password", m.log())
            m.stop()

    def test_auth_out_of_turn_and_bad_arguments(self):
        m, users = self.make("brindle")
        c = self.client(m)
        self.assertTrue(c.line().startswith("220 "))
        good = b64("\0qtest-ann\0qtest")
        for line, want in [
                # However it is spaced, the data log shows no credential.
                ("  auth  Plain   " + good, "503 Command AUTH not permitted before HELO/EHLO"),
                ("EHLO client.test", None),
                ("AUTH KERBEROS_V4", "503 Command AUTH rejected: That AUTH method is not "
                                     "available here"),
                ("AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication "
                               "string"),
                ("AUTH PLAIN ***", "503 Command AUTH rejected: must provide a valid "
                                   "authentication string"),
                ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
                ("***", "501 AUTH LOGIN protocol error: Could not decode username response"),
                ("AUTH CRAM-MD5", None),
                (b64("nodigest"), "501 AUTH CRAM-MD5 protocol error: Could not decode "
                                  "response"),
                ("MAIL FROM:<a@remote.example>", "250 Command MAIL OK"),
                ("AUTH PLAIN " + good, "503 Command AUTH rejected: not permitted after MAIL "
                                       "FROM"),
                ("RSET", "250 Command RSET OK"),
                # AUTH LOGIN, then a command: the command runs, the exchange ends.
                ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
                ("NOOP now", "250 Command NOOP OK"),
                # "*" cancels the exchange at either prompt (RFC 4954).
                ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
                ("*", "501 Command AUTH cancelled"),
                ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
                (b64("qtest-ann"), "334 UGFzc3dvcmQ6"),
                ("*", "501 Command AUTH cancelled"),
                ("AUTH PLAIN " + good, "235 Authentication succeeded")]:
            c.send(line + "\r\n")
            got = c.reply()
            if want is not None:
                self.assertEqual(got[-1], want, line)
        log = wait_log(m, "Premature AUTH", "Late AUTH",
                       "Out of step command during AUTH LOGIN. Resetting auth state",
                       "<<< auth plain xxxx")
        self.assertNotIn(good, log)

    def test_an_answer_with_relay_false_authenticates_without_relaying(self):
        m, users = self.make("external")
        s = self.smtp(m)
        s.ehlo()
        s.user, s.password = "norelay-bob", "secret"
        self.assertEqual(s.auth("PLAIN", s.auth_plain), (235, b"Authentication succeeded"))
        code, text = self.may_relay(s)
        self.assertEqual(code, 551)
        self.assertIn("relaying not permitted from you (127.0.0.1)", text)
        # Still authenticated: a second AUTH is refused as such.
        self.assertEqual(s.docmd("AUTH", "PLAIN " + b64("\0extuser\0secret"))[0], 503)
        # relayparam: only an answer that grants relaying relays.
        m2, _ = self.make("external", {"auth_allow": "relayparam"})
        for user, want in [("norelay-bob", 551), ("extuser", 250)]:
            s = self.smtp(m2)
            s.ehlo()
            s.user, s.password = user, "secret"
            s.auth("PLAIN", s.auth_plain)
            self.assertEqual(self.may_relay(s)[0], want, user)
            s.quit()

    def test_an_idle_authentication_process_that_dies_is_replaced(self):
        m, users = self.make("external")
        s = self.smtp(m)
        s.ehlo()
        s.user, s.password = "extuser", "secret"
        self.assertEqual(s.auth("PLAIN", s.auth_plain)[0], 235)
        s.quit()
        ready = [f for f in os.listdir(m.root) if f.startswith("ready.")]
        self.assertEqual(len(ready), 1, ready)
        pid = int(ready[0][6:])
        # It dies while it waits for work.
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), what="the process to die")
        # The next check (another user, so not from the cache) is answered
        # by a new process, not failed in the dead one's pipe.
        s = self.smtp(m)
        s.ehlo()
        s.user, s.password = "another-user", "secret"
        self.assertEqual(s.auth("PLAIN", s.auth_plain), (235, b"Authentication succeeded"))
        s.quit()
        wait_log(m, "died while idle")
        wait_for(lambda: len([f for f in os.listdir(m.root) if f.startswith("ready.")]) == 2,
                 what="the new process")

    def test_cram_md5_challenges_are_new_each_time_and_good_for_one_answer(self):
        m, users = self.make("brindle")
        c = self.client(m)
        c.line()
        c.send("EHLO client.test\r\n")
        c.reply()
        seen = set()
        for _ in range(3):
            c.send("AUTH CRAM-MD5\r\n")
            line = c.line()
            self.assertTrue(line.startswith("334 "), line)
            challenge = base64.b64decode(line[4:])
            self.assertNotIn(challenge, seen)
            seen.add(challenge)
            digest = hmac.new(CRAM_KEY.encode(), challenge, hashlib.md5).hexdigest()
            self.assertIn(b"@mail.example.test", challenge)
            wrong = digest[:31] + ("1" if digest[31] == "0" else "0")
            c.send(b64("carol " + wrong) + "\r\n")
            self.assertEqual(c.line(), "535 AUTH CRAM-MD5 failed")
        # The last challenge, answered right after it was used up, is a
        # command line now.
        c.send(b64("carol " + digest) + "\r\n")
        self.assertTrue(c.line().startswith("500 Command "))
        c.send("AUTH CRAM-MD5\r\n")
        challenge = base64.b64decode(c.line()[4:])
        digest = hmac.new(CRAM_KEY.encode(), challenge, hashlib.md5).hexdigest()
        c.send(b64("carol " + digest) + "\r\n")
        self.assertEqual(c.line(), "235 Authentication succeeded")
        self.assertNotIn(digest, m.log().lower())


if __name__ == "__main__":
    unittest.main()
