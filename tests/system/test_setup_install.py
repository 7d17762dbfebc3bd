"""qnsetup installs the suite under a root prefix, answers on standard input.

A POP-only installation writes exactly the generated settings of its
answers and the scrambled password file; a full installation puts the
programs, start scripts, watch files, init script with its links and the
submission stub in place with their owners and modes; a second run adds
nothing twice; the log holds one line per question with the password
masked; a kill -9 while the settings file is written leaves it whole.
"""

import os
import re
import signal
import subprocess
import unittest

from qnharness import read, wait_for
from setupfixture import (INETD, MAIL_DOMAIN, ORIGINAL_SENDMAIL, PASSWORD, RC_LOCAL,
                          SetupTestCase, full_dialogue, mode, owner, pop_only_dialogue)

POP_ONLY_BLOCK = """\
# Path for QUARNBOX installation
quarnbox_path {root}/usr/local/quarn

# Path for work files
work_path {root}/var/quarn

# Path for log files
log_path {root}/var/quarn
# Logging level, one of debug,info or error
log_level info

# Path for drop files
drop_path {root}/var/spool/mail

# Path for bin directories
bin_path drop_path

# Number of Slave processes for handling burst to bin files asynchronously
slave_number 4

# Slave process should be used for bursting drop files larger than this (in bytes)
slave_burst_size 500000

# Username/password authentication method 
authent_method unix_user

# All drop file names get lowercased  
# DO NOT CHANGE this setting unless you know what you are doing!.
# This should only be changed when using with a case sensitive authent module
# It MUST be on if using brnauth.
# Ask support@quarn.example before you change it.
lowercase_dropfile true
# All passwords get lowercased before POP login 
# Turn this on only when every user's password is in lower case, for mail
# clients that change the case of what their users type: a password with
# capitals in it can no longer be used once it is on.
#lowercase_password true

# Valid ip addresses for manager connections
manager_ip_address 127.0.0.1

# Method of hashing drop file directories or none
hash_spool 0

"""


