// log_test.cpp - the log core: shaping of texts, routing by level and
// switches, copy rules, the main log's rotation, the daily file's shifts,
// day change and purge, live-log channels, the panic ring and msgwrap.
//
// Every case runs in a fresh temporary directory named as log_path, with
// the clock fixed (TZ UTC) so that time stamps and daily names are known.
// Channel output is caught by a stand-in channel layer.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/version.h"
#include "testutil.h"

namespace {

constexpr int kLogModule = qn::LM_CMD;
namespace fs = std::filesystem;

constexpr long long kMonday = 1063024496;  // Mon, 08 Sep 2003 12:34:56 UTC
// The day comes before the month. This stamp, the 0809 in daily() and the dates spelled out in the
// cases all follow from kMonday, so a change of one needs a change of the others.
constexpr const char* kStamp = "08/09 12:34:56";
constexpr int kLiveChan = 5;

// A reference to the map that testutil::chan_capture fills. Reading a channel with [] that got no
// output makes an empty entry, so a case can compare it with "" directly.
std::map<int, std::string>& g_out = testutil::chan_out();
// A case puts a channel in here to make cap_closing report it as closing to the log core.
std::set<int> g_closing;
int cap_closing(int chan) { return g_closing.count(chan) ? 1 : 0; }

// Calls of the statistics hook, kept as text: day 0809 with 1 becomes "0809/1".
std::vector<std::string> g_stats;
int g_archive_checks = 0;
void stats_hook(const char* ddmm, int frag) {
    g_stats.push_back(std::string(ddmm) + "/" + std::to_string(frag));
}
void archive_hook() { ++g_archive_checks; }

using testutil::count_of;
using testutil::read_file;

// Splits at line feeds and drops them. Blanks at the end of a line stay, which the shaping cases
// rely on. An empty file gives no lines.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Runs fn with standard output sent to a file; returns what it printed.
std::string capture_stdout(const std::string& file, const std::function<void()>& fn) {
    // Text still in the stdio buffer belongs to the old output. Without this flush it would end up
    // in the file and be taken for output of fn.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The switch is made at the descriptor, not at the stream, so stdout itself stays open and
    // usable. Descriptor 1 keeps the file open after fd is closed.
    dup2(fd, 1);
    close(fd);
    // A failed ASSERT inside a lambda passed as fn returns from that lambda only, so the lines
    // below still put standard output back.
    fn();
    // Flushed while descriptor 1 still names the file. After the next line the buffered text would
    // go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_file(file);
}

// The DDMM of a moment in UTC.
std::string ddmm(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[32];
    // tm_mon counts from 0, hence the + 1: 8 September gives "0809".
    std::snprintf(b, sizeof b, "%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    return b;
}

// SetUp gives a case an empty directory, a fixed clock and reset settings, but opens no log. The
// case then calls start() with its settings, because hooks, an id file or a different log_path
// must be in place before the logs are opened.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tmpl = testutil::make_tmpdir("qnlog.");
        ASSERT_FALSE(tmpl.empty());
        // The slash at the end is needed, as file names are joined to dir_ by plain addition.
        dir_ = tmpl + "/";
        setenv("QUARN_ETC", tmpl.c_str(), 1);
        setenv("TZ", "UTC", 1);
        // The C library takes over the TZ set above only with this call or a later one of its own;
        // the expected stamps are in UTC.
        tzset();
        qn::mailid_reset_for_test();
        qn::qnc_reset_for_test();
        ASSERT_EQ(qn::qnc_put(qn::M_WORK, dir_.c_str()), 0);
        ASSERT_EQ(qn::qnc_put(qn::M_LOG_PATH, dir_.c_str()), 0);
        qn::log_reset_for_test();
        qn::maillib_reset_for_test();
        qn::clock_set_for_test(kMonday, 250000);
        qn::fd_init();
        // From here on, what the log core sends to a channel lands in g_out, and its question
        // whether a channel is closing is answered from g_closing.
        qn::chan_set_ops(qn::ChanOps{testutil::chan_capture, cap_closing});
        g_out.clear();
        g_closing.clear();
        g_stats.clear();
        g_archive_checks = 0;
        // The argument 1 asks for the start-up reading of the switches; a reload passes 0 and
        // compares log_flush more strictly, as the flush case shows.
        qn::log_read_flags(1);
    }
    void TearDown() override {
        qn::log_reset_for_test();
        qn::maillib_reset_for_test();
        qn::clock_release_for_test();
        // Takes the capture functions out again, so that nothing after this case writes into its
        // map.
        qn::chan_set_ops(qn::ChanOps{});
        qn::qnc_reset_for_test();
        testutil::remove_tree(dir_);
    }
    // Settings, then the start-up sequence of the log core.
    void start(const std::vector<std::pair<int, const char*>>& settings = {}) {
        // A failed ASSERT here ends start() but not the case that called it, which runs on with
        // the settings put so far.
        for (auto& [id, v] : settings) ASSERT_EQ(qn::qnc_put(id, v), 0) << qn::qnc_name(id);
        qn::log_read_flags(1);
        // In flush mode the streams stay shut between lines and are opened for each line, so
        // opening them here would defeat what the flush cases look at.
        if (!qn::log_flags().flush) {
            ASSERT_EQ(qn::log_open_main(1), 0);
            qn::log_open_daily();
        }
        // Comes last. It empties the panic ring and sets its index to 0, and it runs the archive
        // check, which the day change case counts.
        qn::msg_init();
    }
    // Holds for the default product name only; with a neutral name the main log is smtp.log.
    std::string main_log() const { return dir_ + "quarnmta.log"; }
    std::string daily() const { return dir_ + "qn0809.log"; }
    std::string stdout_file() const { return dir_ + "stdout.txt"; }
    std::string dir_;
};

// --- shaping ---------------------------------------------------------------------

