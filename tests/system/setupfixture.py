"""Helpers for the tests of the setup program qnsetup.

Every test installs under a root prefix of its own (QUARN_ROOT, a fresh
temporary directory) that looks like a small host: /etc with an inetd.conf
and the init system's directories of one of three layouts, the system's
submission command /usr/sbin/sendmail, /var/spool/mail, /var/run.  The
distribution set is made by tools/make-dist.sh from the built programs, its
settings templates are given free loopback ports, and a program that has
not been built yet is stood in for by a script that records how it was
called ("<name> <args> QUARN_ETC=<etc>" lines in <root>/calls.log).

The dialogue is scripted: a test gives (question, answer) pairs, the
answers go to qnsetup's standard input, and the log's "Asked (...)" lines
must name the same questions in the same order, so a question that comes
or goes unexpectedly fails the test instead of shifting the answers.

Nothing may change outside the prefix: a snapshot of the machine's own
paths that qnsetup would touch without one is compared before and after
every test (Setup.check_outside).
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile

from qnharness import BUILD, TimedTestCase, free_port, read, wait_for

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
QNSETUP = os.path.join(BUILD, "src", "qnsetup", "qnsetup")
MAKE_DIST = os.path.join(SRC, "tools", "make-dist.sh")

# Programs of the suite that may not be built yet; each gets a recording
# stand-in in the distribution set.
MAYBE_MISSING = ("quarnmtactl", "quarnguard", "quarncast")

STUB = """#!/bin/sh
echo "$(basename "$0") $* QUARN_ETC=$QUARN_ETC" >> "$QUARN_ROOT/calls.log"
"""

# The machine's own paths qnsetup writes without a root prefix.
OUTSIDE = [
    "/etc/quarn.conf", "/etc/quarnbox.conf", "/etc/quarncast.conf", "/etc/mail_server.id",
    "/etc/inetd.conf", "/etc/inetd.conf_old", "/etc/rc.local", "/etc/rc.d",
    "/etc/init.d/quarn.init", "/etc/rc0.d/K30quarn", "/etc/rc1.d/K30quarn",
    "/etc/rc2.d/S60quarn", "/etc/rc3.d/S80quarn", "/etc/rc5.d/S80quarn", "/etc/rc6.d/K30quarn",
    "/usr/sbin/sendmail", "/usr/sbin/sendmail_old", "/usr/local/quarn", "/usr/local/quarncast",
    "/usr/local/quarnbox", "/usr/bin/quarnboxctl", "/usr/bin/quarnmtactl", "/var/quarn",
    "/var/run/sendmail.pid", "/run/sendmail.pid",
]

ORIGINAL_SENDMAIL = "#!/bin/sh\necho the system's own submission command\n"
INETD = ("# /etc/inetd.conf\n"
         "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/in.pop3d\n"
         "#pop-3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/admin-popd\n"
         "smtp\tstream\ttcp\tnowait\tmail\t/usr/sbin/exim\texim -bs\n"
         "ftp\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/in.ftpd\n")
RC_LOCAL = "#!/bin/sh -e\n#\n# rc.local\n\ntouch /var/lock/local\n\nexit 0\n"
PASSWORD = "Manager-Pw-4711"
MAIL_DOMAIN = "mail.example.test"


def snapshot():
    shot = {}
    for p in OUTSIDE:
        try:
            st = os.lstat(p)
            shot[p] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode)
        except OSError:
            shot[p] = None
    return shot


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def owner(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


class Setup:
    """One root prefix with its distribution set."""

    def __init__(self, layout="debian", smtp=True, list_server=False, settings=None):
        self.tmp = tempfile.mkdtemp(prefix="qnsetup-")
        self.root = os.path.join(self.tmp, "root")
        self.dist = os.path.join(self.tmp, "dist")
        self.smtp_port = free_port()
        self.pop_port = free_port()
        self.layout = layout
        self._make_root(layout)
        self._make_dist(smtp, list_server, settings or {})
        self.runs = []

    # --- the host -----------------------------------------------------
    def path(self, abs_path):
        return self.root + abs_path

    def write(self, abs_path, text, mode_bits=0o644):
        p = self.path(abs_path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode_bits)

    def _make_root(self, layout):
        for d in ("/etc", "/var/spool/mail", "/var/run", "/usr/sbin"):
            os.makedirs(self.path(d), exist_ok=True)
        if layout == "debian":
            os.makedirs(self.path("/etc/init.d"))
            for n in range(7):
                os.makedirs(self.path("/etc/rc%d.d" % n))
        elif layout == "redhat":
            os.makedirs(self.path("/etc/rc.d/init.d"))
            for n in range(7):
                os.makedirs(self.path("/etc/rc.d/rc%d.d" % n))
        elif layout == "rclocal":
            # No init-script directory: the start lines go into rc.local.
            self.write("/etc/rc.local", RC_LOCAL, 0o755)
        self.write("/etc/inetd.conf", INETD)
        self.write("/usr/sbin/sendmail", ORIGINAL_SENDMAIL, 0o755)

    # --- the distribution set ----------------------------------------
    def _make_dist(self, smtp, list_server, settings):
        subprocess.run([MAKE_DIST, self.dist, BUILD], check=True, stdout=subprocess.DEVNULL)
        self.stubbed = set()
        for p in MAYBE_MISSING:
            target = os.path.join(self.dist, p)
            if not os.path.exists(target):
                self.stubbed.add(p)
                with open(target, "w") as f:
                    f.write(STUB)
                os.chmod(target, 0o755)
        if not smtp:
            os.unlink(os.path.join(self.dist, "qn_conf.tpl"))
        list_tpl = os.path.join(self.dist, "qc_conf.tpl")
        if list_server:
            for f in ("qc_conf.tpl", "lists.dat", "join.tpl"):
                shutil.copy(os.path.join(SRC, "dist", f), self.dist)
            self.patch_template("qc_conf.tpl", {"quarncast_port": str(free_port())})
        elif os.path.exists(list_tpl):
            os.unlink(list_tpl)
        self.patch_template("qb_conf.tpl", {"pop_port": str(self.pop_port)})
        if smtp:
            self.patch_template("qn_conf.tpl", dict({"smtp_port": str(self.smtp_port),
                                                     "bind_in": "127.0.0.1"}, **settings))

    def patch_template(self, name, values):
        """Sets keys of a template (an existing line of the key, commented
        or not, is replaced; others are added at its end)."""
        path = os.path.join(self.dist, name)
        text = read(path)
        for key, value in values.items():
            line = "%s %s" % (key, value)
            text, n = re.subn(r"(?m)^#?%s .*$" % re.escape(key), line, text, count=1)
            if n == 0:
                text += line + "\n"
        with open(path, "w") as f:
            f.write(text)

    # --- running qnsetup -----------------------------------------------
    def env(self):
        e = dict(os.environ)
        for k in ("QUARN_ETC", "QUARN_PREFIX"):
            e.pop(k, None)
        e["QUARN_ROOT"] = self.root
        return e

    def run(self, pairs, status=0, timeout=30):
        """Runs qnsetup with the answers of pairs; checks its exit status
        and that it asked exactly the questions of pairs.  Returns its
        output."""
        answers = "".join(a + "\n" for _, a in pairs) + "\n"
        r = subprocess.run([QNSETUP], cwd=self.dist, env=self.env(), input=answers.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        out = r.stdout.decode(errors="replace")
        self.runs.append(out)
        if r.returncode != status:
            raise AssertionError("qnsetup ended with %d:\n%s" % (r.returncode, out))
        asked = self.asked()
        want = [q for q, _ in pairs]
        got = [q for q, _ in asked]
        if len(got) != len(want) or not all(g.startswith(w) for g, w in zip(got, want)):
            raise AssertionError("questions asked:\n  %s\nexpected:\n  %s\noutput:\n%s" % (
                "\n  ".join(got), "\n  ".join(want), out))
        return out

    def popen(self, pairs):
        answers = "".join(a + "\n" for _, a in pairs) + "\n"
        p = subprocess.Popen([QNSETUP], cwd=self.dist, env=self.env(), stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(answers.encode())
        p.stdin.close()
        return p

    def log(self):
        return read(os.path.join(self.dist, "qnsetup.log"))

    def asked(self):
        return re.findall(r"(?m)^Asked \((.*)\) answer \((.*)\)$", self.log())

    def calls(self):
        return read(self.path("/calls.log"))

    # --- where things are ------------------------------------------------
    @property
    def conf(self):
        return self.path("/etc/quarn.conf")

    @property
    def home(self):
        return self.path("/usr/local/quarn")

    @property
    def guard(self):
        return self.path("/usr/local/quarn/quarnguard")

    def block(self):
        """The generated block of the settings file."""
        text = read(self.conf)
        m = re.search(r"\n# -------- QNSETUP generated settings -----------\n(.*?)"
                      r"# ----------- End of QNSETUP generated settings\n", text, re.S)
        return m.group(1) if m else None

    # --- clean-up ------------------------------------------------------------
    def stop_all(self):
        """Ends every process started from the prefix: those that pid files
        below it name and that run a program below it, the watchdog first
        (so that it restarts nothing meanwhile)."""
        pids = []
        for dirpath, _, files in os.walk(self.root):
            pids += [os.path.join(dirpath, f) for f in files if f.endswith(".pid")]
        pids.sort(key=lambda p: not p.endswith("/quarnguard.pid"))
        for path in pids:
            try:
                pid = int(read(path).split()[0])
                exe = os.readlink("/proc/%d/exe" % pid)
            except (ValueError, IndexError, OSError):
                continue
            if exe.startswith(self.root + "/"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def cleanup(self):
        self.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)


# Dialogues: (the start of each question, its answer).

def pop_only_dialogue(password=PASSWORD, start="n"):
    return [
        ("Enter option", "1"),
        ("Check drop files belong to group mail", ""),
        ("Where shall we install the QUARNBOX server", ""),
        ("Where should I store the QUARNBOX/QUARNMTA work files", ""),
        ("What is the MAIN (first) email domain", MAIL_DOMAIN),
        ("Path for mail drop files", ""),
        ("Do you want to store these in the same directories as drop files", ""),
        ("What type of hashing should QUARNBOX use", ""),
        ("What type of authentication should QUARNBOX use", ""),
        ("Do you want to place limits on user access", ""),
        ("Password for manager control of QUARNBOX", password),
        ("Limit from-address for manager control to", ""),
        ("Do you want to change any of your answers", ""),
        ("Shall I comment out the current POP3 entries in inetd.conf", ""),
        ("Shall I start QUARNBOX now", start),
    ]


def full_dialogue(again=False, list_server=False, hashing="", start="n", layout="debian",
                  append="", kill_daemon=False, stub="", extra_before_start=()):
    """A full installation; again: over an installed one."""
    d = [("Enter option", "1")]
    if again:
        d.append(("QUARNMTA/QUARNBOX already installed, continue", "y"))
    d += [
        ("Check drop files belong to group mail", ""),
        ("Where shall we install the QUARNMTA server", ""),
    ]
    if list_server:
        d.append(("Where shall we install the QUARNCAST server", ""))
    d += [
        ("Where shall we install the QUARNBOX server", ""),
        ("Where should I store the QUARNBOX/QUARNMTA work files", ""),
        ("Directory for QUARNGUARD files", ""),
        ("What is the MAIN (first) email domain", MAIL_DOMAIN),
        ("email address for system administrator", ""),
        ("Another local domain for email", ""),
        ("Path for mail drop files", ""),
        ("Do you want to store these in the same directories as drop files", ""),
        ("What type of hashing should QUARNBOX use", hashing),
        ("What type of authentication should", ""),
        ("Should we use a gateway", ""),
        ("Wildcard of IP Addresses to accept relay connections from", ""),
        ("Path of the system's mail submission command", ""),
        ("Do you want to place limits on user access", ""),
        ("Password for manager control of", PASSWORD),
        ("Limit from-address for manager control to", ""),
        ("Do you want to change any of your answers", ""),
        ("Shall I comment out the current POP3 or SMTP entries in inetd.conf", ""),
    ]
    if not again:
        d.append(("Shall I rename", stub))
    if kill_daemon:
        d.append(("Shall I kill the current sendmail process", ""))
    if layout == "rclocal":
        d.append(("Shall I append startup lines for", append))
    d += list(extra_before_start)
    d.append(("Shall I start", start))
    return d


class SetupTestCase(TimedTestCase):
    """Gives make_setup(); checks after each test that nothing outside the
    prefix changed, and removes the prefix."""

    def setUp(self):
        before = snapshot()
        self.addCleanup(lambda: self.assertEqual(snapshot(), before,
                                                 "qnsetup changed files outside its prefix"))

    def make_setup(self, **kw):
        s = Setup(**kw)
        self.addCleanup(s.cleanup)
        return s

    def decoy(self, s, name, dir_abs="/usr/local/bin-decoys"):
        """A process running a copy of sleep named name, below the prefix;
        it is ended when the test ends."""
        d = s.path(dir_abs)
        os.makedirs(d, exist_ok=True)
        prog = os.path.join(d, name)
        shutil.copy("/bin/sleep", prog)
        p = subprocess.Popen([prog, "60"])

        def end():
            if p.poll() is None:
                p.kill()
            p.wait()
        self.addCleanup(end)
        wait_for(lambda: os.path.exists("/proc/%d/exe" % p.pid)
                 and os.readlink("/proc/%d/exe" % p.pid) == prog, what="the decoy to run")
        return p
