// store_fixture.h - shared helpers of the store library's tests.
//
// A temporary directory per test, the settings store cleared and given the
// few settings a store needs (work_path, drop_path and bin_path inside the
// directory, use_drop_dir so the store sits beside the drop file), every
// log line of the library captured, and a session record for a user "u1"
// whose drop file is <dir>/mail/u1.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/lock.h"
#include "shared/lock_internal.h"
#include "store/store.h"
#include "testutil.h"

namespace storetest {

struct LogLine {
    int level;
    std::string text;
};

inline std::vector<LogLine>& logs() {
    static std::vector<LogLine> l;
    return l;
}

inline void capture(int level, const char* text) { logs().push_back(LogLine{level, text}); }

inline bool logged(const std::string& needle) {
    for (const auto& l : logs())
        if (l.text.find(needle) != std::string::npos) return true;
    return false;
}

inline int logged_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : logs()) n += l.text.find(needle) != std::string::npos;
    return n;
}

inline std::string all_logs() {
    std::string s;
    for (const auto& l : logs()) s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline long long size_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

// Sets a one-valued setting, or removes it for nullptr.
inline void setting(int id, const char* value) {
    qn::qnc_remove(id);
    if (value) qn::qnc_put(id, value);
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        qn::lock_reset_for_test();
        store::storelog_reset_for_test();
        store::log_set_sink(capture);
        store::set_loglvl(store::LOG_DEBUG);
        logs().clear();
        mkdir((dir + "/mail").c_str(), 0700);
        mkdir((dir + "/work").c_str(), 0700);
        setting(qn::M_WORK, (dir + "/work/").c_str());
        setting(qn::M_DROP_PATH, (dir + "/mail/").c_str());
        setting(qn::C_BIN_PATH, (dir + "/mail/").c_str());
        setting(qn::C_USE_DROP_DIR, "true");
        setting(qn::C_BULLETIN_PATH, (dir + "/work/bulletins/").c_str());
        store::bull_init();
        store::store_reset_for_test();
        reset_session();
    }
    void TearDown() override {
        store::cmd_init_pchan(p);
        qn::dotlock_exit();
        qn::lock_reset_for_test();
        qn::qnc_clear();
        store::storelog_reset_for_test();
        testutil::remove_tree(dir);
    }

    // A fresh record for user u1 whose drop file is <dir>/mail/u1.
    void reset_session(const std::string& user = "u1") {
        store::cmd_init_pchan(p);
        p.user = user;
        p.drop_dir = dir + "/mail/" + user;
        p.hbna = 0;
        p.uid = 0;
    }

    std::string drop() const { return p.drop_dir; }
    std::string bdir() const { return p.drop_dir + ".bin"; }
    std::string bfile(const std::string& name) const { return bdir() + "/" + name; }

    std::string dir = testutil::make_tmpdir("qnstore.");
    store::pop3chan p;
};

}  // namespace storetest