TEST_F(LogTest, TextsAreShapedBeforeTheyAreWritten) {
    start();
    struct Case {
        std::string in, out;
    };
    const std::string x2500(2500, 'x');
    // A cut text gets "[long line]" with CR and LF, and these two turn into the two blanks at its
    // end. Of two line feeds at the end one is dropped and the other blanked, so a single blank
    // remains. Exactly 1980 characters pass uncut.
    const Case cases[] = {
        {x2500, std::string(1980, 'x') + "[long line]  "},
        {"ends in two\n\n", "ends in two "},
        {"one\nline\r\nfeeds\n", "one line  feeds "},
        {std::string(1980, 'y'), std::string(1980, 'y')},
        // every control byte of client text is blanked, not only CR and LF
        {"esc\x1b[2J bell\x07 tab\tdel\x7f bs\x08 end", "esc [2J bell  tab del  bs  end"},
        {"eight bit \xc3\xa9 stays", "eight bit \xc3\xa9 stays"},
    };
    for (const Case& c : cases) {
        XMSG(4, "%s", c.in.c_str());
        // The log grows from case to case, so only its last line belongs to this text.
        auto l = lines_of(main_log());
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), std::string(kStamp) + " " + c.out) << c.in.substr(0, 40);
    }
}

TEST_F(LogTest, OverlongFormattingIsReportedFirst) {
    start();
    const std::string big(4500, 'z');
    XMSG(4, "%s", big.c_str());
    auto l = lines_of(main_log());
    // One call gives two lines: the report, then the text, which is cut to 1980 like any other
    // long one.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], std::string(kStamp) + " *** Error *** vsprintf past end of buffer");
    EXPECT_EQ(l[1], std::string(kStamp) + " " + std::string(1980, 'z') + "[long line]  ");

    // A line the level keeps out of the log is still measured in full: the
    // report reaches the log, the line only the ring, after the report.
    XMSG(1, "%s", std::string(4500, 'y').c_str());
    l = lines_of(main_log());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], std::string(kStamp) + " *** Error *** vsprintf past end of buffer");
    const qn::PanicRing& r = qn::panic_ring();
    // The index names the slot to be written next, so the line is at - 1 and the report at - 2. No
    // wrap is needed here, since start() set the index to 0 and only a few texts followed.
    EXPECT_EQ(std::string(r.text[qn::panic_index() - 2]),
              "*** Error *** vsprintf past end of buffer");
    EXPECT_EQ(std::string(r.text[qn::panic_index() - 1]), std::string(qn::kPanicWidth - 1, 'y'));
}

// --- routing ---------------------------------------------------------------------

TEST_F(LogTest, LevelsAndSwitchesDecideWhereATextGoes) {
    struct Case {
        int level;
        const char* log_level;
        const char* quiet;
        bool main, screen, live, daily;
    };
    // The rows follow these rules. Level 1 needs log_level info or debug, level 2 needs debug, and
    // 3 and up are always logged. With quiet on, only levels 3 and 5 reach the screen. Level 1 is
    // not sent to live channels, and only level 5 goes to the daily file. "TRUE" counts as quiet
    // just as "true" does.
    const Case cases[] = {
        {1, "error", "true", false, false, false, false},
        {1, "info", "false", true, true, false, false},
        {1, "debug", "true", true, false, false, false},
        {2, "info", "false", false, false, false, false},
        {2, "debug", "true", true, false, true, false},
        {2, "debug", "false", true, true, true, false},
        {3, "error", "true", true, true, true, false},
        {4, "error", "true", true, false, true, false},
        {4, "error", "false", true, true, true, false},
        {4, "error", "TRUE", true, false, true, false},
        {5, "error", "true", true, true, true, true},
        {9, "error", "true", true, false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.log_level + " quiet=" + c.quiet);
        // The state and both files of the row before are dropped before start() opens new ones.
        // The daily file is compared as a whole, so an old record in it would fail the row.
        qn::log_reset_for_test();
        qn::fd_init();
        fs::remove(main_log());
        fs::remove(daily());
        start({{qn::M_LOG_LEVEL, c.log_level}, {qn::M_QUIET, c.quiet}});
        qn::lib_addmonitor(kLiveChan);
        // Cleared after the channel was added, so that the comparison below sees the routed line
        // alone.
        g_out.clear();
        // The running number makes the text differ from row to row, so a text left from an earlier
        // row cannot pass for this one.
        const std::string text = "routed text " + std::to_string(++n);
        std::string screen =
            capture_stdout(stdout_file(), [&] { XMSG(c.level, "%s", text.c_str()); });
        const std::string line = std::string(kStamp) + " " + text;
        EXPECT_EQ(read_file(main_log()).find(line) != std::string::npos, c.main);
        EXPECT_EQ(screen == line + "\n", c.screen) << screen;
        EXPECT_EQ(g_out[kLiveChan] == "log " + line + "\r\n", c.live) << g_out[kLiveChan];
        EXPECT_EQ(read_file(daily()) == line + "\n", c.daily);
        // Whatever was written, the ring keeps it.
        const qn::PanicRing& r = qn::panic_ring();
        // Adding kPanicSlots before taking 1 away keeps the slot valid when the index has just
        // wrapped to 0: it then gives the last slot, not -1.
        EXPECT_EQ(std::string(r.text[(r.index + qn::kPanicSlots - 1) % qn::kPanicSlots]), text);
    }
}

