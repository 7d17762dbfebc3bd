"""The outbound side against real peers: a real name server (dnsmasq)
serves the mail exchangers of test domains, which are SMTP peers of the
test (smtpsink.py) on loopback addresses, port 25.  Queue files are written
with the built que_add (qn_outbound queue) before the server starts; the
server takes them into its queue at start-up and sends them with the real
client through the real resolver, channels and loop; the peers'
transcripts show what went over the wire and the log what became of each
attempt."""

import os
import subprocess
import unittest

from dnsfixture import NameServer, can_run, loopback
from qnharness import BUILD, MtaTestCase, wait_log
from smtpsink import LineProxy, Sink, wait_until

# Addresses of this test process (taken from its process id), so that runs
# side by side on one machine never share a name server or a peer.
NS_ADDR = loopback(156)
NET = loopback(0)[:-1]
DRIVER = os.path.join(BUILD, "tests", "qn_outbound")

MESSAGE = (b"Received: from client.test by mail.example.test with SMTP\n"
           b"Message-ID: <1@client.test>\n"
           b"Subject: outbound\n"
           b"\n"
           b"..a line that began with a dot\n"
           b"a stray\rcarriage return\n"
           b"\xe9t\xe9 8-bit text\n"
           b"the last line has no end")

WIRE = ("Received: from client.test by mail.example.test with SMTP\r\n"
        "Message-ID: <1@client.test>\r\n"
        "Subject: outbound\r\n"
        "\r\n"
        "..a line that began with a dot\r\n"
        "a stray\r\ncarriage return\r\n"
        "\xe9t\xe9 8-bit text\r\n"
        "the last line has no end\r\n"
        ".\r\n")