def files_below(root):
    """Every file below root but the programs, with its bytes."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) > 1 << 20:
                continue
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


class PopOnly(SetupTestCase):

    def test_the_block_of_a_pop_only_installation_and_its_password_file(self):
        s = self.make_setup(smtp=False)
        out = s.run(pop_only_dialogue())
        self.assertEqual(s.block(), POP_ONLY_BLOCK.format(root=s.root))
        text = read(s.conf)
        self.assertTrue(text.startswith("# This file contains the configuration settings"))
        # The template follows the block, without the keys the block gives.
        self.assertIn("\npop_port %d\n" % s.pop_port, text)
        self.assertEqual(owner(s.conf), (0, 0))
        self.assertEqual(mode(s.conf), 0o644)

        # The password is in the work directory's ctlpass.dat only, scrambled
        # (2 hexadecimal digits a character and the terminator's two), and
        # never in the clear in any file of the prefix or in the log.
        pw = s.path("/var/quarn/ctlpass.dat")
        self.assertEqual(mode(pw), 0o600)
        self.assertRegex(read(pw), r"^[0-9a-f]{%d}\n$" % (2 * len(PASSWORD) + 2))
        for path, data in files_below(s.tmp).items():
            self.assertNotIn(PASSWORD.encode(), data, path)
        self.assertIn("scrambled (not encrypted)", out)

        # One log line per question, the password masked.
        asked = s.asked()
        self.assertEqual(len(asked), len(pop_only_dialogue()))
        self.assertEqual(asked[10], ("Password for manager control of QUARNBOX", "********"))
        self.assertEqual(asked[4], ("What is the MAIN (first) email domain on this server going "
                                    "to be", MAIL_DOMAIN))
        self.assertEqual(asked[2], ("Where shall we install the QUARNBOX server",
                                    s.path("/usr/local/quarn")))

        # POP3 left inetd, the administrator's own comment stays as it was.
        inetd = read(s.path("/etc/inetd.conf"))
        self.assertIn("\n#qnsetup# pop3\tstream", inetd)
        self.assertIn("\n#pop-3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/admin-popd\n",
                      inetd)
        self.assertIn("\nsmtp\tstream", inetd, "no SMTP server installed: smtp stays")
        self.assertEqual(read(s.path("/etc/inetd.conf_old")), INETD)
        # No watchdog, no list server, no stub without the SMTP server.
        self.assertFalse(os.path.exists(s.path("/usr/local/quarn/quarnguard")))
        self.assertFalse(os.path.exists(s.path("/etc/quarncast.conf")))
        self.assertEqual(read(s.path("/usr/sbin/sendmail")), ORIGINAL_SENDMAIL)

    def test_changed_answers_are_the_defaults_of_the_questions_asked_again(self):
        s = self.make_setup(smtp=False)
        box = s.path("/opt/box")
        first = [
            ("Enter option", "1"),
            ("Check drop files belong to group mail", "y"),
            ("Where shall we install the QUARNBOX server", box + " "),
            ("Where should I store the QUARNBOX/QUARNMTA work files", s.path("/opt/work/")),
            ("What is the MAIN (first) email domain", MAIL_DOMAIN),
            ("Path for mail drop files", ""),
            ("Do you want to store these in the same directories as drop files", "n"),
            ("Path for user bin directories", s.path("/opt/bins")),
            ("What type of hashing should QUARNBOX use", "1"),
            ("What type of authentication should QUARNBOX use", "External"),
            ("Path and name for authentication executable to use", ""),
            ("Do you want to place limits on user access", "y"),
            ("Wildcard of usernames to accept connections from", "a*, b*"),
            ("Wildcard of IP numbers to accept connections from", "10.1.*"),
            ("Wildcard of IP names to accept connections from", ""),
            ("Password for manager control of QUARNBOX", PASSWORD),
            ("Limit from-address for manager control to", "*.example.test"),
            ("Do you want to change any of your answers", "y"),
        ]
        again = [(q, "") for q, _ in first[2:-1]] + [
            ("Do you want to change any of your answers", ""),
            ("Shall I comment out the current POP3 entries in inetd.conf", "n"),
            ("Shall I start QUARNBOX now", ""),
        ]
        out = s.run(first + again)
        asked = s.asked()
        round1 = asked[2:len(first) - 1]
        round2 = asked[len(first):len(first) + len(round1)]
        self.assertEqual(round2, [(q, a.rstrip("/")) for q, a in round1],
                         "the second round's defaults are the first's answers")
        block = s.block()
        for line in ("quarnbox_path %s\n" % box, "work_path %s\n" % s.path("/opt/work"),
                     "bin_path %s\n" % s.path("/opt/bins"), "hash_spool 1\n",
                     "authent_method External\n", "authent_process %s/brnauth\n" % box,
                     "authent_domain true\n", "valid_users a*, b*\n",
                     "user_ip_address 127.0.0.1,10.1.*\n", "manager_ip_name *.example.test\n",
                     "lookup_names true\n", "check_gid mail\n"):
            self.assertIn("\n" + line, block)
        self.assertNotIn("manager_ip_address", block)
        self.assertNotIn("user_ip_name", block)
        self.assertTrue(os.path.isdir(s.path("/opt/bins")))
        # The authentication program is not there yet: said, and no start by default.
        self.assertIn("Error: %s/brnauth does not yet exist" % box, out)
        self.assertIn("Shall I start QUARNBOX now [no] ?", out)

    def test_a_pop_only_installation_with_an_old_settings_file_beside_the_new_stops(self):
        s = self.make_setup(smtp=False)
        s.write("/etc/quarnbox.conf", "work_path /x\n")
        s.write("/etc/quarn.conf", "work_path /y\n")
        r = subprocess.run(["./qnsetup"], cwd=s.dist, env=s.env(), input=b"",
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Error: Found both", r.stdout)
        self.assertEqual(read(s.conf), "work_path /y\n")

    def test_input_that_ends_early_ends_the_run_with_nothing_written(self):
        s = self.make_setup(smtp=False)
        r = subprocess.run(["./qnsetup"], cwd=s.dist, env=s.env(), input=b"1\n\n\n",
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"No more answers on standard input", r.stdout)
        self.assertFalse(os.path.exists(s.conf))


class Full(SetupTestCase):

    def test_a_full_installation_puts_everything_in_place(self):
        s = self.make_setup(layout="debian")
        # The system's submission daemon runs; it is stopped once the stub is in.
        daemon = self.decoy(s, "sendmail")
        s.write("/var/run/sendmail.pid", "%d\n" % daemon.pid)
        # The first start is made only with the watchdog's stand-in (the real
        # one is started in test_setup_guard.py).
        stand_in = "quarnguard" in s.stubbed
        s.run(full_dialogue(kill_daemon=True, start="y" if stand_in else "n"))
        home, guard = s.home, s.guard

        # Programs and scripts, and the directories holding them: root, 0755.
        for d in (home, guard, s.path("/usr/bin")):
            self.assertEqual((owner(d), mode(d)), ((0, 0), 0o755), d)
        for p in ("quarnbox", "quarnmta", "quarnaide", "quarnboxctl", "quarnmtactl",
                  "quarnbox_start.sh", "qn_start.sh", "quarngate", "quarnreply", "quarnhook"):
            self.assertEqual((owner(os.path.join(home, p)), mode(os.path.join(home, p))),
                             ((0, 0), 0o755), p)
        for p in ("quarnguard", "qg_start.sh"):
            self.assertEqual(mode(os.path.join(guard, p)), 0o755, p)
        for p in ("quarnboxctl", "quarnmtactl"):
            self.assertEqual(mode(s.path("/usr/bin/" + p)), 0o755, p)
        # Work and log directories belong to the mail user.
        import pwd
        mail = pwd.getpwnam("mail")
        for d in ("work", "log", "work/bulletins"):
            p = os.path.join(home, d)
            self.assertEqual((os.lstat(p).st_uid, mode(p)), (mail.pw_uid, 0o770), d)
        self.assertEqual((owner(s.conf), mode(s.conf)), ((0, 0), 0o644))
        self.assertEqual(mode(os.path.join(home, "work", "ctlpass.dat")), 0o600)

        # Start scripts set the prefix's etc for what they start.
        self.assertEqual(read(os.path.join(home, "qn_start.sh")),
                         "cd {h}\nulimit -c 20000\nQUARN_ETC={r}/etc; export QUARN_ETC\n"
                         "QUARN_ROOT={r}; export QUARN_ROOT\n{h}/quarnmta\n".format(h=home,
                                                                                r=s.root))
        # One watch file per server, root's, which the watchdog reads.
        for name, script in (("quarnbox", "quarnbox_start.sh"), ("quarnmta", "qn_start.sh")):
            w = os.path.join(guard, name + ".wat")
            self.assertEqual(read(w), "exec {h}/{sc}\ntime 20\nrest 5\nsysadmin admin@{d}\n"
                             "logfile {h}/log/{n}.log\npidf {g}/{n}.pid\n".format(
                                 h=home, sc=script, d=MAIL_DOMAIN, n=name, g=guard))
            self.assertEqual((owner(w), mode(w)), ((0, 0), 0o644))
        self.assertFalse(os.path.exists(os.path.join(guard, "quarncast.wat")))

        # The init script with its LSB header and its run-level links.
        init = s.path("/etc/init.d/quarn.init")
        text = read(init)
        self.assertTrue(text.startswith("#!/bin/sh\n### BEGIN INIT INFO\n"))
        self.assertIn("        rm -f %s/*.pid\n        %s/quarnguard\n" % (guard, guard), text)
        self.assertIn("        %s/quarnmtactl shutdown 10\n" % home, text)
        self.assertEqual((owner(init), mode(init)), ((0, 0), 0o755))
        for link in ("rc0.d/K30quarn", "rc1.d/K30quarn", "rc6.d/K30quarn", "rc2.d/S60quarn",
                     "rc3.d/S80quarn", "rc5.d/S80quarn"):
            self.assertEqual(os.readlink(s.path("/etc/" + link)), "../init.d/quarn.init", link)
        self.assertFalse(os.path.exists(s.path("/etc/rc.local")))

        # The stub replaces the submission command; the original is kept.
        stub = s.path("/usr/sbin/sendmail")
        self.assertEqual(read(stub + "_old"), ORIGINAL_SENDMAIL)
        with open(stub, "rb") as a, open(os.path.join(s.dist, "quarnsubmit"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual((owner(stub), mode(stub)), ((0, 0), 0o755))
        self.assertIn("\nquarnsubmit_stub %s\n" % stub, read(s.conf))
        # The running daemon was that program: it got SIGTERM.
        self.assertEqual(daemon.wait(timeout=10), -signal.SIGTERM)
        self.assertFalse(os.path.exists(s.path("/var/run/sendmail.pid")))

        # SMTP and POP3 left inetd; the first start went to the watchdog.
        inetd = read(s.path("/etc/inetd.conf"))
        self.assertIn("\n#qnsetup# smtp\tstream", inetd)
        self.assertIn("\n#qnsetup# pop3\tstream", inetd)
        if stand_in:
            self.assertIn("Spawn (/bin/sh %s/qg_start.sh)" % guard, s.log())
            self.assertIn("quarnguard  QUARN_ETC=%s/etc\n" % s.root, s.calls())

    def test_a_second_run_adds_nothing_twice(self):
        s = self.make_setup(layout="rclocal")
        s.run(full_dialogue(layout="rclocal", append="y"))
        rc = read(s.path("/etc/rc.local"))
        inetd = read(s.path("/etc/inetd.conf"))
        conf = read(s.conf)
        # Without an init-script directory the start lines went into rc.local,
        # before its exit.
        self.assertEqual(rc.count("qg_start.sh"), 1)
        self.assertLess(rc.index("qg_start.sh"), rc.index("exit 0"))
        self.assertIn("rm -f %s/*.pid  # qnsetup\n" % s.guard, rc)

        s.run(full_dialogue(again=True, layout="rclocal", append="y"))
        self.assertIn("QUARNGUARD startup lines already appended", s.runs[-1])
        self.assertEqual(read(s.path("/etc/rc.local")), rc)
        self.assertEqual(read(s.path("/etc/inetd.conf")), inetd)
        self.assertEqual(read(s.conf), conf)
        self.assertEqual(read(s.path("/usr/sbin/sendmail_old")), ORIGINAL_SENDMAIL)
        # The questions of a second run default to no rc.local lines and no start.
        self.assertIn("Shall I append startup lines for QUARNMTA/QUARNBOX to %s [no] ?"
                      % s.path("/etc/rc.local"), s.runs[-1])
        self.assertIn("Shall I start QUARNMTA/QUARNBOX now [no] ?", s.runs[-1])

    def test_a_kill_while_the_settings_file_is_written_leaves_it_whole(self):
        s = self.make_setup(layout="debian")
        s.run(full_dialogue())
        old = read(s.conf)
        tpl = os.path.join(s.dist, "qb_conf.tpl")
        saved = read(tpl)
        # The template becomes a pipe that nobody writes to: qnsetup stops
        # in the middle of writing the settings file, and is killed there.
        os.unlink(tpl)
        os.mkfifo(tpl)
        temp = s.conf + ".qnsetup-new"
        p = s.popen(full_dialogue(again=True))
        try:
            wait_for(lambda: os.path.exists(temp) and os.path.getsize(temp) > 0
                     or p.poll() is not None, timeout=20, what="the settings file to be written")
            self.assertIsNone(p.poll(), "qnsetup ended before it was killed")
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(read(s.conf), old)

        # The next run writes the new file whole, and nothing is left beside it.
        os.unlink(tpl)
        with open(tpl, "w") as f:
            f.write(saved + "max_sessions 77\n")
        s.run(full_dialogue(again=True))
        new = read(s.conf)
        self.assertTrue(new.endswith("max_sessions 77\n" + read(os.path.join(s.dist,
                                                                            "qn_conf.tpl"))))
        self.assertIn("# ----------- End of QNSETUP generated settings\n", new)
        self.assertFalse(os.path.exists(temp))


class ListServer(SetupTestCase):

    def test_the_list_server_comes_with_its_directory_script_and_watch_file(self):
        s = self.make_setup(layout="redhat", list_server=True)
        s.run(full_dialogue(list_server=True))
        lists = os.path.join(s.home, "quarncast")
        self.assertEqual((owner(lists), mode(lists)), ((0, 0), 0o755))
        self.assertEqual(mode(os.path.join(lists, "quarncast")), 0o755)
        self.assertIn("\n%s/quarncast\n" % lists, read(os.path.join(lists, "qc_start.sh")))
        self.assertIn("exec %s/qc_start.sh\n" % lists,
                      read(os.path.join(s.guard, "quarncast.wat")))
        self.assertIn("\nquarncast_path %s\n" % lists, s.block())
        self.assertIn("\nquarncast_log_level info\n", read(s.conf))
        self.assertFalse(os.path.exists(s.path("/etc/quarncast.conf")))
        init = read(s.path("/etc/rc.d/init.d/quarn.init"))
        self.assertIn("        cp %s/quarncast.pid %s/quarncast.exit\n" % (s.guard, s.guard), init)
        self.assertEqual(os.readlink(s.path("/etc/rc.d/rc3.d/S80quarn")), "../init.d/quarn.init")

        # An upgrade asks the list server to stop through its exit file.
        s.run([("Enter option", "2"), ("Shall I start", "n")])
        self.assertRegex(read(os.path.join(s.guard, "quarncast.exit")), r"^\d+\n$")


class Inetd(SetupTestCase):

    def test_a_line_survives_comment_then_restore_and_an_own_comment_stays(self):
        s = self.make_setup(layout="redhat", smtp=False)
        s.run(pop_only_dialogue())
        self.assertIn("\n#qnsetup# pop3\t", read(s.path("/etc/inetd.conf")))
        s.run([
            ("Enter option", "3"),
            ("Do you want to do that before we remove QUARNBOX", ""),
            ("Shall I attempt to uncomment the POP3 lines", "y"),
        ])
        self.assertEqual(read(s.path("/etc/inetd.conf")), INETD)
        self.assertIn("Restoring pop-3 or pop3 line from inetd.conf", s.runs[-1])
        # The init script of a Red Hat host, and its links, are gone again.
        self.assertFalse(os.path.exists(s.path("/etc/rc.d/init.d/quarn.init")))
        self.assertEqual(os.listdir(s.path("/etc/rc.d/rc3.d")), [])


if __name__ == "__main__":
    unittest.main()
