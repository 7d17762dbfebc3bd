// Tests of the settings file qnsetup writes and reads back: the generated
// block and its order, the template lines it leaves out, the values read
// back, and the commenting out of manager_password without stray files.
#include "qnsetup/conffile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "qnsetup/files.h"
#include "shared/ctlpass.h"
#include "testutil.h"

namespace {

using namespace qnsetup;

// Builds Setup values by hand, turns them into text with settings_block() and
// make_quarnbox_conf(), and reads such text back with find_config() and newconf(). pop_only() is
// the small set of answers that the writing tests start from and add to. The plain tests compare
// strings; the ConfFile tests work on real files in a temporary directory that is also the current
// directory and QUARN_ETC. Both the exact text and the list of names in that directory are
// checked, so that a stray temporary file shows up.
qnsetup::Setup pop_only() {
    qnsetup::Setup s;
    s.pop_dir = "/r/usr/local/quarn";
    s.work_path = "/r/var/quarn";
    s.log_path = "/r/var/quarn";
    s.drop_path = "/r/var/spool/mail";
    s.bin_path = "drop_path";
    s.authent_method = "unix_user";
    s.manager_ip_address = "127.0.0.1";
    return s;
}

// The setting lines of a text: first words of the lines that are no comment.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without its line end runs to the end of the text; pos then passes the size
        // and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        const std::string w = first_word(text.substr(pos, nl - pos));
        // A blank line has no first word. A setting that is commented out, such as
        // "#lowercase_password true", is passed over too, since its first word begins with the
        // comment sign.
        if (!w.empty() && w[0] != '#') keys.push_back(w);
        pos = nl + 1;
    }
    return keys;
}

TEST(SettingsBlock, APopOnlyInstallationGivesTheBlockInItsOrder) {
    const std::string b = settings_block(pop_only());
    // The comparison is of the whole list, so a key that is added, lost or moved in the block
    // fails here and this list has to change with it.
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{
                              "quarnbox_path", "work_path", "log_path", "log_level", "drop_path",
                              "bin_path", "slave_number", "slave_burst_size", "authent_method",
                              "lowercase_dropfile", "manager_ip_address", "hash_spool"}));
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // block begins with the text; the leading newline is part of it.
    EXPECT_EQ(b.rfind("\n# -------- QNSETUP generated settings -----------\n"
                      "# Path for QUARNBOX installation\n"
                      "quarnbox_path /r/usr/local/quarn\n\n"
                      "# Path for work files\nwork_path /r/var/quarn\n\n"
                      "# Path for log files\nlog_path /r/var/quarn\n"
                      "# Logging level, one of debug,info or error\nlog_level info\n\n",
                      0),
              0u);
    // This key is present only as a comment, which is why it is not in the list of keys above.
    EXPECT_NE(b.find("\n#lowercase_password true\n\n"), std::string::npos);
    // The loopback address is not given twice.
    EXPECT_NE(b.find("\nmanager_ip_address 127.0.0.1\n\n"), std::string::npos);
    EXPECT_TRUE(b.ends_with("hash_spool 0\n\n# ----------- End of QNSETUP generated settings\n\n"));
}

