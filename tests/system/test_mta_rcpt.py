"""quarnmta's RCPT, spoken to for real: recipients and the records they end in.

Every RCPT gets exactly one reply (a NOOP after it is answered next), and
with log_chain on the server logs each record it adds to the message's
recipient chain, which is how these tests see where a recipient went: a
local user of the system method, an alias with a continuation line and an
include file, a user's forward file ("$user", chains that stop at their
depth), configured forwards with priorities, a copy rule, a "pre"
virtual-user table, a domain user and the postmaster.  With the default
settings nothing is relayed, whatever an address hides in its route or its
local part; a remote recipient is refused naming the client, and a hidden
mailbox without a local part or domain is refused even for a client that
may relay.  What a client types never becomes a program or a file (quotes
read two ways, a wildcard host_domain, a forward rule that builds targets
from the address).  An RCPT is answered once all its steps are in: one
whose record could not be made leaves nothing to deliver, and one that a
later lookup finds is not refused.  The limits on address length and
recipient counts hold, and a tarpitted session waits while another is
served at once.

The system method finds its users in a password file that the primary
domain has of its own (vdomain_passwd), owned by whoever runs the tests, so
the users' homes and forward files lie in the test's directory.
"""

import os
import time
import unittest

from qnharness import MtaTestCase, wait_for

NO_RELAY = ("551 Command RCPT User not local and relaying not permitted from you "
            "(127.0.0.1)")
FOUND = "250 Command RCPT User found OK"


def ask(client, line):
    client.send(line + "\r\n")
    return client.reply()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class RcptCase(MtaTestCase):

    def session(self, mta, sender="<sender@remote.example>"):
        c = self.client(mta)
        self.assertTrue(c.line().startswith("220 "))
        self.assertEqual(ask(c, "HELO client.example")[0][:4], "250 ")
        self.assertEqual(ask(c, "MAIL FROM:" + sender), ["250 Command MAIL OK"])
        return c

    def rcpt(self, mta, client, addr, want, records=(), absent=()):
        """One RCPT: its one reply, and the records it adds to the chain."""
        mark = len(mta.log())
        self.assertEqual(ask(client, "RCPT TO:" + addr), [want], addr)
        # Exactly one reply: the next one belongs to the NOOP.
        self.assertEqual(ask(client, "NOOP"), ["250 Command NOOP OK"], addr)
        for r in records:
            wait_for(lambda: ("Adding %s to rcpt chain" % r) in mta.log()[mark:],
                     what="record %s for %s" % (r, addr))
        got = mta.log()[mark:]
        for r in absent:
            self.assertNotIn("Adding %s to rcpt chain" % r, got, addr)
        return got


