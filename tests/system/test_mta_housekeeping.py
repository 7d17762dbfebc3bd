"""quarnmta's housekeeping as it shows on disk: the statistics dump of the
first housekeeping cycle, the day's statistics block written at a stop, the
queue pairs moved when hash_qfiles changes between runs, and the message of
an unfinished connection kept aside for exactly one restart.

The queue pairs the tests place are for a suspended domain, so that no
scheduler sends them while the test looks at them.
"""

import os
import smtplib
import stat
import time

from qnharness import MtaTestCase, read, wait_for, wait_log

# Arrived now: a held domain's line waits suspend_domain_timeout (two days)
# from its arrival, so no scheduler sends it while a test looks at it.
ENVELOPE = (
    "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\nitmsize: 5\n"
    "msgid: x\ndomain: d\nlastdate: %d\nlasttime: x\narrived: %d\n"
    "revpath: <a@b.test>\nflags: 0\nenvid: ?\n"
    "fwd: <bob@held.test> 0 0 ? 0 None\n") % (int(time.time()), int(time.time()))


def ddmm(t=None):
    lt = time.localtime(t)
    return "%02d%02d" % (lt.tm_mday, lt.tm_mon)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class HousekeepingTestCase(MtaTestCase):

    def make(self, settings=None, start=True):
        s = {"suspend_domain": "held.test"}
        s.update(settings or {})
        return self.make_mta(s, start=start)

    def restart(self, m, settings=None):
        m.stop()
        self.assertEqual(m.proc.returncode, 0, m.stdout())
        if settings:
            m.settings.update(settings)
            m.write_conf()
        m.start()


class Statistics(HousekeepingTestCase):

    def test_first_dump_then_the_days_block_at_a_stop(self):
        days = {ddmm()}
        m = self.make()
        days.add(ddmm())
        # The first housekeeping cycle dumps at once.
        dmp = wait_for(lambda: [p for p in (m.work + "qn%s.dmp" % d for d in days)
                                if "(first one since startup)" in read(p)],
                       what="the first statistics dump")[0]
        text = read(dmp)
        self.assertIn("----------- Stats dump at ", text)
        self.assertIn("Uptime: 0 days, 00 hours, ", text)
        self.assertIn("DNS: 0 lookups, 0 cache hits, 0 successes, 0 fails\n", text)
        self.assertIn("Messages: Total in 0, local 0, remote 0, failed 0, and 0 qfiles remain. "
                      "Received 0 kb, Sent 0 kb\n", text)
        self.assertEqual(mode(dmp), 0o600)

        c = self.client(m)
        self.assertTrue(c.line().startswith("220 "))
        c.send("HELO client.test\r\nQUIT\r\n")
        self.assertTrue(c.closed())
        m.stop()
        self.assertEqual(m.proc.returncode, 0)
        days.add(ddmm())
        found = [d for d in days if os.path.exists(m.work + "qn%s.sta" % d)]
        self.assertEqual(len(found), 1, found)
        d = found[0]
        sta = read(m.work + "qn%s.sta" % d)
        self.assertTrue(sta.startswith(
            "Message Statistics for day %s of month %s\n" % (d[:2], d[2:])), sta)
        for label in ("Messages     received: 0\n", "Messages local/remote: 0\n",
                      "Messages    delivered: 0\n", "Messages      sent on: 0\n",
                      "Messages      gave up: 0\n", "Messages      pending: 0\n",
                      "Messages   to unknown: 0\n", "Messages   incomplete: 0\n",
                      "Messages     rejected: 0\n"):
            self.assertIn(label, sta)
        # The bytes the client sent and read, each one number of kilobytes.
        self.assertRegex(sta, r"\nTotal kbytes read: \d+   Total kbytes written \d+\n")
        # The retry table: one row per attempt count.
        for n in range(20):
            self.assertIn("%5d messages were sent after %2d retries\n" % (0, n), sta)
        self.assertEqual(mode(m.work + "qn%s.sta" % d), 0o600)


    def test_the_data_dump_is_private(self):
        m = self.make({"dump_data": "true"})
        dump = m.work + "quarnmtadump1.log"
        wait_for(lambda: os.path.exists(dump), what="the data dump")
        self.assertEqual(mode(dump), 0o600)


