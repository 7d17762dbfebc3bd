"""A watchdog with real servers to watch, for the system tests of quarnguard.

Suite(...) makes a fresh directory with the settings file quarn.conf (named
by the identity file of the QUARN_ETC directory), the work, mail and
watchdog directories, and a start script per server (quarnmta.sh,
quarnbox.sh) that starts the real built server, which detaches as it does
when the watchdog starts it.  watch() writes a watch file, start() runs
quarnguard, whose parent returns once the start-up is over.  cleanup() asks
the watchdog to stop through quarnguard.exit and then kills whatever of the
suite is still running, so nothing outlives the test.  Alerts go to the
project's SMTP sink."""

import os
import shutil
import signal
import socket
import subprocess

from qnharness import (BUILD, QUARNMTA, QUARNBOX, Mta, free_port, read, started_with,
                       wait_for)
from smtpsink import Sink

QUARNGUARD = os.path.join(BUILD, "src", "quarnguard", "quarnguard")


def alive(pid):
    """The process exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def program(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid).replace(" (deleted)", ""))
    except OSError:
        return ""


def greeting(port, timeout=5):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            return s.makefile("rb").readline().decode(errors="replace")
    except OSError:
        return None


class Suite(Mta):
    """The SMTP server's test setup (qnharness.Mta) with quarnbox beside it,
    the watchdog's settings, an identity file that names the settings file,
    and the start scripts.  The watch files start the scripts by a relative
    name in the watchdog's working directory, so the words the start-up
    chooses its running checks by are the scripts' names alone."""

    def __init__(self, settings=None, sink=True):
        self.pop_port = free_port()
        self.svr_port = free_port()
        self.sink = Sink("127.0.0.1", 0) if sink else None
        extra = {
            "pop_port": str(self.pop_port),
            "qnsvr_port": str(self.svr_port),
            "log_flush": "true",
            "quarnguard_probe_wait": "1",
            "quarnguard_stop_wait": "1",
            # quarnbox keeps it in work/ctlpass.dat at its first start.
            "manager_password": "guard-test-secret",
        }
        if self.sink:
            extra["quarnguard_smtp_host"] = "127.0.0.1:%d" % self.sink.port
        extra.update(settings or {})
        super().__init__(extra)
        self.smtp_port = self.port
        with open(os.path.join(self.etc, "mail_server.id"), "w") as f:
            f.write("config ../quarn.conf\n")
        for d in (self.root, self.guard):
            os.chmod(d, 0o755)
        self.scripts = {}
        for name, binary in (("quarnmta", QUARNMTA), ("quarnbox", QUARNBOX)):
            with open(os.path.join(self.root, name + ".sh"), "w") as f:
                f.write("#!/bin/sh\nexec %s -i %s\n" % (binary, self.conf))
            os.chmod(os.path.join(self.root, name + ".sh"), 0o755)
            self.scripts[name] = "./%s.sh" % name
        self.guard_pid = None
        self.seen = set()  # every server pid seen, for the clean-up

    # --- files -----------------------------------------------------------
    def watch(self, name, extra="", **keys):
        """Writes guard/<name>.wat for the server's start script."""
        lines = {
            "exec": self.scripts.get(name, name),
            "time": "1",
            "rest": "5",
            "sysadmin": "admin@example.test",
            "logfile": os.path.join(self.work, name + ".log"),
            "pidf": self.pid_path(name),
        }
        lines.update(keys)
        path = os.path.join(self.guard, name + ".wat")
        with open(path, "w") as f:
            for k, v in lines.items():
                if v is not None:
                    f.write("%s %s\n" % (k, v))
            f.write(extra)
        os.chmod(path, 0o644)
        return path

    def pid_path(self, name):
        return os.path.join(self.guard, name + ".pid")

    def pid(self, name):
        try:
            with open(self.pid_path(name)) as f:
                p = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
        if p > 1:
            self.seen.add(p)
        return p

    def log(self):
        return read(os.path.join(self.work, "quarnguard.log"))

    # --- the watchdog ----------------------------------------------------
    def start(self, timeout=60):
        """Runs quarnguard: (exit status, what it printed)."""
        r = subprocess.run([QUARNGUARD], cwd=self.root, env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        p = self.pid("quarnguard")
        if p and alive(p):
            self.guard_pid = p
        for name in ("quarnmta", "quarnbox"):
            self.pid(name)
        return r.returncode, r.stdout.decode(errors="replace")

    def wait_log(self, text, timeout=20, count=1):
        return wait_for(lambda: self.log().count(text) >= count, timeout=timeout,
                        what="%r in the watchdog's log" % text)

    def wait_pid(self, name, other_than=None, timeout=20):
        """A live server pid in the pid file (not other_than)."""
        def ok():
            p = self.pid(name)
            return p if p and p != other_than and alive(p) else None
        return wait_for(ok, timeout=timeout, what="a pid file of " + name)

    def stop(self, timeout=30):
        """Asks the watchdog to stop and waits for its end."""
        if not self.guard_pid:
            return True
        open(os.path.join(self.guard, "quarnguard.exit"), "w").close()
        try:
            wait_for(lambda: not alive(self.guard_pid), timeout=timeout, what="quarnguard to end")
            return True
        except AssertionError:
            return False

    def cleanup(self):
        try:
            self.stop(timeout=20)
        finally:
            for p in [self.guard_pid] + sorted(self.seen):
                if p and alive(p) and program(p) in ("quarnguard", "quarnmta", "quarnbox") \
                        and started_with(p, self.etc):
                    try:
                        os.kill(p, signal.SIGCONT)
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass
            if self.sink:
                self.sink.stop()
            shutil.rmtree(self.root, ignore_errors=True)
