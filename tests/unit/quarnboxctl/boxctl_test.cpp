// boxctl_test.cpp - quarnboxctl's command line and local commands: the
// options in their fixed order, the command table's prefixes, the password
// command, and bulletins from standard input (numbering, domain lists,
// the end of the text, never half a bulletin under its name).
#include "quarnboxctl/boxctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "ctltest.h"
#include "quarnboxctl/console.h"
#include "shared/ctlpass.h"
#include "store/vdomain.h"
#include "testutil.h"

namespace {

using namespace boxctl;

// Checks the command line from tables of cases, then runs the local commands inside the test
// process against a temporary directory tree. Argv turns a list of words into the argc and argv
// that parse_options takes. The fixture points the configuration at the tree and gives the
// commands one temporary stream, out, which stays open for the whole test. Because out gathers the
// text of one command after another, a check reads either all of it through text_of or just the
// newest dialogue, which bulletin() cuts off.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The pointers lead into the strings held by words, so words must not change afterwards,
        // and a copied Argv would still point at the strings of its source. The closing null
        // pointer matches a real argv and is not counted by argc().
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

using ctltest::text_of;

TEST(BoxctlOptionsTest, OptionsComeInTheirOrderEachOnce) {
    struct Case {
        std::vector<std::string> args;
        const char *ini, *port, *dom;
        bool fast, have_passwd;
        const char* passwd;
        // Without a command word this equals argc: for the program name alone it is 1, the place
        // of the closing null pointer.
        int command;  // index of the command word
    };
    const Case cases[] = {
        {{"quarnboxctl"}, "", "", "", false, false, "", 1},
        {{"quarnboxctl", "status"}, "", "", "", false, false, "", 1},
        {{"quarnboxctl", "-i", "/etc/other", "-port", "1110", "-dom", "pop.example", "-fast",
          "-passwd", "pw", "status"},
         "/etc/other.conf",
         "1110",
         "pop.example",
         true,
         true,
         "pw",
         10},
        {{"quarnboxctl", "-i", "x.cf", "stats"}, "x.cf", "", "", false, false, "", 3},
        // -i only as the first argument: here it is the command word.
        {{"quarnboxctl", "-port", "1110", "-i", "f", "stats"}, "", "1110", "", false, false, "", 3},
        // Out of order: -port after -dom is the command word.
        {{"quarnboxctl", "-dom", "h", "-port", "1"}, "", "", "h", false, false, "", 3},
        // An option without its value is the command word.
        {{"quarnboxctl", "-passwd"}, "", "", "", false, false, "", 1},
        {{"quarnboxctl", "-fast", "-fast"}, "", "", "", true, false, "", 2},
    };
    for (const Case& c : cases) {
        Argv a(c.args);
        Options o;
        parse_options(a.argc(), a.argv(), o);
        SCOPED_TRACE(c.args.size());
        EXPECT_EQ(o.ini, c.ini);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.dom, c.dom);
        EXPECT_EQ(o.fast, c.fast);
        EXPECT_EQ(o.have_passwd, c.have_passwd);
        EXPECT_EQ(o.passwd, c.passwd);
        EXPECT_EQ(o.command, c.command);
    }
    // 130 characters and the five of .conf make 135, which is over the limit; the parser reports
    // this through a flag.
    Argv longname({"quarnboxctl", "-i", std::string(130, 'x') + ".conf"});
    Options o;
    parse_options(longname.argc(), longname.argv(), o);
    EXPECT_TRUE(o.ini_too_long);
}