@unittest.skipUnless(can_run() and os.path.exists(DRIVER), "needs dnsmasq and root for port 25")
class OutboundThroughExchangers(MtaTestCase):

    @classmethod
    def setUpClass(cls):
        cls.ns = NameServer(NS_ADDR, [
            "--local=/test/",
            "--mx-host=two.test,mx1.two.test,1", "--mx-host=two.test,mx2.two.test,2",
            f"--host-record=mx1.two.test,{NET}1", f"--host-record=mx2.two.test,{NET}2",
            "--mx-host=skip.test,mx1.skip.test,1", "--mx-host=skip.test,mx2.skip.test,2",
            "--host-record=mx1.skip.test,127.0.0.77", f"--host-record=mx2.skip.test,{NET}3",
            "--mx-host=reuse.test,mx.reuse.test,5", f"--host-record=mx.reuse.test,{NET}4",
            "--mx-host=proxied.test,mx.proxied.test,5",
            f"--host-record=mx.proxied.test,{NET}10",
        ])

    @classmethod
    def tearDownClass(cls):
        cls.ns.stop()

    # --- helpers ---------------------------------------------------------------

    def sink(self, addr, **kw):
        s = Sink(addr, **kw)
        self.addCleanup(s.stop)
        return s

    def mta(self, **settings):
        base = {"dns_host": NS_ADDR, "use_fromsize": "true"}
        base.update(settings)
        return self.make_mta(base, start=False)

    def queue(self, m, rcpts, sender="<alice@example.org>", flags=0, envid=None,
              message=MESSAGE):
        path = os.path.join(m.root, "message.txt")
        with open(path, "wb") as f:
            f.write(message)
        args = [DRIVER, "queue", "-i", m.conf, "--msg", path, "--from", sender,
                "--flags", str(flags)]
        if envid:
            args += ["--envid", envid]
        for r in rcpts:
            args += ["--to", r]
        out = subprocess.run(args, env=m.env(), cwd=m.root, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout)
        return int(out.stdout.split()[-1])

    def start_server(self, m):
        """Starts the server on the queue files written so far."""
        m.start()

    def result_of(self, m, what):
        """The result the attempt of slot 0 recorded, once it is there."""
        def find():
            for line in m.log().splitlines():
                if "send_bounce called" in line and what in line:
                    return line.split("send_bounce called ", 1)[1].strip()
            return None
        return wait_until(find, what="the result " + what)

    # --- the tests ---------------------------------------------------------------

    def test_the_second_exchanger_takes_the_mail_when_the_first_refuses(self):
        refuser = self.sink(f"{NET}1", greeting="554 not here")
        taker = self.sink(f"{NET}2")
        m = self.mta()
        self.queue(m, ["<c@two.test>,rfc822;c@two.test,48"], flags=5, envid="x")
        self.start_server(m)
        got = wait_until(lambda: "QUIT\r\n" in taker.text(0) and taker.text(0),
                         what="the message at the second exchanger")
        self.assertEqual(refuser.text(0), "")  # refused at its greeting: not one command
        size = len(MESSAGE)
        head = got[:got.index("DATA\r\n")]
        self.assertEqual(head,
                         "EHLO mail.example.test\r\n"
                         "MAIL FROM:<alice@example.org> BODY=8BITMIME RET=HDRS ENVID=x "
                         "SIZE=%d\r\n"
                         "RCPT TO:<c@two.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;c@two.test\r\n"
                         % size)
        self.assertEqual(got[len(head) + 6:], WIRE + "QUIT\r\n")
        self.assertEqual(self.result_of(m, "250 queued"),
                         f"4, 250 queued (from two.test:{NET}2)")
        self.assertIn("Connection refused (554 not here)", m.log())

    def test_an_invalid_domain_fails_the_recipient(self):
        m = self.mta()
        self.queue(m, ["<c@nowhere.test>"])
        self.start_server(m)
        self.assertEqual(self.result_of(m, "nowhere.test"),
                         "2, 512X could not look up destination domain (nowhere.test), "
                         "invalid domain name")

    def test_an_exchanger_on_a_127_0_0_address_is_passed_over(self):
        taker = self.sink(f"{NET}3")
        m = self.mta()
        self.queue(m, ["<c@skip.test>"])
        self.start_server(m)
        wait_until(lambda: "QUIT\r\n" in taker.text(0), what="the message at the exchanger")
        self.assertEqual(self.result_of(m, "skip.test"),
                         f"4, 250 queued (from skip.test:{NET}3)")
        log = m.log()
        self.assertIn("MX lookup for skip.test resolved to a 127.0.0.* address, which is "
                      "invalid.", log)
        self.assertNotIn("Connection opened to 127.0.0.77", log)

    def test_a_gateway_to_a_loopback_port_is_a_route(self):
        gw = self.sink("127.0.0.1", port=0)
        m = self.mta(gateway="gw.test [127.0.0.1]:%d" % gw.port)
        self.queue(m, ["<c@gw.test>"])
        self.start_server(m)
        wait_until(lambda: "QUIT\r\n" in gw.text(0), what="the message at the gateway")
        self.assertIn("RCPT TO:<c@gw.test>\r\n", gw.text(0))
        self.assertEqual(self.result_of(m, "gw.test"), "4, 250 queued (from gw.test:127.0.0.1)")

    def test_a_waitline_proxy_relays_to_the_exchanger(self):
        far = self.sink(f"{NET}10")
        proxy = LineProxy(f"{NET}9", 2323, banner="Proxy 1.0 ready")
        self.addCleanup(proxy.stop)
        m = self.mta(proxy_domain=f"proxied.test {NET}9:2323 waitline connect $IP 25")
        self.queue(m, ["<c@proxied.test>"])
        self.start_server(m)
        wait_until(lambda: "QUIT\r\n" in far.text(0), what="the message through the proxy")
        self.assertEqual(proxy.requests, [f"connect {NET}10 25"])
        self.assertTrue(far.text(0).startswith("EHLO mail.example.test\r\nMAIL FROM:"))
        self.assertEqual(self.result_of(m, "proxied.test"),
                         f"4, 250 queued (from proxied.test:{NET}9)")

    def test_a_second_due_message_follows_over_the_same_connection(self):
        peer = self.sink(f"{NET}4")
        # One slot for the domain at a time: the second file waits for the
        # connection of the first.
        m = self.mta(max_send_domain="1")
        self.queue(m, ["<a@reuse.test>"])
        self.queue(m, ["<b@reuse.test>"])
        self.start_server(m)
        wait_until(lambda: "QUIT\r\n" in peer.text(0), what="the end of the connection")
        got = peer.text(0)
        self.assertEqual(peer.connections(), 1)
        self.assertIn("\r\n.\r\nRSET\r\nMAIL FROM:<alice@example.org> SIZE=%d\r\nRCPT TO:<"
                      % len(MESSAGE), got)
        self.assertTrue(got.endswith("\r\n.\r\nQUIT\r\n"), got[-40:])
        self.assertEqual(sorted(r[8:r.index(">") + 1] for r in got.split("\r\n")
                                if r.startswith("RCPT TO:")),
                         ["<a@reuse.test>", "<b@reuse.test>"])
        # Both delivered: the queue is empty again.
        wait_until(lambda: not [f for f in os.listdir(m.work) if f.startswith("q_")],
                   what="the queue files to go")


def queue_files(m):
    return sorted(f for f in os.listdir(m.work) if f.startswith("q_"))


