"""Name servers for the system tests on loopback addresses of their own,
port 53: a real dnsmasq answering only the records a test gives it, and a
small scripted one that answers over TCP the way a test says (a failure, a
malformed reply, nothing at all) where no real server behaves so on demand."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"



def loopback(host):
    """A loopback address of this test process: 127.<x>.<y>.<host>, with x and
    y taken from the process id, so that test runs side by side on one
    machine never share a name server."""
    pid = os.getpid()
    return "127.%d.%d.%d" % ((pid // 250) % 250 + 1, pid % 250 + 1, host)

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


# --- the scripted server --------------------------------------------------------

def question(query):
    """(id, name, qtype) of a DNS query."""
    qid = struct.unpack(">H", query[:2])[0]
    labels, i = [], 12
    while i < len(query) and query[i]:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode(errors="replace"))
        i += 1 + n
    qtype = struct.unpack(">H", query[i + 1:i + 3])[0] if i + 3 <= len(query) else 0
    return qid, ".".join(labels), qtype


def _wire_name(name):
    out = b""
    for label in name.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def reply(query, rcode=0, ptr=None, rdlength=None):
    """A reply echoing the query's question: the reply code, optionally one
    PTR answer, or (rdlength) one record whose length claims that many bytes."""
    qid, name, qtype = question(query)
    answers = 1 if (ptr or rdlength) else 0
    msg = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, answers, 0, 0)
    msg += _wire_name(name) + struct.pack(">HH", qtype, 1)
    if ptr:
        target = _wire_name(ptr)
        msg += b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 60, len(target)) + target
    elif rdlength:
        msg += b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, rdlength) + b"x" * rdlength
    return msg


class ScriptedServer:
    """A DNS server over TCP on addr port 53 whose answer to each query is
    answer(query): the reply bytes, None to say nothing (the connection stays
    open), or b"" to close the connection.  answer may be replaced while the
    server runs; queries counts the queries seen."""

    def __init__(self, addr, answer):
        self.answer = answer
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 53))
        self.sock.listen(64)
        self.sock.settimeout(0.1)  # so that the accepting thread sees stop()
        self.stopping = False
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(None)
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        buf = b""
        try:
            while True:
                data = c.recv(4096)
                if not data:
                    return
                buf += data
                while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
                    n = struct.unpack(">H", buf[:2])[0]
                    query, buf = buf[2:2 + n], buf[2 + n:]
                    self.queries += 1
                    out = self.answer(query)
                    if out is None:
                        continue
                    if out == b"":
                        c.close()
                        return
                    c.sendall(struct.pack(">H", len(out)) + out)
        except OSError:
            return

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
