"""After a scripted installation under a root prefix, the installed watchdog
starts the installed servers from the watch files qnsetup wrote, and a
message sent with smtplib is fetched with poplib.

The servers listen on free loopback ports (the distribution's templates
are given them), the watchdog's own port too; the watchdog is stopped by
its exit file at the end, and every process the test started is ended in
any case.
"""

import os
import poplib
import smtplib
import unittest

from qnharness import crypt_password, read, wait_for, free_port
from setupfixture import MAIL_DOMAIN, SetupTestCase, full_dialogue


class Guard(SetupTestCase):

    time_limit = 120

    def test_the_installed_watchdog_starts_the_servers_and_mail_goes_through(self):
        s = self.make_setup(layout="debian")
        if "quarnguard" in s.stubbed:
            self.skipTest("quarnguard is not built: the watchdog has not landed on main yet")
        mail = s.path("/var/spool/mail") + "/"
        passwd = s.path("/etc/quarn.passwd")
        with open(passwd, "w") as f:
            f.write("bob:%s:%d:%d::%s:/bin/sh\n" % (crypt_password("bob-secret"), os.getuid(),
                                                     os.getgid(), s.root))
        s.patch_template("qb_conf.tpl", {
            "vdomain": "p1 @%s %s %s" % (MAIL_DOMAIN, MAIL_DOMAIN, mail),
            "vdomain_passwd": "%s %s" % (MAIL_DOMAIN, passwd),
            "drop_prefix": "false",
            "log_flush": "true",
        })
        s.patch_template("qn_conf.tpl", {"qnsvr_port": str(free_port())})
        s.run(full_dialogue(hashing="0", start="y"))

        def running(name):
            pid = read(os.path.join(s.guard, name + ".pid")).strip()
            return pid.isdigit() and os.path.exists("/proc/%s" % pid)

        def listening(port):
            import socket
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        def stop():
            with open(os.path.join(s.guard, "quarnguard.exit"), "w") as f:
                f.write("exit")
            wait_for(lambda: not running("quarnguard"), timeout=30, what="the watchdog to stop")
        self.addCleanup(stop)
        wait_for(lambda: running("quarnguard"), timeout=20, what="the watchdog")
        wait_for(lambda: running("quarnmta") and listening(s.smtp_port), timeout=30,
                 what="quarnmta, started by the watchdog")
        wait_for(lambda: running("quarnbox") and listening(s.pop_port), timeout=30,
                 what="quarnbox, started by the watchdog")

        with smtplib.SMTP("127.0.0.1", s.smtp_port, timeout=10) as c:
            c.ehlo("client.example.test")
            self.assertEqual(c.sendmail("alice@example.org", ["bob@" + MAIL_DOMAIN],
                                        "From: alice@example.org\r\nSubject: through the setup\r\n"
                                        "\r\nHello Bob.\r\n"), {})
        wait_for(lambda: "through the setup" in read(mail + "bob"), timeout=20,
                 what="the delivery")
        p = poplib.POP3("127.0.0.1", s.pop_port, timeout=10)
        try:
            p.user("bob@" + MAIL_DOMAIN)
            p.pass_("bob-secret")
            self.assertEqual(p.stat()[0], 1)
            body = b"\n".join(p.retr(1)[1]).decode()
            self.assertIn("Subject: through the setup", body)
            self.assertIn("Hello Bob.", body)
            p.quit()
        finally:
            p.close()


if __name__ == "__main__":
    unittest.main()
