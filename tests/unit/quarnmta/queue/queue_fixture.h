// queue_fixture.h - what the queue-file tests share.
//
// A fresh work directory per test holding the main log, a settings store
// with a host domain, the clock fixed at a known second (in UTC, so that
// the envelope's log time is known too), the queue's state emptied, and
// helpers to make message files and recipient chains and to list the files
// the queue left.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/fwddata.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "shared/clock.h"
#include "testutil.h"

namespace quetest {

using mta::fwdchain;
using mta::fwddata;

constexpr long long kT0 = 1700000000;  // 14/11 22:13:20 UTC
constexpr const char* kDomain = "mail.example.test";

inline fwddata rcpt(const std::string& path, const std::string& orcpt = "", int notify = 0) {
    fwddata f;
    f.path = path;
    f.orcpt = orcpt;
    f.flags = notify;
    f.uinfo = "None";
    return f;
}

// A chain in the order given (chains grow at the head).
inline fwdchain chain(std::initializer_list<fwddata> recs) {
    fwdchain c;
    std::vector<fwddata> v(recs);
    for (auto it = v.rbegin(); it != v.rend(); ++it) c.push_front(*it);
    return c;
}

inline fwdchain many(int n) {
    fwdchain c;
    for (int i = n; i > 0; i--) c.push_front(rcpt("<u" + std::to_string(i) + "@remote.test>"));
    return c;
}

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = testutil::make_tmpdir("queue");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/";
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, kDomain);
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        qn::maillib_reset_for_test();
        qn::clock_set_for_test(kT0);
        mta::server().hideself = 0;
        mta::que_reset_for_test();
        tmpfile_ = work_ + "m_5.tmp";
    }
    void TearDown() override {
        mta::sync_set_call_for_test(nullptr);
        mta::sync_drain(5000);
        mta::que_reset_for_test();
        qn::clock_release_for_test();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    static void set(int id, const char* value) {
        qn::qnc_remove(id);
        if (value) qn::qnc_put(id, value);
    }
    void message(const std::string& text) const { testutil::write_file(tmpfile_, text); }
    int add(fwdchain& c, const char* revpath = "<alice@example.org>", int flags = 0,
            const char* envid = nullptr, const char* xmsgid = nullptr) {
        return mta::que_add(tmpfile_.c_str(), "client.example.test", revpath, c, 0, flags, envid,
                            xmsgid);
    }
    std::string idx(int n) const { return testutil::read_file(mta::file_qidx(n)); }
    std::string itm(int n) const { return testutil::read_file(mta::file_qitm(n)); }
    // The names in a directory of the test (the work directory by
    // default), sorted, without the main log.
    std::vector<std::string> files(const std::string& sub = "") const {
        std::vector<std::string> out;
        if (DIR* d = opendir((work_ + sub).c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == ".." || n == "quarnmta.log" || n == "m_5.tmp") continue;
                if (n.size() == 2 && isdigit(n[0]) && isdigit(n[1])) continue;  // hashed dirs
                out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }
    // The number of "fwd: " lines of an envelope text.
    static int fwd_lines(const std::string& text) { return testutil::count_of(text, "\nfwd: "); }

    std::string dir_, work_, tmpfile_;
};

}  // namespace quetest
