"""quarnmta's ETRN over a real connection, against queue files on disk.

Queue files are put into the work directory before the server starts, the
way the queue leaves them; the server finds them at start-up.  ETRN then
makes the domain's entries due and says how many, a domain asked for again
by the same client within the throttle is refused with 458, as is a fourth
domain from one address within a minute, a large queue is scanned a slice
per loop pass while other clients are served, and the scan of a client that
hangs up before its answer is withdrawn.
"""

import os
import socket
import time
import unittest

from qnharness import Client, MtaTestCase, wait_for, wait_log
from smtpsink import Sink, wait_until


def greeted(test, mta):
    c = test.client(mta)
    test.assertTrue(c.line().startswith("220 "))
    return c


def greeted_from(test, mta, source):
    s = socket.create_connection(("127.0.0.1", mta.port), timeout=10, source_address=(source, 0))
    c = Client(s)
    test.addCleanup(c.close)
    test.assertTrue(c.line().startswith("220 "))
    return c


def ask(client, line, timeout=10):
    client.send(line + "\r\n")
    return client.reply(timeout)


def write_pair(work, n, rcpt, attempts=1, last=None, status="451 later", arrived=None):
    now = int(time.time())
    last = now - 10 if last is None else last
    arrived = now if arrived is None else arrived
    with open(os.path.join(work, "q_%d.itm" % n), "w") as f:
        f.write("Subject: queued\n\nbody\n")
    with open(os.path.join(work, "q_%d.idx" % n), "w") as f:
        f.write("comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\n"
                "itmsize: 23\nmsgid: %d@client.test\ndomain: client.test\n"
                "lastdate: %d\nlasttime: 01/01 00:00:00\narrived: %d\n"
                "revpath: <alice@example.org>\nflags: 0\nenvid: ?\n"
                "fwd: %s %d %d ? 0 %s\n" % (n, now, arrived, rcpt, attempts, last, status))


