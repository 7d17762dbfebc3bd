"""Connect-time checks against a real name server: the peer's reverse name
and the DNS blocklist zones, as quarnmta applies them when a client connects."""

import unittest

from dnsfixture import NameServer, can_run
from qnharness import MtaTestCase, wait_for

NS_ADDR = "127.0.0.154"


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
        log = m.log()
        for zone in ("reject.test", "flag.test", "redirect.test"):
            self.assertIn("Connecting ip 127.0.0.1 is on the %s RBL database" % zone, log)
        self.assertNotIn("is on the unlisted.test RBL database", log)
        # zones are asked one after the other, the last configured first
        self.assertLess(log.index("Doing rbl lookup for 127.0.0.1 on redirect.test"),
                        log.index("Doing rbl lookup for 127.0.0.1 on unlisted.test"))

    def test_forward_from_ip_skips_the_zones(self):
        m = self.mta(rbl_ban="ban.test", forward_from_ip="127.0.0.1")
        c = self.client(m)
        self.assertEqual(c.line(), "220 mail.example.test greets client.example.test")
        self.assertNotIn("Doing rbl lookup for 127.0.0.1 on", m.log())


if __name__ == "__main__":
    unittest.main()