class LocalRecipients(RcptCase):

    def setUp(self):
        m = self.m = self.make_mta({
            "authent_method": "unix_user",
            "log_chain": "true",
            "sysadmin": "bob@mail.example.test",
        }, start=False)
        root = m.root
        home = os.path.join(root, "home")
        users = ["bob", "carol", "dave", "erin"] + ["u%d" % i for i in range(1, 8)]
        lines = []
        for u in users:
            os.makedirs(os.path.join(home, u))
            lines.append("%s:x:1:1::%s:/bin/sh" % (u, os.path.join(home, u)))
        passwd = write(os.path.join(root, "passwd"), "\n".join(lines) + "\n")
        self.home = lambda u: os.path.join(home, u)
        inc = write(os.path.join(root, "team.inc"), "<dave@mail.example.test>\n"
                    " frank @ remote.example\n")
        aliases = write(os.path.join(root, "aliases"),
                        "team: alice@remote.example,\n"
                        "  erin,\n"
                        "  :include:%s\n" % inc)
        virt = write(os.path.join(root, "virt.pre"), "@virt.example\t%1@mail.example.test\n")
        domusers = write(os.path.join(root, "domusers"),
                         "*@shop.example dave@mail.example.test\n")
        write(os.path.join(home, "carol", ".forward"), "$user, carol.copy@remote.example\n")
        for i in range(1, 8):
            write(os.path.join(home, "u%d" % i, ".forward"), "u%d@mail.example.test\n" % (i + 1))
        m.settings.update({
            "vdomain_passwd": "mail.example.test " + passwd,
            "alias_file": aliases,
            "virtual_user_pre": virt,
            "domusers": domusers,
            "forward": ["@10 sales@mail.example.test low@remote.example",
                        "@20 sales@mail.example.test high1@remote.example",
                        "@20 sales@* high2@remote.example"],
            "forward_cc": "bob@mail.example.test copy@remote.example",
        })
        m.write_conf()
        m.start()

    def test_every_way_a_local_recipient_resolves(self):
        m = self.m
        c = self.session(m)
        # A local user of the system method: a mailbox record.
        got = self.rcpt(m, c, "<dave@mail.example.test>", FOUND,
                        ["dave@mail.example.test"])
        self.assertIn("(uinfo=dave*%sdave*%s/.forward*" % (m.mail, self.home("dave")), got)
        # An unknown one.
        self.rcpt(m, c, "<nosuchuser@mail.example.test>",
                  "550 Command RCPT User <nosuchuser@mail.example.test> not OK")
        # An alias with a continuation line and an include file.
        self.rcpt(m, c, "<team@mail.example.test>", FOUND,
                  ["<alice@remote.example>", "erin@mail.example.test",
                   "<frank@remote.example>"])
        self.assertIn("from alias includefile", m.log())
        # A forward file keeping the user's own mailbox with "$user".
        self.rcpt(m, c, "<carol@mail.example.test>", FOUND,
                  ["<carol.copy@remote.example>", "carol@mail.example.test"])
        # A chain of forward files ends at its depth: u6 keeps the mail.
        self.rcpt(m, c, "<u1@mail.example.test>", FOUND, ["u6@mail.example.test"],
                  absent=["u%d@mail.example.test" % i for i in (1, 2, 3, 4, 5, 7)])
        self.assertIn("user forward files have exceed safe recusion depth at %s/.forward"
                      % self.home("u6"), m.log())
        # Configured forwards: only the highest priority, the later rule first.
        got = self.rcpt(m, c, "<sales@mail.example.test>", "250 Command RCPT User OK",
                        ["<high2@remote.example>", "<high1@remote.example>"],
                        absent=["<low@remote.example>"])
        self.assertLess(got.index("Adding <high2@remote.example>"),
                        got.index("Adding <high1@remote.example>"))
        # A copy rule: the copy answers first, the user's mailbox follows.
        self.rcpt(m, c, "<bob@mail.example.test>", "250 Command RCPT User OK",
                  ["<copy@remote.example>", "bob@mail.example.test"])
        # The "pre" virtual-user table moves a whole domain to a local one.
        self.rcpt(m, c, "<erin@virt.example>", FOUND, ["erin@mail.example.test"])
        # A domain user is dropped under the domain user's drop name.
        got = self.rcpt(m, c, "<orders@shop.example>", FOUND, ["dave@mail.example.test"])
        self.assertIn("dave__mail.example.test", got)
        self.assertIn("User orders@shop.example is really domainuser dave@mail.example.test",
                      got)
        # POSTMASTER, in any letter case, is the system administrator.
        self.rcpt(m, c, "<POSTMASTER@mail.example.test>", FOUND, ["bob@mail.example.test"])
        self.rcpt(m, c, "<PostMaster>", FOUND, ["bob@mail.example.test"])
        self.assertEqual(ask(c, "QUIT")[0][:4], "221 ")


class AliasLoop(RcptCase):

    def test_postmaster_aliased_to_itself_is_not_taken(self):
        # sysadmin names postmaster itself: the alias leads nowhere, and a 250
        # would lose the mail.
        m = self.make_mta({"sysadmin": "postmaster@mail.example.test",
                           "log_chain": "true"})
        c = self.session(m)
        self.rcpt(m, c, "<postmaster@mail.example.test>",
                  "451 Command RCPT could not record the recipient. Please try again later")
        self.assertIn("alias loop", m.log())
        self.assertEqual(ask(c, "DATA")[0][:4], "503 ")


