"""quarnbox's manager commands, folders and the conversion back to the drop
file, spoken to for real over raw sockets.

A manager request is an ordinary POP3 connection: XTRAUTH gives a token,
then one line "ZODIROVUZUDU <answer> <command> <arguments>" where the
answer is HMAC-MD5(manager password, token) cut to its first three bytes.
"""

import hashlib
import hmac
import os

from qnharness import POP_DOMAIN, read, wait_for
from test_pop_server import MAIL, PopTestCase, USER

PASSWORD = "manager-secret"


def answer(token, password=PASSWORD):
    d = hmac.new(password.encode(), str(token).encode(), hashlib.md5).digest()
    return (d[0] << 16) | (d[1] << 8) | d[2]


class ManagerTestCase(PopTestCase):

    def manager(self, b):
        c = self.client(b)
        self.assertTrue(c.line().startswith("+OK "))
        return c

    def request(self, c, command, password=PASSWORD):
        c.send("XTRAUTH\r\n")
        tok = c.line()
        self.assertRegex(tok, r"^token \d+$")
        c.send("ZODIROVUZUDU %d %s\r\n" % (answer(int(tok.split()[1]), password), command))
        return c.line()

    def lines_until_dot(self, c):
        out = []
        while True:
            line = c.line()
            self.assertIsNotNone(line)
            if line == ".":
                return out
            out.append(line)

    def login(self, b, user=USER, password="secret"):
        c = self.session(b, user, password)
        first = c.line()
        self.assertTrue(first.startswith("+OK "), first)
        return c, first

    def uidls(self, c):
        c.send("UIDL\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        return [line.split()[1] for line in self.lines_until_dot(c)]

    def drop_file(self, b, name="bob"):
        return b.drop(name)

    def bin_dirs(self, b):
        found = []
        for root, dirs, _ in os.walk(b.root):
            found += [os.path.join(root, d) for d in dirs if d.endswith(".bin")]
        return found


class Protocol(ManagerTestCase):

    def test_status_token_and_wrong_credentials(self):
        b = self.box()
        c = self.manager(b)
        head = self.request(c, "STATUS")
        self.assertRegex(head, r"^\+OK \d+$")
        body = self.lines_until_dot(c)
        self.assertEqual(len(body), int(head.split()[1]))
        self.assertTrue(body[0].startswith("QUARNBOX Version 3.1a port:%d started" % b.pop_port))
        self.assertIn("Authentication: unix_user", body[1])
        # A token answers once: the same answer again is a wrong credential.
        c.send("XTRAUTH\r\n")
        tok = int(c.line().split()[1])
        c.send("ZODIROVUZUDU %d ONLINE\r\n" % answer(tok))
        self.assertEqual(c.line(), "+OK QUARNBOX online")
        c.send("ZODIROVUZUDU %d ONLINE\r\n" % answer(tok))
        self.assertEqual(c.line(), "-ERR invalid manager command or wrong version of quarnboxctl")
        # Command words: case and underscores do not count; unknown ones are named.
        self.assertEqual(self.request(c, "list_Disabled"), "+OK 0 disabled users:")
        self.assertEqual(c.line(), ".")
        self.assertEqual(self.request(c, "FROB x"), "-ERR invalid manager command = FROB")
        self.assertNotIn(PASSWORD, b.log())
        self.assertIn("zodirovuzudu command (xxxxxx STATUS)", b.log())

    def test_twenty_wrong_credentials_bar_every_address(self):
        b = self.box()
        c = self.manager(b)
        for _ in range(20):
            c.send("XTRAUTH\r\n")
            c.line()
            c.send("ZODIROVUZUDU 12345 STATUS\r\n")
            self.assertEqual(c.line(),
                             "-ERR invalid manager command or wrong version of quarnboxctl")
        # Even the right answer, on another connection, is refused now.
        d = self.manager(b)
        self.assertEqual(self.request(d, "STATUS"),
                         "-ERR you have been temporarily barred from using ZODIROVUZUDU commands")
        self.assertIn("zodirovuzudu bad password banned", b.log())

    def test_outside_addresses_are_refused_and_not_counted(self):
        b = self.box({"manager_ip_address": "10.1.*"})
        c = self.manager(b)
        for _ in range(25):
            self.assertEqual(
                self.request(c, "STATUS", password="wrong"),
                "-ERR invalid manager command from 127.0.0.1- manager_ip_addr wrong")
        self.assertNotIn("bad password banned", b.log())

    def test_disable_enable_offline_and_config(self):
        b = self.box()
        c = self.manager(b)
        self.assertEqual(self.request(c, "DISABLE bob"), "+OK bob disabled")
        self.assertEqual(self.request(c, "DISABLE bob"), "-ERR cant disable bob")
        self.assertEqual(self.request(c, "DISABLE carol"), "+OK carol disabled")
        self.assertEqual(self.request(c, "LISTDISABLED"), "+OK 2 disabled users:")
        self.assertEqual(self.lines_until_dot(c), ["User carol disabled", "User bob disabled"])
        u = self.client(b)
        u.line()
        u.send("USER bob\r\n")
        self.assertEqual(u.line(), "-ERR Sorry bob currently disabled")
        self.assertEqual(self.request(c, "ENABLE bob"), "+OK bob enabled")
        self.assertEqual(self.request(c, "ENABLE bob"), "-ERR cant enable bob")
        self.login(b)

        self.assertEqual(self.request(c, "OFFLINE"), "+OK QUARNBOX offline")
        u = self.client(b)
        u.line()
        u.send("USER %s\r\n" % USER)
        self.assertEqual(u.line(), "-ERR QUARNBOX Offline: (Manager offline command)")
        self.assertEqual(self.request(c, "ONLINE"), "+OK QUARNBOX online")

        head = self.request(c, "CONFIG")
        self.assertEqual(head, "+OK 417 Config settings:")
        body = self.lines_until_dot(c)
        text = "\n".join(body)
        self.assertNotIn(PASSWORD, text)
        self.assertNotIn("manager_password", text)
        self.assertIn("manager_ip_address  127.0.0.1", text)
        self.assertTrue(any(l.split() == ["vdomain_passwd", "xxxxxx"] for l in body), body)

    def test_sleep_pauses_reading_and_the_server_stays_alive(self):
        b = self.box()
        c = self.manager(b)
        other = self.manager(b)
        self.assertEqual(self.request(c, "SLEEP 1"), "+OK sleeping for 1 seconds")
        other.send("NOOP\r\n")
        self.assertEqual(other.line(timeout=10), "+OK")
        self.assertEqual(self.request(c, "TESTFILES")[:29], "+OK File handles available = ")


    def test_a_new_password_counts_from_reload_not_from_a_wrong_answer(self):
        b = self.box()
        os.remove(os.path.join(b.work, "ctlpass.dat"))
        b.settings["manager_password"] = "new-secret"
        b.write_conf()
        c = self.manager(b)
        self.assertEqual(self.request(c, "STATUS", password="new-secret"),
                         "-ERR invalid manager command or wrong version of quarnboxctl")
        self.assertNotIn("reloaded", b.log())
        self.assertEqual(self.request(c, "RELOAD"), "+OK configuration file reloaded")
        self.assertEqual(self.request(c, "ONLINE"),
                         "-ERR invalid manager command or wrong version of quarnboxctl")
        self.assertEqual(self.request(c, "ONLINE", password="new-secret"), "+OK QUARNBOX online")

    def test_shutdown_stops_the_server(self):
        b = self.box()
        c = self.manager(b)
        self.assertEqual(self.request(c, "SHUTDOWN 1"), "+OK QUARNBOX Shutting down in <1 seconds...")
        self.assertEqual(b.proc.wait(timeout=15), 0)
        self.assertIn("QUARNBOX closing down in 1 seconds", b.log())


class Folders(ManagerTestCase):

    def test_move_hides_the_message_and_the_folder_lists_it(self):
        b = self.box()
        c, _ = self.login(b)
        before = self.uidls(c)
        c.send("RAVORUVID FMOVE 2 work\r\n")
        self.assertEqual(c.line(), "+OK msg 2 moved to folder {work}")
        c.send("RAVORUVID FMOVE 2 work\r\n")
        self.assertEqual(c.line(), "-ERR invalid message number")
        c.send("LIST\r\n")
        self.assertRegex(c.line(), r"^\+OK 2 ")
        self.assertEqual([l.split()[0] for l in self.lines_until_dot(c)], ["1", "3"])
        c.send("RAVORUVID FLIST\r\n")
        self.assertEqual(c.line(), "+OK 2")
        self.assertEqual(self.lines_until_dot(c), ["IN BOX\t3", "work\t1"])
        c.send("RAVORUVID BOGUS\r\n")
        self.assertEqual(c.line(), "-ERR invalid RAVORUVID command = BOGUS")
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))

        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 2 mail messages")
        c.send("RAVORUVID FSET work\r\n")
        self.assertEqual(c.line(), "+OK current folder is {work}")
        c.send("RAVORUVID FSET work\r\n")
        self.assertEqual(c.line(), "-ERR that is the current folder")
        c.send("LIST\r\n")
        self.assertRegex(c.line(), r"^\+OK 1 ")
        self.lines_until_dot(c)
        self.assertEqual(self.uidls(c), [before[1]])
        c.send("RETR 1\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        self.assertIn("Subject: two", "\n".join(self.lines_until_dot(c)))
        c.send("RAVORUVID FDELE work\r\n")
        self.assertEqual(c.line(), "-ERR can't delete current folder")
        c.send("RAVORUVID FSET IN BOX\r\n")  # names are single words
        self.assertEqual(c.line(), "+OK current folder is {IN}")
        c.send("RAVORUVID FDELE work\r\n")
        self.assertEqual(c.line(), "-ERR Cannot delete {work} it contains 1 msgs")
        c.send("RAVORUVID FDELE never\r\n")
        self.assertEqual(c.line(), "+OK folder {never} deleted")
        c.send("RAVORUVID FMOVE 1 " + "x" * 64 + "\r\n")
        self.assertEqual(c.line(), "-ERR foldername too long truncated max = 63")


class Conversion(ManagerTestCase):

    def test_drop_gives_back_every_folder_and_the_same_uidls(self):
        b = self.box()
        c, _ = self.login(b)
        before = self.uidls(c)
        c.send("RAVORUVID FMOVE 3 work\r\n")
        self.assertEqual(c.line(), "+OK msg 3 moved to folder {work}")
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        self.assertEqual(read(self.drop_file(b)), "")
        # New mail that arrived meanwhile is part of the conversion too.
        b.put_mail("bob", ["From: z@example.org\nSubject: four\n\nFrom here on\n"])

        m = self.manager(b)
        self.assertEqual(self.request(m, "DROP bob@%s" % POP_DOMAIN), "+OK p1_bob converted ok")
        text = read(self.drop_file(b))
        self.assertEqual(text.count("From QUARNBOX "), 4)
        self.assertTrue(text.startswith("From QUARNBOX "))
        for subject in ("one", "two", "three", "four"):
            self.assertIn("Subject: %s\n" % subject, text)
        self.assertIn("\n>From here on\n", text)
        for d in self.bin_dirs(b):
            self.assertEqual([n for n in os.listdir(d) if n.endswith((".idx", ".dat"))], [], d)

        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 4 mail messages")
        after = self.uidls(c)
        self.assertEqual(sorted(after[:3]), sorted(before))
        c.send("QUIT\r\n")
        c.line()

        # A connected user's store is not touched.
        c, _ = self.login(b)
        b.put_mail("bob", ["From: z@example.org\nSubject: five\n\nlater\n"])
        self.assertEqual(self.request(m, "DROP bob@%s" % POP_DOMAIN), "-ERR p1_bob error converting")
        self.assertEqual(self.request(m, "DROPALL"), "+OK 1")
        self.assertEqual(self.lines_until_dot(m), ["0 p1_bob **** error converting"])
        self.assertEqual(self.uidls(c), after)
        c.send("QUIT\r\n")
        self.assertTrue(c.line().startswith("+OK"))
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 5 mail messages")
        self.assertEqual(self.request(m, "REBUILD nobody"), "-ERR nobody is not a valid user")

    def test_bins_listing_and_dropall(self):
        b = self.box()
        c, _ = self.login(b)
        c.send("QUIT\r\n")
        c.line()
        m = self.manager(b)
        self.assertEqual(self.request(m, "BINS p1_bob"), "+OK 1 -1")
        self.assertRegex(self.lines_until_dot(m)[0], r"^0 \d+ \d+ 3 \( 1,2,3 \)$")
        self.assertEqual(self.request(m, "BINS nobody"), "-ERR nobody is not a valid user")
        self.assertEqual(self.request(m, "DROPALL"), "+OK 1")
        self.assertEqual(self.lines_until_dot(m), ["0 p1_bob converted ok"])
        self.assertEqual(read(self.drop_file(b)).count("From QUARNBOX "), 3)


class UserMaintenance(ManagerTestCase):

    def test_eraseuser_removes_drop_info_bins_and_index_entry(self):
        b = self.box()
        b.put_mail("carol", MAIL[:1])
        for user, pw in ((USER, "secret"), ("carol@" + POP_DOMAIN, "carol-pw")):
            c, _ = self.login(b, user, pw)
            c.send("QUIT\r\n")
            c.line()
        drop = self.drop_file(b)
        self.assertTrue(os.path.exists(drop))
        bob_bins = [d for d in self.bin_dirs(b) if "bob" in os.path.basename(d)]
        self.assertEqual(len(bob_bins), 1)
        m = self.manager(b)
        self.assertEqual(self.request(m, "ERASEUSER p1_bob"), "+OK User p1_bob erased")
        self.assertFalse(os.path.exists(drop))
        self.assertFalse(os.path.exists(drop + "_inf"))
        self.assertFalse(os.path.exists(bob_bins[0]))
        self.assertEqual(self.request(m, "LISTUSERS")[:4], "+OK ")
        users = "\n".join(self.lines_until_dot(m))
        self.assertNotIn("p1_bob", users)
        self.assertIn("p1_carol", users)
        self.assertEqual(self.request(m, "ERASEUSER p1_bob"), "-ERR Can't delete user p1_bob")

    def test_deletemessage_and_address_list(self):
        b = self.box()
        c, _ = self.login(b)
        c.send("QUIT\r\n")
        c.line()
        m = self.manager(b)
        self.assertEqual(self.request(m, "DELETEMESSAGE nobody 1"), "-ERR nobody is not a valid user")
        self.assertEqual(m.line(), "-ERR message not deleted")
        self.assertEqual(self.request(m, "DELETEMESSAGE p1_bob 0"), "-ERR message not deleted")
        self.assertEqual(self.request(m, "DELETEMESSAGE p1_bob 2"), "+OK message deleted")
        c, first = self.login(b)
        self.assertEqual(first, "+OK bob has 2 mail messages")
        c.send("QUIT\r\n")
        c.line()

        self.assertEqual(self.request(m, "LISTUSERSADDRESSES %s ../escape" % POP_DOMAIN)[:20],
                         "-ERR couldn't open {")
        self.assertEqual(m.line(), "-ERR can't list users addresses")
        self.assertFalse(os.path.exists(os.path.join(b.root, "escape")))
        self.assertEqual(self.request(m, "LISTUSERSADDRESSES %s" % POP_DOMAIN),
                         "-ERR incorrect arguments.  Type 'quarnboxctl help' for instructions.")
        self.assertEqual(m.line(), "-ERR can't list users addresses")
        self.assertEqual(self.request(m, "LISTUSERSADDRESSES %s list.txt" % POP_DOMAIN), ".")
        self.assertEqual(m.line(), "+OK address list complete")
        self.assertEqual(read(os.path.join(b.work, "list.txt")), "bob@%s\n" % POP_DOMAIN)

    def test_drop_path_listings(self):
        b = self.box()
        c, _ = self.login(b)
        c.send("QUIT\r\n")
        c.line()
        m = self.manager(b)
        self.assertEqual(self.request(m, "LISTUSERSDROPS bob"), "+DATA")
        lines = [m.line() for _ in range(6)]
        self.assertEqual(lines[0], "")
        self.assertEqual(lines[1], "p1_bob")
        self.assertTrue(lines[2].startswith("  new: " + b.mail.rstrip("/")), lines)
        self.assertTrue(lines[3].startswith("  old: " + b.mail.rstrip("/")), lines)
        self.assertEqual(lines[4:], ["", "+OK drop file list complete"])
        self.assertEqual(self.request(m, "LISTUSERSDROPS"),
                         "-ERR incorrect arguments.  Type 'quarnboxctl help' for instructions.")
        self.assertEqual(m.line(), "-ERR can't list users drop files")
        self.assertEqual(self.request(m, "LISTDIFFDROPS"), "+DATA")
        self.assertEqual(m.line(), "")
        rest = []
        while not rest or not rest[-1].startswith(("+OK", "-ERR")):
            rest.append(m.line())
        self.assertEqual(rest[-1], "+OK drop file list complete")
        self.assertEqual(len(rest[:-1]) % 4, 0, rest)
