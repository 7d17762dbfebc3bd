// rcpt_fixture.h - what the tests of RCPT, the recipient records and the
// local resolution share.
//
// A connection that has said HELO and, for most tests, MAIL FROM, with the
// host domains mail.example.test and other.example.test, a drop directory
// and a work directory of its own.  User lookups answer at once with the
// internal method (every name is a user) unless a test picks another; the
// requests to the authentication processes are kept by a stand-in queue and
// answered by calling the callback they were queued with.  The alias engine
// and the virtual-user tables are the real ones, loaded from files that the
// test writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "common/match.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/alias_internal.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/commands/virt_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"
#include "shared/clock.h"

namespace rcpttest {

using cmdtest::written;
using mta::fwddata;

struct Asked {
    std::string name;
    mta::lookup_fn fn;
    int n;
    std::string dom;
};
inline std::vector<Asked>& asked() {
    static std::vector<Asked> a;
    return a;
}
inline int keep_request(const char* name, mta::lookup_fn fn, int n, const char* dom) {
    asked().push_back({name, fn, n, dom ? dom : ""});
    return 1;
}
inline long plenty_of_space(const char*) { return 1L << 30; }

class RcptTest : public cmdtest::CmdTest {
  protected:
    static constexpr long kT0 = 1700000000;

    void SetUp() override {
        CmdTest::SetUp();
        qn::clock_set_for_test(kT0);
        mail_ = dir_ + "/mail/";
        ASSERT_EQ(mkdir(mail_.c_str(), 0700), 0);
        set(qn::M_HOST_DOMAIN, {"mail.example.test", "other.example.test"});
        set(qn::M_DROP_PATH, {mail_.c_str()});
        set(qn::M_SYSADMIN, {"admin@remote.test"});
        qn::match_reset_for_test();
        qn::lib_prepdomtable(0);
        mta::mail_set_freespace_for_test(plenty_of_space);
        mta::rcpt_reset_for_test();
        mta::alias_reset_for_test();
        mta::virt_reset_for_test();
        asked().clear();
        mta::userlookup_set_queue_for_test(keep_request);
        method("brindle");
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
    }
    void TearDown() override {
        mta::userlookup_set_queue_for_test(nullptr);
        mta::rcpt_reset_for_test();
        mta::alias_reset_for_test();
        mta::virt_reset_for_test();
        qn::match_reset_for_test();
        CmdTest::TearDown();
    }

    void method(const char* m) {
        set(qn::M_AUTHENT_METHOD, {m});
        // The pool of processes belongs to the lookup service; these tests
        // answer the requests they queue themselves.
        if (strcmp(m, "external") == 0)
            mta::lookup_set_method_for_test(4);
        else
            mta::lookup_init();
    }

    // MAIL FROM for a new transaction (RSET first when one is open).
    void mail(const std::string& from = "<sender@remote.test>") {
        if (!chan().txn.revpath.empty()) cmd("RSET");
        ASSERT_EQ(reply("MAIL FROM:" + from), "250 Command MAIL OK") << from;
    }

    // One RCPT command; every line the server wrote for it.
    std::string rcpt(const std::string& addr, const std::string& params = "") {
        return cmd("RCPT TO:" + addr + (params.empty() ? "" : " " + params));
    }

    // Answers the oldest request still waiting with line, as the lookup
    // service does; what the channel received.
    std::string answer(const std::string& line) {
        written()[kChan].clear();
        EXPECT_FALSE(asked().empty());
        if (asked().empty()) return "";
        const Asked a = asked().front();
        asked().erase(asked().begin());
        mta::chandoms(a.n) = a.dom;
        a.fn(a.n, line.c_str());
        return written()[kChan];
    }

    // The records of the chain, oldest first.
    std::vector<fwddata> records() {
        std::vector<fwddata> v(chan().txn.fwdfirst.begin(), chan().txn.fwdfirst.end());
        return {v.rbegin(), v.rend()};
    }
    std::vector<std::string> paths() {
        std::vector<std::string> p;
        for (const fwddata& f : records()) p.push_back(f.path);
        return p;
    }
    // The uinfo of the record with that path, "-" when there is none.
    std::string uinfo_of(const std::string& path) {
        for (const fwddata& f : records())
            if (f.path == path) return f.uinfo;
        return "-";
    }
    bool paused() const { return mta::tcp_chan(kChan).state == mta::T_PAUSED; }
    // Replies written: lines ending in CR LF.
    static int lines(const std::string& out) {
        int n = 0;
        for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2))
            ++n;
        return n;
    }

    // A file below the test directory; its path.
    std::string put(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const std::string path = dir_ + "/" + name;
        testutil::write_file(path, text);
        chmod(path.c_str(), mode);
        return path;
    }
    // The global alias file, loaded by the first engine.
    void aliases(const std::string& text) {
        set(qn::M_ALIAS_FILE, {put("aliases", text).c_str()});
        mta::alias_reset_for_test();
        mta::alias_init(0);
    }

    std::string mail_;
};

}  // namespace rcpttest
