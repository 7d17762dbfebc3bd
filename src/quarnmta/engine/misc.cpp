// misc.cpp - periodic housekeeping, the exit-file check and the smart reload.
#include "quarnmta/engine/misc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/pidfile.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/names.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"
#include "shared/lock.h"

namespace mta {

namespace {
// Decides on each pass, by the seconds since the last full cycle, how much timed work is due: no
// more than the queue's slice, the exit-file probe with perhaps a slice of the smart reload, or
// the whole housekeeping round. One MiscUnit holds the time each job last ran and the stack of
// settings files being collated. reload_start puts the main file on that stack, repeated calls of
// reload_tick work it off into temp.conf, and the one that empties it passes the result to
// ini_reload. Workers take the same path but leave out the jobs that belong to the first loop.
constexpr int kLogModule = qn::LM_MISC;
constexpr long kDumpMax = 2048000;
constexpr int kReloadCopies = 9;
constexpr int kReloadFilesMax = 32;
constexpr int kReloadBatch = 100;
constexpr time_t kReloadSlice = 2;

// One level of nested includes: the file and the offset where the next tick goes on reading. No
// file stays open between ticks, so this is all that carries over.
struct ReloadRec {
    std::string fname;
    long pos = 0;
};

struct MiscUnit {
    // Clock seconds of the last run, 0 for not yet run, which makes a job due at once.
    // last_cachemtime differs: it is the modification time seen on the authentication data file.
    time_t last_time = 0, last_reloadtick = 0, last_count = 0, last_cachecheck = 0;
    time_t last_probe = 0;  // second of the last exit-file probe
    time_t last_cachemtime = 0, last_bomb = 0, last_flush = 0, last_scrubbad = 0, last_alias = 0;
    std::list<ReloadRec> reload;  // outermost file first
};

MiscUnit& M() {
    static MiscUnit u;
    return u;
}

std::string work_file(const char* name) { return std::string(qn::qnc_get(qn::M_WORK)) + name; }

std::string temp_conf() { return work_file("temp.conf"); }

// Strictly more than interval seconds must have passed, and last moves only when the job is due.
// As full cycles come 5 seconds or more apart, an interval of 10 is met at 15 when they fall at 0,
// 5, 10 and 15.
bool due(time_t& last, time_t interval, time_t t) {
    if (t - last > interval) {
        last = t;
        return true;
    }
    return false;
}

void rotate_dump() {
    FILE* dump = qn::log_data_stream();
    if (!dump) return;
    // Buffered session data must reach the file first, or its length would be measured too short.
    fflush(dump);
    if (qn::file_length(dump) <= kDumpMax) return;
    qn::log_close_data();
    std::string base = qn::qnc_get(qn::M_LOG_PATH);
    std::string d1 = base + "quarnmtadump1.log", d2 = base + "quarnmtadump2.log",
                d3 = base + "quarnmtadump3.log";
    // Oldest first: dump3 goes, 2 becomes 3 and 1 becomes 2. In the other order a rename would
    // overwrite the copy that is still to be moved.
    DUPREMOVE(d3.c_str());
    rename(d2.c_str(), d3.c_str());
    rename(d1.c_str(), d2.c_str());
    // Session data of every connection: for the administrator's eyes only.
    FILE* f = priv_open(d1.c_str(), "w");
    if (!f) {
        XMSG(4, "*** ERROR *** Couldn't open data dump (%s)\n", strerror(errno));
        return;
    }
    qn::log_set_data_stream(f);
}

// cache_clear_file: the authentication data file and its check interval.
void cache_clear_setting(std::string& file, int& interval) {
    // "/etc/users 5" gives that path and 60, as shorter intervals are raised to a minute. A path
    // alone, or with a number below 1, gives 0, which full_cycle takes as no checking.
    std::string v = qn::qnc_get(qn::M_CACHE_CLEAR_FILE);
    size_t b = v.find(' ');
    file = v.substr(0, b);
    interval = 0;
    if (b == std::string::npos) return;
    size_t p = v.find_first_not_of(" \t", b);
    if (p == std::string::npos) return;
    interval = atoi(v.c_str() + p);
    if (interval < 1)
        interval = 0;
    else if (interval < 60)
        interval = 60;
}

void check_cache_file(const std::string& file) {
    FILE* f = FOPEN_M(file.c_str(), "r");
    if (!f) return;
    long mtime = qn::file_mod(f);
    FCLOSE_M(f);
    // The first check after start-up clears the cache whatever the file's age, since no earlier
    // time is known. After that only a newer time counts; a file put back with an older one goes
    // unnoticed.
    if (mtime > M().last_cachemtime || M().last_cachemtime == 0) {
        M().last_cachemtime = mtime;
        XMSG(4, "** Authentication data file modified, clearing cache");
        lookup_cacheclear();
    }
}

void full_cycle(time_t t) {
    MiscUnit& u = M();
    // The statistics, the dump files, the queue and the spool are the first
    // loop's; every loop keeps its own tables and caches.
    const bool first = loops_first();
    qn::dotlock_idle();
    if (first) stats_ping();
    if (due(u.last_count, 900, t)) {
        fromip_age();
        XMSG(2, "** Aging fromip records");
        const char* domusers = qn::qnc_get(qn::M_DOMUSERS);
        std::string reason;
        if (domusers[0] && !domuser_reload(domusers, reason))
            XMSG(2, "** %s not loaded: %s\n", domusers, reason.c_str());
    }
    std::string cfile;
    int interval = 0;
    cache_clear_setting(cfile, interval);
    if (interval > 0 && due(u.last_cachecheck, interval, t)) check_cache_file(cfile);
    if (due(u.last_bomb, kBombDecaySeconds, t)) bomb_crunch();
    if (due(u.last_flush, 10, t)) {
        if (first) rotate_dump();
        if (!qn::log_flags().flush) {
            if (FILE* f = qn::log_main_stream()) fflush(f);
            if (FILE* f = qn::log_daily_stream()) fflush(f);
        }
    }
    if (due(u.last_scrubbad, 14400, t)) tcp_scrubbad();
    // due() overwrites last_alias, so the previous time is kept for alias_reload, which would
    // otherwise be given the present moment.
    time_t since = u.last_alias;
    if (due(u.last_alias, 300, t)) alias_reload(since, 0);
    // Set before workers return: without it their last_time would stay old and every pass would
    // run a full cycle.
    u.last_time = t;
    if (!first) return;
    que_scan(nullptr);
    que_scanspool();
}

// Reloads from the settings file in use and forgets the smart reload.
void reload_fallback() {
    M().reload.clear();
    ini_reload(nullptr);
}

}  // namespace

void misc_init(int reload) {
    // A reload forgets only the learnt local domains. The timers keep running, so it does not
    // bring every periodic job forward.
    if (reload) {
        autohost_ini(1, 1);
        return;
    }
    MiscUnit& u = M();
    u.last_time = u.last_reloadtick = u.last_count = u.last_cachecheck = u.last_probe = 0;
    u.last_cachemtime = u.last_bomb = u.last_flush = u.last_scrubbad = u.last_alias = 0;
    bomb_init();
    autohost_ini(0, 0);
}

void misc_background() {
    cmd_clear_fp(0);
    time_t t = qn::clock_now();
    cmd_event(0, "", CE_BACKGROUND);
    ini_reload_background();
    // Scans under way and retries of the queue go on every pass, a slice
    // at a time; they mark the loop's wake-up themselves.  A worker's are
    // those of the pairs it sends first (its scans are the first loop's).
    que_background();
    MiscUnit& u = M();
    // The loop waits for nothing else: every step below says when it is due
    // next.  Between 2 and 5 seconds after a full cycle the exit file is
    // probed once in every second, not on every pass.
    if (t - u.last_time < 2) {
        qn::wake_at((static_cast<long long>(u.last_time) + 2) * 1000);
        return;
    }
    // The exit file and the smart reload are the first loop's.
    if (t != u.last_probe && loops_first()) {
        u.last_probe = t;
        check_exit();
        // At least 9 seconds lie between slices of a smart reload, so a large collation is spread
        // thinly over normal work.
        if (t - u.last_reloadtick > 8) {
            u.last_reloadtick = t;
            reload_tick();
        }
    }
    if (t - u.last_time < 5) {
        qn::wake_at((static_cast<long long>(t) + 1) * 1000);
        return;
    }
    full_cycle(t);
    qn::wake_at((static_cast<long long>(u.last_time) + 2) * 1000);
}

void check_exit() {
    std::string path = qn::quarnguard_exitname();
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return;
    fclose(f);
    // Removed before stopping, or the next probe, or the server once started again, would find it
    // and stop anew.
    DUPREMOVE(path.c_str());
    XMSG(4, "*************** terminating via quarnguard ***************");
    // The other loops end first; the rest follows once they have.
    if (loops_many()) {
        // Returns at once while the loop goes on; exit_by_request then runs as the callback when
        // the workers have ended.
        loops_stop(exit_by_request);
        return;
    }
    exit_by_request();
}

void exit_by_request() {
    qn::quarnguard_unpacify();
    qn::dotlock_exit();
    lookup_killall();
    robot_genocide();
    cmd_vrobot_kill();
    write_stats(qn::dlog_date(), 0);
    server().realexit = 1;
    exit(0);
}

void reload_scrub() { M().reload.clear(); }

int reload_in_progress() { return M().reload.empty() ? 0 : 1; }

void reload_start(int monitor) {
    std::string tc = temp_conf();
    // Either way temp.conf must be gone, because reload_tick appends to it. With monitor set the
    // old one is kept as temp.conf1 and the numbered copies move up, from 8 to 9 downwards, so
    // that none is overwritten.
    if (!monitor) {
        DUPREMOVE(tc.c_str());
    } else {
        std::string last = tc + std::to_string(kReloadCopies);
        DUPREMOVE(last.c_str());
        for (int i = kReloadCopies - 1; i >= 1; i--)
            rename((tc + std::to_string(i)).c_str(), (tc + std::to_string(i + 1)).c_str());
        rename(tc.c_str(), (tc + "1").c_str());
    }
    M().reload.clear();
    M().reload.push_back(ReloadRec{qn_getconf(), 0});
    XMSG(4, "*** Starting smart reload with %s", qn_getconf());
}

void reload_tick() {
    MiscUnit& u = M();
    if (u.reload.empty()) return;
    std::string tc = temp_conf();
    FILE* out = FOPEN_M(tc.c_str(), "a");
    if (!out) {
        int e = errno;
        DUPREMOVE(tc.c_str());
        XMSG(4, "*** Error *** couldn't do smart reload. No access to temp.conf: %s", strerror(e));
        reload_fallback();
        return;
    }
    // Runs parallel to u.reload, outermost first: files[i] belongs to the i-th record. Both grow
    // and shrink together below, apart from the very last pop.
    std::vector<FILE*> files;
    for (auto& r : u.reload) {
        FILE* f = FOPEN_M(r.fname.c_str(), "r");
        if (!f || fseek(f, r.pos, SEEK_SET) != 0) {
            int e = errno;
            if (f) FCLOSE_M(f);
            for (FILE* o : files) FCLOSE_M(o);
            FCLOSE_M(out);
            DUPREMOVE(tc.c_str());
            XMSG(4, "*** Error *** couldn't do smart reload. Couldn't restart %s: %s",
                 r.fname.c_str(), strerror(e));
            reload_fallback();
            return;
        }
        files.push_back(f);
    }
    time_t begin = qn::clock_now();
    bool finished = false;
    // Whole lines are copied, however long: writing a long settings line in
    // pieces would break it into lines the reader cannot take.
    char* line = nullptr;
    size_t cap = 0;
    // The time is looked at only between batches, so a slice can overrun by up to 100 lines.
    while (!finished && qn::clock_now() - begin < kReloadSlice) {
        for (int i = 0; i < kReloadBatch; i++) {
            FILE* f = files.back();
            ReloadRec& rec = u.reload.back();
            ssize_t got = getline(&line, &cap, f);
            if (got < 0) {
                FCLOSE_M(f);
                files.pop_back();
                fprintf(out, "\n#smart reloading done including %s\n\n", rec.fname.c_str());
                if (u.reload.size() > 1) {
                    // The including file is on top again, still open and placed just after its
                    // #include line, so its copying simply resumes.
                    u.reload.pop_back();
                } else {
                    // The outermost record stays on the list while files is now empty; the
                    // position loop below then does nothing, and the list is cleared after it.
                    finished = true;
                }
                break;
            }
            size_t len = static_cast<size_t>(got);
            // Cutting the newline also ends the string for the include name. A last line without
            // one still gets it on output, so the next text cannot run into it.
            if (len && line[len - 1] == '\n') line[--len] = 0;
            if (strncmp(line, "#include ", 9) == 0) {
                const char* inc = line + 9;
                // At most 32 files are open at once, the main one included. This also ends a file
                // that includes itself.
                bool room = static_cast<int>(files.size()) < kReloadFilesMax;
                FILE* g = room ? FOPEN_M(inc, "r") : nullptr;
                if (g) {
                    rec.pos = ftell(f);
                    fprintf(out, "#smart reload including %s from %s\n", inc, rec.fname.c_str());
                    u.reload.push_back(ReloadRec{inc, 0});
                    files.push_back(g);
                    break;
                }
                fprintf(out, "#smart reload not including %s from %s:%s\n", inc, rec.fname.c_str(),
                        room ? strerror(errno) : "nested too deep");
                fprintf(out, "#continuing anyway...\n\n");
                continue;
            }
            fwrite(line, 1, len, out);
            fputc('\n', out);
        }
    }
    free(line);
    auto rit = u.reload.begin();
    for (FILE* f : files) {
        rit->pos = ftell(f);
        FCLOSE_M(f);
        ++rit;
    }
    if (finished) {
        fprintf(out, "# Smart reload successfully finished collating this file\n");
        // Closed before ini_reload reads it, as the last lines may still sit in the stream's
        // buffer.
        FCLOSE_M(out);
        u.reload.clear();
        ini_reload(tc.c_str());
        return;
    }
    FCLOSE_M(out);
}

// Passes the time of the last timed reload without changing it, so the 300-second rhythm goes on
// undisturbed.
void alias_relayhook() { alias_reload(M().last_alias, 1); }

}  // namespace mta
