// pidfile.cpp - the SMTP server's pid and exit files for the watchdog.
//
// Owns the names of the two files and the hooks into the main program (the
// orderly stop and the forked-child mark).  The pid file is written through
// a temporary name, synced and renamed into place, so the watchdog never
// reads a half-written number.  A crash leaves the pid file behind on
// purpose: that is how the watchdog tells a crash from a stop.
#include "common/pidfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"

namespace qn {

namespace {

constexpr int kLogModule = LM_PIDFILE;

struct PidState {
    PidHooks hooks;
    // The pid file this process wrote.  The stop removes this one: a reload
    // that failed has emptied the settings by then, and one that changed
    // quarnguard_path must not leave the old file behind for the watchdog.
    std::string written;
};

PidState& st() {
    static PidState s;
    return s;
}

std::string guard_dir() {
    const char* d = qnc_get(M_QUARNGUARD_PATH);
    if (!d || !*d) d = qnc_get(M_QUARNMTA_PATH);
    return d ? d : "";
}

int fail(const char* why) {
    std::printf("*** FATAL *** Cannot create watch file:%s\n", why);
    std::fflush(stdout);
    XMSG(4, "*** FATAL *** Cannot create watch file:%s", why);
    if (st().hooks.die) st().hooks.die();
    return -1;
}

}  // namespace

void quarnguard_set_hooks(const PidHooks& hooks) { st().hooks = hooks; }
const PidHooks& quarnguard_hooks() { return st().hooks; }

std::string quarnguard_pidname() {
    return guard_dir() + (log_flags().hideself ? "smtp.pid" : "quarnmta.pid");
}

std::string quarnguard_exitname() {
    std::string name = quarnguard_pidname();
    name.resize(name.size() - 4);  // ".pid"
    return name + ".exit";
}

void quarnguard_removepid() {
    const std::string name = quarnguard_pidname();
    errno = 0;
    const int r = DUPREMOVE(name.c_str());
    const int err = errno;
    if (r == 0) {
        XMSG(4, "*** Removed old pid file %s", name.c_str());
    } else if (err == ENOENT) {
        XMSG(4, "*** No old pid file to remove");
    } else {
        XMSG(4, "*** Failed to remove pid file %s", std::strerror(err));
    }
}

int quarnguard_pacify() {
    const std::string name = quarnguard_pidname();
    // An exit request left over from before this start must not stop us;
    // it goes before the pid file shows, since whoever started us may ask
    // us to stop as soon as it sees that file, and that request must hold.
    DUPREMOVE(quarnguard_exitname().c_str());
    const std::string tmp = name + ".new";
    FILE* f = FOPEN_M(tmp.c_str(), "w");
    if (!f) return fail(std::strerror(errno));
    const int pid = static_cast<int>(getpid());
    const bool written =
        std::fprintf(f, "%d\n", pid) > 0 && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    const int err = errno;
    if (FCLOSE_M(f) != 0 || !written) {
        ::unlink(tmp.c_str());
        return fail(std::strerror(written ? errno : err));
    }
    if (std::rename(tmp.c_str(), name.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(std::strerror(e));
    }
    st().written = name;
    XMSG(4, "** writing pidfile %d", pid);
    return 0;
}

void quarnguard_unpacify() {
    if (st().hooks.in_child && st().hooks.in_child()) return;
    const std::string name = st().written.empty() ? quarnguard_pidname() : st().written;
    XMSG(4, "** Removing %s", name.c_str());
    DUPREMOVE(name.c_str());
}

}  // namespace qn
