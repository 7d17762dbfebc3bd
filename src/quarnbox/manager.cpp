// manager.cpp - the manager commands: one ZODIROVUZUDU line after XTRAUTH,
// checked and run from a table; the disabled users, the online switch, the
// channel and settings listings, reload and shutdown, the status report.
//
// A request is: the credential field, the command word, its arguments.  The
// credential is the decimal challenge answer qn::lib_hash(manager password,
// token) for the token XTRAUTH gave this session; the token is spent by the
// request, right or wrong, so an answer cannot be replayed.  Only addresses
// that match manager_ip_address (by default the loopback address alone) or,
// with lookup_names, host names that match manager_ip_name are heard.  A
// wrong credential is counted; after 20 of them within an hour every
// address is barred for 600 seconds.  A wrong credential never makes the
// server read its settings again: a new password takes effect at RELOAD,
// SIGHUP or a restart.  The scheduled commands run the same table with the
// internal flag (no address, bar or credential checks).
//
// Commands run to completion inside the loop, except those that write a
// store or a file they must make durable (DROP, DROPALL, REBUILD, BINS,
// DELETEMESSAGE, LISTUSERSADDRESSES): they run in a child of the server
// (burstjob.h) while the request's channel waits, its answer lines passed
// on as the child says them (the last once it is done), and nobody logs in to the store it works on
// meanwhile.  SLEEP does not sleep: it pauses the reading of every
// connected channel for its time, while the loop's timers and child polls
// go on.
#include "quarnbox/manager.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/drop.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/quit.h"
#include "quarnbox/regular.h"
#include "quarnbox/schan.h"
#include "quarnbox/server.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/usermaint.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/profile.h"
#include "shared/text.h"
#include "store/auth.h"
#include "store/bull.h"
#include "store/popini.h"
#include "store/strutil.h"