class Etrn(MtaTestCase):

    def test_etrn_answers_with_the_entries_made_due(self):
        peer = Sink("127.0.0.1", port=0)
        self.addCleanup(peer.stop)
        m = self.make_mta({"suspend_domain": "held.test", "suspend_domain_timeout": "0",
                           "gateway": ["%s [127.0.0.1]:%d" % (d, peer.port)
                                       for d in ("etrn.test", "other.test", "held.test")]},
                          start=False)
        write_pair(m.work, 1, "<a@etrn.test>")
        write_pair(m.work, 2, "<b@Etrn.Test>")
        write_pair(m.work, 3, "<c@other.test>")
        write_pair(m.work, 4, "<d@held.test>", attempts=0, last=0, status="None")
        m.start()
        c = greeted(self, m)
        self.assertEqual(ask(c, "EHLO client.test")[-1], "250 HELP")
        self.assertEqual(ask(c, "ETRN etrn.test"),
                         ["250 Command ETRN OK. 2 messages queued for etrn.test"])
        wait_log(m, "** 2 messages ETRNed for domain etrn.test")
        # The same domain again from the same address: refused for now.
        self.assertEqual(ask(c, "ETRN @etrn.test"), [
            "458 Unable to queue messages for @etrn.test: ETRN for it was asked less than "
            "60 seconds ago, try later"])
        self.assertEqual(ask(c, "ETRN @other.test"),
                         ["250 Command ETRN OK. 1 messages queued for @other.test"])
        # A held domain's mail waits for its ETRN.
        self.assertEqual(ask(c, "ETRN held.test"),
                         ["250 Command ETRN OK. 1 messages queued for held.test"])
        # A fourth domain within the minute comes from another address.
        c2 = greeted_from(self, m, "127.0.0.2")
        self.assertEqual(ask(c2, "ETRN nowhere.test"),
                         ["251 Command ETRN OK. No messages for nowhere.test"])
        self.assertEqual(ask(c, "ETRN ab"), [
            "459 Command ETRN will have no effect: messages already being sent to ab"])
        self.assertEqual(ask(c, "ETRN *"), [
            "459 Command ETRN will have no effect: messages already being sent to *"])
        self.assertEqual(ask(c, "ETRNX"), ["250 OK"])
        self.assertEqual(ask(c, "QUIT")[0][:4], "221 ")
        # The forced mail goes out, and its queue files with it.
        wait_until(lambda: peer.text().count("\r\n.\r\n") == 4, what="the ETRNed mail")
        rcpts = sorted(r[8:] for r in peer.text().split("\r\n") if r.startswith("RCPT TO:"))
        self.assertEqual(rcpts, ["<a@etrn.test>", "<b@Etrn.Test>",
                                 "<c@other.test>", "<d@held.test>"])
        wait_until(lambda: not [f for f in os.listdir(m.work) if f.startswith("q_")],
                   what="the queue files to go")

    def test_a_large_queue_is_scanned_while_others_are_served(self):
        m = self.make_mta(start=False)
        count = 600
        for n in range(1, count + 1):
            write_pair(m.work, n, "<u%d@big.test>" % n)
        m.start()
        c = greeted(self, m)
        other = greeted(self, m)
        c.send("ETRN big.test\r\n")
        # Another client is answered meanwhile.
        self.assertEqual(ask(other, "NOOP"), ["250 Command NOOP OK"])
        self.assertEqual(c.reply(timeout=30),
                         ["250 Command ETRN OK. %d messages queued for big.test" % count])
        # The connection carries on after its answer.
        self.assertEqual(ask(c, "NOOP"), ["250 Command NOOP OK"])

    def test_one_address_may_ask_for_three_domains_a_minute(self):
        m = self.make_mta()
        c = greeted(self, m)
        for d in ("one.test", "two.test", "three.test"):
            self.assertEqual(ask(c, "ETRN " + d), ["251 Command ETRN OK. No messages for " + d])
        # Each new domain costs the server a scan of the queue: a fourth
        # within the minute is refused, from any connection of the address.
        self.assertEqual(ask(c, "ETRN four.test"), [
            "458 Unable to queue messages for four.test: too many ETRN requests from you, "
            "try later"])
        again = greeted(self, m)
        self.assertEqual(ask(again, "ETRN five.test")[0][:4], "458 ")
        self.assertEqual(ask(again, "ETRN one.test")[0][:4], "458 ")
        # Another address is not held up by it.
        other = greeted_from(self, m, "127.0.0.2")
        self.assertEqual(ask(other, "ETRN four.test"),
                         ["251 Command ETRN OK. No messages for four.test"])
        self.assertNotIn("ETRNed for domain five.test", m.log())

    def test_a_client_that_goes_has_its_scan_withdrawn(self):
        m = self.make_mta(start=False)
        # Lines of another domain only: an ETRN reads every file again.
        for n in range(1, 2001):
            write_pair(m.work, n, "<u%d@big.test>" % n)
        m.start()
        first = greeted(self, m)
        first.send("ETRN none1.test\r\n")
        # The second scan waits behind the first; its client does not wait.
        gone = greeted(self, m)
        gone.send("ETRN none2.test\r\n")
        gone.close()
        self.assertEqual(first.reply(timeout=30),
                         ["251 Command ETRN OK. No messages for none1.test"])
        wait_for(lambda: "ETRN for none2.test withdrawn: the client went" in m.log(),
                 what="the withdrawal")
        self.assertEqual(ask(first, "NOOP"), ["250 Command NOOP OK"])
        self.assertNotIn("ETRNed for domain none2.test", m.log())

    def test_etrn_relay_hosts_are_tried_unless_etrnx(self):
        relay = Sink("127.0.0.1", port=0)
        self.addCleanup(relay.stop)
        m = self.make_mta({"etrn_relay": "127.0.0.1:%d" % relay.port})
        c = greeted(self, m)
        self.assertEqual(ask(c, "ETRN relay.test"),
                         ["251 Command ETRN OK. No messages for relay.test"])
        # The relay host gets the packet, one command per reply.
        wait_for(lambda: "QUIT\r\n" in relay.text(0), what="the relayed packet")
        self.assertEqual(relay.text(0), "EHLO mail.example.test\r\nETRNX\r\n"
                                        "ETRN relay.test\r\nQUIT\r\n")
        self.assertEqual(ask(c, "ETRNX"), ["250 OK"])
        self.assertEqual(ask(c, "ETRN quiet.test"),
                         ["251 Command ETRN OK. No messages for quiet.test"])
        self.assertEqual(ask(c, "NOOP"), ["250 Command NOOP OK"])
        self.assertEqual(relay.connections(), 1)
        self.assertNotIn("EHLO quiet.test", m.log())


if __name__ == "__main__":
    unittest.main()
