"""The programs' -h and their manual pages.

Each program answers -h with its usage on standard output and ends at once
with status 0, before it reads a settings file or makes a file; its page in
man/man8 has the sections an administrator looks for and describes every
option that the usage names, so the two cannot drift apart unnoticed."""

import os
import re
import shutil
import subprocess
import tempfile

from qnharness import BUILD, TimedTestCase, read

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROGRAMS = ("quarnmta", "quarnbox", "quarnaide", "quarngate", "quarnguard")
# Programs whose -h prints a help text of their own, which begins so.
HELP_TEXTS = {"quarnmtactl": "quarnmtactl version 3.1a\nUsage: quarnmtactl "}
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "SIGNALS", "EXIT FILE",
            "EXIT STATUS")
# The tools that are no server have no signals or exit file to describe.
TOOLS = ("qnsetup",)
TOOL_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT",
                 "EXIT STATUS")


def usage(program):
    """(status, standard output, standard error, files left) of program -h,
    run in an empty directory with an empty identity-file directory."""
    d = tempfile.mkdtemp(prefix="qnusage-")
    try:
        etc = os.path.join(d, "etc")
        os.mkdir(etc)
        r = subprocess.run([os.path.join(BUILD, "src", program, program), "-h"], cwd=d,
                           env=dict(os.environ, QUARN_ETC=etc), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        left = sorted(os.listdir(d))
        return r.returncode, r.stdout.decode(), r.stderr.decode(), left
    finally:
        shutil.rmtree(d, ignore_errors=True)


def options_section(page):
    m = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", page, re.M | re.S)
    return m.group(1) if m else ""


class Usage(TimedTestCase):

    def test_h_prints_the_usage_and_starts_nothing(self):
        for program in PROGRAMS + TOOLS:
            with self.subTest(program=program):
                status, out, err, left = usage(program)
                self.assertEqual(status, 0, out + err)
                self.assertTrue(out.startswith("usage: %s " % program), out)
                self.assertRegex(out, r"(?<![\w-])-h\b")
                self.assertEqual(err, "")
                self.assertEqual(left, ["etc"], "nothing is made")

    def test_h_prints_the_help_text_and_starts_nothing(self):
        for program, first in HELP_TEXTS.items():
            with self.subTest(program=program):
                status, out, err, left = usage(program)
                self.assertEqual(status, 0, out + err)
                self.assertTrue(out.startswith(first), out)
                self.assertEqual(err, "")
                self.assertEqual(left, ["etc"], "nothing is made")

    def test_each_page_has_its_sections_and_every_option_of_the_usage(self):
        for program in PROGRAMS + tuple(HELP_TEXTS) + TOOLS:
            with self.subTest(program=program):
                page = read(os.path.join(ROOT, "man", "man8", program + ".8"))
                self.assertTrue(page.startswith(".TH %s 8 " % program.upper()), page[:40])
                sections = re.findall(r"^\.SH (.+)$", page, re.M)
                for s in (TOOL_SECTIONS if program in TOOLS else SECTIONS):
                    self.assertIn(s, sections)
                options = options_section(page)
                _, out, _, _ = usage(program)
                for opt in sorted(set(re.findall(r"(?<![\w-])-[a-z]+", out))):
                    self.assertRegex(options, r"\\%s\b" % re.escape(opt),
                                     "%s is not described under OPTIONS" % opt)
