"""SMTP peers for the system tests of the outbound side: a small SMTP
server that takes mail on a loopback address and records every byte it is
sent (a transcript per connection), with replies the test chooses; and a
line proxy that, after its own first line, reads a request "connect <ip>
<port>" and relays the connection there, as proxies of the waitline kind do.

Both run in threads of the test process and are stopped by the test."""

import socket
import threading
import time


class Sink:
    """An SMTP server on (addr, port).  replies maps a verb (the first word
    of a command in upper case) to the replies given in turn, the last one
    repeating; a reply may hold several lines joined by CR LF, and the text
    "<close>" closes the connection instead; "<silent>" sends nothing.
    With pipelining the EHLO reply offers PIPELINING; without it the sink
    notes every command a client sent before the reply to the one before
    (unasked_pipelining).  data_end may be a list of replies given in turn,
    like those of replies."""

    def __init__(self, addr, port=25, greeting="220 sink.test ESMTP",
                 ehlo=("250-sink.test", "250-8BITMIME", "250-DSN", "250 SIZE"),
                 replies=None, data_end="250 queued", pipelining=False):
        self.greeting = greeting
        if pipelining:
            ehlo = tuple(ehlo[:-1]) + ("250-PIPELINING",) + tuple(ehlo[-1:])
        self.pipelining = pipelining
        self.unasked_pipelining = 0
        self.ehlo = "\r\n".join(ehlo)
        self.replies = {k: list(v) for k, v in (replies or {}).items()}
        self.data_end = list(data_end) if isinstance(data_end, (list, tuple)) else [data_end]
        self.transcripts = []
        self.txns = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.stopping = False
        self.conns = []
        self.open = 0      # connections open now
        self.max_open = 0  # and the most that were open at once
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(None)
            with self.lock:
                self.transcripts.append(bytearray())
                index = len(self.transcripts) - 1
                self.conns.append(c)
                self.open += 1
                self.max_open = max(self.max_open, self.open)
            threading.Thread(target=self._serve, args=(c, index), daemon=True).start()

    def _reply_for(self, verb):
        with self.lock:
            queue = self.replies.get(verb)
            if queue:
                return queue.pop(0) if len(queue) > 1 else queue[0]
        return {"EHLO": self.ehlo, "HELO": "250 sink.test", "DATA": "354 go ahead",
                "QUIT": "221 bye", "STARTTLS": "454 not now"}.get(
                    verb, "250 ok" if verb in ("MAIL", "RCPT", "RSET") else "500 what")

    def _say(self, c, text):
        if text == "<close>":
            c.close()
            return False
        if text == "<silent>":
            return True
        c.sendall((text + "\r\n").encode())
        return True

    def _data_end_reply(self):
        with self.lock:
            q = self.data_end
            return q.pop(0) if len(q) > 1 else q[0]

    def _serve(self, c, index):
        try:
            self._dialogue(c, index)
        finally:
            with self.lock:
                self.open -= 1

    def _dialogue(self, c, index):
        buf = b""
        data = False
        cur = None
        try:
            if self.greeting and not self._say(c, self.greeting):
                return
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    return
                with self.lock:
                    self.transcripts[index] += chunk
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    line = line.rstrip(b"\r").decode("latin-1")
                    if data:
                        if line == ".":
                            data = False
                            if cur is not None:
                                with self.lock:
                                    cur["done"] = True
                            if not self._say(c, self._data_end_reply()):
                                return
                        elif cur is not None:
                            with self.lock:
                                cur["data"].append(line)
                        continue
                    verb = line.split(" ", 1)[0].split(":", 1)[0].upper()
                    if not self.pipelining and b"\n" in buf:
                        with self.lock:
                            self.unasked_pipelining += 1
                    reply = self._reply_for(verb)
                    with self.lock:
                        if verb == "MAIL":
                            cur = {"from": line.split(":", 1)[-1].strip(), "rcpts": [],
                                   "data": None, "done": False}
                            self.txns.append(cur)
                        elif verb == "RCPT" and cur is not None and reply.startswith("2"):
                            cur["rcpts"].append(line.split(":", 1)[-1].strip().strip("<>"))
                    if verb == "DATA" and reply.split("\r\n")[-1].startswith("3"):
                        data = True
                        if cur is not None:
                            with self.lock:
                                cur["data"] = []
                    if not self._say(c, reply):
                        return
                    if verb == "QUIT":
                        c.close()
                        return
        except OSError:
            return

    def text(self, i=None):
        """What connection i was sent (all of them joined when i is None)."""
        with self.lock:
            if i is None:
                return b"".join(bytes(t) for t in self.transcripts).decode("latin-1")
            if i >= len(self.transcripts):
                return ""
            return bytes(self.transcripts[i]).decode("latin-1")

    def wait_closed(self, timeout=10):
        """Waits (bounded) until every connection so far has ended, so that
        a client which leaves without reading the last reply has had all it
        sent recorded."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.transcripts and self.open == 0:
                    return True
            time.sleep(0.01)
        return False

    def connections(self):
        with self.lock:
            return len(self.transcripts)

    def transactions(self):
        """What the clients sent, one dict per MAIL command in the order they
        came: "from", "rcpts" (in order), "data" (the lines between DATA and
        ".", as sent, or None when no data followed), "done" (the final "."
        came, so the data is whole)."""
        with self.lock:
            return [dict(t, rcpts=list(t["rcpts"]),
                         data=None if t["data"] is None else list(t["data"]))
                    for t in self.txns]

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


class LineProxy:
    """A proxy on (addr, port): says banner, reads one request line
    "connect <ip> <port>", connects there and relays both ways."""

    def __init__(self, addr, port, banner="Proxy ready"):
        self.banner = banner
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.stopping = False
        self.socks = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(None)
            self.socks.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _serve(self, c):
        try:
            if self.banner:
                c.sendall((self.banner + "\r\n").encode())
            buf = b""
            while b"\n" not in buf:
                b = c.recv(4096)
                if not b:
                    return
                buf += b
            line, rest = buf.split(b"\n", 1)
            request = line.rstrip(b"\r").decode()
            self.requests.append(request)
            words = request.split()
            far = socket.create_connection((words[1], int(words[2])), timeout=5)
            far.settimeout(None)
            self.socks.append(far)
            c.sendall(b"connected to " + words[1].encode() + b" ")
            if rest:
                far.sendall(rest)
            threading.Thread(target=self._pump, args=(far, c), daemon=True).start()
            self._pump(c, far)
        except (OSError, IndexError, ValueError):
            return

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass


def wait_until(cond, timeout=15.0, step=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)
