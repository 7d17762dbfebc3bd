// house_fixture.h - what the tests of the housekeeping units share (the
// mail-bomb detector, the statistics, the housekeeping itself).
//
// A fresh work directory per test holding the main log, a settings store
// with a host domain and an administrator, the clock fixed at a known
// second in UTC, and the queue, the detector and the counters emptied.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "shared/clock.h"
#include "testutil.h"

namespace housetest {

constexpr long long kT0 = 1700000000;  // Tue 14 Nov 2023 22:13:20 UTC
constexpr const char* kDomain = "mail.example.test";
constexpr const char* kAdmin = "postmaster@mail.example.test";

class HouseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = testutil::make_tmpdir("house");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/";
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, kDomain);
        qn::qnc_put(qn::M_SYSADMIN, kAdmin);
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        qn::maillib_reset_for_test();
        qn::fail_init();
        qn::clock_set_for_test(kT0);
        mta::server().hideself = 0;
        mta::server().ontime = kT0;
        mta::que_reset_for_test();
        mta::bomb_init();
        mta::stats_reset_for_test();
        mta::server_wire();
    }
    void TearDown() override {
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
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }
    static int mode_of(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // The message file of queue pair n, "" when there is none.
    static std::string queued(int n) { return testutil::read_file(mta::file_qitm(n)); }

    std::string dir_, work_;
};

}  // namespace housetest
