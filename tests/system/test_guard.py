"""quarnguard watching the real quarnmta and quarnbox: the start-up, a
restart after a hard kill with its log copy and alert mail, the give-up
after the restart limit, an orderly stop that is not restarted, the exit
request and SIGTERM, a hung server, and the refusals at start."""

import os
import signal
import subprocess
import unittest

from qnharness import TimedTestCase, wait_for
from guardfixture import Suite, alive, greeting


class GuardCase(TimedTestCase):

    def make(self, settings=None, sink=True):
        s = Suite(settings, sink)
        self.addCleanup(s.cleanup)
        return s

    def checks_done(self, s, name, n):
        """Waits until the watchdog has read the pid file n more times."""
        line = "** got -1 from %s" % s.pid_path(name)
        base = s.log().count(line)
        s.wait_log(line, count=base + n)

    def mails(self, s, subject, count=1):
        return wait_for(lambda: s.sink.text().count("Subject: " + subject) >= count,
                        timeout=20, what="%d alert(s) %r" % (count, subject))


class Watching(GuardCase):

    def test_starts_both_restarts_a_killed_one_and_gives_up_after_rest_deaths(self):
        s = self.make()
        s.watch("quarnmta", rest="2")
        s.watch("quarnbox")
        status, out = s.start()
        self.assertEqual(status, 0, out)
        mta = s.wait_pid("quarnmta")
        s.wait_pid("quarnbox")
        self.assertIn("QUARNMTA", wait_for(lambda: greeting(s.smtp_port), what="the banner"))
        self.assertTrue(wait_for(lambda: greeting(s.pop_port), what="the greeting").startswith("+OK"))
        self.assertIn("** Found 2 processes to watch", s.log())

        # A hard kill: counted, its log copied, restarted, mailed.
        os.kill(mta, signal.SIGKILL)
        mta2 = s.wait_pid("quarnmta", other_than=mta)
        self.assertIn("QUARNMTA", wait_for(lambda: greeting(s.smtp_port), what="the new banner"))
        self.assertIn("** Process %s died for the 1st time" % s.scripts["quarnmta"], s.log())
        with open(os.path.join(s.guard, "d_1quarnmta.ded")) as f:
            self.assertIn("QUARNMTA", f.read())
        self.mails(s, "Process terminated")
        mail = s.sink.text()
        self.assertIn("rcpt to:<admin@example.test>\r\n", mail)
        self.assertIn("\r\nFrom: quarnguard\r\n", mail)
        self.assertIn("%s running on " % s.scripts["quarnmta"], mail)
        self.assertIn("\r\nIt will be restarted again.\r\n", mail)

        # The second death is the last one: a final alert, and it stays down.
        os.kill(mta2, signal.SIGKILL)
        s.wait_log("has died too many times (2)")
        self.mails(s, "Process failed")
        self.assertIn("\r\nIt has already been restarted the maximum number\r\n"
                      "of times, and will not be restarted again.\r\n", s.sink.text())
        self.checks_done(s, "quarnmta", 2)
        self.assertFalse(os.path.exists(s.pid_path("quarnmta")))
        self.assertIsNone(greeting(s.smtp_port))

        # An orderly stop removes the pid file: not restarted.
        box = s.pid("quarnbox")
        open(os.path.join(s.guard, "quarnbox.exit"), "w").close()
        s.wait_log("** pidfile %s missing: giving up watching %s for now"
                   % (s.pid_path("quarnbox"), s.scripts["quarnbox"]))
        self.checks_done(s, "quarnbox", 2)
        self.assertFalse(alive(box))
        self.assertFalse(os.path.exists(s.pid_path("quarnbox")))
        self.assertEqual(s.sink.text().count("Subject:"), 2)

    def test_a_second_watchdog_says_it_is_already_active(self):
        s = self.make()
        s.watch("quarnbox")
        self.assertEqual(s.start()[0], 0)
        first = s.guard_pid
        status, out = s.start()
        self.assertEqual(status, 1)
        self.assertIn("quarnguard is already active!!", out)
        self.assertEqual(s.guard_pid, first)
        self.assertTrue(alive(first))

    def test_nostart_blocks_the_starts_and_is_removed(self):
        s = self.make()
        s.watch("quarnmta")
        s.watch("quarnbox")
        nostart = os.path.join(s.guard, "nostart.dat")
        open(nostart, "w").close()
        status, out = s.start()
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.exists(nostart))
        self.assertIn("*** Found %s" % nostart, s.log())
        self.assertNotIn("manually starting up", s.log())
        self.checks_done(s, "quarnmta", 1)
        self.assertIsNone(s.pid("quarnmta"))
        self.assertIsNone(greeting(s.smtp_port))

    def test_a_server_already_running_is_adopted(self):
        s = self.make()
        subprocess.run([s.scripts["quarnbox"]], cwd=s.root, env=s.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20, check=True)
        box = s.wait_pid("quarnbox")
        wait_for(lambda: greeting(s.pop_port), what="quarnbox to greet")
        s.watch("quarnbox")
        self.assertEqual(s.start()[0], 0)
        self.assertIn("** quarnbox is already active on this machine", s.log())
        self.assertIn("pid to be %d" % box, s.log())
        self.assertNotIn("manually starting up", s.log())
        self.assertEqual(s.pid("quarnbox"), box)

    def test_nothing_to_watch_ends_the_start(self):
        s = self.make()
        # A watch file anyone may change is not read; one without exec is not either.
        os.chmod(s.watch("quarnmta"), 0o666)
        with open(os.path.join(s.guard, "quarnbox.wat"), "w") as f:
            f.write("time 3\n")
        status, out = s.start()
        self.assertEqual(status, 1, out)
        log = s.log()
        self.assertIn("*** Error *** Not reading %squarnmta.wat: writable by others than root"
                      % s.guard, log)
        self.assertIn("*** Error *** no executable specified in %squarnbox.wat" % s.guard, log)
        self.assertIn("*** FATAL *** Nothing to do", log)
        self.assertIsNone(s.pid("quarnmta"))
        wait_for(lambda: not os.path.exists(s.pid_path("quarnguard")) or
                 not alive(s.pid("quarnguard")), what="quarnguard to end")

    def test_without_its_directory_the_watchdog_does_not_start(self):
        s = self.make({"quarnguard_path": None})
        status, out = s.start()
        self.assertEqual(status, 1)
        self.assertIn("*** FATAL *** No quarnguard_path entry in config file", out)