// Each consumer of a line, one column each: what it was given, byte for
// byte, as the switches change while the log runs (a reload of log_level, a
// live-log channel added by a control command, a copy rule for one call
// site).  Texts whose shaping reaches the ring's width are in the table too:
// a line no stream takes still leaves its first bytes in the ring, shaped.
TEST_F(LogTest, EveryConsumerGetsItsTextAtEveryLevelAndSwitch) {
    start();
    qn::qnc_putn(qn::M_LOG_COPYLINES, "copied.log [copy]");
    // A model of the shaping, written apart from the log core. The order matters: the cut adds CR
    // and LF that the blanking must still turn into blanks, and the double line feed must be found
    // before it is blanked. "ctl\r\nbytes\x7f\t" becomes "ctl", two blanks, "bytes", two blanks.
    auto shaped = [](std::string t) {
        if (t.size() > 1980) t = t.substr(0, 1980) + "[long line]\r\n";
        if (t.size() >= 2 && t.substr(t.size() - 2) == "\n\n") t.pop_back();
        // The cast in the test below keeps bytes from 0x80 up: as a signed char they would be
        // negative, so below 0x20, and would be blanked.
        for (char& c : t)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        return t;
    };
    // The lengths lie around the 79 characters a ring slot holds. 77 + 2 is 79 before shaping and
    // 78 after it; 78 + 2 is one too long but shapes to 79 and fits; 79 + 2 shapes to 80 and loses
    // its last blank. With "[copy]" in front each is six longer.
    const std::string texts[] = {
        "plain",
        std::string(77, 'a') + "\n\n",  // whole within the ring: its end is dropped there too
        std::string(78, 'b') + "\n\n",
        std::string(79, 'c') + "\n\n",
        std::string(90, 'd') + "\x1b[2J\n\n",
        "ctl\r\nbytes\x7f\t",
        std::string(2500, 'e'),
    };
    struct Seen {
        std::string main, screen, daily, live, copied, ring, chan;
        // All the sinks in one string, so that a mismatch prints the whole picture and not just
        // the sink that differs.
        std::string shown() const {
            return "main[" + main + "] screen[" + screen + "] daily[" + daily + "] live[" + live +
                   "] copied[" + copied + "] ring[" + ring + "] channel[" + chan + "]";
        }
    };
    const std::string copied_file = dir_ + "copied.log";
    // Two statements are needed because a copy rule is matched against the format, once for a call
    // site. With "[copy]" passed as an argument the rule would not apply.
    auto say = [](int level, bool copy, const std::string& text) {
        if (copy)
            XMSG(level, "[copy]%s", text.c_str());
        else
            XMSG(level, "%s", text.c_str());
    };
    // The copy rule's call site is decided (and reported) at its first line.
    say(4, true, "first");
    // "error" stands at both ends so that the way back from a more talkative level is tested as
    // well.
    for (const char* log_level : {"error", "debug", "info", "error"}) {
        // The reload's way of switching the level.
        ASSERT_EQ(qn::qnc_put(qn::M_LOG_LEVEL, log_level), 0);
        qn::log_read_flags(0);
        // True for "debug" too, since that level lets level 1 through just as "info" does.
        const bool info = std::string(log_level) != "error";
        const bool debug = std::string(log_level) == "debug";
        for (bool watched : {false, true}) {
            if (watched)
                qn::lib_addmonitor(kLiveChan);
            else
                qn::lib_removemon(kLiveChan);
            // Zero and below address a channel, so -6 is channel 6 and 0 is channel 0; the
            // positive ones are log levels.
            for (int level : {-6, 0, 1, 2, 3, 4, 5}) {
                for (bool copy : {false, true}) {
                    for (const std::string& text : texts) {
                        SCOPED_TRACE(std::string(log_level) + " level " + std::to_string(level) +
                                     (watched ? " watched" : "") + (copy ? " copy" : "") + " " +
                                     text.substr(0, 12));
                        // The files are not emptied between texts. Their contents before the line
                        // are kept, and what follows that length afterwards is what this line
                        // added.
                        const std::string main0 = read_file(main_log());
                        const std::string daily0 = read_file(daily());
                        const std::string copied0 = read_file(copied_file);
                        g_out.clear();
                        // The slot the next stored text will use, read before the line is written.
                        const int index = qn::panic_index();
                        Seen got;
                        got.screen = capture_stdout(stdout_file(), [&] { say(level, copy, text); });
                        // Counts on files that only grow. If one were rotated within the loop it
                        // would become shorter than main0, and substr would throw.
                        got.main = read_file(main_log()).substr(main0.size());
                        got.daily = read_file(daily()).substr(daily0.size());
                        got.copied = read_file(copied_file).substr(copied0.size());
                        got.live = g_out[kLiveChan];
                        got.chan = level <= 0 ? g_out[-level] : "";
                        // An unchanged index means that nothing was stored, and ring stays empty;
                        // the slot would otherwise show a text from an earlier line.
                        if (qn::panic_index() != index) got.ring = qn::panic_ring().text[index];

                        // The copy mark is part of the text, so it goes in before shaping and
                        // counts towards the 1980 and the ring's width.
                        const std::string t = shaped((copy ? "[copy]" : "") + text);
                        const std::string line = std::string(kStamp) + " " + t + "\n";
                        const bool logged =
                            level >= 3 || (level == 1 && info) || (level == 2 && debug);
                        Seen want;
                        if (level <= 0) {
                            // A channel answer has no stamp and goes nowhere else: even with the
                            // copy mark in its format no copy is expected.
                            want.chan = t + "\r\n";
                        } else {
                            if (logged) want.main = line;
                            // quiet is not set in this case, and level 4 then stays off the screen
                            // while 3 and 5 still show.
                            if (logged && (level == 3 || level == 5)) want.screen = line;
                            if (level == 5) want.daily = line;
                            // The limit of 300 applies to the text alone; the word "log" and the
                            // stamp come on top. Level 1 is held back from live channels even when
                            // it is logged.
                            if (logged && level != 1 && watched)
                                want.live =
                                    "log " + std::string(kStamp) + " " + t.substr(0, 300) + "\r\n";
                            // Does not depend on logged: a level 1 line under "error" is missing
                            // from the main log but still copied.
                            if (copy) want.copied = line;
                            // The ring takes the shaped text without its stamp, at any positive
                            // level, logged or not.
                            want.ring = t.substr(0, qn::kPanicWidth - 1);
                        }
                        EXPECT_EQ(got.shown(), want.shown());
                    }
                }
            }
        }
    }
    // Still one report after all the rounds: neither the reloads nor the changing levels make the
    // call site be decided again.
    EXPECT_EQ(count_of(read_file(main_log()), "** Copying [copy] loglines out to copied.log"), 1);
}

