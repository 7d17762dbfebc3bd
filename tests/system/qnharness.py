"""Helpers for the system tests: run the built programs for real.

Every test gets a fresh temporary directory holding the settings file, the
work, log, mail and watchdog directories, and an identity-file directory
(QUARN_ETC) so that nothing reads or writes the machine's /etc.  Servers
listen on a free loopback port and are always stopped by the test.

A server that hangs fails the test in seconds: every socket the tests open
gives up after SOCKET_TIMEOUT seconds unless it sets its own, and every test
of a TimedTestCase (MtaTestCase among them) ends with an error once it has
run TEST_TIME_LIMIT seconds.
"""

import atexit
import os
import shutil
import random
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOCKET_TIMEOUT = 10
TEST_TIME_LIMIT = 60

socket.setdefaulttimeout(SOCKET_TIMEOUT)

BUILD = os.environ.get("QN_BUILD") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
QUARNMTA = os.path.join(BUILD, "src", "quarnmta", "quarnmta")


# Ports this process has handed out, each held by an abstract socket named
# after it (see free_port) until the process ends.
_reserved = []
atexit.register(lambda: [claim.close() for claim in _reserved])


def reserve_port(port):
    """Claims port for this process among the test processes of the machine:
    True when no other one holds it.  The claim is an abstract Unix socket
    named after the port (the same name as testutil::listen_port's), so the
    kernel drops it when the process ends, however it ends."""
    claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        claim.bind("\0quarn-test-port-%d" % port)
    except OSError:
        claim.close()
        return False
    _reserved.append(claim)
    return True


def free_port():
    """A port that is free now, for a server the test starts.  It is drawn
    below the kernel's ephemeral range (32768 and up), where the kernel
    never puts the local end of an outgoing connection, so no client of
    this or another test can take it between now and the server's bind.
    The check binds every address without address reuse, as the strictest
    of the servers binds: a port that an ended server's connections still
    hold (TIME_WAIT) is not free for it.  Another test process drawing the
    same port before the server binds is kept off by the claim
    (reserve_port)."""
    for _ in range(500):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
        if reserve_port(port):
            return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_for(cond, timeout=10.0, step=0.02, what="condition"):
    """Polls cond() until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def wait_log(server, *lines, timeout=10.0):
    """Returns server.log() once every one of lines is in it (a string is
    looked for as it stands, a compiled pattern is searched for); server may
    also be a function that reads another log, a daily file say.  The SMTP
    server writes a loop pass's log lines when the pass ends, so a file, a
    reply or a closed connection the test waited for may come a moment
    before the lines of the same pass reach the log."""
    def all_in():
        log = server() if callable(server) else server.log()
        for line in lines:
            if not (line.search(log) if hasattr(line, "search") else line in log):
                return None
        return [log]
    return wait_for(all_in, timeout=timeout, what="the log lines %r" % (lines,))[0]


def started_with(pid, etc):
    """True when process pid runs with etc as its QUARN_ETC, that is, was
    started by the test that made etc.  Process numbers come round again
    quickly on a busy machine: one a test saw earlier may by now belong to
    another test's server, which a clean-up must not touch."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    return ("QUARN_ETC=" + etc).encode() in env


