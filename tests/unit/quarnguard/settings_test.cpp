// settings_test.cpp - the watchdog's scan of the settings file.
#include "quarnguard/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace guard;

namespace {

GuardConf scan(const std::string& text) {
    GuardConf c;
    gethome_text(text, c);
    return c;
}

TEST(GuardSettings, TheWatchdogDirectoryIsRequiredAndGetsItsSlash) {
    EXPECT_FALSE(scan("work_path /w/\n").has_guard_path);
    EXPECT_FALSE(scan("quarnguard_path\n").has_guard_path);
    const GuardConf c = scan("quarnguard_path  \t/first\nquarnguard_path /var/guard dir\r\n");
    EXPECT_TRUE(c.has_guard_path);
    EXPECT_EQ(c.guard_path, "/var/guard dir/");  // the rest of the line, a later one counts
    EXPECT_EQ(scan("quarnguard_path c:\\q\\\n").guard_path, "c:\\q\\");
    // A key is a whole word in its exact case.
    EXPECT_FALSE(scan("quarnguard_pathx /x\nQuarnguard_path /y\n").has_guard_path);
}

TEST(GuardSettings, ValuesOfTheOtherKeys) {
    const GuardConf c = scan(
        "quarncast_path /cast extra\n"
        "log_path /logs/ x\n"
        "work_path /work\n"
        "qnsvr_port 7222\n"
        "quarnguard_nolisten TRUE\n"
        "timezone +0200 (CEST)\n"
        "timezone -0500\n"
        "smtp_port 2525,2526\n"
        "pop_port 1110\n"
        "quarncast_port 12\n"
        "quarnguard_smtp_host 10.0.0.9:2600\n"
        "quarnguard_probe_wait 2\n"
        "quarnguard_stop_wait 0\n");
    EXPECT_EQ(c.cast_path, "/cast");
    EXPECT_EQ(c.log_path, "/logs/");
    EXPECT_EQ(c.work_path, "/work");
    EXPECT_EQ(c.log_dir(), "/logs/");
    EXPECT_EQ(c.svr_port, 7222);
    EXPECT_TRUE(c.nolisten);
    EXPECT_EQ(c.timezone, "+0200 (CEST)");  // only the first line counts
    EXPECT_EQ(c.smtp_port, 2525);
    EXPECT_EQ(c.pop_port, 1110);
    EXPECT_EQ(c.cast_port, kCastPortDefault);  // up to 19 is the default
    EXPECT_EQ(c.alert_host, "10.0.0.9");
    EXPECT_EQ(c.mail_port(), 2600);
    EXPECT_EQ(c.probe_wait, 2);
    EXPECT_EQ(c.stop_wait, kStopWaitDefault);
}

TEST(GuardSettings, Defaults) {
    const GuardConf c = scan("work_path /w\nqnsvr_port 0\nquarnguard_nolisten yes\n");
    EXPECT_EQ(c.svr_port, kSvrPortDefault);
    EXPECT_FALSE(c.nolisten);
    EXPECT_EQ(c.log_dir(), "/w/");
    EXPECT_EQ(c.smtp_port, kSmtpPortDefault);
    EXPECT_EQ(c.pop_port, kPopPortDefault);
    EXPECT_EQ(c.alert_host, "127.0.0.1");
    EXPECT_EQ(c.mail_port(), kSmtpPortDefault);
    EXPECT_EQ(scan("smtp_port 2525\n").mail_port(), 2525);
    EXPECT_EQ(scan("quarnguard_smtp_host relay.test 26\n").mail_port(), 26);
    EXPECT_EQ(scan("quarnguard_smtp_host relay.test\n").alert_host, "relay.test");
    EXPECT_TRUE(scan("").manager_ips.empty());
}

TEST(GuardSettings, ManagerAddressLinesAddUp) {
    const GuardConf c = scan(
        "manager_ip_address 127.0.0.1, 10.0.0.*\n"
        "manager_ip_address\t192.168.1.1\t,,::1\r\n");
    EXPECT_EQ(c.manager_ips,
              (std::vector<std::string>{"127.0.0.1", "10.0.0.*", "192.168.1.1", "::1"}));
}

}  // namespace
