"""What the system tests of the small SMTP clients share: where the built
programs are, and a place of their own for each test.

A Place is a fresh temporary directory with the fixed directories the
programs look in moved into it: QUARN_ETC (quarn.conf, quarnreply.conf) and
QUARN_PREFIX (the installation directory: the submission command's call log,
the auto-responder's history), and a spool directory.  Programs run to their
end with a bound on their time and their output kept."""

import os
import shutil
import subprocess
import tempfile

from qnharness import BUILD

QUARNSUBMIT = os.path.join(BUILD, "src", "quarnsubmit", "quarnsubmit")
QUARNREPLY = os.path.join(BUILD, "src", "quarnreply", "quarnreply")
QUARNHOOK = os.path.join(BUILD, "src", "quarnhook", "quarnhook")


class Run:
    def __init__(self, r):
        self.status = r.returncode
        self.out = r.stdout.decode("latin-1")
        self.err = r.stderr.decode("latin-1")

    def __repr__(self):
        return "status %d, stdout %r, stderr %r" % (self.status, self.out, self.err)


class Place:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qncomp-")
        os.chmod(self.root, 0o755)
        self.etc = os.path.join(self.root, "etc")
        self.prefix = os.path.join(self.root, "prefix")
        self.spool = os.path.join(self.root, "spool")
        for d in (self.etc, self.prefix, self.spool):
            os.makedirs(d)
            os.chmod(d, 0o777)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, name, text, mode=0o644):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    def conf(self, name, settings):
        """Writes a settings file of "key value" lines into the etc directory."""
        with open(os.path.join(self.etc, name), "w") as f:
            for k, v in settings.items():
                f.write("%s %s\n" % (k, v))

    def env(self, extra=None):
        e = dict(os.environ)
        for k in ("MAILFROM", "RCPTTO"):
            e.pop(k, None)
        e["QUARN_ETC"] = self.etc
        e["QUARN_PREFIX"] = self.prefix
        e.update(extra or {})
        return e

    def run(self, argv, stdin=b"", env=None, cwd=None, timeout=30, user=None):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        pre = None
        if user is not None:
            def pre():
                os.setgid(user)
                os.setgroups([])
                os.setuid(user)
        r = subprocess.run(argv, input=stdin, env=self.env(env), cwd=cwd or self.root,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           preexec_fn=pre)
        return Run(r)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
