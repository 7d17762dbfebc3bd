"""Connect-time checks against a real name server: the peer's reverse name
and the DNS blocklist zones, as quarnmta applies them when a client connects."""

import time
import unittest

import dnsfixture
from dnsfixture import NameServer, ScriptedServer, can_run
from qnharness import MtaTestCase, wait_for, wait_log

NS_ADDR = dnsfixture.loopback(154)
SCRIPTED_ADDR = dnsfixture.loopback(155)


@unittest.skipUnless(can_run(), "needs dnsmasq and root for port 53")
class ConnectChecks(MtaTestCase):

    @classmethod
    def setUpClass(cls):
        cls.ns = NameServer(NS_ADDR, [
            # answer for the test zones only, NXDOMAIN for the rest
            "--local=/test/", "--local=/127.in-addr.arpa/",
            "--ptr-record=1.0.0.127.in-addr.arpa,client.example.test",
            "--host-record=1.0.0.127.ban.test,127.0.0.2",
            "--host-record=1.0.0.127.reject.test,127.0.0.2",
            "--host-record=1.0.0.127.flag.test,127.0.0.2",
            "--host-record=1.0.0.127.redirect.test,127.0.0.2",
        ])

    @classmethod
    def tearDownClass(cls):
        cls.ns.stop()

    def mta(self, **settings):
        base = {"dns_host": NS_ADDR, "lookup_names": "true",
                "smtp_welcome": "$HOST greets $WHONAME"}
        base.update(settings)
        return self.make_mta(base)

    def test_reverse_name_reaches_the_connection(self):
        m = self.mta()
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets client.example.test")
        wait_for(lambda: "Event 1 (127.0.0.1 client.example.test)" in m.log(),
                 what="CE_CONNECT with the name")

    def test_without_lookup_names_the_name_is_the_address(self):
        m = self.mta(lookup_names="false")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets 127.0.0.1")
        wait_for(lambda: "Event 1 (127.0.0.1 127.0.0.1)" in m.log(), what="CE_CONNECT")

    def test_banned_by_a_zone(self):
        m = self.mta(rbl_ban="ban.test")
        c = self.client(m)
        self.assertEqual(c.line(), "551 Connection refused. Your ip number 127.0.0.1 was "
                                   "found on the ban.test RBL database")
        self.assertTrue(c.closed())

    def test_excepted_address_is_not_banned(self):
        m = self.mta(rbl_ban="ban.test", rbl_except_ip="ban.test 127.0.0.*")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets client.example.test")
        wait_for(lambda: "is on the ban.test RBL database, but has been allowed in by "
                         "rbl_except_ip command" in m.log(), what="exception line")

    def test_other_treatments_admit_and_record_the_hit(self):
        m = self.mta(rbl_reject="reject.test", rbl_flag="flag.test X-Listed: yes",
                     rbl_redirect="redirect.test quarantine@mail.example.test",
                     rbl_vanish="unlisted.test")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets client.example.test")
        log = wait_log(m, *["Connecting ip 127.0.0.1 is on the %s RBL database" % zone
                            for zone in ("reject.test", "flag.test", "redirect.test")],
                       "Doing rbl lookup for 127.0.0.1 on redirect.test",
                       "Doing rbl lookup for 127.0.0.1 on unlisted.test")
        self.assertNotIn("is on the unlisted.test RBL database", log)
        # zones are asked one after the other, the last configured first
        self.assertLess(log.index("Doing rbl lookup for 127.0.0.1 on redirect.test"),
                        log.index("Doing rbl lookup for 127.0.0.1 on unlisted.test"))

    def test_forward_from_ip_skips_the_zones(self):
        m = self.mta(rbl_ban="ban.test", forward_from_ip="127.0.0.1")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets client.example.test")
        self.assertNotIn("Doing rbl lookup for 127.0.0.1 on", m.log())


@unittest.skipUnless(can_run(), "needs root for port 53")
class BrokenNameServers(MtaTestCase):
    """The reverse lookup against a name server that fails, answers with
    garbage or says no, scripted by the test."""

    REFUSED = "551 Connection refused, reverse lookup on you failed {127.0.0.1}, Goodbye"

    @classmethod
    def setUpClass(cls):
        # a well-behaved server to move on to
        cls.ns = NameServer(NS_ADDR, [
            "--local=/test/", "--local=/127.in-addr.arpa/",
            "--ptr-record=1.0.0.127.in-addr.arpa,client.example.test"])

    @classmethod
    def tearDownClass(cls):
        cls.ns.stop()

    def scripted(self, answer):
        ns = ScriptedServer(SCRIPTED_ADDR, answer)
        self.addCleanup(ns.stop)
        return ns

    def mta(self, hosts, **settings):
        base = {"dns_host": hosts, "lookup_names": "true", "reject_no_reverse": "true",
                "smtp_welcome": "$HOST greets $WHONAME"}
        base.update(settings)
        return self.make_mta(base)

    def first_line(self, m):
        c = self.client(m)
        return c.line()

    def test_a_failed_lookup_is_asked_again_by_the_next_client(self):
        mode = {"answer": lambda q: dnsfixture.reply(q, rcode=2)}  # SERVFAIL
        ns = self.scripted(lambda q: mode["answer"](q))
        m = self.mta(SCRIPTED_ADDR)
        self.assertEqual(self.first_line(m), self.REFUSED)
        # the server answers again: the next client is looked up afresh
        mode["answer"] = lambda q: dnsfixture.reply(q, ptr="client.example.test")
        self.assertEqual(self.first_line(m), "220 mail.example.test greets client.example.test")

    def test_a_name_that_does_not_exist_is_remembered(self):
        mode = {"answer": lambda q: dnsfixture.reply(q, rcode=3)}  # NXDOMAIN
        ns = self.scripted(lambda q: mode["answer"](q))
        m = self.mta(SCRIPTED_ADDR)
        self.assertEqual(self.first_line(m), self.REFUSED)
        asked = ns.queries
        mode["answer"] = lambda q: dnsfixture.reply(q, ptr="client.example.test")
        self.assertEqual(self.first_line(m), self.REFUSED)
        self.assertEqual(ns.queries, asked)

    def test_no_ptr_record_is_remembered(self):
        mode = {"answer": lambda q: dnsfixture.reply(q)}  # no records
        ns = self.scripted(lambda q: mode["answer"](q))
        m = self.mta(SCRIPTED_ADDR)
        self.assertEqual(self.first_line(m), self.REFUSED)
        mode["answer"] = lambda q: dnsfixture.reply(q, ptr="client.example.test")
        self.assertEqual(self.first_line(m), self.REFUSED)

    def test_a_malformed_reply_moves_on_at_once(self):
        # a record claiming 1001 bytes: the reply is refused and the next
        # server asked, well before dns_timeout
        ns = self.scripted(lambda q: dnsfixture.reply(q, rdlength=1001))
        m = self.mta([SCRIPTED_ADDR, NS_ADDR], reject_no_reverse="false")
        start = time.monotonic()
        self.assertEqual(self.first_line(m), "220 mail.example.test greets client.example.test")
        self.assertLess(time.monotonic() - start, 5)
        self.assertGreaterEqual(ns.queries, 1)
        wait_for(lambda: "Trying next name server" in m.log(), what="the switch")
        # alone, it fails the lookup quickly: the name is the address
        m2 = self.mta(SCRIPTED_ADDR, reject_no_reverse="false")
        self.assertEqual(self.first_line(m2), "220 mail.example.test greets 127.0.0.1")


if __name__ == "__main__":
    unittest.main()
