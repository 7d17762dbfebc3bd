// rules_fixture.h - what the rule engine's tests share.
//
// A temporary work directory per test, the settings store pointing at it,
// the main log open there, and both engine outputs captured into one text
// (each message as the engine formed it, line ends kept).  Rules files and
// messages are real files in the work directory; a test compiles the one
// and runs it over the other, with recipients it makes itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "common/chanops.h"
#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/rules/rules.h"
#include "quarnmta/rules/rules_internal.h"
#include "testutil.h"

namespace rulestest {

inline std::string& captured() {
    static std::string out;
    return out;
}

inline void capture(const char* fmt, ...) {
    char buf[8000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    captured() += buf;
}

class RulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("rules");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/";
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::qnc_put(qn::M_SYSADMIN, "postmaster@mail.example.test");
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        qn::ChanOps ops;
        ops.write = testutil::chan_capture;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        testutil::chan_out().clear();
        mta::df_reset_for_test();
        // The budget counts processor time, which a sanitizer build or a
        // busy machine stretches: tests that are not about it get plenty.
        mta::df().budget_us = 10000000;
        mta::dfilter_emsg(capture);
        mta::dfilter_imsg(capture);
        captured().clear();
    }

    void TearDown() override {
        mta::df_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{});
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    std::string path(const std::string& name) const { return work_ + name; }
    void put(const std::string& name, const std::string& text) const {
        testutil::write_file(path(name), text);
    }

    // Compiles rules text written to a file; nullptr when the compile failed.
    mta::fprog_ptr compile(const std::string& rules, const std::string& name = "t.rul") {
        put(name, rules);
        return mta::dfilter_compile(path(name));
    }

    // Recipients in the order given (the chain's first record first).
    static mta::fwdchain recips(std::initializer_list<const char*> addrs) {
        mta::fwdchain c;
        auto it = c.before_begin();
        for (const char* a : addrs) {
            mta::fwddata f;
            f.path = a;
            it = c.insert_after(it, f);
        }
        return c;
    }

    // Runs prog over the message text (written to msg.txt) for the
    // recipients; the run's result, with its reason in reason_.
    int run(mta::FPROG& prog, const std::string& msg, mta::fwdchain& r) {
        put("msg.txt", msg);
        reason_.clear();
        return mta::dfilter_do(-1, prog, path("msg.txt"), r, reason_);
    }
    int run(mta::FPROG& prog, const std::string& msg) {
        rc_ = recips({"<a@example.test>"});
        return run(prog, msg, rc_);
    }

    std::string log() const { return testutil::read_file(qn::log_main_name()); }

    std::string dir_, work_, reason_;
    mta::fwdchain rc_;
};

// A plain message with the given headers and body.
inline std::string message(const std::string& headers, const std::string& body) {
    return headers + "\n" + body;
}

}  // namespace rulestest
