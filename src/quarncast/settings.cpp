// settings.cpp - the list server's settings (see settings.h).
//
// Owns the settings file's name and the stamp of the file as last read.
// The values live in the suite's settings store; this unit only reads the
// file into it and gives the list server's view of the keys.
#include "quarncast/settings.h"

#include <cstdlib>
#include <cstring>

#include "conf/mailid.h"
#include "quarncast/log.h"
#include "quarncast/util.h"
#include "shared/text.h"

namespace cast {

namespace {

struct SettingsState {
    std::string conf;     // the file set (-ini), "" for the identity file's
    std::string shown;    // what quarn_conf() hands out
    FileStamp seen;       // the file as last looked at
    bool looked = false;  // check_lists has looked at least once
};

SettingsState& S() {
    static SettingsState s;
    return s;
}

std::string strip_separator(std::string v) {
    if (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.pop_back();
    return v;
}

std::string part(std::string_view s) { return std::string(s.substr(0, 200)); }

void conf_error(const char* t) { emsg("%s", t); }
void conf_info(const char* t) { dmsg("%s", t); }

// The serious messages of the last read, one log line each.
void log_read_errors() {
    std::string_view all = qn::qnc_serrors();
    while (!all.empty()) {
        const std::size_t nl = all.find('\n');
        const std::string_view one = all.substr(0, nl);
        if (!one.empty()) emsg("%.*s", static_cast<int>(one.size()), one.data());
        if (nl == std::string_view::npos) break;
        all.remove_prefix(nl + 1);
    }
}

}  // namespace

void set_conf_name(std::string name) { S().conf = std::move(name).substr(0, kNameCut); }

const std::string& quarn_conf() {
    SettingsState& s = S();
    s.shown = s.conf.empty() ? std::string(qn::mailid_config()) : s.conf;
    return s.shown;
}

bool ini_read(const std::string& file) {
    qn::qnc_emsg(conf_error, conf_info, conf_info);
    const int rc = qn::qnc_read_keep(file.c_str());
    if (rc != 0) {
        emsg("Unable to find ini file in  {%s} ", file.c_str());
        log_read_errors();
        if (qn::qnc_get_nodefault(qn::I_QUARNCAST_PATH))
            emsg("the settings of the last good read of %s stay in force", file.c_str());
        return false;
    }
    log_set(log_level_setting());
    return true;
}

bool ini_reload(const std::string& file) { return ini_read(file); }

void ini_free() { qn::qnc_clear(); }

int ini_find(std::string_view name) {
    const std::string n(name.substr(0, kNameCut));
    const int id = qn::qnc_find(qn::lower(n).c_str());
    return id;
}

std::string ini_get(qn::IniId id) { return strip_separator(qn::qnc_get(id)); }

bool ini_true(qn::IniId id) { return std::strstr(qn::qnc_get(id), "true") != nullptr; }

const char* ini_getname(qn::IniId id) {
    const char* n = qn::qnc_name(id);
    return n && *n ? n : "!unknown ini setting!";
}

void ini_checks() {
    const char* v = qn::qnc_get_nodefault(qn::I_QUARNCAST_ROTATE);
    if (!v) return;
    const int n = std::atoi(v);
    if (n > kLogMin - 1)
        dmsg("%s is set to  %d bytes.", ini_getname(qn::I_QUARNCAST_ROTATE), n);
    else
        imsg("%s is less than the minimum setting of %d bytes, will use minimum.\n",
             ini_getname(qn::I_QUARNCAST_ROTATE), kLogMin);
}

std::string file_list(std::string_view name) {
    return part(ini_get(qn::I_QUARNCAST_PATH)) + "/" + part(name);
}

std::string file_quarnguard(std::string_view name) {
    return part(ini_get(qn::M_QUARNGUARD_PATH)) + "/" + part(name);
}

void check_lists() {
    SettingsState& s = S();
    const std::string file = quarn_conf();
    const FileStamp now = file_stamp(file);
    if (s.looked && now == s.seen) return;
    s.looked = true;
    s.seen = now;
    ini_reload(file);
}

std::string log_level_setting() {
    if (const char* v = qn::qnc_get_nodefault(qn::I_QUARNCAST_LOGLVL)) return v;
    if (const char* v = qn::qnc_get_nodefault(qn::I_QUARNCAST_LOGLVL_ALT)) return v;
    return qn::qnc_get(qn::I_QUARNCAST_LOGLVL);
}

int rotate_limit() {
    const int n = std::atoi(qn::qnc_get(qn::I_QUARNCAST_ROTATE));
    return n < kLogMin ? kLogMin : n;
}

std::string list_domain() { return ini_get(qn::I_QUARNCAST_DOMAIN); }

std::string log_dir() {
    // log_path falls back to work_path, and work_path to its default; the
    // list server's last choice is its own directory instead.
    const char* lp = qn::qnc_get_nodefault(qn::M_LOG_PATH);
    const char* wp = qn::qnc_get_nodefault(qn::M_WORK);
    const char* wdefault = qn::qnc_default(qn::M_WORK);
    if (lp && *lp && (wp || !wdefault || std::strcmp(lp, wdefault) != 0))
        return strip_separator(lp);
    if (wp && *wp) return strip_separator(wp);
    return ini_get(qn::I_QUARNCAST_PATH);
}

int admin_port() {
    const int p = std::atoi(qn::qnc_get(qn::I_QUARNCAST_PORT));
    return p <= kPortFloor ? kDefaultPort : p;
}

int admin_idle_seconds() {
    const int n = std::atoi(qn::qnc_get(qn::I_QUARNCAST_PORT_IDLE));
    return n < 1 ? 1 : n;
}

int loop_waits() {
    const int n = std::atoi(qn::qnc_get(qn::I_QUARNCAST_LOOP_WAIT));
    return n < 1 ? 1 : n > 10 ? 10 : n;
}

void settings_reset_for_test() { S() = SettingsState{}; }

}  // namespace cast