// The table's entry must be a prefix of the typed word, not the other way round: statsx still
// means Stats, but stat goes to the manager. How much is needed differs: blockt is already enough
// for BlockTest, while xtest must match whole, since xtests goes to the manager. A word that fits
// no entry, the empty one included, goes there too.
TEST(BoxctlOptionsTest, CommandWordsByPrefix) {
    struct Case {
        const char* word;
        Command command;
    };
    const Case cases[] = {
        {"stats", Command::Stats},
        {"statsx", Command::Stats},
        {"statistics", Command::Statistics},
        {"statisticsz", Command::Statistics},
        {"statistic", Command::Manager},
        {"stat", Command::Manager},
        {"pass", Command::Pass},
        {"password", Command::Pass},
        {"passwd", Command::Pass},
        {"help", Command::Help},
        {"?", Command::Help},
        {"?x", Command::Help},
        {"bull", Command::Bulletin},
        {"bulletins", Command::Bulletin},
        {"slow", Command::Slow},
        {"blocktest", Command::BlockTest},
        {"blockt", Command::BlockTest},
        {"block", Command::Manager},
        {"xusers", Command::XUsers},
        {"xtest", Command::XTest},
        {"xtests", Command::Manager},
        {"status", Command::Manager},
        {"-i", Command::Manager},
        {"", Command::Manager},
    };
    for (const Case& c : cases) EXPECT_EQ(find_command(c.word), c.command) << c.word;
    // A blank follows each word, the last one too, so an empty list gives an empty string.
    EXPECT_EQ(statistics_text({"-u", "-dall", "so_far_today"}), "-u -dall so_far_today ");
    EXPECT_EQ(statistics_text({}), "");
}

class BoxctlLocalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::make_tmpdir("qnboxctl-");
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir + "/work/").c_str());
        qn::qnc_put(qn::C_STATS_PATH, (dir + "/stats/").c_str());
        qn::qnc_put(qn::C_BULLETIN_PATH, (dir + "/bulletins/").c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        for (const char* d : {"/work", "/stats", "/bulletins"}) mkdir((dir + d).c_str(), 0700);
        store::init_vdm();
        // With the host domain set above, this gives the bulletin test two names that are
        // accepted; nope.test is in neither place and is refused.
        store::add_vdomain("p1 @virtual.test virtual.test");
        out = std::tmpfile();
        console_set_for_test(nullptr, out);
        console_install();
    }
    void TearDown() override {
        // The console has to let go of out before it is closed, or it would keep a pointer to a
        // dead stream.
        console_set_for_test(nullptr, nullptr);
        std::fclose(out);
        testutil::remove_tree(dir);
    }
    // Runs the bulletin dialogue on the given input.
    std::string bulletin(const std::string& input) {
        std::FILE* in = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
        // The position before the command marks where its own output begins. This relies on
        // text_of leaving out at its end; otherwise the dialogue would be cut at the wrong place.
        const long start = std::ftell(out);
        cmd_bulletin(in, out);
        std::fclose(in);
        return text_of(out).substr(static_cast<std::size_t>(start));
    }
    std::string bull(int n) {
        return testutil::read_file(dir + "/bulletins/" + std::to_string(n) + ".txt");
    }
    std::string dir;
    std::FILE* out = nullptr;
};

