"""The list server for the system tests: one quarncast with its own
directories (lists, work, watchdog directory, identity-file directory) and
settings file in a fresh temporary directory, its administration port on a
free loopback port, and the test driver qn_cast that runs pieces of the list
server's work with the same settings.  Every server a test starts is stopped
by the test."""

import os
import socket
import subprocess
import tempfile

from qnharness import BUILD, Client, Mta, TimedTestCase, free_port, wait_for

QUARNCAST = os.path.join(BUILD, "src", "quarncast", "quarncast")
QN_CAST = os.path.join(BUILD, "tests", "qn_cast")


class Cast(Mta):
    """One quarncast process and its files (the settings file, the stop by
    the exit file and the clean-up are those of the SMTP server's harness)."""

    def __init__(self, settings=None, lists=""):
        self.root = tempfile.mkdtemp(prefix="qncast-")
        self.etc = os.path.join(self.root, "etc")
        self.lists = os.path.join(self.root, "lists") + "/"
        self.work = os.path.join(self.root, "work") + "/"
        self.guard = os.path.join(self.root, "guard") + "/"
        for d in (self.etc, self.lists, self.work, self.guard):
            os.makedirs(d, exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(self.root, "quarn.conf")
        self.settings = {
            "quarncast_path": self.lists,
            "work_path": self.work,
            "quarnguard_path": self.guard,
            "host_domain": "lists.example.test",
            "quarncast_port": str(self.port),
            "quarncast_log_level": "debug",
        }
        if settings:
            self.settings.update(settings)
        self.proc = None
        self.out = None
        self.write_conf()
        self.write_lists(lists)

    def write_lists(self, text):
        with open(os.path.join(self.lists, "lists.dat"), "w") as f:
            f.write(text)

    def path(self, *parts):
        return os.path.join(self.lists, *parts)

    @property
    def logfile(self):
        return os.path.join(self.work, "quarncast.log")

    @property
    def pidfile(self):
        return os.path.join(self.guard, "quarncast.pid")

    @property
    def exitfile(self):
        return os.path.join(self.guard, "quarncast.exit")

    def save_password(self, password):
        """Writes ctlpass.dat in the work directory as the tools will."""
        return self.tool(["password", password])

    def start(self, args=("-nodetach",), wait=True):
        self.out = open(os.path.join(self.root, "stdout.txt"), "a")
        self.proc = subprocess.Popen([QUARNCAST, "-ini", self.conf] + list(args),
                                     cwd=self.root, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=self.env())
        if wait:
            wait_for(lambda: os.path.exists(self.pidfile) or self.proc.poll() is not None,
                     what="the pid file")
            if self.proc.poll() is not None:
                raise AssertionError("quarncast ended at start: " + self.stdout())
        return self

    def run(self, args, timeout=20, stdin=None):
        """Runs quarncast to its end; (status, output)."""
        r = subprocess.run([QUARNCAST] + list(args), cwd=self.root, env=self.env(),
                           input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")

    def tool(self, args, timeout=60):
        """Runs the test driver qn_cast with these settings; (status, output)."""
        r = subprocess.run([QN_CAST, args[0], "-ini", self.conf] + list(args[1:]),
                           cwd=self.root, env=self.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")

    def stop(self, timeout=10):
        """Stops it by its exit file; its exit status (None when not started)."""
        if self.proc is None:
            return None
        super().stop(timeout)
        return self.proc.returncode

    def connect(self, source=None, timeout=10):
        """A client of the administration port."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        return Client(s)


class CastTestCase(TimedTestCase):
    """Gives make_cast() whose servers are always stopped and removed."""

    def make_cast(self, settings=None, lists="", start=True, args=("-nodetach",)):
        c = Cast(settings, lists)
        self.addCleanup(c.cleanup)
        if start:
            c.start(args)
        return c

    def client(self, cast, source=None):
        c = cast.connect(source)
        self.addCleanup(c.close)
        return c
