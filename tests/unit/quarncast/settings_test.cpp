// settings_test.cpp - the list server's view of its settings: names, first
// values, defaults and fallbacks, the paths, and reloads.
#include "quarncast/settings.h"

#include <gtest/gtest.h>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

// Besides the order of repeated lines this pins down the clean-up of values: the slash at the end
// is dropped from paths and from the SMTP host alike, and file_list puts its own back in. Names
// are looked up without regard to case, and an unknown one gives -1.
TEST_F(CastTest, ValuesAndDefaults) {
    write_conf({"quarncast_path /first/", "quarncast_smtp_host relay.test:2525/"});
    // The fixture's line stands first, so it is the value.
    EXPECT_EQ(ini_get(qn::I_QUARNCAST_PATH), dir_ + "/lists");
    EXPECT_EQ(file_list("lists.dat"), dir_ + "/lists/lists.dat");
    EXPECT_EQ(file_quarnguard("quarncast.pid"), dir_ + "/guard/quarncast.pid");
    EXPECT_EQ(ini_get(qn::I_QUARNCAST_SMTP_HOST), "relay.test:2525");
    EXPECT_EQ(smtp_host(), "relay.test:2525");
    EXPECT_EQ(ini_getname(qn::I_QUARNCAST_ROTATE), std::string("quarncast_rotate"));
    EXPECT_EQ(ini_find("QUARNCAST_PORT"), qn::I_QUARNCAST_PORT);
    EXPECT_EQ(ini_find("no_such_key"), -1);

    // Written anew without extra lines, the file no longer names a relay, so the defaults must
    // return instead of the values read before.
    write_conf({});
    EXPECT_EQ(smtp_host(), "127.0.0.1");
    EXPECT_EQ(rotate_limit(), 60000);
    EXPECT_FALSE(ini_true(qn::I_QUARNCAST_SEPARATE_LOGS));
    // The three steps of the fallback, from last to first: the default of host_domain, then
    // host_domain as set, then quarncast_domain, which wins over both.
    EXPECT_EQ(list_domain(), "127.0.0.1");  // host_domain's default
    write_conf({"host_domain h.test"});
    EXPECT_EQ(list_domain(), "h.test");
    write_conf({"host_domain h.test", "quarncast_domain l.test"});
    EXPECT_EQ(list_domain(), "l.test");
}

// quarncast_loglvl counts only while quarncast_log_level is absent, in whichever order the two
// lines stand. As "error" is not a level, it gives info.
TEST_F(CastTest, LogLevelAndItsOlderName) {
    struct Case {
        std::vector<std::string> lines;
        const char* level;
    } cases[] = {
        {{}, "info"},
        {{"quarncast_log_level debug"}, "debug"},
        {{"quarncast_log_level error"}, "info"},
        {{"quarncast_log_level warn"}, "warn"},
        {{"quarncast_loglvl debug"}, "debug"},
        {{"quarncast_loglvl debug", "quarncast_log_level warn"}, "warn"},
        {{"quarncast_log_level warn", "quarncast_loglvl debug"}, "warn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        write_conf(c.lines);
        EXPECT_STREQ(log_getlvl(), c.level);
    }
}

// Ports below 20 are not taken and give 7111, the same as no setting at all: 19 falls back, 20 is
// the first to be kept.
TEST_F(CastTest, PortRotationAndIdle) {
    struct Case {
        const char* line;
        int port;
    } ports[] = {{"", 7111},
                 {"quarncast_port 0", 7111},
                 {"quarncast_port 19", 7111},
                 {"quarncast_port 20", 20},
                 {"quarncast_port 2711", 2711}};
    for (const auto& p : ports) {
        write_conf({p.line});
        EXPECT_EQ(admin_port(), p.port) << p.line;
    }
    // Values too small are raised when they are asked for, 1000 to 60000 and 0 to 1, before
    // ini_checks has run; that call puts the warning in the log.
    write_conf({"quarncast_rotate 1000", "quarncast_port_idle 0"});
    EXPECT_EQ(rotate_limit(), 60000);
    EXPECT_EQ(admin_idle_seconds(), 1);
    ini_checks();
    EXPECT_NE(log().find("quarncast_rotate is less than the minimum setting of 60000 bytes, will "
                         "use minimum."),
              std::string::npos);
    write_conf({"quarncast_rotate 100000", "quarncast_log_level debug"});
    EXPECT_EQ(rotate_limit(), 100000);
    ini_checks();
    EXPECT_NE(log().find("quarncast_rotate is set to  100000 bytes."), std::string::npos);
}

// log_path is preferred, then work_path, then quarncast_path; quarnguard_path is set in each row
// but never chosen.
TEST_F(CastTest, LogDirectoryFallsBackToTheListDirectory) {
    const std::string base = "quarncast_path " + dir_ + "/lists/\nquarnguard_path /g/\n";
    struct Case {
        std::string extra;
        std::string dir;
    } cases[] = {
        {"log_path " + dir_ + "/logs/\nwork_path " + dir_ + "/work/\n", dir_ + "/logs"},
        {"work_path " + dir_ + "/work/\n", dir_ + "/work"},
        {"", dir_ + "/lists"},
    };
    for (const Case& c : cases) {
        // The file is written directly so that it holds just these lines, as the last row needs
        // both log_path and work_path absent. It then has to be read by hand.
        testutil::write_file(conf_, base + c.extra);
        ASSERT_TRUE(ini_read(conf_));
        EXPECT_EQ(log_dir(), c.dir);
    }
}

TEST_F(CastTest, AFailedReloadKeepsTheLastGoodValues) {
    write_conf({"quarncast_port 2711"});
    check_lists();  // the first look reloads
    EXPECT_EQ(admin_port(), 2711);
    // A change is seen even within the same second (nanoseconds, size, inode).
    write_conf({"quarncast_port 2712"}, false);
    // 2711 and 2712 are equally long, so the size of the file gives nothing away here and the
    // change must show in its time or inode.
    check_lists();
    EXPECT_EQ(admin_port(), 2712);
    // The file vanishes for a moment: nothing of the last read is lost.
    ::unlink(conf_.c_str());
    check_lists();
    // Falling back to the default would give 7111 here, and the list directory would be lost along
    // with the port.
    EXPECT_EQ(admin_port(), 2712);
    EXPECT_EQ(ini_get(qn::I_QUARNCAST_PATH), dir_ + "/lists");
    // Both messages are needed: one names the file that was not found, the other says which
    // settings now apply.
    EXPECT_NE(log().find("Unable to find ini file in  {" + conf_ + "} "), std::string::npos);
    EXPECT_NE(log().find("the settings of the last good read of " + conf_ + " stay in force"),
              std::string::npos);
}

}  // namespace