TEST_F(BoxctlLocalTest, PasswordCommand) {
    EXPECT_EQ(cmd_pass("s3cret", out), 0);
    std::string pw;
    ASSERT_EQ(qn::get_pass(pw, (dir + "/work").c_str()), qn::kPassOk);
    EXPECT_EQ(pw, "s3cret");
    EXPECT_EQ(cmd_pass(nullptr, out), 0);
    const std::string said = text_of(out);
    EXPECT_NE(said.find("New password saved ok\r\n"), std::string::npos);
    const std::size_t g = said.find("Generated random password ");
    ASSERT_NE(g, std::string::npos);
    // The prefix is 26 characters long, its closing blank included, so the password runs from g +
    // 26 up to the carriage return. It is compared below with the stored one, since a password
    // that is shown but not saved would lock the user out.
    const std::string generated = said.substr(g + 26, said.find('\r', g) - g - 26);
    EXPECT_GE(generated.size(), 2u);
    EXPECT_EQ(generated.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(qn::get_pass(pw, (dir + "/work").c_str()), qn::kPassOk);
    EXPECT_EQ(pw, generated);
    cmd_pass(nullptr, out);
    std::string again;
    qn::get_pass(again, (dir + "/work").c_str());
    // A generator that repeats itself from one call to the next would fail here.
    EXPECT_NE(again, generated);
    // Nowhere to save it.
    qn::qnc_remove(qn::M_WORK);
    // SetUp made no such directory, so the password file cannot be created.
    qn::qnc_put(qn::M_WORK, (dir + "/missing/").c_str());
    cmd_pass("x", out);
    EXPECT_NE(text_of(out).find("Error saving new password\r\n"), std::string::npos);
}

TEST_F(BoxctlLocalTest, WildcardsOfTheStatsCommand) {
    // Three cases: no argument gives the default pattern in the statistics directory, a bare name
    // is put behind that directory, and a path that starts with a slash is taken as it stands.
    EXPECT_EQ(stats_wildcard(nullptr), dir + "/stats/quarnbox*.stats");
    EXPECT_EQ(stats_wildcard("quarnboxSep*"), dir + "/stats/quarnboxSep*");
    EXPECT_EQ(stats_wildcard("/var/old/q*.stats"), "/var/old/q*.stats");
}

TEST_F(BoxctlLocalTest, BulletinsFromStandardInput) {
    // For all domains; the dot line ends it, ". " is text.
    std::string said = bulletin("\nHello all\n. \nmore\n.\nnot in it\n");
    EXPECT_NE(said.find("Press <cr>, or type a list of domains:\n"), std::string::npos);
    EXPECT_NE(said.find("\nBulletin being sent to all domains...\n"
                        "Creating bulletin 1. Enter text finish with .<cr>\n"),
              std::string::npos);
    EXPECT_EQ(bull(1), "Hello all\n. \nmore\n");
    // For two domains, echoed character by character; the next number.
    said = bulletin("virtual.test mail.example.test\r\ntext\n");
    // Each character of the domain line is echoed in braces with its decimal code: v is 118 and i
    // is 105.
    EXPECT_NE(said.find("{v}\t118\n{i}\t105\n"), std::string::npos);
    EXPECT_NE(said.find("domains specified...\nCreating bulletin 2."), std::string::npos);
    EXPECT_EQ(bull(2), "X-QUARNBOX-Domainlist: virtual.test mail.example.test\ntext\n");
    // The second domain unknown: no bulletin at all.
    said = bulletin("virtual.test nope.test\ntext\n");
    EXPECT_NE(said.find("\nDomain nope.test not found.  Aborting bulletin creation.\n"),
              std::string::npos);
    // The refused bulletin also uses up no number: the next one below becomes 3.
    EXPECT_FALSE(testutil::exists(dir + "/bulletins/3.txt"));
    // Long lines arrive in pieces; a piece starting with '.' inside a line is
    // text; the end of the input ends it too.
    const std::string longline = std::string(98, 'x') + ".\n";
    // The empty first line asks for all domains. The long line has 98 characters before its dot,
    // so a reader that takes 98 at a time gets ".\n" as a piece of its own, which looks just like
    // the closing line. Ending the bulletin there would lose the rest.
    bulletin("\n" + longline + "last line without end");
    EXPECT_EQ(bull(3), longline + "last line without end");
    // With own headers allowed, the header line is shown.
    qn::qnc_put(qn::M_BULLETIN_HASHEADERS, "true");
    said = bulletin("virtual.test\nSubject: hi\n\nbody\n.\n");
    EXPECT_NE(said.find("bulletin_hasheaders is TRUE"), std::string::npos);
    EXPECT_NE(said.find(">X-QUARNBOX-Domainlist: virtual.test\n"), std::string::npos);
    // The domain header goes straight before the user's own Subject line with no blank line
    // between, so both belong to one header block and the typed blank line ends it.
    EXPECT_EQ(bull(4), "X-QUARNBOX-Domainlist: virtual.test\nSubject: hi\n\nbody\n");
    // Only the finished bulletins lie in the directory.
    int entries = 0;
    // Five dialogues have run, but the one with the unknown domain left nothing, so four numbers
    // exist and there is no gap.
    for (int n = 1; n <= 10; ++n)
        entries += testutil::exists(dir + "/bulletins/" + std::to_string(n) + ".txt");
    EXPECT_EQ(entries, 4);
    // No directory to write into.
    qn::qnc_remove(qn::C_BULLETIN_PATH);
    qn::qnc_put(qn::C_BULLETIN_PATH, (dir + "/none/").c_str());
    said = bulletin("\ntext\n");
    // Numbering starts again at 1 in a directory that holds no bulletins, even a missing one; the
    // failure shows up when the file is opened.
    EXPECT_NE(said.find("Error: Cant open file " + dir + "/none/1.txt (No such file or directory)"),
              std::string::npos)
        << said;
}

}  // namespace