class Relaying(RcptCase):

    VECTORS = [
        "<u@evil.example>",
        "<U@EVIL.EXAMPLE>",
        "<u@evil.example.>",
        "<u@[192.0.2.1]>",
        "<u@mail.example.test.evil.example>",
        "<@mail.example.test:u@evil.example>",
        "<@mail.example.test,@other.example:u@evil.example>",
        "<u%evil.example@mail.example.test>",
        "<u%evil.example%mail.example.test@mail.example.test>",
        "<\"u%evil.example\"@mail.example.test>",
        "<evil.example!u@mail.example.test>",
        "<evil.example!u>",
        "<mail.example.test!evil.example!u@mail.example.test>",
        "<\"u@evil.example\"@mail.example.test>",
        "<u@evil.example@mail.example.test>",
        "<\"u@mail.example.test\"@evil.example>",
        "<u%mail.example.test@evil.example>",
        "<@evil.example:u%evil2.example@mail.example.test>",
    ]
    LOCAL_VECTORS = [
        ("<@evil.example:nosuchuser@mail.example.test>",
         "550 Command RCPT User <@evil.example:nosuchuser@mail.example.test> not OK"),
        ("<\"u@evil.example@mail.example.test>",
         "501 Command RCPT invalid TO address <\"u@evil.example@mail.example.test>"),
        ("<u.example\"@evil.example>",
         "501 Command RCPT invalid TO address <u.example\"@evil.example>"),
        ("<@evil.example:u>", "501 Command RCPT no final recpient"),
        ("<@x\"r:u@far.example\"@mail.example.test>", "501 Command RCPT no final recpient"),
        ("<|/bin/sh -c x@mail.example.test>", "501 Command RCPT pipe not expected"),
        ("<../../etc/passwd@mail.example.test>", "550 Unknown local user"),
    ]

    def test_nothing_is_relayed_with_the_default_settings(self):
        m = self.make_mta({"authent_method": "unix_user", "log_chain": "true"})
        c = self.session(m)
        for v in self.VECTORS:
            self.rcpt(m, c, v, NO_RELAY)
        for v, want in self.LOCAL_VECTORS:
            self.rcpt(m, c, v, want)
        log = m.log()
        self.assertNotIn("to rcpt chain", log)
        self.assertIn("Command RCPT NOT OK (no relaying permission)", log)
        # The message goes nowhere, and no queue file waits to send it.
        self.assertNotEqual(ask(c, "DATA")[0][:3], "354")
        self.assertEqual([f for f in os.listdir(m.work) if f.startswith("q_")], [])

    def test_a_client_that_may_relay_has_routes_stripped(self):
        m = self.make_mta({"forward_from_ip": "127.0.0.1", "log_chain": "true"})
        c = self.session(m)
        for addr, record in [("<@evil.example:u@far.example>", "<u@far.example>"),
                             ("<@a.example,@b.example:v@far.example>", "<v@far.example>"),
                             ("<w%far.example@mail.example.test>", "<w@far.example>"),
                             ("<\"x@far.example\"@mail.example.test>", "<x@far.example>"),
                             ("<@evil.example: y@far.example>", "<y@far.example>")]:
            got = self.rcpt(m, c, addr, "250 Command RCPT OK", [record])
            self.assertNotIn("evil.example>", got)
        # No grant makes an address of what its syntax refuses.
        for addr, want in self.LOCAL_VECTORS:
            if want.startswith("501 "):
                self.rcpt(m, c, addr, want)
        self.assertNotIn("Adding <u@far.example\"", m.log())

    def test_relaying_by_sender_domain_is_a_configured_choice(self):
        m = self.make_mta({"forward_from": "mine.example", "log_chain": "true"})
        c = self.session(m, "<me@mine.example>")
        self.rcpt(m, c, "<u@far.example>", "250 Command RCPT (non-local) OK", ["<u@far.example>"])
        c2 = self.session(m)
        self.rcpt(m, c2, "<u@far.example>", NO_RELAY)


class ClientAddressesAreNeverFiles(RcptCase):

    HOLES = [
        # A quote that one reader took as escaped and another did not.
        "<\"/x@\\\"y>",
        "<\"/../x@\\\"y>",
        # A domain that a wildcard host_domain takes, holding a path.
        "<u@a/b.wild.test>",
        "<u@../b.wild.test>",
        # A forward rule that puts the client's text into its targets.
        "<\"/tmp/x\"@fw.wild.test>",
        "<\"|/bin/sh\"@fw.wild.test>",
    ]

    def test_no_file_or_program_comes_from_what_a_client_types(self):
        m = self.make_mta({"host_domain": ["mail.example.test", "*.wild.test"],
                           "forward": "$WILD *@fw.wild.test *@mail.example.test",
                           "log_chain": "true"}, start=False)
        # The directories such a path would have named.
        for d in ('@"', "u@a", "u@.."):
            os.makedirs(os.path.join(m.root, d), exist_ok=True)
        m.start()
        before = sorted(p for p, _, _ in os.walk(m.root) if not p.startswith(m.work[:-1]))
        c = self.session(m)
        for addr in self.HOLES:
            reply = ask(c, "RCPT TO:" + addr)
            self.assertEqual(len(reply), 1, addr)
            self.assertIn(reply[0][:3], ("501", "550"), addr)
        self.assertEqual(ask(c, "DATA")[0][:4], "503 ")
        self.assertEqual(ask(c, "QUIT")[0][:4], "221 ")
        log = m.log()
        self.assertNotIn("to rcpt chain", log)
        self.assertNotIn("xspecial", log)
        after = sorted(p for p, _, _ in os.walk(m.root) if not p.startswith(m.work[:-1]))
        self.assertEqual(before, after)
        for d in ('@"', "u@a", "u@.."):
            self.assertEqual(os.listdir(os.path.join(m.root, d)), [], d)

    def test_a_hidden_mailbox_without_local_part_or_domain_is_refused(self):
        m = self.make_mta({"forward_from_ip": "127.0.0.1", "log_chain": "true"})
        c = self.session(m)
        for addr in ["<u!@mail.example.test>", "<!u@mail.example.test>",
                     "<\"@far.example\"@mail.example.test>", "<u%@mail.example.test>",
                     "<%far.example@mail.example.test>", "<\"u@\"@mail.example.test>"]:
            self.rcpt(m, c, addr, "501 Command RCPT invalid TO address %s" % addr)
        self.assertNotIn("to rcpt chain", m.log())
        # What such a grant is for still relays.
        self.rcpt(m, c, "<\"v@far.example\"@mail.example.test>", "250 Command RCPT OK",
                  ["<v@far.example>"])


