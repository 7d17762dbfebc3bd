"""Run by test_guard_defaults.py inside a network namespace of its own
(unshare -n), where the fixed default ports are free: quarnguard with no
port setting at all watches quarnmta on 25 and quarnbox on 110, listens on
7110, and mails its alerts to port 25, where quarnmta delivers them.
Exits 0 when every check holds; a failed check raises."""

import fcntl
import os
import signal
import socket
import struct
import sys

from qnharness import read, wait_for
from guardfixture import Suite, greeting


def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, req))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def main():
    loopback_up()
    s = Suite({"smtp_port": None, "pop_port": None, "qnsvr_port": None,
               "authent_method": "brindle"}, sink=False)
    try:
        s.watch("quarnmta", sysadmin="admin@mail.example.test")
        s.watch("quarnbox")
        status, out = s.start()
        assert status == 0, out
        log = s.log()
        for text in ("** Checking quarnmta for QUARNMTA on 127.0.0.1:25",
                     "** Checking quarnbox for QUARNBOX on 127.0.0.1:110",
                     "** Listening for qnadmin on port 7110"):
            assert text in log, text
        assert "QUARNMTA" in wait_for(lambda: greeting(25), what="quarnmta on 25")
        assert wait_for(lambda: greeting(110), what="quarnbox on 110").startswith("+OK")
        assert wait_for(lambda: greeting(7110), what="the port on 7110").startswith("hash ")
        status, out = s.start()
        assert status == 1 and "quarnguard is already active!!" in out, out

        mta = s.wait_pid("quarnmta")
        os.kill(mta, signal.SIGKILL)
        s.wait_pid("quarnmta", other_than=mta)
        # The alert goes to port 25 of this host, where the new quarnmta
        # takes it and delivers it.
        box = wait_for(lambda: read(os.path.join(s.mail, "admin")), timeout=30,
                       what="the alert in the mailbox")
        assert "Subject: Process terminated" in box, box
        s.wait_log("** Alert sent to admin@mail.example.test")
    finally:
        s.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