TEST_F(LogTest, ControlAnswersGoOnlyToTheirChannel) {
    start();
    const int index = qn::panic_index();
    XMSG(-7, "+OK %d queued\nlines", 3);
    XMSG(0, "to the console channel");
    // The line feed inside the answer is blanked, so one call cannot turn into two lines on the
    // control channel.
    EXPECT_EQ(g_out[7], "+OK 3 queued lines\r\n");
    EXPECT_EQ(g_out[0], "to the console channel\r\n");
    EXPECT_EQ(read_file(main_log()), "");
    // Channel answers leave the ring alone, so they push no log texts out of it.
    EXPECT_EQ(qn::panic_index(), index);
}

TEST_F(LogTest, OutsideTextIsNeverAFormat) {
    // msgwrap writes at level 1, which the default level would keep out of the main log.
    start({{qn::M_LOG_LEVEL, "debug"}});
    // If any stage used the finished text as a format again, these marks would read and write
    // through arguments that are not there. They must come out letter for letter.
    const char* evil = "%s%s%n%x";
    XMSG(4, "%s", evil);
    qn::msgwrap("%s", evil);
    XMSG(-3, "%s", evil);
    auto l = lines_of(main_log());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], std::string(kStamp) + " " + evil);
    EXPECT_EQ(l[1], std::string(kStamp) + " " + evil);
    EXPECT_EQ(g_out[3], std::string(evil) + "\r\n");
}

TEST_F(LogTest, FlushModeOpensTheLogsForEachLine) {
    start({{qn::M_LOG_FLUSH, "TRUE"}});
    ASSERT_EQ(qn::log_flags().flush, 1) << "start-up compares log_flush ignoring case";
    XMSG(4, "first");
    // The stream is closed again once its line is written.
    EXPECT_EQ(qn::log_main_stream(), nullptr);
    capture_stdout(stdout_file(), [&] { XMSG(5, "record"); });
    EXPECT_EQ(qn::log_daily_stream(), nullptr);
    XMSG(4, "second");
    auto l = lines_of(main_log());
    // Three lines, because the level 5 record goes to the main log as well as to the daily file.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], std::string(kStamp) + " second");
    EXPECT_EQ(read_file(daily()), std::string(kStamp) + " record\n");
    // A reload compares exactly.
    qn::qnc_put(qn::M_LOG_FLUSH, "TRUE");
    EXPECT_EQ(qn::log_read_flags(0), 1);
    // The same "TRUE" that switched flush mode on at start-up now switches it off.
    EXPECT_EQ(qn::log_flags().flush, 0);
}

// A held pass writes its lines out at its end, and checks the size limits
// there: the main log rotates, the daily file shifts.
TEST_F(LogTest, AHeldPassWritesItsLinesAtItsEnd) {
    start({{qn::M_MAX_LOGLEN, "1"}});
    {
        std::ofstream big(daily());
        // Exactly at the limit, so a single record is enough to take the file past it.
        big << std::string(qn::kDailyMaxBytes, 'd');
    }
    // The file was filled from outside while the log core already had it open, so it is opened
    // anew before a record is written.
    qn::log_open_daily();
    const std::string chunk(100, 'm');
    std::string screen = capture_stdout(stdout_file(), [&] {
        qn::log_hold();
        // A line is 14 for the stamp, a blank, 100 characters and a line feed: 116 bytes. Thirty
        // make 3480, well past the limit, so without the hold the rotation would come in the
        // middle of the loop.
        for (int i = 0; i < 30; ++i) XMSG(4, "%s", chunk.c_str());
        XMSG(5, "record");
        EXPECT_FALSE(fs::exists(dir_ + "quarnmta1.log")) << "rotated within the pass";
        EXPECT_TRUE(fs::exists(daily())) << "shifted within the pass";
        qn::log_release();
    });
    EXPECT_EQ(screen, std::string(kStamp) + " record\nLogfile exceeded size of 1k...swapping...\n");
    const std::string old = read_file(dir_ + "quarnmta1.log");
    // The whole pass lands in the old file; the size is checked after the held text is out, not
    // between its lines.
    EXPECT_EQ(testutil::count_of(old, chunk), 30);
    EXPECT_NE(old.find(std::string(kStamp) + " record\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(daily()));
    // The record adds 22 bytes: 14 for the stamp, a blank, "record" and a line feed.
    EXPECT_EQ(fs::file_size(dir_ + "qn0809-1.log"), qn::kDailyMaxBytes + 22);
    // Outside a pass every line is written at once.
    XMSG(4, "alone");
    EXPECT_NE(read_file(main_log()).find(std::string(kStamp) + " alone\n"), std::string::npos);
}

// Within a pass nothing reaches the files until its end, but a held text
// never grows past its bound: what goes out early is whole lines, in order.
TEST_F(LogTest, AHeldPassWritesWholeLinesOnceItsTextPassesTheBound) {
    start();
    const std::string before = read_file(main_log());
    const std::string body(1900, 'b');
    qn::log_hold();
    XMSG(4, "line 00 %s", body.c_str());
    EXPECT_EQ(read_file(main_log()), before) << "a held line reached the file";
    // A line takes 1924 bytes, so 40 make 76960, past the 65536 checked below. At most 34 whole
    // lines, 65416 bytes, fit under that.
    for (int i = 1; i < 40; ++i) XMSG(4, "line %02d %s", i, body.c_str());
    const std::string early = read_file(main_log()).substr(before.size());
    EXPECT_GT(early.size(), 0u) << "76 KB held in one pass";
    EXPECT_LE(early.size(), 65536u);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.back(), '\n') << "a line cut at the bound";
    qn::log_release();
    auto l = lines_of(main_log());
    std::vector<std::string> mine;
    for (const std::string& x : l)
        if (x.find(body) != std::string::npos) mine.push_back(x);
    ASSERT_EQ(mine.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "%s line %02d ", kStamp, i);
        // rfind with position 0 tests only the start of the line. The numbers must run from 00 to
        // 39 without a gap across the early part and the release.
        EXPECT_EQ(mine[i].rfind(want, 0), 0u) << i;
    }
}

