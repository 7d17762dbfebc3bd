"""Helpers for the system tests of the companion programs quarnaide and
quarngate: each runs as a child with pipes on its standard input and
output, as the servers run it, and is spoken to line by line.

Every test gets a fresh temporary directory: the settings file in an
identity-file directory of its own (QUARN_ETC), the work, log and mail
directories, and the files the programs read and write.
"""

import fcntl
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time

from qnharness import BUILD, read, wait_for

QUARNAIDE = os.path.join(BUILD, "src", "quarnaide", "quarnaide")
QUARNGATE = os.path.join(BUILD, "src", "quarngate", "quarngate")


class Piped:
    """A program on two pipes: send a line, read reply lines."""

    def __init__(self, cmd, cwd, env):
        self.proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""

    def send(self, line):
        if isinstance(line, str):
            line = line.encode()
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def ready(self, timeout=0.0):
        """Whether a complete reply line is waiting."""
        if b"\n" in self.buf:
            return True
        fd = self.proc.stdout.fileno()
        r, _, _ = select.select([fd], [], [], timeout)
        if r:
            chunk = os.read(fd, 65536)
            if chunk:
                self.buf += chunk
        return b"\n" in self.buf

    def line(self, timeout=20):
        """The next reply line without its LF; None at the end of output."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply within %d s (have %r)" % (timeout, self.buf))
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                if self.buf:
                    rest, self.buf = self.buf, b""
                    return rest.decode(errors="replace")
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def ask(self, line, timeout=20):
        self.send(line)
        return self.line(timeout)

    def close_input(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


def mbox_message(sender, subject, date=None, body="Hello\n", size=0, crlf=False):
    """One mbox message with its separator line; the body padded to about
    size bytes."""
    head = ["From: %s" % sender, "To: bob@example.test", "Subject: %s" % subject]
    if date is not None:
        head.append("Date: %s" % date)
    text = "\n".join(head) + "\n\n" + body
    while len(text) < size:
        text += "x" * 70 + "\n"
    if crlf:
        text = text.replace("\n", "\r\n")
    return "From %s  Sat Jan  3 10:00:00 2004\n%s\n" % (sender, text)


def read_index(path):
    """The records of a message index: a list of dicts."""
    with open(path, "rb") as f:
        data = f.read()
    order = ">" if data[:1] == b"N" else "="
    nmsgs, hna = struct.unpack(order + "ii", data[8:16])
    names = ("offset", "uidl", "size", "nlines", "hdrlines", "read", "deleted", "s_read",
             "s_deleted", "hdrsize", "bin")
    recs = []
    for i in range(nmsgs):
        vals = struct.unpack(order + "11i", data[16 + 44 * i:16 + 44 * (i + 1)])
        recs.append(dict(zip(names, vals)))
    return recs


class AideHome:
    """The directories and settings of one slave test."""

    def __init__(self, settings=None):
        self.root = tempfile.mkdtemp(prefix="qnaide-")
        self.etc = os.path.join(self.root, "etc")
        self.work = os.path.join(self.root, "work") + "/"
        self.mail = os.path.join(self.root, "mail") + "/"
        for d in (self.etc, self.work, self.mail):
            os.makedirs(d, exist_ok=True)
        self.settings = {
            "work_path": self.work,
            "log_path": self.work,
            "drop_path": self.mail,
            "bin_path": self.mail,
            "quarnbox_path": self.root + "/",
            "bulletin_path": os.path.join(self.root, "bulls") + "/",
            "sysadmin": "postmaster@example.test",
            "log_level": "debug",
        }
        if settings:
            self.settings.update(settings)
        self.write_conf()
        self.children = []

    @property
    def conf(self):
        return os.path.join(self.etc, "quarn.conf")

    def write_conf(self):
        with open(self.conf, "w") as f:
            for k, v in self.settings.items():
                if v is not None:
                    f.write("%s %s\n" % (k, v))

    def env(self):
        e = dict(os.environ)
        e["QUARN_ETC"] = self.etc
        return e

    def drop(self, user="bob"):
        return os.path.join(self.mail, user)

    def store(self, user="bob"):
        return self.drop(user) + ".bin"

    def log(self, name="quarnaide.log"):
        return read(os.path.join(self.work, name))

    def start(self, args=()):
        p = Piped([QUARNAIDE] + list(args), self.root, self.env())
        self.children.append(p)
        return p

    def cleanup(self):
        for c in self.children:
            c.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class FlockHeld:
    """An exclusive flock on a file, as the delivery side holds it."""

    def __init__(self, path):
        self.f = open(path, "a")
        fcntl.flock(self.f.fileno(), fcntl.LOCK_EX)

    def release(self):
        if self.f:
            fcntl.flock(self.f.fileno(), fcntl.LOCK_UN)
            self.f.close()
            self.f = None


__all__ = ["AideHome", "FlockHeld", "Piped", "QUARNAIDE", "QUARNGATE", "mbox_message",
           "read_index", "read", "wait_for"]