namespace pop {

namespace {

// Authenticates manager requests and runs them from a table, keeping this unit's state in one
// ManagerUnit reached through M(). A request goes from cmd_zodirovuzudu through parse_request, the
// bar, address_ok and credential_ok to the kCommands entry, whose handler runs in the loop or,
// through run_in_child, in a child. Handlers answer with mgr_write_s or mgr_write_t, which pick
// the channel, the child's pipe or the log, so the same handler serves remote, scheduled and child
// runs. The online switch and the two sets of blocked users also live here and are asked through
// test_online and disabled.
struct ManagerUnit {
    // Wrong credentials in the current series; a right one, the end of the bar or an hour since
    // first_fail sets it back to 0.
    int fails = 0;
    // Clock time of the first failure of the series, 0 while there is none.
    time_t first_fail = 0;
    // Looked at only while fails is above 19, so a stale value from an earlier bar does no harm.
    time_t bar_end = 0;
    bool on = true;
    // Full text of the offline reason, empty while online; offline_msg hands out a pointer into
    // it, so that pointer is good only until the next online or offline.
    std::string offtext;
    std::deque<std::string> disabled;  // newest first
    std::set<std::string> singles;     // users a slave works on
    bool in_child = false;             // a child running one command: replies go up its pipe
};

// The unit is built at the first call and lives until the process ends. A child works on its own
// copy, so what a handler changes here while in a child does not reach the server.
ManagerUnit& M() {
    static ManagerUnit u;
    return u;
}

// Outside text shown in a reply or log line: no control bytes, bounded.
std::string shown(std::string_view s, std::size_t max = 200) {
    // The cut counts bytes and comes before the replacement, which is one for one: "a\nb" becomes
    // "a?b". Bytes of 128 and above pass unchanged, hence the cast before the comparison with 32.
    std::string r(s.substr(0, max));
    for (char& ch : r)
        if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
    return r;
}

using Handler = void (*)(int c, const Request& r);

// These four wrappers pass the whole argument text, inner spaces included, and leave all replies
// to the command they call.
void c_rebuild(int c, const Request& r) { cmd_rebuild(c, r.rest.c_str()); }
void c_drop(int c, const Request& r) { cmd_drop_one(c, r.rest.c_str()); }
void c_bins(int c, const Request& r) { cmd_bins(c, r.rest.c_str()); }
void c_dropall(int c, const Request& r) { cmd_drop_all(c, r.rest.c_str()); }

void c_acacheclear(int c, const Request&) {
    acache_init();
    mgr_write_t(c, "+OK successfully cleared authentication cache");
}

void c_auth(int c, const Request& r) {
    if (store::auth_method_id() != 4) {
        mgr_write_t(c,
                    "-ERR You must use brnauth external authentication for this function to "
                    "work");
        return;
    }
    if (r.rest.size() >= 1001) {
        mgr_write_t(c,
                    "-ERR Parameter to pass to authentication module must be less than 1000 "
                    "bytes long");
        log_error("Unable to pass %d bytes to authent module (%s)", static_cast<int>(r.rest.size()),
                  shown(r.rest).c_str());
        return;
    }
    // No reply is written here on this path; the channel is handed over together with the text for
    // the module.
    achan_extra(c, r.rest);
}

void c_online(int c, const Request&) {
    online();
    mgr_write_t(c, "+OK QUARNBOX online");
}

void c_offline(int c, const Request&) {
    offline("Manager offline command");
    mgr_write_t(c, "+OK QUARNBOX offline");
}

void c_config(int c, const Request&) { list_config(c); }

void c_sleep(int c, const Request& r) {
    int s = r.word.empty() ? 0 : std::atoi(r.word.c_str());
    // A missing word, 0, a negative number and text that is no number all end up as 10 seconds,
    // and the next line caps the rest at an hour: "0" gives 10, "5000" gives 3600.
    if (s < 1) s = 10;
    if (s > 3600) s = 3600;
    // The answer is written before the pause starts, and the pause touches reading alone.
    mgr_write_t(c, "+OK sleeping for %d seconds", s);
    pause_input(s);
}

void c_expire(int c, const Request& r) {
    // The two labels are searched for separately, so their order is free. In "size 500 age 30" sp
    // is 0 and ap is 9; skipping the 5 and 4 characters of the labels leaves atoi at "500" and at
    // "30", and it stops at the first character that is no digit.
    const std::size_t sp = r.rest.find("size ");
    const std::size_t ap = r.rest.find("age ");
    if (sp == std::string::npos || ap == std::string::npos) {
        mgr_write_t(c,
                    "-ERR invalid format for expire command, correct format is 'quarnboxctl "
                    "expire size n age n'");
        return;
    }
    const int size = std::atoi(r.rest.c_str() + sp + 5);
    const int age = std::atoi(r.rest.c_str() + ap + 4);
    schan_expire(size, age);
    mgr_write_t(c, "+OK expire with size>%d and age>%d started", size, age);
}

void c_abortchan(int c, const Request& r) {
    if (r.word.empty()) {
        mgr_write_t(c, "-ERR you must supply chan number");
        return;
    }
    const std::string w = shown(r.word, 20);
    // The number check must come before atoi, which turns a word such as "abc" into 0 and would
    // abort channel 0.
    if (store::xisnumber(r.word.c_str()) && cmd_abort_chan(std::atoi(r.word.c_str())))
        mgr_write_t(c, "+OK chan %s aborted", w.c_str());
    else
        mgr_write_t(c, "-ERR cant abort chan %s", w.c_str());
}

void c_abort(int c, const Request& r) {
    if (r.word.empty()) {
        mgr_write_t(c, "-ERR you must supply username");
        return;
    }
    // The shortened, cleaned copy is for the reply; the lookup below gets the word as it was sent,
    // so a long name is not matched by its first 80 characters.
    const std::string w = shown(r.word, 80);
    if (cmd_abort(r.word.c_str()))
        mgr_write_t(c, "+OK %s connection aborted", w.c_str());
    else
        mgr_write_t(c, "-ERR cant abort %s connection", w.c_str());
}

void c_disable(int c, const Request& r) {
    if (r.word.empty()) {
        mgr_write_t(c, "-ERR must supply username");
        return;
    }
    const std::string w = shown(r.word, 80);
    if (disable(r.word.c_str()))
        mgr_write_t(c, "+OK %s disabled", w.c_str());
    else
        mgr_write_t(c, "-ERR cant disable %s", w.c_str());
}

void c_enable(int c, const Request& r) {
    if (r.word.empty()) {
        mgr_write_t(c, "-ERR must supply username");
        return;
    }
    const std::string w = shown(r.word, 80);
    if (enable(r.word.c_str()))
        mgr_write_t(c, "+OK %s enabled", w.c_str());
    else
        mgr_write_t(c, "-ERR cant enable %s", w.c_str());
}

void c_profinit(int, const Request&) { qn::pf_init(); }
void c_profile(int c, const Request&) {
    // A scheduled run has no channel to show the profile on, so it does nothing.
    if (c >= 0) qn::pf_disp(c);
}
void c_listdisabled(int c, const Request&) { listdisabled(c); }
void c_listcurrent(int c, const Request&) { listcurrent(c); }

void c_sendlog(int c, const Request&) {
    // Log lines can be echoed only to a real channel; a scheduled run has none and is ignored.
    if (c < 0) return;
    logging_on(c);
    mgr_write_t(c, "+OK Echoing %s level log messages to chan %d",
                store::get_loglvl_name(store::get_loglvl()), c);
}

void c_flushstats(int c, const Request&) {
    flush_stats();
    mgr_write_t(c, "+OK Stats file flushed to disk");
    log_info("Stats file flushed to disk");
}

// Gives the user name for ADDUSER and DELUSER, cut to 200 bytes and lowercased when the setting
// asks for it. The suffix is filled only if lowering changed something: "Bob" gives "bob" and the
// note, "bob" gives no note. The caller passes in an empty suffix.
std::string user_arg(const Request& r, std::string& suffix) {
    std::string name = r.word.substr(0, 200);
    if (qn::qnc_true(qn::M_LOWERCASE_USERNAME)) {
        const std::string low = store::lower(name);
        if (low != name) suffix = " {username lowercased}";
        name = low;
    }
    return name;
}

void c_adduser(int c, const Request& r) {
    std::string suffix;
    const std::string name = user_arg(r, suffix);
    const std::string w = shown(name, 80);
    // The checks run left to right, so add_user is not called for an empty name or one that
    // user_name_ok refuses; such a name gets the same answer as a failed add.
    if (!name.empty() && store::user_name_ok(name) && add_user(c, name.c_str()))
        mgr_write_t(c, "+OK User %s added ok%s", w.c_str(), suffix.c_str());
    else
        mgr_write_t(c, "-ERR Cant add user %s%s", w.c_str(), suffix.c_str());
}

void c_deluser(int c, const Request& r) {
    std::string suffix;
    const std::string name = user_arg(r, suffix);
    const std::string w = shown(name, 80);
    if (!name.empty() && del_user(c, name.c_str()))
        mgr_write_t(c, "+OK User %s deleted", w.c_str());
    else
        mgr_write_t(c, "-ERR Cant delete user %s", w.c_str());
}

void c_eraseuser(int c, const Request& r) {
    const std::string w = shown(r.rest, 80);
    // Takes the whole rest of the line, not just the first word, so a name with a space in it
    // arrives complete.
    if (erase_user(c, r.rest.c_str()))
        mgr_write_t(c, "+OK User %s erased", w.c_str());
    else
        mgr_write_t(c, "-ERR Can't delete user %s", w.c_str());
}

void c_listusersaddresses(int c, const Request& r) {
    // This runs in a child, so the closing line is the last one said and run_in_child holds it
    // back until the child has ended.
    if (list_users_addresses(c, r.params))
        mgr_write_t(c, "+OK address list complete");
    else
        mgr_write_t(c, "-ERR can't list users addresses");
}

void c_deletemessage(int c, const Request& r) {
    if (cmd_delete_message(c, r.params))
        mgr_write_t(c, "+OK message deleted");
    else
        mgr_write_t(c, "-ERR message not deleted");
}

void c_listusersdrops(int c, const Request& r) {
    if (list_users_drops(c, r.params))
        mgr_write_t(c, "+OK drop file list complete");
    else
        mgr_write_t(c, "-ERR can't list users drop files");
}

void c_listdiffdrops(int c, const Request& r) {
    if (list_diff_drops(c, r.params))
        mgr_write_t(c, "+OK drop file list complete");
    else
        mgr_write_t(c, "-ERR can't list users drop files");
}

// Works out the drop_user flag of the users in the index again from the configured list. It writes
// 0 as well as 1, so a user who no longer matches a non-empty list loses the flag. Index places
// without a name or a record are passed over.
void set_drop_flags() {
    const char* list = qn::qnc_get_list(qn::C_DROP_USERS);
    if (!list || !*list) return;
    for (int i = 0; i < users_count(); ++i)
        if (const char* n = user_name(i))
            if (usrrec* rec = find_user(n)) rec->drop_user = store::list_match(list, n) ? 1 : 0;
}

// Rereads the settings in one of two ways. With smart reload the settings are first combined into
// a file named like the settings file plus "_temp": a non-zero result goes straight on to
// do_reload, while 0 means the combine is under way and wreload(1) notes that a reload is awaited.
// Without it everything happens here, before the reply.
void c_reload(int c, const Request&) {
    const std::string& ini = settings_path();
    if (qn::qnc_true(qn::M_SMART_RELOAD)) {
        mgr_write_t(c, "+OK Combine starting in preparation for reload");
        log_info("Combine of quarn config files starting in preparation for reload");
        const int r = qn::qnc_combine((ini + "_temp").c_str(), ini.c_str(), 5);
        if (r != 0) {
            do_reload(r);
        } else {
            save_userf_async();
            wreload(1);
            log_info("Combine of quarn config files started in preparation for reload");
        }
        return;
    }
    // The save of the user index is started before any setting changes.
    save_userf_async();
    store::set_loglvl(0);
    const int r = store::ini_readp(ini.c_str());
    // Settings without a manager password still count as loaded; any other failure stops here,
    // before the steps below that work from the new settings.
    if (r != 0 && r != store::kIniNoManagerPassword) {
        log_error("cmd_zodirovuzudu: Failure reloading ini file");
        mgr_write_t(c, "-ERR failure during ini reload");
        return;
    }
    // These steps derive their state from the settings, so they must follow the read; a new cache
    // of a setting needs its refresh here and in do_reload as well.
    store::bull_init();
    set_drop_flags();
    regular_init();
    tcp_init_poptimeout();
    log_info("QuarnBox configuration file reloaded");
    mgr_write_t(c, "+OK configuration file reloaded");
}

void c_shutdown(int c, const Request& r) {
    // Without an argument the delay is 2 seconds, as it is for a negative number. Text that is no
    // number gives 0, which makes the shutdown due at once.
    int s = r.word.empty() ? 2 : std::atoi(r.word.c_str());
    if (s < 0) s = 2;
    if (qn::qnc_true(qn::M_STOP_LISTEN)) tcp_stop_listen();
    char reason[64];
    std::snprintf(reason, sizeof reason, "Shutting down in %d seconds", s);
    // The switch goes offline at once and the shutdown time is set for later, so during the delay
    // test_online already gives 0 and offline_msg shows the reason.
    offline(reason);
    set_shutdown_time(qn::clock_now() + s);
    mgr_write_t(c, "+OK QUARNBOX Shutting down in <%d seconds...", s);
    log_info("QUARNBOX closing down in %d seconds", s);
}

void c_loglevel(int c, const Request& r) {
    const int id = store::get_loglvl_id(r.word.c_str());
    if (id < 0) {
        // A level the server does not know leaves the one in force.
        mgr_write_t(c, "-ERR unknown log level %s", r.word.c_str());
        log_info("Unknown log_level {%s} refused", r.word.c_str());
        return;
    }
    store::set_loglvl(id);
    mgr_write_t(c, "+OK log_level = %s", store::get_loglvl_name(store::get_loglvl()));
    // One line at each of three levels, written after the change, lets the operator see in the log
    // what the new level lets through.
    log_error("cmd_zodirovuzudu: Sample error message");
    log_info("Sample info message");
    log_debug("Sample debug message");
}

void c_listusers(int c, const Request&) { cmd_users(c); }
void c_status(int c, const Request&) { cmd_status(c); }

void c_testfiles(int c, const Request&) {
    mgr_write_t(c, "+OK File handles available = %d (test limited to 4000)",
                store::lib_test_files(4000));
}

// Where a command's work runs: in the loop, or in a child of the server
// because it writes a store or a file it must make durable (the loop never
// waits for the disk); with all_users the child may touch every store.
enum class Runs { loop, child, child_all_users };

// One row of the command table. A row that names no place to run gets the loop, so a new command
// that writes a store must say Runs::child itself.
struct Command {
    const char* name;
    Handler fn;
    Runs runs = Runs::loop;
};

// Names are matched whole against what parse_request yields, upper case with underscores removed,
// so a name written here in lower case or with an underscore would never be found. LOGLEVEL and
// LOGLVL are two names for one handler.
constexpr Command kCommands[] = {
    {"REBUILD", c_rebuild, Runs::child},
    {"ACACHECLEAR", c_acacheclear},
    {"DROP", c_drop, Runs::child},
    {"AUTH", c_auth},
    {"BINS", c_bins, Runs::child},
    {"ONLINE", c_online},
    {"CONFIG", c_config},
    {"SLEEP", c_sleep},
    {"EXPIRE", c_expire},
    {"ABORTCHAN", c_abortchan},
    {"ABORT", c_abort},
    {"DISABLE", c_disable},
    {"ENABLE", c_enable},
    {"PROFINIT", c_profinit},
    {"PROFILE", c_profile},
    {"LISTDISABLED", c_listdisabled},
    {"LISTCURRENT", c_listcurrent},
    {"SENDLOG", c_sendlog},
    {"OFFLINE", c_offline},
    {"FLUSHSTATS", c_flushstats},
    {"ADDUSER", c_adduser},
    {"DELUSER", c_deluser},
    {"ERASEUSER", c_eraseuser},
    {"LISTUSERSADDRESSES", c_listusersaddresses, Runs::child},
    {"DELETEMESSAGE", c_deletemessage, Runs::child},
    {"LISTUSERSDROPS", c_listusersdrops},
    {"LISTDIFFDROPS", c_listdiffdrops},
    {"RELOAD", c_reload},
    {"SHUTDOWN", c_shutdown},
    {"LOGLEVEL", c_loglevel},
    {"LOGLVL", c_loglevel},
    {"DROPALL", c_dropall, Runs::child_all_users},
    {"LISTUSERS", c_listusers},
    {"STATUS", c_status},
    {"TESTFILES", c_testfiles},
};

// Whether the client may speak to the manager at all.
bool address_ok(int c) {
    const char* ip = tcp_ip_num(c);
    const char* list = qn::qnc_get_list(qn::C_MANAGER_IP_ADDRESS);
    if (list && *list && store::list_match(list, ip)) return true;
    log_debug("match of %s against %s failed", ip, list ? list : "");
    if (qn::qnc_true(qn::M_LOOKUP_NAMES)) {
        const char* names = qn::qnc_get_list(qn::C_MANAGER_IP_NAME);
        const std::string host = store::lower(tcp_ip_name(c));
        // The host is lowercased before matching, and an empty one is turned down first, so a
        // client without a known name cannot match a pattern that also fits empty text.
        if (names && *names && !host.empty() && store::list_match(names, host.c_str())) return true;
    }
    return false;
}

// Compares the credential field with the challenge answer for the given token. With no manager
// password configured nothing is accepted, so an empty field cannot equal an empty password.
bool credential_ok(const std::string& field, int token) {
    const char* pw = qn::qnc_get(qn::C_MANAGER_PASSWORD);
    if (!pw || !*pw) return false;
    // Token 0 stands for no open challenge, so the hash is not tried then. The field must be a
    // number of at most 10 characters before it is converted, which keeps text with a numeric
    // start from being read as an answer.
    if (token != 0 && store::xisnumber(field.c_str()) && field.size() <= 10 &&
        std::atol(field.c_str()) == qn::lib_hash(pw, token))
        return true;
    log_debug("manager command: hashed password check failed");
    // The password itself is accepted in place of the answer only when the plain text setting is
    // on.
    return qn::qnc_true(qn::M_PLAIN_TEXT) && field == pw;
}

// Decides by parts of the setting's name, in any case, so it hides too much rather than too
// little: a name with "key" anywhere in it counts. A new secret setting whose name has none of
// these words would be listed openly.
bool is_secret(const char* name) {
    const std::string n = store::lower(name ? name : "");
    return n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
           n.find("key") != std::string::npos || n.find("secret") != std::string::npos;
}

}  // namespace

// Splits a request line cut to kCmdMax bytes. From "4711 drop_all  a b " come credential "4711",
// command "DROPALL", rest "a b", params "a" and "b", and word "a". The rest keeps its inner
// spacing for commands that parse it themselves. Missing parts stay empty, which the handlers test
// for.
Request parse_request(std::string_view text) {
    Request r;
    std::string line(text.substr(0, kCmdMax));
    for (char& ch : line)
        if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
    std::size_t pos = 0;
    // Returns the next word and leaves pos just behind it. Once the words run out pos is the
    // line's length, so further calls, and the searches for rest and params below, find nothing.
    auto next = [&]() {
        const std::size_t b = line.find_first_not_of(' ', pos);
        if (b == std::string::npos) {
            pos = line.size();
            return std::string();
        }
        const std::size_t e = line.find(' ', b);
        pos = e == std::string::npos ? line.size() : e;
        return line.substr(b, pos - b);
    };
    r.credential = next();
    const std::string word = next();
    for (char ch : word)
        if (ch != '_') r.command += qn::ascii_upper(ch);
    const std::size_t b = line.find_first_not_of(' ', pos);
    r.rest = b == std::string::npos ? "" : line.substr(b);
    while (!r.rest.empty() && r.rest.back() == ' ') r.rest.pop_back();
    // The parameters are read from the same place as rest, so both describe the same text and
    // neither includes the command word.
    std::size_t p2 = pos;
    for (;;) {
        const std::size_t s = line.find_first_not_of(' ', p2);
        if (s == std::string::npos) break;
        const std::size_t e = line.find(' ', s);
        r.params.push_back(line.substr(s, e == std::string::npos ? std::string::npos : e - s));
        p2 = e == std::string::npos ? line.size() : e;
    }
    if (!r.params.empty()) r.word = r.params.front();
    return r;
}

namespace {

// The store a command works on (the user it names as the store knows
// him), so that nobody logs in to it while its child works; "" for none.
std::string target_of(const Request& r) {
    if (r.command == "DELETEMESSAGE") return r.params.empty() ? "" : store_user_of(r.params[0]);
    if (r.command == "LISTUSERSADDRESSES" || r.command == "DROPALL") return "";
    return store_user_of(r.word);
}

// Runs the command in a child of the server: the request's channel waits,
// its answer lines come up as the child says them, and the next command is
// read once the child is done.  The last line said is held until then: it
// is the command's final answer, and a client that has it may at once log
// in to the store the command worked on, which is free only once the child
// is done.
void run_in_child(int c, const Command& k, const Request& r) {
    const bool chan = c >= 0 && c < MAX_CHANS && tcp_isopen(c);
    // A channel number may be in use by another connection when the child ends. The generation
    // taken now lets here() tell the two apart, so a late answer goes to the log and not to a
    // stranger.
    const uint32_t gen = chan ? tcp_chan_gen(c) : 0;
    const bool all = k.runs == Runs::child_all_users;
    // DROPALL keeps new logins out for as long as it runs.
    const bool was_online = all && test_online();
    if (was_online) offline("Offline for dropall");
    const auto here = [c, gen, chan]() { return chan && tcp_isopen(c) && tcp_chan_gen(c) == gen; };
    ChildWork w;
    w.user = target_of(r);
    w.all_users = all;
    const Handler fn = k.fn;
    w.work = [c, r, fn]() -> std::string {
        // Set inside the work function, so it takes effect in the child: from here mgr_vwrite
        // sends replies up the pipe and no longer to the socket, which the server must write in
        // its own order.
        M().in_child = true;
        fn(c, r);
        // The fixed "ok" says that the handler came to its end, whatever it replied; done treats
        // any other answer as a child that broke off.
        return "ok";
    };
    const auto say = [c, here](const std::string& line) {
        if (!here()) {
            log_info("%s", shown(line, REPLY_MAX).c_str());
            return;
        }
        tcp_write_s(c, "%s", line.c_str());
        tcp_timeout(c);
    };
    // Shared by the two callbacks, which each keep their own copy of the pointer and so work on
    // one slot. With lines A, B and C, A is kept first, B sends A, C sends B, and done sends C.
    const auto held = std::make_shared<std::optional<std::string>>();
    w.said = [say, held](const std::string& line) {
        if (*held) say(**held);
        *held = line;
    };
    const std::string command = r.command;
    w.done = [c, here, was_online, command, say, held](const std::string& answer) {
        // Logins are opened again before the held line goes out, since a client may act on that
        // line at once.
        if (was_online) online();
        if (*held) say(**held);
        held->reset();
        if (answer != "ok")
            log_error("manager command %s ended without its answer", command.c_str());
        if (!here()) return;
        if (answer != "ok")
            mgr_write_t(c, "-ERR %s failed - view log files for details", command.c_str());
        // Only now may the channel read its next command. After a disconnect the return above
        // skips this, as the channel may serve someone else.
        tcp_set_state(c, T_NEXTCMD);
        pchan(c).incmd = store::I_NONE;
    };
    if (!child_start(std::move(w))) {
        // No child means done will not run, so the switch is put back here.
        if (was_online) online();
        mgr_write_t(c, "-ERR no process for %s, try again later", r.command.c_str());
        return;
    }
    if (chan) {
        // Parks the channel while the child works, so that no later command of this client
        // overtakes the one in progress.
        tcp_set_state(c, T_INCMD);
        pchan(c).incmd = store::I_IDLE;
    }
}

}  // namespace

// Expects the form parse_request produces: "DROPALL" is known, "drop_all" is not.
bool manager_command_known(const std::string& command) {
    for (const Command& k : kCommands)
        if (command == k.name) return true;
    return false;
}

void cmd_zodirovuzudu(int c, const char* text, int internal) {
    ManagerUnit& u = M();
    const bool chan = c >= 0 && c < MAX_CHANS;
    // Taken and cleared before anything can return, so a request refused for its address or by the
    // bar uses up the challenge too. A scheduled run without a channel has token 0.
    const int token = chan ? pchan(c).token : 0;
    if (chan) pchan(c).token = 0;  // one answer per challenge
    if (!internal && !chan) return;
    const Request r = parse_request(text ? text : "");
    {
        // The credential is replaced by a fixed text before the line is logged, because it can be
        // the plain password.
        std::string logged = "xxxxxx";
        if (!r.command.empty()) logged += " " + shown(r.command, 40);
        if (!r.rest.empty()) logged += " " + shown(r.rest);
        log_error("zodirovuzudu command (%s)\n", logged.c_str());
        flush_log();
    }
    // The channel's did is in force from here for every settings lookup of the request. Each way
    // out below puts it back to 0, and a new early return must do the same, or later work in the
    // loop would run with this channel's did.
    if (chan) qn::qnc_set_did(pchan(c).did);
    if (!internal) {
        const time_t now = qn::clock_now();
        if (u.first_fail && now - u.first_fail > 3599) {
            u.fails = 0;
            u.first_fail = 0;
        }
        if (u.fails > 19) {
            // If the twentieth failure comes at 1000 seconds, and the first came at 0, bar_end is
            // 1600: a request at 1599 is refused even with the right credential, and one at 1600
            // starts with a clean count and is checked as usual.
            if (now < u.bar_end) {
                log_error("zodirovuzudu bad password banned\n");
                mgr_write_t(c,
                            "-ERR you have been temporarily barred from using ZODIROVUZUDU "
                            "commands");
                qn::qnc_set_did(0);
                return;
            }
            u.fails = 0;
            u.first_fail = 0;
        }
        // Comes before the credential check, so a client from a wrong address learns nothing about
        // its credential and does not add to the failure count.
        if (!address_ok(c)) {
            log_error("Invalid manager command {bad from address} from ip=%s lipn=%.30s",
                      tcp_ip_num(c), tcp_ip_name(c));
            mgr_write_t(c, "-ERR invalid manager command from %.30s- manager_ip_addr wrong",
                        tcp_ip_num(c));
            qn::qnc_set_did(0);
            return;
        }
        if (!credential_ok(r.credential, token)) {
            log_error("Invalid manager command {password error} from ip=%s", tcp_ip_num(c));
            mgr_write_t(c, "-ERR invalid manager command or wrong version of quarnboxctl");
            // The first failure dates the series, and the twentieth sets the end of the bar. The
            // request that causes the bar still gets the ordinary refusal; the next one meets the
            // bar.
            if (u.fails++ == 0) u.first_fail = now;
            if (u.fails == 20) u.bar_end = now + 600;
            qn::qnc_set_did(0);
            return;
        }
        u.fails = 0;
        u.first_fail = 0;
    }
    log_error("xtra command = %s", shown(r.command, 40).c_str());
    bool found = false;
    for (const Command& k : kCommands)
        if (r.command == k.name) {
            // A process that is already a child runs the handler directly and starts no further
            // child.
            if (k.runs == Runs::loop || M().in_child)
                k.fn(c, r);
            else
                run_in_child(c, k, r);
            found = true;
            break;
        }
    if (!found) {
        log_info("Invalid manager command {%s} from ip = %s", shown(r.command, 40).c_str(),
                 c >= 0 ? tcp_ip_num(c) : "internal");
        mgr_write_t(c, "-ERR invalid manager command = %s", shown(r.command, 40).c_str());
    }
    qn::qnc_set_did(0);
}

// --- disabled users --------------------------------------------------------------

int disable(const char* user) {
    if (!user || !*user) return 0;
    ManagerUnit& u = M();
    if (std::find(u.disabled.begin(), u.disabled.end(), user) != u.disabled.end()) return 0;
    u.disabled.push_front(std::string(user).substr(0, 511));
    log_info("user '%s' disabled", shown(user).c_str());
    return 1;
}

int enable(const char* user) {
    if (!user) return 0;
    ManagerUnit& u = M();
    const auto it = std::find(u.disabled.begin(), u.disabled.end(), user);
    if (it == u.disabled.end()) return 0;
    u.disabled.erase(it);
    log_info("user '%s' enabled", shown(user).c_str());
    return 1;
}

// True for a name on either list: those the manager disabled and those a slave is working on. The
// no-disable setting overrides both, with a log line to show that it did.
int disabled(const char* user) {
    if (!user) return 0;
    ManagerUnit& u = M();
    const bool on = u.singles.count(user) ||
                    std::find(u.disabled.begin(), u.disabled.end(), user) != u.disabled.end();
    if (on && qn::qnc_true(qn::M_NO_DISABLE)) {
        log_info("not reporting user '%s' as disabled", shown(user).c_str());
        return 0;
    }
    return on ? 1 : 0;
}

// Kept apart from the manager's list, so the end of a slave's work does not enable a user whom the
// manager disabled, and LISTDISABLED does not show him. A null name empties the whole set. Marking
// a name twice still takes one single_enable to undo.
void single_disable(const char* user) {
    ManagerUnit& u = M();
    if (!user) {
        u.singles.clear();
        return;
    }
    u.singles.insert(std::string(user).substr(0, 511));
    log_info("disabled user '%s' with single_disable()", user);
}

void single_enable(const char* user) {
    ManagerUnit& u = M();
    if (!user) return;
    if (u.singles.erase(user)) log_info("enabled user '%s' with single_enable()", user);
}

void listdisabled(int c) {
    const ManagerUnit& u = M();
    mgr_write_t(c, "+OK %d disabled users:", static_cast<int>(u.disabled.size()));
    for (const std::string& n : u.disabled) mgr_write_s(c, "User %s disabled", n.c_str());
    mgr_write_s(c, ".");
}

// --- online switch -----------------------------------------------------------------

void online() {
    ManagerUnit& u = M();
    u.on = true;
    u.offtext.clear();
    log_info("QUARNBOX online");
}

// The text is built before the switch changes and is cut so that its length stays bounded; a null
// reason gives "Offline: ()".
void offline(const char* reason) {
    ManagerUnit& u = M();
    u.offtext = "Offline: (" + std::string(reason ? reason : "").substr(0, 498) + ")";
    u.on = false;
    log_info("%s", u.offtext.c_str());
}

int test_online() { return M().on ? 1 : 0; }
const char* offline_msg() { return M().offtext.c_str(); }

// --- aborts and listings -------------------------------------------------------------

int cmd_abort_chan(int n) {
    if (n < 0 || n >= tcp_nchan() || !tcp_isopen(n)) return 0;
    // An update on its way to the disk finishes first: its record must stay.
    if (pchan(n).state == store::S_UPDATE) return 0;
    mgr_write_t(n, "-ERR aborted by QUARNBOX manager");
    pchan_close(n);
    tcp_close(n);
    return 1;
}

// Looks for the first open channel past the idle state that holds this user and returns what the
// abort of that channel gives, so 0 also comes back when the session is saving its update.
int cmd_abort(const char* user) {
    if (!user || !*user) return 0;
    for (int i = 0; i < tcp_nchan(); ++i)
        if (tcp_isopen(i) && pchan(i).state != store::S_IDLE && pchan(i).user == user)
            return cmd_abort_chan(i);
    return 0;
}

void listcurrent(int c) {
    mgr_write_s(c, "chan     ip-number          username       contime  live state sent");
    const time_t now = qn::clock_now();
    for (int i = 0; i < tcp_nchan(); ++i) {
        if (!tcp_isopen(i)) continue;
        const store::pop3chan& p = pchan(i);
        const char* host = tcp_ip_name(i);
        if (!host || !*host) host = tcp_ip_num(i);
        // Counted from pwtime, and shown as 0 when that is not set. The "live" column is the time
        // left until the channel's timeout, and "state" gives the connection state and then the
        // session state.
        const int con = p.pwtime ? static_cast<int>(now - p.pwtime) : 0;
        mgr_write_s(c, "[%d] %16s %20s %8d  %4d %d,%d   %d", i, host, p.user.c_str(), con,
                    static_cast<int>(tcp_get_timeout(i) - now), static_cast<int>(tcp_state(i)),
                    static_cast<int>(p.state), p.bytes_sent);
    }
}

void list_config(int c) {
    constexpr int kIds = 417;
    mgr_write_t(c, "+OK %d Config settings:", kIds);
    for (int id = 0; id < kIds; ++id) {
        // Left out altogether, not just masked. Other secret values show as "xxxxxx" when set and
        // as empty when not, so the operator can still see which are missing.
        if (id == qn::C_MANAGER_PASSWORD) continue;
        const char* name = qn::qnc_name(id);
        if (!name) continue;
        const bool secret = is_secret(name);
        const char* first = qn::qnc_get(id);
        mgr_write_s(c, "%20s  %s", name, secret && first && *first ? "xxxxxx" : first);
        // Further values of a setting that has several start at index 1 and end at the first null;
        // they are printed under an empty name.
        for (int k = 1; const char* v = qn::qnc_getn(id, k); ++k)
            mgr_write_s(c, "%20s  %s", "", secret ? "xxxxxx" : v);
    }
    mgr_write_s(c, ".");
}

// --- reload and status -----------------------------------------------------------------

void do_reload(int combine_result) {
    log_info(combine_result == -1 ? "Combine failed doing normal reload starting save user index"
                                  : "Combine complete starting save user index");
    save_userf_async();
    store::set_loglvl(0);
    // After a failed combine, -1, the plain settings file is read; any other result reads the
    // combined "_temp" file.
    const std::string ini = combine_result == -1 ? settings_path() : settings_path() + "_temp";
    log_error("Combine complete starting reload of %s", ini.c_str());
    const int r = store::ini_readp(ini.c_str());
    if (r != 0 && r != store::kIniNoManagerPassword)
        log_error("cmd_zodirovuzudu: Failure reloading ini file %s", ini.c_str());
    log_info("Combine complete starting bull init");
    store::bull_init();
    log_info("Combine complete starting drop users check");
    set_drop_flags();
    regular_init();
    tcp_init_poptimeout();
    log_info("Combine reload completed");
}

std::vector<std::string> status_lines() {
    std::vector<std::string> out;
    char buf[512];
    const time_t st = start_time();
    char when[32] = "";
    // ctime gives text like "Thu Jan  1 00:00:00 1970". Skipping 4 characters and taking 15 leaves
    // "Jan  1 00:00:00", and the length check of 19 covers both.
    if (const char* ct = std::ctime(&st); ct && std::strlen(ct) >= 19)
        std::snprintf(when, sizeof when, "%.15s", ct + 4);
    std::snprintf(buf, sizeof buf, "QUARNBOX Version %s port:%s started %s %s", kVersion,
                  qn::qnc_get(qn::C_POP_PORT), when, offline_msg());
    out.push_back(buf);
    const long up = static_cast<long>(qn::clock_now() - st);
    // Rounds to the nearest minute. An uptime of 90061 seconds gives 1501 minutes, shown as 1 day
    // and 01:01.
    const long mins = (up + 30) / 60;
    std::snprintf(buf, sizeof buf,
                  "QUARNBOX uptime = %ld days %02ld:%02ld hours:mins      Authentication: %s",
                  mins / 1440, (mins / 60) % 24, mins % 60, qn::qnc_get(qn::M_AUTHENT_METHOD));
    out.push_back(buf);
    std::snprintf(buf, sizeof buf, "Current sessions = %d, h=%d,%d,  peak = %d", tcp_busy_chans(),
                  pchan_nbinf2(), pchan_nbinf(), tcp_max_nchan());
    out.push_back(buf);
    if (bcons_total() == 0) {
        out.push_back("Total bad connections 0.");
    } else {
        std::snprintf(buf, sizeof buf,
                      "Total bad connections %d.  Bad connections by category:  ", bcons_total());
        out.push_back(buf);
        for (int i = 0; i < kBconReasons; ++i)
            if (bcons(i) > 0) {
                std::snprintf(buf, sizeof buf, "     %-35s: %d", get_bcon_reason(i), bcons(i));
                out.push_back(buf);
            }
    }
    if (const char* sp = qn::qnc_get(qn::C_STATS_PATH); sp && *sp) {
        int msgs = 0;
        double kb = 0;
        get_stats(msgs, kb);
        std::snprintf(buf, sizeof buf,
                      "Connections processed = %d,  Messages served = %d, Kilobytes served = %.0f",
                      gcons(), msgs, kb);
    } else {
        std::snprintf(buf, sizeof buf, "Connections processed = %d", gcons());
    }
    out.push_back(buf);
    if (store::auth_method_id() == 4) {
        std::snprintf(buf, sizeof buf, "External authent chans: configured %s",
                      qn::qnc_get(qn::M_AUTHENT_NUMBER));
        out.push_back(buf);
    }
    if (schan_enabled()) {
        std::snprintf(buf, sizeof buf, "Slave chans: configured %s",
                      qn::qnc_get(qn::C_SLAVE_NUMBER));
        out.push_back(buf);
    }
    if (const char* e = qn::qnc_serrors(); e && *e) {
        out.push_back("Config file errors:");
        std::string errs = e;
        std::size_t b = 0;
        while (b < errs.size()) {
            std::size_t nl = errs.find('\n', b);
            if (nl == std::string::npos) nl = errs.size();
            // Empty lines are dropped: "a\n\nb" gives "a" and "b". The last line needs no newline,
            // since the end of the text stands in for one.
            if (nl > b) out.push_back(errs.substr(b, nl - b));
            b = nl + 1;
        }
    }
    return out;
}

void cmd_status(int c) {
    // All lines are gathered first because the heading carries their number. Without a channel
    // they go to the log, with neither heading nor closing dot.
    const std::vector<std::string> lines = status_lines();
    if (c >= 0) mgr_write_s(c, "+OK %d", static_cast<int>(lines.size()));
    for (const std::string& l : lines) {
        if (c >= 0)
            mgr_write_s(c, "%s", l.c_str());
        else
            log_info("%s", l.c_str());
    }
    if (c >= 0) mgr_write_s(c, ".");
}

void pause_input(int seconds) {
    for (int i = 0; i < tcp_nchan(); ++i) {
        if (!tcp_isopen(i)) continue;
        const TcpState s = tcp_state(i);
        // Only channels between two commands are paused; one in the middle of a command carries on
        // with it.
        if (s == T_WAITCMD || s == T_NEXTCMD) tcp_sleep(i, seconds);
    }
}

namespace {

// The one exit for manager replies, cut to REPLY_MAX characters. The child test must come first:
// in a child the channel number still looks valid, but writing to it there would bypass the line
// that run_in_child holds back.
int mgr_vwrite(int c, const char* fmt, va_list ap) {
    char buf[REPLY_MAX + 1];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (M().in_child) {
        child_say(buf);
        return 1;
    }
    // The finished text goes through "%s", so a percent sign in a user name or setting is not read
    // as a format.
    if (c >= 0 && c < MAX_CHANS) return tcp_write_s(c, "%s", buf);
    log_info("%s", shown(buf, REPLY_MAX).c_str());
    return 1;
}

}  // namespace

// Sends the text untranslated, as list rows and the closing dot need, since clients read them by
// form.
int mgr_write_s(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = mgr_vwrite(c, fmt, ap);
    va_end(ap);
    return r;
}

int mgr_write_t(int c, const char* fmt, ...) {
    // The translation takes the same arguments as the text.
    // Its own copy: an argument may be a text translated by my_lang_get.
    const std::string t = store::lang_reply(fmt);
    va_list ap;
    va_start(ap, fmt);
    const int r = mgr_vwrite(c, t.c_str(), ap);
    va_end(ap);
    return r;
}

// Assigning a fresh unit clears counters, bar and both user lists, and leaves the server online.
void manager_reset_for_test() { M() = ManagerUnit{}; }

}  // namespace pop