// A fork within a pass: the parent's held lines go out once, before the
// child's, and the child holds nothing of them: what it writes itself goes
// out at once, and its own release or close writes nothing of the parent.
// Held lines are also written when a process leaves through exit.
TEST_F(LogTest, HeldLinesAreWrittenOnceAroundAForkAndAtExit) {
    start();
    std::string screen = capture_stdout(stdout_file(), [&] {
        qn::log_hold();
        XMSG(4, "parent before");
        XMSG(5, "parent record");
        // Text waiting in stdio buffers is copied by fork, and both processes could then write it.
        // The flush leaves nothing to copy.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            XMSG(4, "child alone");
            // Read before the child's release, so a line found here was written at once and not by
            // the release.
            const bool seen = read_file(main_log()).find("child alone") != std::string::npos;
            qn::log_release();
            qn::log_close_all();
            // _exit runs no exit handlers and flushes no streams, so the child neither goes on
            // with the tests nor writes anything inherited. It reports its finding through the
            // status: 0 for seen, 3 for not.
            _exit(seen ? 0 : 3);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child's line waited: " << status;
        XMSG(4, "parent after");
        qn::log_release();
    });
    const std::string log = read_file(main_log());
    for (const char* text : {"parent before", "parent record", "child alone", "parent after"})
        EXPECT_EQ(count_of(log, text), 1) << text << "\n" << log;
    // The order shows when the parent's lines went out: they stand before the child's, although
    // the parent released only after the child had ended.
    EXPECT_LT(log.find("parent record"), log.find("child alone"));
    EXPECT_LT(log.find("child alone"), log.find("parent after"));
    EXPECT_EQ(read_file(daily()), std::string(kStamp) + " parent record\n");
    EXPECT_EQ(count_of(screen, "parent record"), 1);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        qn::log_hold();
        XMSG(4, "held at exit");
        // exit and not _exit, because the exit handlers must run for the held line to be written;
        // nothing here releases the hold.
        std::exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(count_of(read_file(main_log()), "held at exit"), 1);
}

TEST_F(LogTest, RecursiveReportsAreBounded) {
    // The descriptors the main log will get are recorded as open sockets, so
    // every open of the main log in flush mode is refused with a report,
    // which itself opens the main log again (on the next descriptor, since
    // the refused stream is still open while it is reported).
    start({{qn::M_LOG_FLUSH, "true"}});
    std::vector<int> fds;
    // The sockets are held open together so that they get 30 different numbers, more than the
    // nested opens can use up.
    for (int i = 0; i < 30; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        qn::socketopenmonitor("net.cpp", 1, fd);
        fds.push_back(fd);
    }
    // Closed without telling the monitor. The numbers are free for the next opens but still on
    // record as sockets, which is what makes an open be refused.
    for (int fd : fds) close(fd);
    XMSG(4, "must come back");
    // The text itself is the newest entry, stored after the reports that its refused opens caused.
    const qn::PanicRing& r = qn::panic_ring();
    EXPECT_EQ(std::string(r.text[(r.index + qn::kPanicSlots - 1) % qn::kPanicSlots]),
              "must come back");
    int refusals = 0;
    for (const auto& slot : r.text)
        if (std::string(slot).rfind("***FDERROR***", 0) == 0) ++refusals;
    EXPECT_GT(refusals, 1) << "the refusal did recurse";
    EXPECT_LT(refusals, 10) << "the nesting limit stopped it";
    EXPECT_EQ(read_file(main_log()), "");
}

// --- copy rules ------------------------------------------------------------------

TEST_F(LogTest, CopyRulesMatchTheFormatOncePerCallSite) {
    start();
    qn::qnc_putn(qn::M_LOG_COPYLINES, "copies.log Accepted");
    qn::qnc_putn(qn::M_LOG_COPYLINES, "FLUSH flushed.log Rejected");
    // $DATE becomes the day and month, here day0809.log. Two rules with the same pattern both take
    // the line.
    qn::qnc_putn(qn::M_LOG_COPYLINES, "day$DATE.log Accepted");
    qn::qnc_putn(qn::M_LOG_COPYLINES, "noblank");
    // The loop runs one call site twice: both lines are copied, but the report further down
    // appears once for a rule.
    for (int i = 0; i < 2; ++i) XMSG(4, "Accepted mail %d", i);
    XMSG(1, "Rejected mail from %s", "x");  // level 1 with log_level error
    // The word is in an argument and the format is only "%s", so no rule matches and copies.log
    // stays at two lines.
    XMSG(4, "%s", "Accepted but only in the text");

    const std::string copies = read_file(dir_ + "copies.log");
    EXPECT_EQ(copies, std::string(kStamp) + " Accepted mail 0\n" + kStamp + " Accepted mail 1\n");
    EXPECT_EQ(read_file(dir_ + "day0809.log"), copies);
    EXPECT_EQ(read_file(dir_ + "flushed.log"), std::string(kStamp) + " Rejected mail from x\n");

    const std::string log = read_file(main_log());
    EXPECT_EQ(count_of(log, "** Copying Accepted loglines out to copies.log"), 1);
    // The report quotes the rule as it was set, with $DATE not yet filled in.
    EXPECT_EQ(count_of(log, "** Copying Accepted loglines out to day$DATE.log"), 1);
    EXPECT_EQ(count_of(log, "** Copying Rejected loglines out to flushed.log"), 1);
    EXPECT_EQ(log.find("Rejected mail from x"), std::string::npos);
}

TEST_F(LogTest, MsgwrapTextsFollowNoCopyRule) {
    start({{qn::M_LOG_LEVEL, "info"}});
    qn::qnc_putn(qn::M_LOG_COPYLINES, "copies.log lock");
    // The word "lock" is in the format itself, which would be a match for a line written with
    // XMSG.
    EXPECT_EQ(qn::msgwrap("lock %s taken\n\n", "a"), 0);
    EXPECT_FALSE(fs::exists(dir_ + "copies.log"));
    auto l = lines_of(main_log());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], std::string(kStamp) + " lock a taken ");
    // msgwrap logs at level 1: nothing at all under log_level error.
    qn::log_flags().info = 0;
    qn::msgwrap("hidden");
    EXPECT_EQ(lines_of(main_log()).size(), 1u);
}