class Stopping(GuardCase):

    def started(self):
        s = self.make(sink=False)
        s.watch("quarnmta", sysadmin=None)
        s.watch("quarnbox", sysadmin=None)
        self.assertEqual(s.start()[0], 0)
        return s, s.wait_pid("quarnmta"), s.wait_pid("quarnbox")

    def test_the_exit_request_stops_every_server_and_leaves_no_pid_file(self):
        s, mta, box = self.started()
        guard = s.guard_pid
        open(os.path.join(s.guard, "quarnguard.exit"), "w").close()
        wait_for(lambda: not alive(guard), timeout=30, what="quarnguard to end")
        self.assertFalse(alive(mta))
        self.assertFalse(alive(box))
        self.assertEqual(sorted(n for n in os.listdir(s.guard) if n.endswith(".pid")), [])
        log = s.log()
        for text in ("** quarnguard.exit found... exiting nicely. Thankyou.",
                     "*** Warning *** quarnguard closing down",
                     "** Writing %squarnmta.exit" % s.guard, "Finished"):
            self.assertIn(text, log)

    def test_term_ends_the_watchdog_and_leaves_the_servers_running(self):
        s, mta, box = self.started()
        os.kill(s.guard_pid, signal.SIGTERM)
        wait_for(lambda: not alive(s.guard_pid), what="quarnguard to end")
        self.assertIn("Got exit signal 15", s.log())
        self.assertTrue(alive(mta))
        self.assertTrue(alive(box))
        self.assertEqual(s.pid("quarnmta"), mta)
        s.guard_pid = None
        # The servers stop on their own exit files.
        for name in ("quarnmta", "quarnbox"):
            open(os.path.join(s.guard, name + ".exit"), "w").close()
        wait_for(lambda: not alive(mta) and not alive(box), timeout=20, what="the servers")

    def test_a_server_that_holds_its_port_without_answering_is_stopped_and_restarted(self):
        s, mta, box = self.started()
        os.kill(mta, signal.SIGSTOP)
        # Its pid file no longer tells: the watchdog counts a death and finds
        # the port taken by a server that does not greet.
        with open(s.pid_path("quarnmta"), "w") as f:
            f.write("0\n")
        new = s.wait_pid("quarnmta", other_than=mta, timeout=30)
        self.assertFalse(alive(mta))
        log = s.log()
        self.assertIn("** Stopping %s (process %d), which holds its port without answering"
                      % (s.scripts["quarnmta"], mta), log)
        self.assertIn("** Writing %squarnmta.exit" % s.guard, log)
        self.assertIn("did not stop: SIGKILL to %d" % mta, log)
        self.assertIn("QUARNMTA", wait_for(lambda: greeting(s.smtp_port), what="the banner"))
        self.assertTrue(alive(new))


if __name__ == "__main__":
    unittest.main()