TEST(SettingsBlock, EachAnswerBringsItsLines) {
    qnsetup::Setup s = pop_only();
    // Every optional part is switched on together, so the list below also fixes the order of the
    // optional lines among the fixed ones.
    s.smtp = s.guard = s.list = s.external = s.limit_access = s.gateway = s.group_check = true;
    s.smtp_dir = "/r/q";
    s.guard_dir = "/r/q/quarnguard";
    s.list_dir = "/r/q/quarncast";
    s.lookup_names = "true";
    s.authent_method = "External";
    s.authent_process = "/r/q/brnauth";
    s.valid_users = "*";
    s.user_ip_address = "10.0.0.*";
    s.user_ip_name = "*.example.org";
    // With the address empty the block gives manager_ip_name and no manager_ip_address line at
    // all, rather than a key without a value.
    s.manager_ip_address.clear();
    s.manager_ip_name = "*.example.org";
    s.sysadmin = "admin@example.org";
    s.domain = "example.org";
    // The domain itself and these two names each get a host_domain line, hence the three in the
    // list.
    s.domains = {"example.net", "*.example.com"};
    // A gateway of one word serves all domains and is written with "* " in front; one of two words
    // is written as it stands. The empty entry ends the list, so the fourth is not written and
    // only two gateway lines appear.
    s.gateways = {"relay.example.org", "example.net other.example.org", "", "after-the-gap"};
    s.forward_from_ip = "127.0.0.1,10.0.0.*";
    s.stub_path = "/r/usr/sbin/sendmail";
    s.hash_spool = 2;
    const std::string b = settings_block(s);
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"quarnbox_path",   "work_path",
                                                    "log_path",        "log_level",
                                                    "drop_path",       "bin_path",
                                                    "slave_number",    "slave_burst_size",
                                                    "quarnguard_path", "lookup_names",
                                                    "authent_method",  "authent_process",
                                                    "authent_domain",  "lowercase_dropfile",
                                                    "valid_users",     "user_ip_name",
                                                    "user_ip_address", "manager_ip_name",
                                                    "hash_spool",      "check_gid",
                                                    "quarnmta_path",   "sysadmin",
                                                    "host_domain",     "host_domain",
                                                    "host_domain",     "gateway",
                                                    "gateway",         "forward_from_ip",
                                                    "auth_allow",      "quarnsubmit_stub",
                                                    "quarncast_path"}));
    for (const char* line :
         {"\nuser_ip_address 127.0.0.1,10.0.0.*\n", "\nhost_domain example.org\n",
          "\nhost_domain *.example.com\n", "\ngateway * relay.example.org\n",
          "\ngateway example.net other.example.org\n", "\nquarnguard_path /r/q/quarnguard\n",
          "\nauthent_method External\n", "\nquarnsubmit_stub /r/usr/sbin/sendmail\n"})
        EXPECT_NE(b.find(line), std::string::npos) << line;
    // Guards the rule that writing stops at the first empty gateway instead of skipping over it.
    EXPECT_EQ(b.find("after-the-gap"), std::string::npos);
}

TEST(Templates, KeysTheBlockGivesAreLeftOutWhateverTheirCaseOrIndent) {
    // The keys to leave out depend on the template: sysadmin goes from the SMTP one and domain
    // from the list server's, while log_path stays in the SMTP one. A comment that names a key is
    // kept. Kept lines are also put in order: one of blanks alone becomes empty, and a missing
    // line end is added.
    struct Case {
        const char* tpl;
        const char* line;
        const char* out;  // nullptr: left out
    } cases[] = {
        {kPopTemplate, "  Work_Path /somewhere\n", nullptr},
        {kPopTemplate, "\tmanager_password x\n", nullptr},
        {kPopTemplate, "pop_port 110\n", "pop_port 110\n"},
        {kPopTemplate, "# work_path is set above\n", "# work_path is set above\n"},
        {kPopTemplate, "   \n", "\n"},
        {kPopTemplate, "last line without end", "last line without end\n"},
        {kSmtpTemplate, "sysadmin x@y\n", nullptr},
        {kSmtpTemplate, "log_path /x\n", "log_path /x\n"},
        {kListTemplate, "Domain example.org\n", nullptr},
        {kListTemplate, "quarncast_port 7111\n", "quarncast_port 7111\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        const bool kept = template_line(c.line, dropped_keys(c.tpl), out);
        EXPECT_EQ(kept, c.out != nullptr) << c.line;
        // For a line that is left out only the return value counts; what out holds then is not
        // part of the contract tested here.
        if (c.out) {
            EXPECT_EQ(out, c.out) << c.line;
        }
    }
}

TEST(CommentOut, OnlyLinesWhoseFirstWordIsTheKey) {
    int n = 0;
    // The sign goes before the indentation, at the start of the line. A line already commented
    // out, a longer word that begins with the key, and the key as second word all stay, and the
    // last line does not gain a line end.
    EXPECT_EQ(comment_out_key("a 1\nmanager_password x\n  MANAGER_PASSWORD y\n#manager_password z\n"
                              "manager_passwords w\nlast manager_password",
                              "manager_password", n),
              "a 1\n#manager_password x\n#  MANAGER_PASSWORD y\n#manager_password z\n"
              "manager_passwords w\nlast manager_password");
    // Counts the lines changed by this call, so the one that was already a comment is not among
    // them.
    EXPECT_EQ(n, 2);
}

class ConfFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qsconf-");
        ASSERT_FALSE(dir_.empty());
        // The environment, the current directory and dialogue() belong to the whole process, so
        // TearDown has to undo each of them for the tests that follow.
        setenv("QUARN_ETC", dir_.c_str(), 1);
        qn::mailid_reset_for_test();
        qn::ctlpass_set_host_for_test("host.example.test");
        // The tests write the templates under bare names, and make_quarnbox_conf() is given no
        // directory for them, so both depend on the current directory.
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        // A tmpfile() has no name in the test directory, so it does not disturb what names()
        // lists.
        dialogue().out = std::tmpfile();
        dialogue().end_on_eof = false;
    }
    void TearDown() override {
        std::fclose(dialogue().out);
        dialogue().out = stdout;
        dialogue().end_on_eof = true;
        // Leaves the directory before it is removed; otherwise later tests in this process would
        // run in a directory that no longer exists.
        ASSERT_EQ(::chdir("/"), 0);
        unsetenv("QUARN_ETC");
        qn::mailid_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            n.push_back(e.path().filename());
        // A directory iterator gives the names in no set order, so they are sorted to be compared
        // with a fixed list.
        std::sort(n.begin(), n.end());
        return n;
    }
    std::string dir_;
};

