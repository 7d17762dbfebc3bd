// cmd_fixture.h - what the command processor's tests share.
//
// A temporary directory per test (under $QN_TEST_TMP when set) holding the
// work directory and the main log, a settings store with a host domain,
// one inbound channel with a peer address, and the channel writes captured
// so that a test reads the replies the server sent.  Commands go in through
// cmd_do, exactly as the channel layer hands them over.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/recent.h"
#include "testutil.h"

namespace cmdtest {

// What the server wrote to each channel.
inline std::map<int, std::string>& written() { return testutil::chan_out(); }

class CmdTest : public ::testing::Test {
  protected:
    static constexpr int kChan = 5;
    static constexpr const char* kPeer = "10.0.0.5";

    void SetUp() override {
        dir_ = testutil::make_tmpdir("cmd");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/";

        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);

        qn::ChanOps ops;
        ops.write = testutil::chan_capture;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        written().clear();

        mta::chans_reset_for_test();
        mta::server_wire();
        mta::mail_reset_for_test();
        mta::mail_set_freespace_for_test(nullptr);
        mta::msg_counters() = mta::MsgCounters{};
        mta::server().hideself = 0;
        qn::recent_reset_for_test();
        qn::clock_release_for_test();

        // A socket of its own, so that a close of the channel shows.
        fake_sock_ = open("/dev/null", O_RDWR);
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.sock = fake_sock_;
        t.state = mta::T_WAITCMD;
        t.ipnum = kPeer;
        t.ipname = "client.example.test";
        t.ipus = "";
        mta::chan_init(kChan);
    }

    void TearDown() override {
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.sock = -1;
        t.state = mta::T_CLOSED;
        if (fake_sock_ >= 0) close(fake_sock_);
        qn::chan_set_ops(qn::ChanOps{});
        mta::mail_set_freespace_for_test(nullptr);
        qn::clock_release_for_test();
        qn::recent_reset_for_test();
        mta::server().hideself = 0;
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    static void set(int id, std::initializer_list<const char*> values) {
        qn::qnc_remove(id);
        for (const char* v : values) qn::qnc_putn(id, v);
    }

    // Sends one command line and returns what the server wrote for it.
    std::string cmd(const std::string& line) {
        written()[kChan].clear();
        mta::cmd_do(kChan, line.c_str());
        return written()[kChan];
    }

    // The first line of the answer, without CR LF.
    std::string reply(const std::string& line) {
        std::string out = cmd(line);
        size_t e = out.find("\r\n");
        return e == std::string::npos ? out : out.substr(0, e);
    }

    mta::CChan& chan() { return mta::chan_alloc(kChan); }
    bool closing() const { return mta::tcp_chan(kChan).state == mta::T_CLOSING; }

    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }

    // Writes a file of the work directory.
    void write_file(const std::string& name, const std::string& text) const {
        testutil::write_file(work_ + name, text);
    }
    static bool exists(const std::string& path) { return testutil::exists(path); }

    std::string dir_, work_;
    int fake_sock_ = -1;
};

}  // namespace cmdtest
