"""The list server for the system tests: one quarncast with its own
directories (lists, work, watchdog directory, identity-file directory) and
settings file in a fresh temporary directory, its administration port on a
free loopback port, and the test driver qn_cast that runs pieces of the list
server's work with the same settings.  Every server a test starts is stopped
by the test."""

import fcntl
import os
import socket
import subprocess
import tempfile
import time

from qnharness import BUILD, Client, Mta, TimedTestCase, free_port, read, wait_for

QUARNCAST = os.path.join(BUILD, "src", "quarncast", "quarncast")
QN_CAST = os.path.join(BUILD, "tests", "qn_cast")


def admin_port():
    """A port for the list server's administration port.  quarncast binds it
    on every address without asking for address reuse, so a port that
    another test's connection left in TIME_WAIT is free to free_port's bind
    and not to quarncast's, which then waits 5 seconds for its next
    attempt: the port is drawn as free_port draws, and kept only when the
    same bind succeeds."""
    for _ in range(200):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no port that binds without address reuse")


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
        self.port = admin_port()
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

    @property
    def drop_dir(self):
        """quarncast_drop_path (when a test set one)."""
        return self.settings.get("quarncast_drop_path", "")

    def put_mail(self, address, messages, sender="ann@remote.test", crlf=False):
        """Appends messages to the drop file of address (its name as the
        list alias names it, "news-request") as the SMTP server's delivery
        writes them: a "From " line ("" sender: the null reverse path), the
        message with body lines beginning "From " quoted, an empty line;
        under the file's flock, so the list server never takes half of it."""
        path = os.path.join(self.drop_dir, address)
        end = "\r\n" if crlf else "\n"
        date = time.strftime("%a %b %d %H:%M:%S %Y")
        text = ""
        for m in [messages] if isinstance(messages, str) else messages:
            text += "From %s  %s\n" % (sender, date)
            for line in m.rstrip("\n").split("\n"):
                text += (">" + line if line.startswith("From ") else line) + "\n"
            text += "\n"
        with open(path, "ab") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(text.replace("\n", end).encode())
            f.flush()
            fcntl.flock(f, fcntl.LOCK_UN)
        return path

    def save_password(self, password):
        """Writes ctlpass.dat in the work directory as the tools will."""
        return self.tool(["password", password])

    def start(self, args=("-nodetach",), wait=True):
        if self.out:
            self.out.close()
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


class ListHost(Cast):
    """A list host: one settings file for a quarnmta and a quarncast that
    sends through it.  quarnmta lets 127.0.0.1 relay and exempts it from
    the mail-bomb and per-address limits (as a list host is set up), writes
    the list drop files into their own directory as user nobody (file
    targets never run as root), delivers local users' mail into mail/ and
    relays the domain remote.test to the sink's port."""

    DOMAIN = "lists.example.test"

    def __init__(self, sink_port, settings=None, lists=""):
        super().__init__(settings=None, lists=lists)
        self.mail = os.path.join(self.root, "mail") + "/"
        listdrop = os.path.join(self.root, "listdrop") + "/"
        for d in (self.mail, listdrop):
            os.makedirs(d, exist_ok=True)
        os.chown(listdrop, 65534, 65534)
        os.chmod(self.root, 0o711)
        self.smtp_port = free_port()
        self.settings.update({
            "smtp_port": str(self.smtp_port),
            "host_domain": self.DOMAIN,
            "sysadmin": "postmaster@" + self.DOMAIN,
            "log_path": self.work,
            "drop_path": self.mail,
            "quarnmta_path": self.root + "/",
            "quarnbox_path": self.root + "/",
            "bind_in": "127.0.0.1",
            "log_level": "debug",
            "authent_method": "brindle",
            "gateway": "remote.test [127.0.0.1]:%d" % sink_port,
            "quarncast_drop_path": listdrop,
            "quarncast_smtp_host": "127.0.0.1:%d" % self.smtp_port,
            "quarncast_loop_wait": "1",
            # What a list host sets: the list server on 127.0.0.1 relays and
            # is held to none of the per-client limits.
            "forward_from_ip": "127.0.0.1",
            "bomb_exception_ip": "127.0.0.1",
            "fromip_nolimit": "127.0.0.1",
            "fromip_nolimit_remote": "127.0.0.1",
        })
        if settings:
            self.settings.update(settings)
        self.write_conf()
        self.mta = Mta.__new__(Mta)
        self.mta.__dict__.update({k: v for k, v in self.__dict__.items()
                                  if k in ("root", "etc", "work", "mail", "guard", "conf",
                                           "settings")})
        self.mta.port = self.smtp_port
        self.mta.proc = None
        self.mta.out = None

    def start_all(self):
        self.mta.start()
        self.start()
        return self

    def mailbox(self, name):
        return read(os.path.join(self.mail, name))

    def cleanup(self):
        self.mta.kill()
        super().cleanup()


class CastTestCase(TimedTestCase):
    """Gives make_cast() whose servers are always stopped and removed."""

    def make_cast(self, settings=None, lists="", start=True, args=("-nodetach",)):
        c = Cast(settings, lists)
        self.addCleanup(c.cleanup)
        if start:
            c.start(args)
        return c

    def make_host(self, sink_port, settings=None, lists=""):
        """A started ListHost, stopped and removed after the test."""
        h = ListHost(sink_port, settings, lists)
        self.addCleanup(h.cleanup)
        self.addCleanup(h.mta.stop)
        self.addCleanup(h.stop)
        return h.start_all()

    def client(self, cast, source=None):
        c = cast.connect(source)
        self.addCleanup(c.close)
        return c