TEST_F(ConfFile, TheFileIsTheHeadingTheBlockAndTheTemplatesAndThePasswordGoesApart) {
    // work_path and manager_password are settled by the block and the password file; a copy from
    // the template would give a second, wrong value, so only pop_port may come through.
    testutil::write_file("qb_conf.tpl", "pop_port 110\nwork_path /wrong\nmanager_password old\n");
    testutil::write_file("qn_conf.tpl", "smtp_port 25\nsysadmin wrong@x\n");
    qnsetup::Setup s = pop_only();
    s.conf = dir_ + "/quarn.conf";
    // The password file goes into the work directory, which is where get_pass() is told to look
    // below.
    s.work_path = dir_;
    s.smtp = true;
    s.domain = "example.org";
    s.password = "the-password";
    ASSERT_EQ(make_quarnbox_conf(s), 1);
    const std::string text = testutil::read_file(s.conf);
    EXPECT_EQ(text, settings_heading() + settings_block(s) + "pop_port 110\nsmtp_port 25\n");
    // The settings file is readable by everyone, mode 0644, so the password must not appear in it,
    // not even in a comment.
    EXPECT_EQ(text.find("the-password"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(s.conf.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so a stray one of those fails too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string pw;
    EXPECT_EQ(qn::get_pass(pw, dir_.c_str()), qn::kPassOk);
    EXPECT_EQ(pw, "the-password");
    // The full list shows that the password has its own file and that no temporary file is left.
    EXPECT_EQ(names(), (std::vector<std::string>{"ctlpass.dat", "qb_conf.tpl", "qn_conf.tpl",
                                                 "quarn.conf"}));
}

TEST_F(ConfFile, ATemplateLineBeyondTheBoundIsLeftOutWhole) {
    // With "# " in front the line is two characters longer than the bound. It must vanish whole: a
    // tail taken for a line of its own would end up as a setting. The line after it is kept and
    // gets the line end it lacks.
    testutil::write_file("qb_conf.tpl", "pop_port 110\n# " + std::string(kTemplateLineMax, 'x') +
                                            "\nmax_sessions 9");
    qnsetup::Setup s = pop_only();
    s.conf = dir_ + "/quarn.conf";
    s.work_path = dir_;
    ASSERT_EQ(make_quarnbox_conf(s), 1);
    EXPECT_TRUE(testutil::read_file(s.conf).ends_with(
        "# ----------- End of QNSETUP generated settings\n\npop_port 110\nmax_sessions 9\n"));
}

// The test directory is new and no template is put into it. The result is 0, and the settings file
// that was there keeps its content.
TEST_F(ConfFile, WithoutThePopTemplateNothingIsWritten) {
    testutil::write_file("quarn.conf", "old\n");
    qnsetup::Setup s = pop_only();
    s.conf = dir_ + "/quarn.conf";
    s.work_path = dir_;
    EXPECT_EQ(make_quarnbox_conf(s), 0);
    EXPECT_EQ(testutil::read_file(s.conf), "old\n");
}

TEST_F(ConfFile, ValuesAreReadBackAndManagerPasswordIsCommentedOutInPlace) {
    const std::string conf = dir_ + "/quarn.conf";
    // Covers what reading back has to undo: the slash at the end of a path is dropped, and
    // "gateway * relay.example.org" becomes the one-word entry that settings_block() would write
    // that way again.
    testutil::write_file(conf,
                         "quarnbox_path /q/box/\nwork_path /q/work\nquarnmta_path /q/mta\n"
                         "sysadmin admin@example.org\nmanager_password s3cret\n"
                         "gateway * relay.example.org\ngateway example.net other.example.org\n"
                         "quarnsubmit_stub /r/usr/sbin/sendmail\n");
    ::chmod(conf.c_str(), 0664);
    qnsetup::Setup s;
    s.conf = conf;
    ASSERT_EQ(find_config(s), 1);
    EXPECT_EQ(s.pop_dir, "/q/box");
    EXPECT_EQ(s.work_path, "/q/work");
    EXPECT_EQ(s.log_path, "/q/work");  // none given: the work directory
    EXPECT_EQ(s.smtp_dir, "/q/mta");
    EXPECT_EQ(s.guard_dir, "/q/box");  // where quarnguard_path falls back to
    EXPECT_EQ(s.sysadmin, "admin@example.org");
    EXPECT_EQ(s.stub_path, "/r/usr/sbin/sendmail");
    EXPECT_EQ(s.gateways,
              (std::vector<std::string>{"relay.example.org", "example.net other.example.org"}));
    EXPECT_TRUE(s.password_found);
    EXPECT_EQ(s.old_password, "s3cret");
    const std::string text = testutil::read_file(conf);
    EXPECT_NE(text.find("\n#manager_password s3cret\n"), std::string::npos);
    // The line is altered where it stands; a count of two would mean that a commented copy was
    // added beside the live one.
    EXPECT_EQ(testutil::count_of(text, "manager_password"), 1);
    struct stat st;
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The file was set to 0664 before the reading, so the rewrite gives 0644 rather than carrying
    // the old mode over.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "no group write";
    EXPECT_EQ(names(), std::vector<std::string>{"quarn.conf"});

    // Read again: nothing more to comment out, nothing left beside it.
    qnsetup::Setup again;
    again.conf = conf;
    ASSERT_EQ(find_config(again), 1);
    // The key is a comment by now, so it no longer counts as found; this is what makes a second
    // run harmless to the file.
    EXPECT_FALSE(again.password_found);
    EXPECT_EQ(testutil::read_file(conf), text);
    // newconf() gives 0 when there is nothing to comment out, and -1, as in the next test, when
    // there is no file to read.
    EXPECT_EQ(newconf(conf), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"quarn.conf"});
}

TEST_F(ConfFile, AMissingFileIsReportedAndChangesNothing) {
    qnsetup::Setup s;
    s.conf = dir_ + "/quarn.conf";
    s.work_path = "/kept";
    EXPECT_EQ(find_config(s), 0);
    // Values set before a failed reading survive it, so a caller can go on with the defaults it
    // had.
    EXPECT_EQ(s.work_path, "/kept");
    EXPECT_EQ(newconf(s.conf), -1);
    EXPECT_TRUE(names().empty());
}

}  // namespace
