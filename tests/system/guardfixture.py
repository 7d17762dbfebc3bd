"""A watchdog with real servers to watch, for the system tests of quarnguard.

Suite(...) makes a fresh directory with the identity-file directory
(QUARN_ETC) holding the one settings file quarn.conf, the work, mail and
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
import tempfile
import time

from qnharness import BUILD, QUARNMTA, QUARNBOX, free_port, read, wait_for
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


def greeting(port, timeout=2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            return s.makefile("rb").readline().decode(errors="replace")
    except OSError:
        return None


def _clean_tmpdir():
    # The start-up chooses its running checks by words of the start line
    # ("quarnmta", "qn_", "qc_", "quarnbox" ...): the directory must not
    # hold one by chance.
    while True:
        d = tempfile.mkdtemp(prefix="guardtest-")
        if not any(w in d for w in ("qn_", "qc_", "quarn")):
            return d
        os.rmdir(d)


class Suite:

    def __init__(self, settings=None, sink=True):
        self.root = _clean_tmpdir()
        os.chmod(self.root, 0o755)
        self.etc = os.path.join(self.root, "etc")
        self.work = os.path.join(self.root, "work") + "/"
        self.mail = os.path.join(self.root, "mail") + "/"
        self.guard = os.path.join(self.root, "guard") + "/"
        for d in (self.etc, self.work, self.mail, self.guard):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.guard, 0o755)
        self.conf = os.path.join(self.etc, "quarn.conf")
        self.smtp_port = free_port()
        self.pop_port = free_port()
        self.svr_port = free_port()
        self.sink = Sink("127.0.0.1", 0) if sink else None
        self.settings = {
            "smtp_port": str(self.smtp_port),
            "pop_port": str(self.pop_port),
            "qnsvr_port": str(self.svr_port),
            "host_domain": "mail.example.test",
            "sysadmin": "postmaster@mail.example.test",
            "work_path": self.work,
            "log_path": self.work,
            "drop_path": self.mail,
            "quarnmta_path": self.root + "/",
            "quarnbox_path": self.root + "/",
            "quarnguard_path": self.guard,
            "bind_in": "127.0.0.1",
            "log_level": "debug",
            "log_flush": "true",
            "quarnguard_probe_wait": "1",
            "quarnguard_stop_wait": "1",
            # quarnbox keeps it in work/ctlpass.dat at its first start.
            "manager_password": "guard-test-secret",
        }
        if self.sink:
            self.settings["quarnguard_smtp_host"] = "127.0.0.1:%d" % self.sink.port
        if settings:
            self.settings.update(settings)
        self.write_conf()
        self.scripts = {}
        for name, program in (("quarnmta", QUARNMTA), ("quarnbox", QUARNBOX)):
            path = os.path.join(self.root, name + ".sh")
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexec %s -i %s\n" % (program, self.conf))
            os.chmod(path, 0o755)
            self.scripts[name] = path
        self.guard_pid = None
        self.seen = set()  # every server pid seen, for the clean-up

    # --- files -----------------------------------------------------------
    def write_conf(self):
        with open(self.conf, "w") as f:
            for k, v in self.settings.items():
                for item in (v if isinstance(v, (list, tuple)) else [v]):
                    if item is not None:
                        f.write("%s %s\n" % (k, item))

    def watch(self, name, extra="", **keys):
        """Writes guard/<name>.wat for the server's start script."""
        lines = {
            "exec": self.scripts.get(name, name),
            "time": "1",
            "rest": "5",
            "sysadmin": "admin@example.test",
            "logfile": os.path.join(self.work, name + ".log"),
            "pidf": self.pidfile(name),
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

    def pidfile(self, name):
        return os.path.join(self.guard, name + ".pid")

    def pid(self, name):
        try:
            with open(self.pidfile(name)) as f:
                p = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
        if p > 1:
            self.seen.add(p)
        return p

    def log(self):
        return read(os.path.join(self.work, "quarnguard.log"))

    def env(self):
        return dict(os.environ, QUARN_ETC=self.etc)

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
                if p and alive(p) and program(p) in ("quarnguard", "quarnmta", "quarnbox"):
                    try:
                        os.kill(p, signal.SIGCONT)
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass
            if self.sink:
                self.sink.stop()
            shutil.rmtree(self.root, ignore_errors=True)
