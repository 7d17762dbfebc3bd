// guard_request_fuzz.cpp - libFuzzer target of the watchdog's
// administration port: its request parser, and whole request lines sent
// by a logged-in client through the real port.
//
// Input: request lines (split at LF), sent in one go after the login.
// Whatever they hold: a request has at most five words, none empty or
// holding a blank, and too_many only when a sixth was there; the log text
// of a password line never shows what follows the verb and carries no
// control byte; every reply line is at most a data line's length and, but
// for data lines and the help's tabs, carries no control byte; and once
// the client has gone and the disk syncs are done, no temporary file of a
// save is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/minion.h"
#include "quarnguard/svrport.h"
#include "shared/adminport.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/syncpool.h"

namespace {

using fuzzutil::fail;

std::string& dir() {
    static std::string d;
    return d;
}

bool control_free(const std::string& s, bool tabs) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(tabs && c == '\t')) || u == 0x7f) return false;
    }
    return true;
}

void check_parse(const std::string& line) {
    const guard::SvrRequest r = guard::parse_request(line);
    FUZZ_CHECK(r.words.size() <= guard::kSvrWords);
    FUZZ_CHECK(!r.too_many || r.words.size() == guard::kSvrWords);
    for (const std::string& w : r.words)
        FUZZ_CHECK(!w.empty() && w.find(' ') == std::string::npos &&
                   w.find('\t') == std::string::npos);
    const std::string t = guard::request_log_text(line);
    FUZZ_CHECK(control_free(t, false));
    if (line.rfind("password", 0) == 0) FUZZ_CHECK(t == "password ********");
}

// No "<file>_new" left in the directories a save may write.
void check_no_temp() {
    for (const char* sub : {"/etc", "/guard"}) {
        DIR* d = opendir((dir() + sub).c_str());
        FUZZ_CHECK(d != nullptr);
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            FUZZ_CHECK(n.size() < 4 || n.compare(n.size() - 4, 4, "_new") != 0);
        }
        closedir(d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/guardfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary directory");
    dir() = tmpl;
    for (const char* d : {"/etc", "/work", "/guard"}) mkdir((dir() + d).c_str(), 0700);
    setenv("QUARN_ETC", (dir() + "/etc").c_str(), 1);
    // The log goes nowhere: its directory does not exist.
    guard::log_setdir(dir() + "/nolog/");
    std::freopen("/dev/null", "w", stdout);
    qn::ctlpass_set_host_for_test("fuzzhost");
    qn::save_pass("fuzz", (dir() + "/work/").c_str());
    qn::clock_set_for_test(1767225600);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 30000) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    while (pos <= in.size()) {
        std::size_t lf = in.find('\n', pos);
        if (lf == std::string::npos) lf = in.size();
        check_parse(in.substr(pos, lf - pos));
        pos = lf + 1;
    }

    guard::guard_reset_for_test();
    guard::svr_reset_for_test();
    guard::G().conf.guard_path = dir() + "/guard/";
    guard::G().conf.work_path = dir() + "/work";
    guard::G().phase = guard::Phase::Watching;
    guard::svr_make_for_test();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("no socket pair");
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    const int slot = guard::svr_port()->adopt(sv[1], "127.0.0.1");
    FUZZ_CHECK(slot > 0);
    const std::string login =
        "password " + std::to_string(qn::lib_hash("fuzz", guard::svr_port()->challenge(slot))) +
        "\r\n";
    std::string out;
    auto pump = [&](int passes) {
        for (int i = 0; i < passes; ++i) {
            guard::minion_pass(0);
            char b[65536];
            ssize_t n;
            while ((n = recv(sv[0], b, sizeof b, 0)) > 0)
                out.append(b, static_cast<std::size_t>(n));
        }
    };
    const std::string all = login + in;
    for (std::size_t off = 0; off < all.size();) {
        const ssize_t n = send(sv[0], all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
        pump(1);
    }
    pump(3);
    qn::clock_advance_for_test(guard::kSvrPenaltyMs * 40);
    pump(3);
    close(sv[0]);
    pump(2);
    qn::sync_drain(5000);
    pump(1);
    check_no_temp();

    for (std::size_t at = 0; at < out.size();) {
        std::size_t e = out.find("\r\n", at);
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(at, e - at);
        at = e + 2;
        const bool data_line = line.rfind("data ", 0) == 0;
        if (data_line) {
            FUZZ_CHECK(line.size() <= 5 + guard::kSvrDataMax);
        } else {
            FUZZ_CHECK(line.size() <= guard::kSvrReplyMax);
            FUZZ_CHECK(control_free(line, true));
        }
    }
    guard::svr_reset_for_test();
    return 0;
}
