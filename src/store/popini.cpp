// popini.cpp - the POP-side settings load and what hangs off it.
#include "store/popini.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/qnconf.h"
#include "shared/ctlpass.h"
#include "shared/lock.h"
#include "store/auth.h"
#include "store/idxfile.h"
#include "store/storelog.h"
#include "store/vdomain.h"

namespace store {

namespace {

// State kept from one load to the next. loaded tells a first load from a reload, lock_id lets a
// reload see whether the id changed, and gid with gid_tried caches what quarnbox_ini found,
// including a failed lookup.
struct IniState {
    bool loaded = false;  // a load happened before
    std::string lock_id;  // the dot-lock id in force
    int gid = -1;
    bool gid_tried = false;
};

IniState& st() {
    static IniState s;
    return s;
}

void conf_error(const char* t) { log_error("%s", t); }
void conf_info(const char* t) { log_info("%s", t); }
void conf_debug(const char* t) { log_debug("%s", t); }

}  // namespace

int ini_readp(const char* path) {
    IniState& s = st();
    int prev_auth = 0, prev_slaves = 0;
    // The old values have to be read before qnc_clear below drops them; on a first load both stay
    // 0 and go to settings_changed as 0.
    if (s.loaded) {
        prev_auth = max_auth();
        prev_slaves = std::atoi(qn::qnc_get(qn::C_SLAVE_NUMBER));
    }
    qn::qnc_emsg(conf_error, conf_info, conf_debug);
    qn::qnc_clear();
    const int r = qn::qnc_read(path);
    set_log_flush(qn::qnc_true(qn::M_LOG_FLUSH));
    // After a failed read nothing below runs: the lock id, the cached group and loaded keep their
    // values, and the host is not told.
    if (r != 0) return r;

    init_vdm();
    for (int i = 0; i < qn::qnc_n(qn::M_VDOMAIN_PASSWD); ++i)
        vpath_add(qn::qnc_sgetn(qn::M_VDOMAIN_PASSWD, i));
    for (int i = 0; i < qn::qnc_n(qn::M_VDOMAIN); ++i) {
        const char* v = qn::qnc_sgetn(qn::M_VDOMAIN, i);
        // A line that is null or empty is passed over without a log entry.
        if (!add_vdomain(v) && v && *v) log_error("Problem with vdomain line %s", v);
    }

    // A name the server does not know is refused: the levels in force stay.
    const char* lvl = qn::qnc_get(qn::M_LOG_LEVEL);
    const int lvl_id = get_loglvl_id(lvl);
    if (lvl_id >= 0)
        set_loglvl(lvl_id);
    else if (lvl && *lvl)
        log_error("Unknown log_level {%s} refused, log level stays %s", lvl,
                  get_loglvl_name(get_loglvl()));

    // The shared reader drops a line without a value, so a value that is no
    // positive number ("authent_cache 0") asks for the size from the users.
    const char* cache = qn::qnc_get(qn::M_AUTHENT_CACHE);
    // A missing value, or one atoi turns into 0 or less, is replaced by the user count held
    // between 100 and 1000: 40 users give 100, 350 give 350, 5000 give 1000. A negative count
    // gives 1000.
    if (!cache || std::atoi(cache) <= 0) {
        const int users = store_host().user_count();
        int n = users < 0 ? 1000 : std::min(1000, users);
        n = std::max(n, 100);
        qn::qnc_put(qn::M_AUTHENT_CACHE, std::to_string(n).c_str());
    }

    // The drop check takes the delivery side's locks in its style; the
    // dot-lock id changes only when the setting does, since a new id lets
    // go of every dot-lock the process holds.
    qn::myflock_set_fcntl(qn::qnc_true(qn::M_LOCK_FCNTL));
    const std::string id = qn::qnc_get(qn::M_LOCK_ID);
    // lock_id starts out empty, so without the loaded test a first load with an empty id would
    // look unchanged and dotlock_setid would not be called.
    if (!s.loaded || id != s.lock_id) {
        qn::dotlock_setid(id.c_str(), log_debug, log_error);
        s.lock_id = id;
    }
    // check_gid may differ after this load, so the next mail_gid call resolves it again instead of
    // returning the cached group.
    s.gid_tried = false;

    // Runs before the manager password is settled: during this call C_MANAGER_PASSWORD still has
    // the value read from the settings file.
    store_host().settings_changed(prev_auth, prev_slaves);
    s.loaded = true;

    const std::string work = qn::ini_get(qn::M_WORK);
    const std::string setting = qn::qnc_get(qn::C_MANAGER_PASSWORD);
    std::string stored;
    const int got = qn::get_pass(stored, work.c_str());
    const bool have_file = got == qn::kPassOk;
    if (got == qn::kPassNoFile)
        log_debug("get_pass: Cant open password file %s", file_work("ctlpass.dat").c_str());
    else if (got == qn::kPassUnreadable)
        log_debug("get_pass: Error reading from password file");
    // Any result but kPassOk leads here, an unreadable password file as well as a missing one. The
    // setting itself stays in force for this run, whether or not the save works.
    if (!setting.empty() && !have_file) {
        log_error("Manager passwords should no longer be stored in %s - saving encrypted form",
                  path);
        if (qn::save_pass(setting.c_str(), work.c_str()) != qn::kPassOk)
            filemsg("save_pass: Cant open password file %s - %s", file_work("ctlpass.dat").c_str(),
                    std::strerror(errno));
        log_error(
            "Please remove manager_password setting from %s.  Use quarnboxctl password xyz "
            "to create new password",
            path);
        return 0;
    }
    // Both sources exist, so the stored password replaces the setting in memory.
    if (!setting.empty()) {
        log_error("Manager passwords should no longer be stored in %s - setting ignored", path);
        qn::qnc_put(qn::C_MANAGER_PASSWORD, stored.c_str());
        return 0;
    }
    if (have_file && !stored.empty()) {
        qn::qnc_put(qn::C_MANAGER_PASSWORD, stored.c_str());
        return 0;
    }
    // Reached with an empty setting and either no usable password file or one holding an empty
    // password. The rest of the load is complete by now, so this nonzero result is not a failed
    // load.
    log_error(
        "No password is set for manager access: manager commands are refused until one "
        "is set (quarnboxctl password)");
    qn::qnc_remove(qn::C_MANAGER_PASSWORD);
    return kIniNoManagerPassword;
}

int quarnbox_ini() {
    IniState& s = st();
    // Set before the lookup, so that a name that cannot be resolved is not looked up again on
    // every mail_gid call.
    s.gid_tried = true;
    s.gid = -1;
    const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
    if (!cg || !*cg) return 0;
    // The group is tried first: a name that is both a group and a user gives the group's id.
    if (struct group* g = getgrnam(cg)) {
        s.gid = static_cast<int>(g->gr_gid);
        return 1;
    }
    log_info("Group {%s} not defined looking for user {%s}", cg, cg);
    vpasswd pw;
    if (vgetpwnam(cg, pw)) {
        s.gid = pw.pw_gid;
        return 1;
    }
    log_error("quarnbox_ini: {%s} is not in pwd file as a group or a user\n", cg);
    return 0;
}

int mail_gid() {
    if (!st().gid_tried) quarnbox_ini();
    return st().gid;
}

std::string file_work(const std::string& name) {
    return std::string(qn::ini_get(qn::M_WORK)) + "/" + name;
}

std::string file_quarnguard(const std::string& name) {
    return std::string(qn::ini_get(qn::M_QUARNGUARD_PATH)) + "/" + name;
}

int write_pidf() {
    const std::string path = file_quarnguard("quarnbox.pid");
    const std::string tmp = path + ".new";
    // The temporary file sits beside the final one so that rename can replace it in one step.
    // O_TRUNC drops what an interrupted run left there.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    const std::string text = std::to_string(getpid()) + "\n";
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Written once at start-up, before the loop runs: a crash after the
    // rename must leave the whole new file, never an empty one.
    if (fd >= 0) ok = fsync(fd) == 0 && ok;
    // close stands left of the && so that it runs even when an earlier step failed; otherwise the
    // descriptor would leak.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        log_error("write_pidf: Cant open pid file %s", path.c_str());
        return 0;
    }
    return static_cast<int>(getpid());
}

int remove_pidf() {
    const std::string path = file_quarnguard("quarnbox.pid");
    // A pid file that is already gone also counts as a failure and returns 0.
    if (unlink(path.c_str()) != 0) {
        filemsg("remove_pidf: Cant remove pid file %s", path.c_str());
        return 0;
    }
    return 1;
}

void lib_sleep(int seconds) {
    // The test keeps negative values from the cast, which would turn -1 into a wait of 4294967295
    // seconds.
    if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}

void popini_reset_for_test() { st() = IniState{}; }

}  // namespace store
