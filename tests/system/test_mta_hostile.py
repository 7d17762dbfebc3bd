"""quarnmta's content checks against hostile messages, run for real.

One server with every check a site would set: the stand-in virus scanner
of stubs/ on each extracted attachment (it removes a file holding
"EICAR-STUB" and fails on one holding "SCANFAIL-STUB"), the stand-in virus
robot (its answer is the message's "X-Robot:" line), a filter file with a
body rule and an attachment-name rule, and rules with a body word and a web
address.  Each message of the table is built to slip past a scanner that
reads MIME less carefully than a mail reader does; each must be refused by
the check it tried to pass (571 from the scanner, 570 from a rule) or get a
temporary failure, and the extraction directory must be empty after it.
"""

import base64
import os

from qnharness import read, wait_log
from test_mta_filter import FilterCase, leftovers

DOMAIN = "mail.example.test"
STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs")
ROBOT = os.path.join(STUBS, "vrobot.py")
SCANNER = os.path.join(STUBS, "scanner.sh")

EICAR = base64.b64encode(b"X5O!P%@AP EICAR-STUB payload\n").decode()
SCANFAIL = base64.b64encode(b"SCANFAIL-STUB payload\n").decode()

VIRUS = "571 This message has been rejected due to its attachment"
BANNED = "570 Command DATA Message rejected due to presence of banned attachment"
CONTENT = "570 Command DATA Message rejected due to content"

RULES = ('if (isin(body,"secretword")) reject badword\n'
         'if (isin(urls,"evil.example")) reject badaddress\n')


def multipart(*parts, close=True, preamble="", boundary="XYZ", headers=""):
    text = ("From: <alice@example.org>\r\nSubject: hostile\r\n" + headers +
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"%s\"\r\n\r\n" % boundary + preamble)
    for p in parts:
        text += "--%s\r\n%s\r\n" % (boundary, p)
    if close:
        text += "--%s--\r\n" % boundary
    return text


def attachment(name_params, data=EICAR, cte="base64", ctype="application/octet-stream"):
    return ("Content-Type: %s\r\nContent-Transfer-Encoding: %s\r\n"
            "Content-Disposition: attachment; %s\r\n\r\n%s" % (ctype, cte, name_params, data))


TEXT = "Content-Type: text/plain\r\n\r\nhello"