class AnsweredOnceEverythingIsIn(RcptCase):

    def test_a_recipient_that_could_not_be_recorded_leaves_nothing_to_deliver(self):
        m = self.make_mta({"log_chain": "true"}, start=False)
        # The program's delivery information would be too long to keep:
        # the RCPT cannot take it, nor what else the alias names.
        aliases = write(os.path.join(m.root, "aliases"),
                        "team: far@remote.example, |/bin/%s\n" % ("x" * 600))
        m.settings["alias_file"] = aliases
        m.write_conf()
        m.start()
        c = self.session(m)
        self.rcpt(m, c, "<team@mail.example.test>",
                  "451 Command RCPT could not record the recipient. Please try again later",
                  ["<far@remote.example>"])
        self.assertIn("the records it made are taken back", m.log())
        self.assertEqual(ask(c, "DATA"), ["503 Command DATA rejected: no valid rcpt fields"])
        self.assertEqual(ask(c, "QUIT")[0][:4], "221 ")
        self.assertEqual([f for f in os.listdir(m.work) if f.startswith("q_")], [])

    def test_a_recipient_found_by_a_later_lookup_is_not_refused(self):
        m = self.make_mta({"authent_method": "unix_user", "log_chain": "true"}, start=False)
        passwd = write(os.path.join(m.root, "passwd"),
                       "bob:x:1:1::%s:/bin/sh\n" % os.path.join(m.root, "nohome"))
        # A copy rule for a user that does not exist comes first.
        m.settings.update({"vdomain_passwd": "mail.example.test " + passwd,
                           "forward_cc": "bob@mail.example.test nosuch@mail.example.test"})
        m.write_conf()
        m.start()
        c = self.session(m)
        self.rcpt(m, c, "<bob@mail.example.test>", FOUND, ["bob@mail.example.test"])
        self.assertEqual(ask(c, "DATA")[0][:4], "354 ")
        c.send("Subject: once\r\n\r\nbody\r\n.\r\n")
        self.assertEqual(c.reply()[0][:4], "250 ")
        self.assertEqual(ask(c, "QUIT")[0][:4], "221 ")
        with open(os.path.join(m.mail, "bob")) as f:
            self.assertEqual(f.read().count("Subject: once"), 1)


class Limits(RcptCase):

    def test_address_length_and_recipient_counts(self):
        m = self.make_mta({"authent_method": "brindle", "max_rcpts": "2",
                           "max_rcpts_session": "5"})
        c = self.session(m)
        at200 = "<u@" + "a" * (200 - 4 - 8) + ".example>"
        self.assertEqual(len(at200), 200)
        self.rcpt(m, c, at200, NO_RELAY)
        self.rcpt(m, c, at200[:-1] + "x>", "501 Command RCPT rejected. RCPT is too long")
        self.rcpt(m, c, "<a@mail.example.test>", FOUND)
        self.rcpt(m, c, "<b@mail.example.test>", FOUND)
        self.rcpt(m, c, "<c@mail.example.test>", "551 Too many RCPTs from you")
        self.assertEqual(ask(c, "RSET"), ["250 Command RSET OK"])
        self.assertEqual(ask(c, "MAIL FROM:<s@remote.example>"), ["250 Command MAIL OK"])
        self.rcpt(m, c, "<c@mail.example.test>", "503 Command RCPT rejected: Too many RCPTs "
                  "from you this session")


class Tarpit(RcptCase):

    def test_a_tarpitted_session_waits_while_another_is_served(self):
        m = self.make_mta({"authent_method": "brindle", "tarpit_start": "3"})
        a = self.session(m)
        for i in range(5):
            self.assertEqual(ask(a, "RCPT TO:<u%d@mail.example.test>" % i), [FOUND])
        started = time.monotonic()
        a.send("RCPT TO:<u6@mail.example.test>\r\n")
        wait_for(lambda: "got stuck in the tarpit" in m.log(), what="the tarpit")
        # Another session is served meanwhile, without waiting.
        b = self.session(m)
        self.assertEqual(ask(b, "RCPT TO:<bob@mail.example.test>"), [FOUND])
        served = time.monotonic() - started
        self.assertEqual(a.reply(), [FOUND])
        waited = time.monotonic() - started
        self.assertLess(served, waited)
        self.assertGreater(waited, 0.7)
        self.assertLess(waited, 5)
        self.assertEqual(ask(a, "NOOP"), ["250 Command NOOP OK"])


if __name__ == "__main__":
    unittest.main()
