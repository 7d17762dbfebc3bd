// stats.h - the session statistics file and the bad-connection counters.
//
// One line per ended session that had logged in, in stats_path, one file
// per day ("quarnbox" + "Sep08" + ".stats"): login time, end time, user,
// client address, messages and bytes sent.  The counters count refused or
// failed connections by reason since the start, for the status report.
#pragma once

namespace pop {

// Why a connection was refused or failed: the index of its counter and of
// its text in the status report.
enum class BadCon {
    auth_module = 0,    // "authentication module failure"
    bad_login,          // "bad username / password"
    misc,               // "miscellaneous"
    burst,              // "burst error"
    banned_ip,          // "banned IP"
    max_sessions,       // "max sessions exceeded"
    max_channels,       // "max channels exceeded"
    already_connected,  // "already connected"
    user_disabled,      // "user disabled"
    maildrop,           // "error accessing maildrop"
    add_user,           // "failed to add user"
    name_length,        // "invalid username length"
    params_rejected,    // "authent module parameters rejected"
    hacking,            // "invalid username (hacking attempt?)"
    drop_dir,           // "set_drop_dir() failed"
};
constexpr int kBconReasons = static_cast<int>(BadCon::drop_dir) + 1;

void log_stats(int c);
void close_stats();
void flush_stats();
void get_stats(int& msgs, double& kbytes);
void inc_bcons(BadCon reason);
int bcons(int reason);
int bcons_total();
const char* get_bcon_reason(int reason);
void stats_reset_for_test();

}  // namespace pop
