"""cast_e2e_bench.py - one post, sent with smtplib to the real quarnmta for
a list of N local members (default 1,000) of the real quarncast: the
seconds until every member's mailbox holds it, the list server's own
sending time (its log line "Post sent to N members in S seconds") and the
processor time each of the two servers spent meanwhile.

Run by bench/run_cast_mail_bench.sh (as root: the list drop directory
belongs to nobody, whom quarnmta writes file targets as).
  python3 bench/cast_e2e_bench.py [members] [send_faster]
"""

import os
import re
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
from castharness import ListHost  # noqa: E402
from qnharness import wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    members = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    faster = len(sys.argv) > 2 and sys.argv[2] == "1"
    lists = "list news\n" + ("send_faster true\n" if faster else "")
    h = ListHost(1, settings={"quarncast_log_level": "warn", "log_level": "error"}, lists=lists)
    try:
        os.makedirs(h.path("news"), exist_ok=True)
        with open(h.path("news", "users.lst"), "w") as f:
            for i in range(members):
                f.write("u:m%d@%s\tt:0\n" % (i, ListHost.DOMAIN))
        h.settings["quarncast_log_level"] = "info"
        h.write_conf()
        h.start_all()
        marker = "bench post %d" % os.getpid()
        c0, m0 = cpu(h.proc.pid), cpu(h.mta.proc.pid)
        t0 = time.monotonic()
        with smtplib.SMTP("127.0.0.1", h.smtp_port, timeout=30) as s:
            s.sendmail("m0@" + ListHost.DOMAIN, ["news@" + ListHost.DOMAIN],
                       "From: m0@%s\r\nSubject: %s\r\n\r\n%s\r\n" % (ListHost.DOMAIN, marker,
                                                                   "x" * 2000))
        names = ["m%d" % i for i in range(members)]
        left = set(names)

        def all_there():
            for n in list(left):
                try:
                    with open(os.path.join(h.mail, n)) as f:
                        if marker in f.read():
                            left.discard(n)
                except OSError:
                    pass
            return not left
        wait_for(all_there, timeout=3600, step=0.05, what="every mailbox")
        total = time.monotonic() - t0
        pattern = r"Post sent to (\d+) members in ([0-9.]+) seconds"
        wait_for(lambda: re.search(pattern, h.log()), timeout=60, what="the end of the send")
        c1, m1 = cpu(h.proc.pid), cpu(h.mta.proc.pid)
        sent = re.findall(pattern, h.log())
        print("%d members%s: all mailboxes after %.2f s; list server sending %s s; "
              "processor time quarncast %.2f s, quarnmta %.2f s"
              % (members, " (batches of 100)" if faster else " (one per transaction)", total,
                 sent[-1][1] if sent else "?", c1 - c0, m1 - m0))
    finally:
        h.stop()
        h.mta.stop()
        h.cleanup()


if __name__ == "__main__":
    main()