def long_header_line():
    # The reader cuts a line at 4,088 characters: the piece after the cut
    # begins with a boundary of the message, and the name follows it.
    head = 'Content-Disposition: attachment; pad="'
    pad = "a" * (4088 - len(head))
    return (head + pad + '--XYZ"; filename="evil.exe"\r\n'
            "Content-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + EICAR)


def hundred_and_one():
    parts = ["Content-Type: text/plain\r\n\r\npost %d" % i for i in range(100)]
    parts.append(attachment('filename="evil.exe"', data="aGVsbG8K"))
    return multipart(*parts)


def stray_character():
    # One character outside the base64 alphabet in the middle of a line.
    return multipart(TEXT, attachment('filename="a.bin"', data=EICAR[:8] + "!" + EICAR[8:]))


def inner_left_open():
    inner = ("Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n"
             "--IN\r\n" + attachment('filename="inner.bin"') + "\r\n")
    return multipart(inner, TEXT)


CASES = [
    ("missing closing boundary",
     multipart(TEXT, attachment('filename="a.bin"'), close=False), VIRUS),
    ("inner level left open", inner_left_open(), VIRUS),
    ("invalid separator",
     multipart(TEXT, attachment('filename="a.bin"') + "\r\n--XYZjunk\r\nmore"), VIRUS),
    ("long line with a fake boundary", multipart(TEXT, long_header_line()), BANNED),
    ("preamble with a blank line",
     multipart("Content-Type: text/plain\r\n\r\nbuy forbiddenword now",
               preamble="This is a multi-part message in MIME format.\r\n\r\n"), CONTENT),
    ("stray base64 character", stray_character(), VIRUS),
    ("=00 before a body word",
     multipart("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
               "\r\nnul=00 then secret=77ord"), "570 badword"),
    ("=00 before a web address",
     multipart("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
               "\r\nnul=00 then see http://evil.example/page"), "570 badaddress"),
    ("RFC 2231 name", multipart(TEXT, attachment("filename*=utf-8''evil%2Eexe")), BANNED),
    ("RFC 2231 sections",
     multipart(TEXT, attachment('filename*0="ev"; filename*1="il.exe"')), BANNED),
    ("RFC 2047 name",
     multipart(TEXT, attachment('filename="=?utf-8?B?ZXZpbC5leGU=?="')), BANNED),
    ("';' inside the quoted name", multipart(TEXT, attachment('filename="a;b.exe"')), BANNED),
    ("blanks around '='", multipart(TEXT, attachment('filename = "evil.exe"')), BANNED),
    ("the 101st part", hundred_and_one(), BANNED),
    ("whole-message attachment",
     "From: <alice@example.org>\r\nSubject: whole\r\n"
     "Content-Type: application/octet-stream\r\n"
     "Content-Disposition: attachment; filename=\"evil.exe\"\r\n"
     "Content-Transfer-Encoding: base64\r\n\r\n" + EICAR + "\r\n", BANNED),
    ("uuencoded attachment",
     "From: <alice@example.org>\r\nSubject: uu\r\n\r\nsee below\r\n"
     "begin 644 evil.exe\r\n#86)C\r\n`\r\nend\r\n", BANNED),
    ("failed extraction", multipart(TEXT, attachment('filename="x.fail"')), "451"),
    ("scanner error, the file untouched",
     multipart(TEXT, attachment('filename="a.bin"', data=SCANFAIL)), "451"),
    ("robot answer that is no keyword",
     multipart(TEXT, attachment('filename="a.bin"', data="aGVsbG8K"),
               headers="X-Robot: SCANNED fine\r\n"), "470"),
    ("robot job never answered",
     multipart(TEXT, attachment('filename="a.bin"', data="aGVsbG8K"),
               headers="X-Robot: HANG\r\n"), "4"),
]


class Hostile(FilterCase):

    def test_every_hostile_message_is_refused_or_deferred(self):
        m = self.make_mta(start=False)
        extract = os.path.join(m.root, "extract")
        # Attachments named *.fail go to a directory that cannot be made.
        notadir = os.path.join(m.root, "notadir")
        with open(notadir, "w") as f:
            f.write("a file\n")
        filters = os.path.join(m.root, "qnfilter.txt")
        with open(filters, "w") as f:
            f.write("reject body forbiddenword\nreject attachment *.exe\n")
        with open(os.path.join(m.work, "varaviz.rul"), "w") as f:
            f.write(RULES)
        scanlog = os.path.join(m.root, "scanner.log")
        m.settings.update({
            "authent_method": "brindle",
            "msg_filter": filters,
            "extract_mime": [notadir + " fail", extract],
            "external_viruschecker": "%s %s $FILE" % (SCANNER, scanlog),
            "virus_robot": "%s %s" % (ROBOT, m.root),
            "virus_robot_timeout": "2",
            "log_mime": "true",
        })
        m.write_conf()
        m.start()
        # A plain message passes every check.
        self.assertTrue(self.send(m, multipart(TEXT)).startswith("250"))
        for what, msg, want in CASES:
            with self.subTest(what):
                r = self.send(m, msg, timeout=20)
                self.assertTrue(r.startswith(want), (what, r))
                self.assertEqual(os.listdir(extract), [], what)
        drop = read(os.path.join(m.mail, "bob"))
        self.assertEqual(drop.count("Subject: hostile"), 1, "only the plain message")
        self.assertNotIn("Subject: whole", drop)
        self.assertNotIn("Subject: uu", drop)
        self.assertEqual(leftovers(m), [])
        log = wait_log(m, "gave an answer that is no verdict")
        self.assertTrue("gave an answer that is no verdict" in log, "the answer is logged")