def reports(m):
    """The status reports in the queue: their message files' texts."""
    out = []
    for f in queue_files(m):
        if f.endswith(".itm"):
            text = open(os.path.join(m.work, f), encoding="latin-1").read()
            if "message/delivery-status" in text:
                out.append(text)
    return out


@unittest.skipUnless(os.path.exists(DRIVER), "needs the test program qn_outbound")
class OutboundToLoopbackPeers(MtaTestCase):
    """Routes that need no name server: the server's own domains, and
    gateway lines to peers on loopback ports.  The sender's domain is held
    (suspend_domain), so that the reports stay in the queue to be read."""

    def sink(self, **kw):
        s = Sink("127.0.0.1", port=0, **kw)
        self.addCleanup(s.stop)
        return s

    def mta(self, **settings):
        base = {"suspend_domain": "example.org"}
        base.update(settings)
        return self.make_mta(base, start=False)

    queue = OutboundThroughExchangers.queue

    def test_mail_for_an_own_domain_goes_to_the_server_itself(self):
        # As a retried local delivery or a local notice would be queued.
        m = self.mta(authent_method="brindle")
        self.queue(m, ["<bob@mail.example.test>"])
        m.start()
        mbox = os.path.join(m.mail, "bob")
        wait_until(lambda: os.path.exists(mbox) and "the last line has no end" in
                   open(mbox, encoding="latin-1").read(), what="the message in the mailbox")
        text = open(mbox, encoding="latin-1").read()
        self.assertIn("Subject: outbound\n", text)
        self.assertIn("\n.a line that began with a dot\n", text)
        wait_until(lambda: not queue_files(m), what="the queue files to go")
        wait_log(m, "local delivery from queue file")

    def test_one_delivered_and_one_refused_recipient_give_one_report(self):
        peer = self.sink(replies={"RCPT": ["250 ok", "550 no such user here"]})
        m = self.mta(gateway="gw.test [127.0.0.1]:%d" % peer.port)
        n = self.queue(m, ["<a@gw.test>", "<b@gw.test>"])
        m.start()
        wait_until(lambda: "QUIT\r\n" in peer.text(0), what="the end of the connection")
        rcpts = [r[8:] for r in peer.text(0).split("\r\n") if r.startswith("RCPT TO:")]
        self.assertEqual(sorted(rcpts), ["<a@gw.test>", "<b@gw.test>"])
        self.assertIn("\r\nDATA\r\n", peer.text(0))
        got = wait_until(lambda: reports(m), what="the report")
        wait_until(lambda: not os.path.exists(os.path.join(m.work, "q_%d.idx" % n)),
                   what="the delivered pair to go")
        self.assertEqual(len(got), 1)
        refused = rcpts[1]
        self.assertIn("Final-Recipient: rfc822;%s\nAction: failed\n" % refused, got[0])
        self.assertIn("550 no such user here (from gw.test:127.0.0.1)", got[0])
        self.assertNotIn(rcpts[0], got[0].split("message/rfc822")[0])
        self.assertIn("To: <alice@example.org>", got[0])

    def test_success_asked_of_a_peer_without_dsn_is_reported_relayed(self):
        peer = self.sink(ehlo=("250-sink.test", "250 8BITMIME"))
        m = self.mta(gateway="gw.test [127.0.0.1]:%d" % peer.port)
        self.queue(m, ["<c@gw.test>,rfc822;c@gw.test,16"])
        m.start()
        wait_until(lambda: "QUIT\r\n" in peer.text(0), what="the end of the connection")
        # No DSN parameters for a peer that did not offer them.
        self.assertIn("RCPT TO:<c@gw.test>\r\nDATA\r\n", peer.text(0))
        got = wait_until(lambda: reports(m), what="the report")
        self.assertIn("Final-Recipient: rfc822;<c@gw.test>\nAction: relayed\n", got[0])

    def test_max_send_domain_bounds_the_connections_to_a_domain(self):
        peer = self.sink()
        m = self.mta(gateway="gw.test [127.0.0.1]:%d" % peer.port, max_send_domain="2")
        for i in range(6):
            self.queue(m, ["<r%d@gw.test>" % i])
        m.start()
        wait_until(lambda: peer.text().count("\r\n.\r\n") == 6, what="the six messages")
        wait_until(lambda: not queue_files(m), what="the queue files to go")
        self.assertLessEqual(peer.max_open, 2)
        # The files beyond the limit waited for a connection of the domain.
        self.assertEqual(peer.connections(), 2)
        self.assertEqual(peer.text().count("RSET\r\n"), 4)


if __name__ == "__main__":
    unittest.main()
