// delivery_fixture.h - what the local-delivery tests share.
//
// A temporary directory per test holding the work directory (with the main
// log), a mail directory and a settings store with a host domain; the clock
// fixed in UTC; one inbound channel whose writes are captured; the queue,
// the writers, the jobs and the quota cache emptied; and helpers that drive
// a writer or the jobs to their end the way the loop would (syncs collected,
// the fixed clock moved on to the next time something waits for).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/drop.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/lock.h"
#include "testutil.h"

namespace dlvtest {

constexpr long long kT0 = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
constexpr const char* kDomain = "mail.example.test";

class DeliveryTest : public ::testing::Test {
  protected:
    static constexpr int kChan = 5;

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = testutil::make_tmpdir("dlv");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/work/";
        mail_ = dir_ + "/mail/";
        mkdir(work_.c_str(), 0700);
        mkdir(mail_.c_str(), 0700);
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, kDomain);
        qn::qnc_put(qn::M_DROP_PATH, mail_.c_str());
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        qn::maillib_reset_for_test();
        qn::sysutil_reset_for_test();
        qn::clock_set_for_test(kT0);
        qn::dotlock_setid("");
        qn::lang_init();
        mta::server().hideself = 0;
        mta::que_reset_for_test();
        mta::drop_reset_for_test();
        mta::quota_reset_for_test();
        mta::process_reset_for_test();
        mta::msg_counters() = mta::MsgCounters{};
        mta::mail_set_freespace_for_test(nullptr);

        qn::ChanOps ops;
        ops.write = testutil::chan_capture;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        testutil::chan_out().clear();
        mta::chans_reset_for_test();
        fake_sock_ = open("/dev/null", O_RDWR);
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.sock = fake_sock_;
        t.state = mta::T_WAITCMD;
        t.ipnum = "10.0.0.5";
        t.ipname = "client.example.test";
        mta::chan_init(kChan);
    }

    void TearDown() override {
        mta::sync_set_call_for_test(nullptr);
        mta::sync_drain(5000);
        mta::process_reset_for_test();
        mta::drop_reset_for_test();
        mta::que_reset_for_test();
        qn::dotlock_exit();
        qn::dotlock_setid("");
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.sock = -1;
        t.state = mta::T_CLOSED;
        if (fake_sock_ >= 0) close(fake_sock_);
        qn::chan_set_ops(qn::ChanOps{});
        mta::mail_set_freespace_for_test(nullptr);
        qn::clock_release_for_test();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    static void set(int id, std::initializer_list<const char*> values) {
        qn::qnc_remove(id);
        for (const char* v : values) qn::qnc_putn(id, v);
    }

    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }

    // The message file of the test's channel, open for reading (kept by
    // the fixture until the test ends).
    int message(const std::string& text) {
        msgpath_ = qn::file_tmp(kChan);
        testutil::write_file(msgpath_, text);
        msgfd_.reset(open(msgpath_.c_str(), O_RDONLY | O_CLOEXEC));
        return msgfd_.get();
    }

    mta::DropRequest request(const std::string& mailpath,
                             const std::string& rcpt = "<bob@" + std::string(kDomain) + ">") {
        mta::DropRequest r;
        r.mailpath = mailpath;
        r.to = "bob";
        r.revpath = "<alice@example.org>";
        r.actual_dest = "bob@" + std::string(kDomain);
        r.rcpt = rcpt;
        r.msgfd = msgfd_.get();
        r.msgname = msgpath_;
        r.uid = static_cast<int>(getuid());
        r.gid = static_cast<int>(getgid());
        return r;
    }

    // Runs a writer to its end as the loop would.
    mta::DropStep drive(mta::DropWrite& w, int rounds = 2000) {
        for (int i = 0; i < rounds; i++) {
            if (w.ready(qn::clock_ms())) {
                mta::DropStep s = w.step();
                if (s.done) return s;
                continue;
            }
            if (mta::sync_pending() > 0) {
                mta::sync_drain(5000);
                continue;
            }
            long long due = w.due();
            if (due != qn::kWakeNever && due > qn::clock_ms())
                qn::clock_advance_for_test(due - qn::clock_ms());
            else
                qn::clock_advance_for_test(10);
        }
        ADD_FAILURE() << "the writer never finished";
        return {};
    }

    // Runs the jobs until none is left, as the loop's passes would.
    void settle(int rounds = 5000) {
        for (int i = 0; i < rounds && mta::cmd_process_inflight() > 0; i++) {
            mta::cmd_process_background();
            if (mta::cmd_process_inflight() == 0) break;
            if (mta::sync_pending() > 0) {
                mta::sync_drain(5000);
                continue;
            }
            qn::wake_take();
            qn::clock_advance_for_test(50);
        }
        EXPECT_EQ(mta::cmd_process_inflight(), 0) << "a delivery never finished";
        mta::sync_drain(5000);
    }

    std::string drop(const std::string& name) const { return testutil::read_file(mail_ + name); }

    std::string dir_, work_, mail_, msgpath_;
    mta::Fd msgfd_;
    int fake_sock_ = -1;
};

}  // namespace dlvtest