TEST_F(LogTest, MsgwrapBoundsItsBuffer) {
    start({{qn::M_LOG_LEVEL, "info"}});
    const std::string big(4100, 'q');
    qn::msgwrap("%s", big.c_str());
    auto l = lines_of(main_log());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], std::string(kStamp) + " *** Error *** vsprintf past end of buffer");
    EXPECT_EQ(l[1], std::string(kStamp) + " " + std::string(1980, 'q') + "[long line]  ");
}

TEST_F(LogTest, DatedCopiesAreLimitedToSixteen) {
    start();
    // Seventeen rules, c0 to c16, matched by the one line below. The last is one too many, so
    // c160809.log must not appear.
    for (int i = 0; i < 17; ++i) {
        std::string v = "c" + std::to_string(i) + "$DATE.log Tick";
        qn::qnc_putn(qn::M_LOG_COPYLINES, v.c_str());
    }
    XMSG(4, "Tick");
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(fs::exists(dir_ + "c" + std::to_string(i) + "0809.log")) << i;
    EXPECT_FALSE(fs::exists(dir_ + "c160809.log"));
    EXPECT_EQ(count_of(read_file(main_log()), "*** Too many macro-based log_copylines entries"), 1);
}

TEST_F(LogTest, CopyFilesRotateOverTheSizeLimit) {
    start({{qn::M_MAX_LOGLEN, "1"}});
    qn::qnc_putn(qn::M_LOG_COPYLINES, "big.log Bulk");
    const std::string chunk(300, 'b');
    capture_stdout(stdout_file(), [&] {
        // A line is 15 for stamp and blank, 5 for "Bulk ", 300 and a line feed: 321 bytes. Eight
        // make 2568, more than the 2048 that big.log may hold at the end.
        for (int i = 0; i < 8; ++i) XMSG(4, "Bulk %s", chunk.c_str());
    });
    EXPECT_TRUE(fs::exists(dir_ + "big1.log"));
    EXPECT_LE(fs::file_size(dir_ + "big.log"), 2048u);
}

// --- main log rotation -------------------------------------------------------------

TEST_F(LogTest, MainLogRotatesPastItsSizeLimit) {
    start({{qn::M_MAX_LOGLEN, "1"}});
    const std::string chunk(100, 'm');
    std::string screen = capture_stdout(stdout_file(), [&] {
        // Stops as soon as the old file appears. A further line would follow the heading in the
        // new log and break the exact comparison below.
        for (int i = 0; i < 30 && !fs::exists(dir_ + "quarnmta1.log"); ++i)
            XMSG(4, "%s", chunk.c_str());
    });
    ASSERT_TRUE(fs::exists(dir_ + "quarnmta1.log"));
    EXPECT_EQ(screen, "Logfile exceeded size of 1k...swapping...\n");
    const std::string old = read_file(dir_ + "quarnmta1.log");
    // With the setting 1 the old file reaches at least 2048 bytes. At 116 bytes a line that takes
    // 18 lines, 2088 bytes, before the closing line is added.
    EXPECT_GE(old.size(), 2048u);
    // The closing line is 35 long: 20 for its words and the blank after them, 14 for the stamp and
    // the line feed.
    EXPECT_EQ(old.substr(old.size() - 35), std::string("Rotated logfiles at ") + kStamp + "\n");
    // The build named is this one, on this system.
    EXPECT_EQ(read_file(main_log()),
              "*** QUARNMTA v 3.1a logfile commenced on Mon, 08 Sep 2003 12:34:56 +0000 (" +
                  std::string(qn::system_name()) + " build " + qn::build_date() +
                  ")\n** loglevel error\n");
}

TEST_F(LogTest, RequestedRotationHappensAtTheNextLine) {
    start({{qn::M_LOG_LEVEL, "debug"}});
    EXPECT_EQ(qn::set_rotate(), 0);
    // The 1 says that a request was already waiting. Once the next line has carried it out the
    // call returns 0 again, so one request gives one rotation.
    EXPECT_EQ(qn::set_rotate(), 1);
    capture_stdout(stdout_file(), [&] { XMSG(4, "small"); });
    EXPECT_TRUE(fs::exists(dir_ + "quarnmta1.log"));
    EXPECT_NE(read_file(main_log()).find("** loglevel debug\n"), std::string::npos);
    EXPECT_EQ(qn::set_rotate(), 0);
}

TEST_F(LogTest, NeutralProductNameGivesNeutralFiles) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the reset below makes the log core read it afresh.
    std::ofstream(dir_ + "mail_server.id") << "name Other\n";
    qn::mailid_reset_for_test();
    start();
    EXPECT_EQ(qn::log_flags().hideself, 1);
    EXPECT_EQ(qn::log_main_name(), dir_ + "smtp.log");
    // Rotation is used here only to get a heading written, as that is where the product name
    // shows.
    qn::set_rotate();
    capture_stdout(stdout_file(), [&] { XMSG(4, "x"); });
    EXPECT_EQ(read_file(dir_ + "smtp.log").rfind("*** SMTP server v 3.1a logfile commenced on ", 0),
              0u);
}