def read(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Mta:
    """One quarnmta process with its own directories and settings."""

    def __init__(self, settings=None, port=None):
        self.root = tempfile.mkdtemp(prefix="qnmta-")
        self.etc = os.path.join(self.root, "etc")
        self.work = os.path.join(self.root, "work") + "/"
        self.mail = os.path.join(self.root, "mail") + "/"
        self.guard = os.path.join(self.root, "guard") + "/"
        for d in (self.etc, self.work, self.mail, self.guard):
            os.makedirs(d, exist_ok=True)
        self.port = port or free_port()
        self.conf = os.path.join(self.root, "quarn.conf")
        self.settings = {
            "smtp_port": str(self.port),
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
        }
        if settings:
            self.settings.update(settings)
        self.proc = None
        self.out = None
        self.write_conf()

    # --- files -----------------------------------------------------------
    def write_conf(self, extra_lines=()):
        with open(self.conf, "w") as f:
            for k, v in self.settings.items():
                if v is None:
                    continue
                if isinstance(v, (list, tuple)):
                    for item in v:
                        f.write("%s %s\n" % (k, item))
                else:
                    f.write("%s %s\n" % (k, v))
            for line in extra_lines:
                f.write(line + "\n")

    @property
    def logfile(self):
        return os.path.join(self.work, "quarnmta.log")

    @property
    def pidfile(self):
        return os.path.join(self.guard, "quarnmta.pid")

    @property
    def exitfile(self):
        return os.path.join(self.guard, "quarnmta.exit")

    def log(self):
        return read(self.logfile)

    def stdout(self):
        return read(os.path.join(self.root, "stdout.txt"))

    def env(self):
        e = dict(os.environ)
        e["QUARN_ETC"] = self.etc
        return e

    # --- process ---------------------------------------------------------
    def start(self, wait=True, args=None):
        self.out = open(os.path.join(self.root, "stdout.txt"), "w")
        cmd = [QUARNMTA, "-i", self.conf, "-nofork"] + list(args or [])
        self.proc = subprocess.Popen(cmd, cwd=self.root, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env())
        if wait:
            wait_for(lambda: ("** Listening on port %d" % self.port) in self.log()
                     or self.proc.poll() is not None, what="the server to listen")
            if self.proc.poll() is not None:
                raise AssertionError("server ended at start: " + self.stdout())
            wait_for(lambda: os.path.exists(self.pidfile), what="the pid file")
        return self

    def run(self, args, timeout=20):
        """Runs the program to its end; returns (status, output)."""
        r = subprocess.run([QUARNMTA] + list(args), cwd=self.root, env=self.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")

    def stop(self, timeout=10):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            with open(self.exitfile, "w"):
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.out:
            self.out.close()
            self.out = None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.out:
            self.out.close()
            self.out = None

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- clients ---------------------------------------------------------
    def connect(self, timeout=10, source=None):
        """A client of the SMTP port; source, an address to connect from
        (127.5.0.x is none of the host's own addresses: a remote peer)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        return Client(s)


class Client:
    """A line-oriented client on a raw socket, for exact replies."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def line(self, timeout=10):
        """The next line without CR LF; None when the server closed."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError("no line from the server; have %r" % self.buf)
            if not chunk:
                if self.buf:
                    rest, self.buf = self.buf, b""
                    return rest.decode(errors="replace")
                return None
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw.rstrip(b"\r").decode(errors="replace")

    def reply(self, timeout=10):
        """A whole (possibly multi-line) reply as a list of lines."""
        lines = [self.line(timeout)]
        while lines[-1] is not None and len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line(timeout))
        return lines

    def closed(self, timeout=10):
        """True when the server closes the connection within the timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class TestTimeLimit(Exception):
    """Raised into a test that ran too long.  Not an OSError, so that code
    waiting on sockets or processes cannot take it for a time-out of its own."""


class TimedTestCase(unittest.TestCase):
    """A test case whose every test fails once it runs longer than its limit."""

    time_limit = TEST_TIME_LIMIT

    def run(self, result=None):
        def expired(signum, frame):
            raise TestTimeLimit("test ran longer than %d seconds" % self.time_limit)

        old = signal.signal(signal.SIGALRM, expired)
        signal.alarm(self.time_limit)
        try:
            return super().run(result)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, old)


class MtaTestCase(TimedTestCase):
    """Starts nothing itself; gives make_mta() whose servers are always cleaned up."""

    def make_mta(self, settings=None, start=True):
        m = Mta(settings)
        self.addCleanup(m.cleanup)
        if start:
            m.start()
        return m

    def client(self, mta, source=None):
        c = mta.connect(source=source)
        self.addCleanup(c.close)
        return c


QUARNBOX = os.path.join(BUILD, "src", "quarnbox", "quarnbox")
POP_DOMAIN = "mail.example.test"


def crypt_password(word):
    """A SHA-512 crypt(3) hash of word, as the system's password files hold."""
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        return crypt.crypt(word, crypt.mksalt(crypt.METHOD_SHA512))
    except ImportError:
        return subprocess.run(["openssl", "passwd", "-6", word], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()


class Box(Mta):
    """One quarnbox process.  Its users are those of the virtual domain
    POP_DOMAIN (prefix "p1"): a user logs in as name@POP_DOMAIN with the
    password of the domain's password file (add_user), and his drop file is
    the one quarnmta's local delivery writes for name@POP_DOMAIN (mail/name).
    Given an Mta, the two share one settings file and its directories."""

    def __init__(self, settings=None, port=None, mta=None):
        self.pop_port = port or free_port()
        if mta is not None:
            # Share everything with the SMTP server.
            self.__dict__.update({k: v for k, v in mta.__dict__.items()
                                  if k in ("root", "etc", "work", "mail", "guard", "conf",
                                           "settings")})
            self.port = mta.port
            self.proc = None
            self.out = None
        else:
            super().__init__(None, port=free_port())
        self.passwd = os.path.join(self.root, "pop.passwd")
        if not os.path.exists(self.passwd):
            open(self.passwd, "w").close()
        self.settings.update({
            "pop_port": str(self.pop_port),
            "manager_password": "manager-secret",
            "authent_method": "unix_user",
            "vdomain": "p1 @%s %s %s" % (POP_DOMAIN, POP_DOMAIN, self.mail),
            "vdomain_passwd": "%s %s" % (POP_DOMAIN, self.passwd),
            "drop_prefix": "false",
            "log_flush": "true",  # the tests read the log while it runs
        })
        if settings:
            self.settings.update(settings)
        self.write_conf()

    def add_user(self, name, password):
        with open(self.passwd, "a") as f:
            f.write("%s:%s:%d:%d::%s:/bin/sh\n" % (name, crypt_password(password),
                                                  os.getuid(), os.getgid(), self.root))

    @property
    def logfile(self):
        return os.path.join(self.work, "quarnbox.log")

    @property
    def pidfile(self):
        return os.path.join(self.guard, "quarnbox.pid")

    @property
    def exitfile(self):
        return os.path.join(self.guard, "quarnbox.exit")

    def stdout(self):
        return read(os.path.join(self.root, "pop-stdout.txt"))

    def start(self, wait=True, args=None):
        if self.out:
            self.out.close()
        self.out = open(os.path.join(self.root, "pop-stdout.txt"), "a")
        try:
            old = os.stat(self.logfile).st_ino
        except OSError:
            old = None
        cmd = [QUARNBOX, "-foreground", "-i", self.conf] + list(args or [])
        self.proc = subprocess.Popen(cmd, cwd=self.root, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=self.env())

        def listening():
            # Every start moves the log of the last one aside first.
            try:
                if os.stat(self.logfile).st_ino == old:
                    return False
            except OSError:
                return False
            return "setting umask to 0" in self.log()
        if wait:
            wait_for(lambda: listening() or self.proc.poll() is not None,
                     what="quarnbox to listen")
            if self.proc.poll() is not None:
                raise AssertionError("quarnbox ended at start: " + self.stdout())
        return self

    def run(self, args, timeout=20):
        r = subprocess.run([QUARNBOX] + list(args), cwd=self.root, env=self.env(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.pop_port), timeout=timeout)
        return Client(s)

    def pop(self, timeout=10):
        import poplib
        return poplib.POP3("127.0.0.1", self.pop_port, timeout=timeout)

    def drop(self, name):
        return os.path.join(self.mail, name)

    def put_mail(self, name, messages):
        """Appends messages (texts with "\\n" line ends) to name's drop file
        in mbox form, as local delivery writes them."""
        path = self.drop(name)
        with open(path, "a") as f:
            for m in messages:
                f.write("From sender@example.org Sat Dec 26 10:00:00 2026\n")
                for line in m.splitlines(True):
                    f.write(">" + line if line.startswith("From ") else line)
                f.write("\n" if m.endswith("\n") else "\n\n")
        os.chmod(path, 0o600)


class BoxTestCase(TimedTestCase):
    """Gives make_box() whose servers are always stopped and removed."""

    def make_box(self, settings=None, start=True, mta=None):
        b = Box(settings, mta=mta)
        self.addCleanup(b.cleanup)
        if start:
            b.start()
        return b

    def client(self, box):
        c = box.connect()
        self.addCleanup(c.close)
        return c
