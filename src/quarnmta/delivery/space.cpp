// space.cpp - the free-space check before mail is taken or written.
#include "quarnmta/delivery/space.h"

#include <cstdlib>
#include <map>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/notice.h"
#include "shared/clock.h"

namespace mta {

namespace {
// Its lines are the command processor's, where the check began.
constexpr int kLogModule = qn::LM_CMD;
constexpr long kMinSpaceDefault = 4096;  // kilobytes, without min_space
constexpr long kRemindDefault = 3600;    // seconds, without remind_timeout

constexpr long long kFreeCacheMs = 1000;  // a free-space figure is used this long
constexpr size_t kFreeCacheMax = 64;      // directories remembered at most

struct FreeFigure {
    long kbytes = -1;
    long long at_ms = 0;
};

struct SpaceUnit {
    time_t last_fnag = 0;  // the last disk-full notice
    long (*freespace)(const char*) = nullptr;
    // The last figure per directory: every message asks (MAIL, each
    // mailbox), and the room left moves little within a second.
    std::map<std::string, FreeFigure> figures;
};

SpaceUnit& M() {
    static SpaceUnit u;
    return u;
}

long freespace(const char* path) {
    return M().freespace ? M().freespace(path) : qn::lib_freespace(path);
}

// The room left on the file system of path, in kilobytes (-1 unknown), at
// most a second old.  The figure of the path's directory stands for it.
long cached_freespace(const char* path) {
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    SpaceUnit& u = M();
    const long long now = qn::clock_ms();
    auto it = u.figures.find(dir);
    if (it != u.figures.end() && now >= it->second.at_ms && now - it->second.at_ms < kFreeCacheMs)
        return it->second.kbytes;
    long free = freespace(path);
    // A file that does not exist yet still lives on its directory's file
    // system.
    if (free < 0) free = freespace(dir.c_str());
    if (u.figures.size() >= kFreeCacheMax && it == u.figures.end()) u.figures.clear();
    u.figures[dir] = FreeFigure{free, now};
    return free;
}

}  // namespace

int cmd_checkfreespace(const char* path) {
    if (!path) path = "";
    const char* ms = qn::qnc_get(qn::M_MIN_SPACE);
    const long min = ms[0] ? atol(ms) * 1024 : kMinSpaceDefault;
    long free = cached_freespace(path);
    if (free < 0) free = min;
    const char* rt = qn::qnc_get(qn::M_REMIND_TIMEOUT);
    const long remind = rt[0] ? atol(rt) : kRemindDefault;
    if (free < min && qn::clock_now() - M().last_fnag > remind) {
        M().last_fnag = qn::clock_now();
        nagadmin_dfull(path);
        XMSG(4,
             "*** Warning *** Available disk space for %s (%ld) is less the the minimum setting "
             "(%ld)",
             path, free, min);
    }
    if (free >= min * 4 / 5) return 1;
    XMSG(4, "*** Error *** Available disk space critically low. Refusing all incoming connections");
    return 0;
}

void space_reset() {
    M().last_fnag = 0;
    M().figures.clear();
}

void mail_set_freespace_for_test(long (*probe)(const char*)) {
    M().freespace = probe;
    M().figures.clear();
}

}  // namespace mta
