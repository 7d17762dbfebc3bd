// castfixture.h - a list server in a temporary directory for the unit
// tests: its settings file (quarncast_path, work_path, quarnguard_path and
// what the test adds), read with the list server's own reader, and every
// unit's state reset before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarncast/bounce.h"
#include "quarncast/command.h"
#include "quarncast/handlers.h"
#include "quarncast/intake.h"
#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/retry.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/syncpool.h"
#include "testutil.h"

namespace castfix {

inline int no_msg(const char*, ...) { return 0; }
inline void no_open(int) {}

inline void reset_all() {
    cast::bounce_reset_for_test();
    cast::command_reset_for_test();
    cast::handlers_reset_for_test();
    cast::intake_reset_for_test();
    cast::lists_reset_for_test();
    cast::qnsvr_reset_for_test();
    cast::retry_reset_for_test();
    cast::smtp_reset_for_test();
    cast::tpl_reset_for_test();
    cast::server_reset_for_test();
    cast::settings_reset_for_test();
    cast::log_reset_for_test();
    qn::qnc_reset_for_test();
    qn::clock_release_for_test();
    qn::lang_init();
}

class CastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_all();
        qn::SyncHooks h;
        h.msg = no_msg;
        h.opened = no_open;
        qn::sync_set_hooks(h);
        dir_ = testutil::make_tmpdir("qncast-");
        ASSERT_FALSE(dir_.empty());
        for (const char* d : {"/lists", "/work", "/guard"})
            ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
        conf_ = dir_ + "/quarn.conf";
        write_conf({});
    }
    void TearDown() override {
        qn::sync_drain(5000);
        reset_all();
        testutil::remove_tree(dir_);
    }

    // Writes the settings file with the fixture's directories and lines,
    // and reads it.
    void write_conf(const std::vector<std::string>& lines, bool read = true) {
        std::string text = "quarncast_path " + dir_ + "/lists/\nwork_path " + dir_ +
                           "/work/\nquarnguard_path " + dir_ + "/guard/\n";
        for (const std::string& l : lines) text += l + "\n";
        testutil::write_file(conf_, text);
        cast::set_conf_name(conf_);
        if (read) {
            ASSERT_TRUE(cast::ini_read(conf_));
        }
    }
    void put(const std::string& rel, const std::string& text) {
        testutil::write_file(dir_ + "/" + rel, text);
    }
    std::string get(const std::string& rel) { return testutil::read_file(dir_ + "/" + rel); }
    std::string log() { return testutil::read_file(dir_ + "/work/quarncast.log"); }
    // A stream over the text (a message file as the list server reads one).
    FILE* text_file(const std::string& text) {
        FILE* f = tmpfile();
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::rewind(f);
        }
        return f;
    }
    // Reads lists.dat from the given text.
    void lists(const std::string& text) {
        put("lists/lists.dat", text);
        ASSERT_TRUE(cast::read_lists(dir_ + "/lists/lists.dat"));
    }

    std::string dir_, conf_;
};

}  // namespace castfix
