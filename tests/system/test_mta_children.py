"""quarnmta's authentication processes, run for real.

With authent_method external the server starts authent_number processes
(here the stand-in tests/fixtures/authent.py) and VRFY, with fake_verify
off, asks them.  A process that is slow to answer holds only its own
client; one that dies is answered for and started again; the processes
hold no descriptor of the server; the stop ends them.  Start-up refuses an
external method without a program that runs.
"""

import os
import re
import unittest

from qnharness import MtaTestCase, read, wait_for, wait_log

AUTHENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                       "authent.py")


def gone(pid):
    """True when the process no longer runs (a zombie counts as gone)."""
    stat = read("/proc/%d/stat" % pid)
    return not stat or stat[stat.rfind(")") + 2] == "Z"


def ask(client, line):
    client.send(line + "\r\n")
    return client.reply()


class StartUp(MtaTestCase):

    def test_external_without_a_program_that_runs_stops_the_start(self):
        for process, text in [
                (None, "*** FATAL *** External user_method required, but authent_process "
                       "has no parameter"),
                ("/no/such/authent", "*** FATAL *** Could not spawn ANY /no/such/authent "
                                     "processes")]:
            m = self.make_mta({"authent_method": "external", "authent_process": process},
                              start=False)
            status, out = m.run(["-i", m.conf, "-nofork"])
            self.assertNotEqual(status, 0, process)
            self.assertIn(text, out)
            self.assertIn("couldnt execl" if process else text, m.log())


class Processes(MtaTestCase):

    def start(self):
        m = self.make_mta(start=False)
        m.settings.update({"authent_method": "external",
                           "authent_process": "%s %s" % (AUTHENT, m.root),
                           "authent_number": "2",
                           "fake_verify": "false"})
        m.write_conf()
        m.start()
        wait_for(lambda: "** nspawn is 2" in m.log(), what="the processes")
        pids = [int(p) for p in re.findall(r"\(pid=(\d+)\)", m.log())]
        self.assertEqual(len(pids), 2)
        return m, pids

    def test_vrfy_asks_the_processes_without_holding_up_anyone_else(self):
        m, pids = self.start()
        for pid in pids:
            wait_for(lambda: os.path.exists(os.path.join(m.root, "ready.%d" % pid)),
                     what="process %d to run" % pid)
            fds = sorted(int(f) for f in os.listdir("/proc/%d/fd" % pid))
            self.assertEqual(fds, [0, 1, 2], pid)
        a = self.client(m)
        self.assertTrue(a.line().startswith("220 "))
        self.assertEqual(ask(a, "VRFY bob"), ["250 <bob@mail.example.test>"])
        # A slow answer: the other client is served meanwhile.
        a.send("VRFY lateuser\r\n")
        b = self.client(m)
        self.assertTrue(b.line().startswith("220 "))
        self.assertEqual(ask(b, "VRFY carol"), ["250 <carol@mail.example.test>"])
        self.assertEqual(ask(b, "NOOP"), ["250 Command NOOP OK"])
        open(os.path.join(m.root, "release"), "w").close()
        self.assertEqual(a.reply(), ["250 <lateuser@mail.example.test>"])
        # A process that dies is answered for, and another takes its place.
        self.assertEqual(ask(a, "VRFY die1"), ["550 String does not match anything."])
        wait_for(lambda: "Authent died on request (lookup die1)" in m.log(), what="the death")
        self.assertEqual(ask(a, "VRFY dave"), ["250 <dave@mail.example.test>"])
        self.assertEqual(ask(a, "VRFY erin"), ["250 <erin@mail.example.test>"])
        wait_log(m, "Sucessfully respawned")
        # The second VRFY of a user is answered from the cache.
        asked = read(os.path.join(m.root, "requests.log")).count(" lookup bob\n")
        self.assertEqual(ask(a, "VRFY bob"), ["250 <bob@mail.example.test>"])
        self.assertEqual(read(os.path.join(m.root, "requests.log")).count(" lookup bob\n"), asked)
        wait_log(m, "Cache lookup succeded")

    def test_the_stop_ends_every_process(self):
        m, pids = self.start()
        m.stop()
        self.assertEqual(m.proc.returncode, 0)
        self.assertIn("** Killing all spawns", m.log())
        for pid in pids:
            wait_for(lambda: gone(pid), what="process %d to end" % pid)


if __name__ == "__main__":
    unittest.main()
