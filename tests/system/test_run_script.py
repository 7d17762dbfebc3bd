"""./run.sh: the suite's default setup starts and greets."""

import getpass
import os
import poplib
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import unittest

from qnharness import free_port, wait_for, BUILD, TimedTestCase

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class RunScript(TimedTestCase):

    def test_run_sh_starts_the_smtp_server_in_the_foreground(self):
        var = tempfile.mkdtemp(prefix="qnvar-")
        self.addCleanup(shutil.rmtree, var, True)
        port = free_port()
        pop_port = free_port()
        env = dict(os.environ, QN_VAR=var, QN_NO_BUILD="1", QN_SMTP_PORT=str(port),
                   QN_POP_PORT=str(pop_port), QN_GUARD_PORT=str(free_port()), QN_BUILD=BUILD)
        out = open(os.path.join(var, "run.out"), "w")
        self.addCleanup(out.close)
        proc = subprocess.Popen([os.path.join(ROOT, "run.sh")], env=env, stdout=out,
                                stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                # The watchdog and both servers are asked to stop; a kill of
                # the script alone would leave them running.
                for name in ("quarnguard.exit", "quarnmta.exit", "quarnbox.exit"):
                    open(os.path.join(var, "guard", name), "w").close()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.addCleanup(stop)

        def greeting():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    return s.makefile("rb").readline()
            except OSError:
                return None
        line = wait_for(greeting, timeout=20, step=0.1, what="the banner")
        self.assertEqual(line, b"220 localhost QUARNMTA ESMTP Mail Server\r\n")
        self.assertTrue(os.path.exists(os.path.join(var, "quarn.conf")))
        self.assertIsNone(proc.poll(), "run.sh stays in the foreground")
        # The default setup delivers: mail to postmaster reaches the mailbox
        # of the user who runs the suite.
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as smtp:
            self.assertEqual(smtp.sendmail("someone@example.test", ["postmaster@localhost"],
                                           "Subject: hello\r\n\r\nfirst mail\r\n"), {})
        with open(os.path.join(var, "mail", getpass.getuser()), "rb") as f:
            box = f.read()
        self.assertIn(b"Subject: hello\n", box)
        self.assertIn(b"first mail\n", box)
        # ... and is fetched by POP3 from quarnbox, which run.sh started
        # beside it, with the password it made.
        with open(os.path.join(var, "pop-password.txt")) as f:
            password = f.read().strip()
        self.assertNotIn("manager_password", open(os.path.join(var, "quarn.conf")).read())
        pop = poplib.POP3("127.0.0.1", pop_port, timeout=10)
        self.addCleanup(pop.close)
        pop.user(getpass.getuser() + "@mail.localhost")
        self.assertEqual(pop.pass_(password), b"+OK %s has 1 mail messages" % getpass.getuser().encode())
        resp, lines, _ = pop.retr(1)
        self.assertIn(b"Subject: hello", lines)
        self.assertIn(b"first mail", lines)
        pop.quit()
        with open(os.path.join(var, "guard", "quarnmta.exit"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=15), 0)
        # Both servers stopped.
        self.assertFalse(os.path.exists(os.path.join(var, "guard", "quarnbox.pid")))

    def test_ctrl_c_stops_the_watchdog_and_every_server(self):
        var = tempfile.mkdtemp(prefix="qnvar-")
        self.addCleanup(shutil.rmtree, var, True)
        port, pop_port = free_port(), free_port()
        env = dict(os.environ, QN_VAR=var, QN_NO_BUILD="1", QN_SMTP_PORT=str(port),
                   QN_POP_PORT=str(pop_port), QN_GUARD_PORT=str(free_port()), QN_BUILD=BUILD)
        out = open(os.path.join(var, "run.out"), "w")
        self.addCleanup(out.close)
        # In a group of its own, as in a terminal, where Ctrl-C reaches the
        # whole foreground group.
        proc = subprocess.Popen([os.path.join(ROOT, "run.sh")], env=env, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        guard = os.path.join(var, "guard")

        def stop():
            if proc.poll() is None:
                for name in ("quarnguard.exit", "quarnmta.exit", "quarnbox.exit"):
                    open(os.path.join(guard, name), "w").close()
                proc.kill()
                proc.wait()
        self.addCleanup(stop)

        def pid(name):
            try:
                with open(os.path.join(guard, name + ".pid")) as f:
                    return int(f.read())
            except (OSError, ValueError):
                return None
        # quarnguard started both servers from their watch files.
        pids = wait_for(lambda: all(pid(n) for n in ("quarnguard", "quarnmta", "quarnbox")) and
                        [pid(n) for n in ("quarnguard", "quarnmta", "quarnbox")],
                        timeout=30, what="the pid files")
        wait_for(lambda: self.greets(port) and self.greets(pop_port), timeout=20,
                 what="both servers")
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(timeout=60), 0)
        for p in pids:
            self.assertFalse(os.path.exists("/proc/%d/exe" % p), "process %d still runs" % p)
        self.assertEqual([n for n in os.listdir(guard) if n.endswith(".pid")], [])
        self.assertFalse(self.greets(port))
        with open(os.path.join(var, "work", "quarnguard.log")) as f:
            log = f.read()
        self.assertIn("** quarnguard.exit found... exiting nicely. Thankyou.", log)
        self.assertIn("Finished", log)

    @staticmethod
    def greets(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                return s.makefile("rb").readline()
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
