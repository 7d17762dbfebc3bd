// Tests of what qnsetup writes to start and stop the servers: the shell
// quoting of paths, start scripts, watch files, the init script, and the
// marked, reversible edits of inetd.conf and rc.local.
#include "qnsetup/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "testutil.h"

namespace {

using namespace qnsetup;

// Compares the texts for starting and stopping the servers as plain strings; nothing is installed
// or run. full() describes an installation with both mail servers and the watchdog but without the
// list server, and calls build_script_paths() last because the script paths are made from the
// directories set before it. The inetd.conf and rc.local tests are round trips: a text is edited,
// edited again to show that nothing more changes, and then restored, which must give back the
// first text exactly.
qnsetup::Setup full() {
    qnsetup::Setup s;
    s.smtp = s.guard = true;
    s.pop_dir = s.smtp_dir = "/r/usr/local/quarn";
    s.guard_dir = "/r/usr/local/quarn/quarnguard";
    s.list_dir = "/r/usr/local/quarn/quarncast";
    s.log_path = "/r/usr/local/quarn/log";
    s.conf = "/r/etc/quarn.conf";
    s.sysadmin = "admin@example.org";
    build_script_paths(s);
    return s;
}

TEST(Shell, PlainPathsStayAndOthersAreQuoted) {
    // Only words with characters outside the plain set are quoted. In "it's" the quote is closed,
    // an escaped quote is added and the quoting opens again, since nothing can be escaped within
    // single quotes. An empty word becomes '' because it would otherwise vanish from the command
    // line.
    struct Case {
        const char* word;
        const char* quoted;
    } cases[] = {
        {"/usr/local/quarn/qn_start.sh", "/usr/local/quarn/qn_start.sh"},
        {"/opt/q-1.2/a_b+c,d:e@f%g=h", "/opt/q-1.2/a_b+c,d:e@f%g=h"},
        {"/opt/a b", "'/opt/a b'"},
        {"/opt/$(reboot)", "'/opt/$(reboot)'"},
        {"/opt/it's", "'/opt/it'\\''s'"},
        {"/opt/x;y", "'/opt/x;y'"},
        {"", "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(shq(c.word), c.quoted) << c.word;
}

TEST(Scripts, StartScriptsSetTheEtcForWhatTheyStart) {
    ::setenv("QUARN_ETC", "/r/etc", 1);
    ::unsetenv("QUARN_ROOT");
    // The variables have to be exported before the last line, as the server gets its environment
    // from this script. QUARN_ROOT gets a line only when it is set, as the second check shows.
    EXPECT_EQ(start_script_text("/r/q", "quarnmta"),
              "cd /r/q\nulimit -c 20000\nQUARN_ETC=/r/etc; export QUARN_ETC\n/r/q/quarnmta\n");
    ::setenv("QUARN_ROOT", "/r", 1);
    EXPECT_NE(start_script_text("/r/q", "quarnmta").find("QUARN_ROOT=/r; export QUARN_ROOT\n"),
              std::string::npos);
    ::unsetenv("QUARN_ROOT");
    ::unsetenv("QUARN_ETC");
}

TEST(Scripts, AWatchFileHasItsSixLines) {
    const qnsetup::Setup s = full();
    // The parts come from different places: the script from the argument, the log file from
    // log_path, and the pid file from the watchdog's directory, each of the last two named after
    // the program.
    EXPECT_EQ(watch_file_text(s, s.smtp_start, "quarnmta"),
              "exec /r/usr/local/quarn/qn_start.sh\ntime 20\nrest 5\nsysadmin admin@example.org\n"
              "logfile /r/usr/local/quarn/log/quarnmta.log\n"
              "pidf /r/usr/local/quarn/quarnguard/quarnmta.pid\n");
}

TEST(Scripts, TheInitScriptStartsTheWatchdogAndStopsWithTheOneShutdownForm) {
    qnsetup::Setup s = full();
    const std::string lsb = init_script_text(s, true);
    // The second argument asks for the INIT INFO header, which has to follow the interpreter line
    // directly.
    EXPECT_TRUE(lsb.starts_with("#!/bin/sh\n### BEGIN INIT INFO\n")) << lsb;
    EXPECT_NE(lsb.find("# Default-Start:     2 3 5\n"), std::string::npos);
    EXPECT_NE(lsb.find("  start)\n"), std::string::npos);
    // Old pid files are removed before the watchdog starts, so that it does not begin with numbers
    // from an earlier run.
    EXPECT_NE(lsb.find("        rm -f /r/usr/local/quarn/quarnguard/*.pid\n"
                       "        /r/usr/local/quarn/quarnguard/quarnguard\n"),
              std::string::npos);
    EXPECT_NE(lsb.find("        /r/usr/local/quarn/quarnboxctl -i /r/etc/quarn.conf shutdown 10\n"
                       "        /r/usr/local/quarn/quarnmtactl shutdown 10\n"),
              std::string::npos);
    // full() does set list_dir, so this shows that the flag decides and not the directory.
    EXPECT_EQ(lsb.find("quarncast"), std::string::npos) << "no list server, no line for it";
    EXPECT_TRUE(lsb.ends_with("esac\n\nexit 0\n"));
    EXPECT_EQ(init_script_text(s, false).find("BEGIN INIT INFO"), std::string::npos);

    // The flags are read when the text is made, so they can be changed after build_script_paths()
    // has run. Without the watchdog the script starts each server through its own start script.
    s.guard = false;
    s.list = true;
    const std::string plain = init_script_text(s, false);
    EXPECT_NE(plain.find("        /r/usr/local/quarn/quarnbox_start.sh\n"
                         "        /r/usr/local/quarn/qn_start.sh\n"
                         "        /r/usr/local/quarn/quarncast/qc_start.sh\n"),
              std::string::npos);
    EXPECT_NE(plain.find("        cp /r/usr/local/quarn/quarnguard/quarncast.pid "
                         "/r/usr/local/quarn/quarnguard/quarncast.exit\n"),
              std::string::npos);
}

// Brings together what makes the edit hard: fields parted by tabs or by blanks, the service under
// two names and in mixed case, a POP line that is already a comment, services of no concern, and a
// last line without its line end.
const char* const kInetd =
    "# /etc/inetd.conf\n"
    "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/popd\n"
    "Pop-3 stream tcp nowait root /usr/sbin/tcpd /usr/sbin/popd\n"
    "#pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/old-popd\n"
    "smtp stream tcp nowait mail /usr/sbin/exim exim -bs\n"
    "imap stream tcp nowait root /usr/sbin/tcpd /usr/sbin/imapd\n"
    "ftp stream tcp nowait root /usr/sbin/tcpd /usr/sbin/ftpd";

TEST(Inetd, ServicesAreCommentedOutAndRestoredExactly) {
    // The two POP lines go in every case. SMTP and IMAP each add one when their flag is set, which
    // gives 2, 3 and 4.
    struct Case {
        bool smtp, imap;
        int commented;
    } cases[] = {{false, false, 2}, {true, false, 3}, {true, true, 4}};
    for (const Case& c : cases) {
        Services sv;
        sv.smtp = c.smtp;
        sv.imap = c.imap;
        // Set in every row, but added to the file only when sv.imap is true, as the count of marks
        // below confirms.
        sv.imap_line = "imap\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/q/quarnfolio\n";
        std::vector<std::string> notes;
        bool changed = false;
        const std::string out = inetd_comment(kInetd, sv, notes, changed);
        EXPECT_TRUE(changed);
        // The line added for IMAP carries the mark as well, so that the restore can tell it from
        // the administrator's lines: the third row has four commented lines and one added, five
        // marks in all.
        EXPECT_EQ(testutil::count_of(out, kInetdMark), c.commented + (c.imap ? 1 : 0));
        // The administrator's own comment and other services stay as they were.
        EXPECT_NE(
            out.find("\n#pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/usr/sbin/old-popd\n"),
            std::string::npos);
        EXPECT_NE(out.find("\nftp stream"), std::string::npos);
        EXPECT_NE(out.find("\n#qnsetup# Pop-3 stream"), std::string::npos) << "case kept";
        // Once done, doing it again changes nothing.
        std::vector<std::string> again;
        // Starts as true so that the check below proves that the function itself sets it to false.
        bool changed2 = true;
        EXPECT_EQ(inetd_comment(out, sv, again, changed2), out);
        EXPECT_FALSE(changed2);
        // The restore gives the file back byte for byte (a last line without
        // its line end included).
        std::vector<std::string> back;
        // Restoring has two jobs, to uncover the lines that were commented out and to take away
        // the one that was added; the exact comparison fails if either is left half done.
        EXPECT_EQ(inetd_restore(out, back, changed), kInetd);
        EXPECT_TRUE(changed);
    }
}

TEST(Inetd, ARestoreLeavesAFileWithoutMarksAlone) {
    std::vector<std::string> notes;
    bool changed = true;
    EXPECT_EQ(inetd_restore(kInetd, notes, changed), kInetd);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(notes.empty());
}

TEST(RcLocal, StartLinesGoBeforeExitAndComeOutAgainExactly) {
    const qnsetup::Setup s = full();
    // The four kinds of file: exit as the last line, no exit at all, an empty file, and an exit
    // with more text after it.
    struct Case {
        const char* text;
    } cases[] = {
        {"#!/bin/sh -e\n# rc.local\n\nexit 0\n"},
        {"#!/bin/sh\ntouch /var/lock/subsys/local\n"},
        {""},
        {"#!/bin/sh\nexit 0\n\n# trailing comment\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        // Both mail servers are installed, yet only the watchdog gets lines, since it is the one
        // that starts them.
        const std::vector<std::string> lines = rclocal_lines(c.text, s, notes);
        EXPECT_EQ(lines, (std::vector<std::string>{"#\tStartup the QUARNGUARD process",
                                                   "rm -f /r/usr/local/quarn/quarnguard/*.pid",
                                                   "/r/usr/local/quarn/quarnguard/qg_start.sh"}));
        const std::string added = rclocal_add(c.text, lines);
        const std::size_t exit_at = added.find("exit 0");
        // Two of the texts have no exit line, and for those there is no order to check. In the
        // others, lines placed after the exit would never be run.
        if (exit_at != std::string::npos) {
            EXPECT_LT(added.find("qg_start.sh"), exit_at) << c.text;
        }
        // A second run finds its lines and adds nothing.
        std::vector<std::string> notes2;
        // The check works on the text of the file alone, so a repeated installation does not start
        // the watchdog twice.
        EXPECT_TRUE(rclocal_lines(added, s, notes2).empty()) << added;
        EXPECT_NE(
            std::find(notes2.begin(), notes2.end(), "QUARNGUARD startup lines already appended\n"),
            notes2.end());
        std::vector<std::string> removed;
        EXPECT_EQ(rclocal_remove(added, removed), c.text);
        // The comment line is taken out together with the two commands, so no heading stays behind
        // without its lines.
        EXPECT_EQ(removed.size(), 3u);
    }
}

TEST(RcLocal, WithoutTheWatchdogEachServerGetsItsLineAndTheListServerOnlyWhenInstalled) {
    qnsetup::Setup s = full();
    s.guard = false;
    std::vector<std::string> notes;
    // An empty text stands for a file without earlier lines, so none is held back as already
    // there. Each server gets two lines, a comment and its start script.
    EXPECT_EQ(rclocal_lines("", s, notes),
              (std::vector<std::string>{
                  "#\tStartup the QUARNBOX mail server", "/r/usr/local/quarn/quarnbox_start.sh",
                  "#\tStartup the QUARNMTA mail server", "/r/usr/local/quarn/qn_start.sh"}));
    s.list = true;
    // The list server adds its own pair to the four lines above, which makes six.
    EXPECT_EQ(rclocal_lines("", s, notes).size(), 6u);
    // Lines the administrator wrote are never taken out.
    std::vector<std::string> removed;
    // The command is the very one qnsetup would add, and the text after it looks like a mark but
    // stands on a line of its own. Neither is enough for a line to be taken out.
    const std::string own = "/r/usr/local/quarn/quarnbox_start.sh\n# qnsetup\n";
    EXPECT_EQ(rclocal_remove(own, removed), own);
    EXPECT_TRUE(removed.empty());
}

}  // namespace
