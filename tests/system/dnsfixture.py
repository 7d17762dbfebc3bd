"""A real name server for the system tests: dnsmasq on a loopback address of
its own, port 53, answering only the records a test gives it."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


def can_run():
    return os.path.exists(DNSMASQ) and os.geteuid() == 0


def _query(addr, name, qtype=1):
    """One UDP query; True when the server answers at all."""
    qid = 0x5151
    msg = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        msg += bytes([len(label)]) + label.encode()
    msg += b"\0" + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        try:
            s.sendto(msg, (addr, 53))
            data, _ = s.recvfrom(4096)
            return data[:2] == msg[:2]
        except OSError:
            return False


class NameServer:
    def __init__(self, addr, records):
        self.addr = addr
        self.dir = tempfile.mkdtemp(prefix="qndns-")
        args = [DNSMASQ, "--keep-in-foreground", "--no-resolv", "--no-hosts",
                "--bind-interfaces", "--listen-address=" + addr, "--port=53",
                "--pid-file=", "--user=root", "--conf-file=/dev/null",
                "--log-facility=" + os.path.join(self.dir, "dnsmasq.log")]
        self.proc = subprocess.Popen(args + list(records), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not _query(addr, "probe.invalid"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("dnsmasq did not start on " + addr)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