TEST_F(LogTest, NumberedRotationKeepsAtLeastThreeFiles) {
    struct Case {
        const char* rotated;
        int kept;
    };
    // Settings below 3 are raised to 3; from there on the setting is the number kept.
    const Case cases[] = {{"1", 3}, {"3", 3}, {"4", 4}, {"6", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotated);
        const std::string d = dir_ + "rot" + c.rotated + "/";
        fs::create_directories(d);
        qn::qnc_put(qn::M_ROTATED_LOGS, c.rotated);
        for (int i = 1; i <= 10; ++i) {
            // The file holds its round's number, so the text shows later which round a numbered
            // file came from.
            std::ofstream(d + "app.log") << i;
            qn::lib_switchlogs((d + "app.log").c_str(), nullptr);
        }
        EXPECT_FALSE(fs::exists(d + "app.log"));
        // The newest file has the lowest number. After ten rounds app1.log holds 10, app2.log 9
        // and app3.log 8, hence 11 - k.
        for (int k = 1; k <= c.kept; ++k)
            EXPECT_EQ(read_file(d + "app" + std::to_string(k) + ".log"), std::to_string(11 - k));
        EXPECT_FALSE(fs::exists(d + "app" + std::to_string(c.kept + 1) + ".log"));
    }
}

TEST_F(LogTest, RotationFeedbackAndNamesWithoutExtension) {
    const std::string d = dir_ + "with.dot/";
    fs::create_directories(d);
    std::ofstream(d + "plain") << "p";
    // Old contents that must be gone afterwards: the call replaces the string and does not add to
    // it.
    std::string feedback = "stale";
    qn::lib_switchlogs((d + "plain").c_str(), &feedback);
    EXPECT_EQ(read_file(d + "plain1"), "p") << "the dot of the directory is not an extension";
    // A numbered file that does not exist yet is reported like any other rename that fails, and
    // the rotation goes on to the lower numbers.
    EXPECT_NE(feedback.find("** Error renaming " + d + "plain3 to " + d + "plain4: "),
              std::string::npos)
        << feedback;
    EXPECT_EQ(feedback.find("stale"), std::string::npos);
    // The file itself was moved away by the first call, so now its own rename fails too.
    qn::lib_switchlogs((d + "plain").c_str(), &feedback);
    EXPECT_NE(feedback.find("** Error renaming " + d + "plain to " + d + "plain1: "),
              std::string::npos);
}

// --- daily file --------------------------------------------------------------------

TEST_F(LogTest, DailyFileShiftsPastItsLimit) {
    start();
    {
        std::ofstream big(daily());
        big << std::string(qn::kDailyMaxBytes, 'd');
    }
    std::ofstream(dir_ + "qn0809-1.log") << "one";
    std::ofstream(dir_ + "qn0809-2.log") << "two";
    std::ofstream(dir_ + "qn0809-3.log") << "three";
    qn::log_open_daily();
    capture_stdout(stdout_file(), [&] { XMSG(5, "over"); });
    EXPECT_FALSE(fs::exists(daily()));
    // The full file plus one record of 20 bytes: 14 for the stamp, a blank, "over" and a line
    // feed.
    EXPECT_EQ(fs::file_size(dir_ + "qn0809-1.log"), qn::kDailyMaxBytes + 20);
    EXPECT_EQ(read_file(dir_ + "qn0809-2.log"), "one");
    // The shift moves each number up by one; "two" takes the place of "three", whose text is gone
    // from this file.
    EXPECT_EQ(read_file(dir_ + "qn0809-3.log"), "two");
    capture_stdout(stdout_file(), [&] { XMSG(5, "fresh"); });
    EXPECT_EQ(read_file(daily()), std::string(kStamp) + " fresh\n");
}

TEST_F(LogTest, ALongDailyFileNameIsKeptWhole) {
    // A log_path that makes the daily name longer than the classic 1023
    // characters: the file opens under its own name, not a cut one that
    // names another file.
    std::string d = dir_;
    while (d.size() < 1100) d += std::string(200, 'd') + "/";
    // The path grows by parts of 200 characters because one name in a path is usually limited to
    // 255 bytes.
    fs::create_directories(d);
    start({{qn::M_LOG_PATH, d.c_str()}});
    const std::string name = d + "qn0809.log";
    ASSERT_GT(name.size(), 1023u);
    capture_stdout(stdout_file(), [&] { XMSG(5, "record"); });
    EXPECT_EQ(read_file(name), std::string(kStamp) + " record\n");
    capture_stdout(stdout_file(), [&] { XMSG(5, "again"); });
    EXPECT_EQ(read_file(name), std::string(kStamp) + " record\n" + kStamp + " again\n");
}

