// stats.cpp - the daily session statistics file and the bad-connection
// counters.
//
// Owns the open statistics file and its name, the running totals of
// messages and bytes sent, and the fifteen counters of refused or failed
// connections.  The file stays open between sessions and is not flushed per
// line; a new one starts when the first session of a new day ends.
#include "quarnbox/stats.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/vdomain.h"

namespace pop {

namespace {

const char* const kReasons[kBconReasons] = {
    "authentication module failure",
    "bad username / password",
    "miscellaneous",
    "burst error",
    "banned IP",
    "max sessions exceeded",
    "max channels exceeded",
    "already connected",
    "user disabled",
    "error accessing maildrop",
    "failed to add user",
    "invalid username length",
    "authent module parameters rejected",
    "invalid username (hacking attempt?)",
    "set_drop_dir() failed",
};

struct StatsUnit {
    std::FILE* f = nullptr;
    std::string name;
    int msgs = 0;
    double bytes = 0;
    std::array<int, kBconReasons> bcons{};
    int total = 0;
};

StatsUnit& S() {
    static StatsUnit u;
    return u;
}

// "Sep08": the month as ctime writes it and the day in two digits.
std::string date_text() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = qn::clock_now();
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02d", months[tm.tm_mon % 12], tm.tm_mday);
    return buf;
}

}  // namespace

void log_stats(int c) {
    const std::string dir = qn::ini_get(qn::C_STATS_PATH);
    if (dir.empty()) return;
    StatsUnit& u = S();
    const std::string name = dir + "/quarnbox" + date_text() + ".stats";
    if (name != u.name || !u.f) {
        if (u.f) std::fclose(u.f);
        u.f = nullptr;
        u.name = name;
        log_info("Using stats file %s", name.c_str());
        u.f = open_private(name, true);
        if (!u.f) {
            log_error("log_stats: Open failed for stats file %s - %s", name.c_str(),
                      std::strerror(errno));
            u.name.clear();
            return;
        }
    }
    const store::pop3chan& p = pchan(c);
    std::fprintf(u.f, "%d %lld %s %s %d %d\n", p.pwtime, static_cast<long long>(qn::clock_now()),
                 store::get_vdn_name(p.user).c_str(), tcp_ip_num(c), p.msgs_sent, p.bytes_sent);
    u.msgs += p.msgs_sent;
    u.bytes += p.bytes_sent;
}

void close_stats() {
    StatsUnit& u = S();
    if (u.f) std::fclose(u.f);
    u.f = nullptr;
    u.name.clear();
}

void flush_stats() {
    if (S().f) std::fflush(S().f);
}

void get_stats(int& msgs, double& kbytes) {
    msgs = S().msgs;
    kbytes = S().bytes / 1000.0;
}

void inc_bcons(BadCon reason) {
    const int i = static_cast<int>(reason);
    if (i < 0 || i >= kBconReasons) return;
    ++S().bcons[static_cast<std::size_t>(i)];
    ++S().total;
}

int bcons(int reason) {
    return reason < 0 || reason >= kBconReasons ? 0 : S().bcons[static_cast<std::size_t>(reason)];
}

int bcons_total() { return S().total; }

const char* get_bcon_reason(int reason) {
    return reason < 0 || reason >= kBconReasons ? "" : kReasons[reason];
}

void stats_reset_for_test() {
    close_stats();
    S() = StatsUnit{};
}

}  // namespace pop
