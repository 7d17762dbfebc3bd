"""Run by test_cast_smtp.py inside mount and network namespaces of its own
(unshare -m -n): the name server of this host becomes one on 127.0.0.1 that
takes queries and never answers, and the list server, whose SMTP host is a
name, must go on answering on its administration port and obey its exit
file while the lookup waits.  Exits 0 when every check holds; a failed
check raises."""

import os
import socket
import subprocess
import sys
import tempfile

from castharness import Cast
from guard_default_ports import loopback_up
from qnharness import free_port, wait_for

POST = "From: owner@lists.example.test\nSubject: a post\n\nbody\n"


def main():
    loopback_up()
    conf = tempfile.NamedTemporaryFile("w", prefix="qnresolv-", delete=False)
    conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    c = Cast(lists="list big\n")
    try:
        # A copy kept while nothing listens on the SMTP port ...
        c.settings["quarncast_smtp_host"] = "127.0.0.1:%d" % free_port()
        c.write_conf()
        msg = os.path.join(c.root, "msg.txt")
        with open(msg, "w") as f:
            f.write(POST)
        status, out = c.tool(["send", "-list", "big", msg, "a@x.test"])
        assert status == 0, out
        # ... is tried again by the server, now through a name.
        c.settings["quarncast_smtp_host"] = "mail.slow.test:2525"
        c.write_conf()
        c.start()
        silent.settimeout(20)
        query, _ = silent.recvfrom(512)
        assert b"\x04mail\x04slow\x04test\x00" in query, query
        cl = c.connect()
        first = cl.line(timeout=5)
        assert first.startswith("hash "), first
        cl.send("xtrauth\r\n")
        assert cl.line(timeout=5) == "token " + first.split()[1]
        with open(c.exitfile, "w"):
            pass
        assert c.proc.wait(timeout=15) == 0
        assert not os.path.exists(c.pidfile)
    finally:
        c.cleanup()
        silent.close()
        os.unlink(conf.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