TEST_F(LogTest, DayChangeWritesStatisticsAndPurgesOldFiles) {
    const std::string d = dir_ + "logs.2024/";
    fs::create_directories(d);
    // Set before start(), because msg_init within it already calls the archive hook, and that call
    // is counted.
    qn::log_set_hooks(qn::LogHooks{stats_hook, archive_hook});
    start({{qn::M_LOG_PATH, d.c_str()}, {qn::M_LOG_DAYS, "14"}});
    EXPECT_EQ(g_archive_checks, 1) << "msg_init runs the archive check";

    // The ages below count back from this second day, 9 September: 14 days is 26 August, 15 is 25
    // August and 16 is 24 August.
    const long long day2 = kMonday + 86400;
    std::vector<std::string> kept, purged;
    for (int ago : {14, 15, 16}) {
        for (const char* ext : {".log", ".sta", ".dmp"}) {
            std::string name = d + "qn" + ddmm(day2 - 86400LL * ago) + ext;
            std::ofstream(name) << "old";
            (ago == 14 ? kept : purged).push_back(name);
        }
    }
    capture_stdout(stdout_file(), [&] { XMSG(5, "first record"); });
    // The first record also counts as a change of day, but there is no earlier day to sum up yet.
    EXPECT_TRUE(g_stats.empty()) << "the first record after start-up writes no statistics";
    EXPECT_EQ(g_archive_checks, 2);
    // That first change already purged the files of 15 days before it.
    EXPECT_FALSE(fs::exists(d + "qn" + ddmm(day2 - 86400LL * 16) + ".log"));
    // Counted from the first day this file is only 14 days old, which log_days 14 still keeps; the
    // next change of day removes it.
    EXPECT_TRUE(fs::exists(d + "qn" + ddmm(day2 - 86400LL * 15) + ".log"));

    qn::clock_set_for_test(day2, 0);
    capture_stdout(stdout_file(), [&] { XMSG(5, "next day"); });
    ASSERT_EQ(g_stats.size(), 1u);
    // The hook is given the day that has ended, not the one that begins.
    EXPECT_EQ(g_stats[0], "0809/1");
    EXPECT_EQ(g_archive_checks, 3);
    EXPECT_EQ(read_file(d + "qn0909.log"), "09/09 12:34:56 next day\n");
    EXPECT_EQ(read_file(d + "qn0809.log"), std::string(kStamp) + " first record\n");
    for (auto& f : purged) EXPECT_FALSE(fs::exists(f)) << f;
    for (auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(LogTest, DatedCopiesFollowTheDayChange) {
    start();
    qn::qnc_putn(qn::M_LOG_COPYLINES, "auth$DATE.txt Login");
    capture_stdout(stdout_file(), [&] { XMSG(5, "Login one"); });
    qn::clock_set_for_test(kMonday + 86400, 0);
    // A daily record on the new day, which no copy rule matches. After it the level 4 line goes to
    // the copy named for the new date.
    capture_stdout(stdout_file(), [&] { XMSG(5, "day mark"); });
    XMSG(4, "Login two");
    EXPECT_EQ(read_file(dir_ + "auth0809.txt"), std::string(kStamp) + " Login one\n");
    EXPECT_EQ(read_file(dir_ + "auth0909.txt"), "09/09 12:34:56 Login two\n");
}

TEST_F(LogTest, NegativeLogDaysNeverPurgesToday) {
    start({{qn::M_LOG_DAYS, "-5"}});
    std::ofstream(dir_ + "qn0809.sta") << "today";
    // Taken as it stands, -5 would put the limit in the future and today's file on the wrong side
    // of it.
    qn::lib_purgelogs();
    EXPECT_TRUE(fs::exists(dir_ + "qn0809.sta"));
}

// --- live-log channels and ring ---------------------------------------------------

TEST_F(LogTest, LiveLogList) {
    start();
    EXPECT_EQ(qn::lib_addmonitor(3), 0);
    // Adding a channel again succeeds but gives no second entry: the listing below names channel
    // 03 once.
    EXPECT_EQ(qn::lib_addmonitor(3), 0);
    EXPECT_EQ(qn::lib_addmonitor(8), 0);
    EXPECT_EQ(qn::lib_ismonitor(3), 1);
    EXPECT_EQ(qn::lib_ismonitor(4), 0);
    qn::lib_monitors(9);
    EXPECT_EQ(g_out[9],
              "Channel 03 receiving sendlog updates\r\nChannel 08 receiving sendlog updates\r\n");

    const std::string long_text(400, 'L');
    // Closing is noticed when a line is sent: the channel gets nothing, is taken off the list, and
    // the others still get the line.
    g_closing.insert(3);
    XMSG(4, "%s", long_text.c_str());
    EXPECT_EQ(qn::lib_ismonitor(3), 0) << "a closing channel leaves the list";
    EXPECT_EQ(g_out[3], "");
    EXPECT_EQ(g_out[8], "log " + std::string(kStamp) + " " + std::string(300, 'L') + "\r\n");

    qn::lib_removemon(8);
    g_out[9].clear();
    qn::lib_monitors(9);
    EXPECT_EQ(g_out[9], "No sendlog channels open\r\n");

    // Channels 3 and 8 have both left, so exactly kLiveLogMax fit; the next one is refused with -1
    // and not listed.
    for (int c = 0; c < qn::kLiveLogMax; ++c) EXPECT_EQ(qn::lib_addmonitor(100 + c), 0);
    EXPECT_EQ(qn::lib_addmonitor(500), -1);
    EXPECT_EQ(qn::lib_ismonitor(500), 0);
}

TEST_F(LogTest, PanicRingKeepsTheLastTexts) {
    start();
    // With info off these level 1 lines reach the ring and nothing else.
    qn::log_flags().info = 0;
    for (int i = 0; i < 205; ++i) XMSG(1, "ring %03d %s", i, std::string(100, 'r').c_str());
    const qn::PanicRing& r = qn::panic_ring();
    EXPECT_EQ(qn::panic_index(), 5);
    const std::string last = r.text[4];
    // A slot is 80 wide and keeps one place for the ending zero.
    EXPECT_EQ(last.size(), 79u);
    EXPECT_EQ(last.rfind("ring 204 ", 0), 0u);
    EXPECT_EQ(std::string(r.text[5]).rfind("ring 005 ", 0), 0u);

    // A corrupted index is left alone for the ring check to find.
    qn::panic_set_index(500);
    XMSG(1, "not stored");
    EXPECT_EQ(qn::panic_index(), 500);
    unsigned char bytes[32];
    EXPECT_EQ(qn::panic_state_bytes(bytes, sizeof bytes), 32u);

    qn::msg_init();
    // r refers to the ring itself, so the check on the next line sees the cleared slot and not an
    // old copy.
    EXPECT_EQ(qn::panic_index(), 0);
    EXPECT_EQ(r.text[4][0], '\0');
}

TEST_F(LogTest, LogStreamsAreMarkedCloseOnExec) {
    start();
    // start() opens only the main and the daily log, so the third stream is made here to have all
    // three checked.
    qn::log_set_data_stream(qn::fopenmonitor("t", 1, (dir_ + "dump").c_str(), "w"));
    qn::log_close_on_exec();
    for (FILE* f : {qn::log_main_stream(), qn::log_daily_stream(), qn::log_data_stream()}) {
        ASSERT_NE(f, nullptr);
        // Without this mark a program started by exec would inherit the open log files.
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    }
    qn::log_close_all();
    // The pointers are cleared as well as the files closed, so a later line cannot write to a
    // closed stream.
    EXPECT_EQ(qn::log_main_stream(), nullptr);
    EXPECT_EQ(qn::log_daily_stream(), nullptr);
    EXPECT_EQ(qn::log_data_stream(), nullptr);
}

}  // namespace