class StartUpFiles(HousekeepingTestCase):

    def place_pair(self, directory, n):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "q_%d.idx" % n), "w") as f:
            f.write(ENVELOPE)
        with open(os.path.join(directory, "q_%d.itm" % n), "w") as f:
            f.write("message %d\n" % n)

    def test_switching_hash_qfiles_moves_the_pairs_both_ways(self):
        m = self.make(start=False)
        self.place_pair(m.work, 7)
        self.place_pair(m.work, 1234)
        m.settings["hash_qfiles"] = "true"
        m.write_conf()
        m.start()
        for n, sub in ((7, "07"), (1234, "34")):
            self.assertEqual(read(m.work + "%s/q_%d.itm" % (sub, n)), "message %d\n" % n)
            self.assertEqual(read(m.work + "%s/q_%d.idx" % (sub, n)), ENVELOPE)
            self.assertFalse(os.path.exists(m.work + "q_%d.idx" % n))
            self.assertFalse(os.path.exists(m.work + "q_%d.itm" % n))

        self.restart(m, {"hash_qfiles": "false"})
        for n in (7, 1234):
            self.assertEqual(read(m.work + "q_%d.itm" % n), "message %d\n" % n)
            self.assertEqual(read(m.work + "q_%d.idx" % n), ENVELOPE)
        # The emptied subdirectories are gone.
        self.assertEqual([d for d in os.listdir(m.work) if len(d) == 2 and d.isdigit()], [])

    def test_what_start_up_does_to_the_work_directory_is_in_the_log(self):
        m = self.make(start=False)
        self.place_pair(m.work, 7)
        with open(m.work + "q_8.idx", "w") as f:
            f.write("not an envelope\n")
        with open(m.work + "q_8.itm", "w") as f:
            f.write("message 8\n")
        with open(m.work + "q_9.itm", "w") as f:
            f.write("message 9, no envelope\n")
        with open(m.work + "q_10.idx.tmp", "w") as f:
            f.write(ENVELOPE)
        m.start()
        log = wait_log(m, "** Un-hashing qfiles...", "** Done un-hashing qfiles...",
                       "*** Warning *** Cannot read back qfile 8, moving it aside",
                       "*** Warning *** Message file %sq_9.itm has no envelope, moving it aside"
                       % m.work,
                       "** Removing unfinished qfile %sq_10.idx.tmp" % m.work)
        # After the log's own header, which opens it.
        self.assertLess(log.index("logfile commenced"), log.index("Un-hashing qfiles"))

    def test_an_unfinished_message_survives_exactly_one_restart(self):
        m = self.make(start=False)
        with open(m.work + "m_7.tmp", "w") as f:
            f.write("Subject: cut short\n\nhalf a mess")
        with open(m.work + "m_7.env", "w") as f:
            f.write("envelope\n")
        m.start()
        self.assertEqual(read(m.work + "crashm_7.tmp"), "Subject: cut short\n\nhalf a mess")
        self.assertFalse(os.path.exists(m.work + "m_7.tmp"))
        self.assertFalse(os.path.exists(m.work + "m_7.env"))
        self.restart(m)
        self.assertFalse(os.path.exists(m.work + "crashm_7.tmp"))


class MailBomb(HousekeepingTestCase):

    def test_past_bomb_max_copies_are_kept_and_the_administrator_told_once(self):
        m = self.make({"authent_method": "brindle", "sysadmin": "admin@held.test"},
                      start=False)
        bombs = os.path.join(m.root, "bombs") + "/"
        os.makedirs(bombs)
        m.settings["bomb_dir"] = bombs
        m.write_conf()
        m.start()
        with smtplib.SMTP("127.0.0.1", m.port, timeout=30) as s:
            s.ehlo("client.example.test")
            for i in range(52):
                s.sendmail("alice@example.org", ["bob@mail.example.test"],
                           "Subject: n%d\r\n\r\nbody %d\r\n" % (i, i))
        # Fifty reach the mailbox; the 51st and 52nd are kept aside.
        drop = read(m.mail + "bob")
        self.assertEqual(drop.count("\nSubject: n"), 50)
        self.assertNotIn("Subject: n50\n", drop)
        self.assertEqual(sorted(os.listdir(bombs)), ["bomb001.ded", "bomb002.ded"])
        first = read(bombs + "bomb001.ded")
        self.assertTrue(first.startswith("From: alice@example.org\nTo: bob@mail.example.test\n"),
                        first[:200])
        self.assertIn("Subject: n50\n", first)
        self.assertEqual(mode(bombs + "bomb001.ded"), 0o600)

        def notices():
            out = []
            for idx in os.listdir(m.work):
                if idx.startswith("q_") and idx.endswith(".itm"):
                    text = read(m.work + idx)
                    if "Subject: Possible mail bomb" in text:
                        out.append(text)
            return out
        found = wait_for(notices, what="the notice in the queue")
        self.assertEqual(len(found), 1)
        self.assertIn("To: <admin@held.test>\n", found[0])
        self.assertIn("from alice@example.org to bob@mail.example.test", found[0])
        self.assertIn("dumped to the file %sbomb001.ded." % bombs, found[0])


if __name__ == "__main__":
    import unittest
    unittest.main()
