// init.cpp - start-up and reload of the command processor.
//
// cmd_init(0) runs once the settings are read at start-up, cmd_init(1) at
// every full reload; each part of the command processor that keeps state
// across connections is prepared from here, the ETRN relay packets and the
// quota-hit cache among them.  Also the test whether a domain's mail is held
// back (suspend_domain).  At start-up it tidies the work directory: the queue pairs are moved into
// the layout that hash_qfiles asks for and counted into the queue (tot_fudge), and the work files
// of connections the previous run left are put aside once (cmd_scrubtempfiles).  Nothing else runs
// then, so the moves need no locks; each file moves by a rename that never replaces one, the
// message file before its envelope, so a crash halfway leaves pairs that the next start moves on.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/match.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr const char* kFilterFile = "/etc/qnfilter.txt";

std::vector<std::string> scan(const std::string& dir, const std::string& wild) {
    std::vector<std::string> names;
    qn::dir_start(dir.c_str(), wild.c_str());
    while (const char* n = qn::dir_next()) names.emplace_back(n);
    qn::dir_close();
    return names;
}

// The number of a name "q_%d" + ext exactly (a queue number, not the
// reserved one); else 0.
int pair_number(std::string_view name, std::string_view ext) {
    if (!name.starts_with("q_") || !name.ends_with(ext)) return 0;
    const std::string_view digits = name.substr(2, name.size() - 2 - ext.size());
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return 0;
    int n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + (ch - '0');
    }
    return n < QUE_RESERVED ? n : 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Moves one file unless the target is taken; true when it is there now.
bool move_file(const std::string& from, const std::string& to) {
    if (from == to) return true;
    if (exists(to)) return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

// Moves pair n from dir (the envelope there named name) to where
// file_qidx and file_qitm put it now.
bool move_pair(const std::string& dir, const std::string& name, int n) {
    const std::string itm = dir + "q_" + std::to_string(n) + ".itm";
    if (exists(itm) && !move_file(itm, file_qitm(n))) return false;
    return move_file(dir + name, file_qidx(n));
}

void hash_pairs(const std::string& work) {
    XMSG(4, "** Hashing qfiles...");
    for (int d = 0; d <= 9; d++) {
        for (const std::string& name : scan(work, "q_" + std::to_string(d) + "*.idx")) {
            const int n = pair_number(name, ".idx");
            if (n == 0) continue;
            if (move_pair(work, name, n)) XMSG(4, "** Directory hashed qfile %d", n);
        }
    }
    XMSG(4, "** Done hashing qfiles.");
}

void unhash_pairs(const std::string& work) {
    XMSG(4, "** Un-hashing qfiles...");
    for (int j = 0; j < 100; j++) {
        char sub[8];
        snprintf(sub, sizeof sub, "%02d", j);
        const std::string dir = work + sub + "/";
        for (const std::string& name : scan(dir, "q*.idx")) {
            const int n = pair_number(name, ".idx");
            if (n == 0) continue;
            if (move_pair(dir, name, n)) XMSG(4, "** un-hashed qfile %d", n);
        }
        // Only an empty directory goes; one holding anything else stays.
        rmdir((work + sub).c_str());
    }
    XMSG(4, "** Done un-hashing qfiles...");
}

}  // namespace

void cmd_init(int reload) {
    cmd_mail_init(reload);
    cmd_cache_quotahit(nullptr);
    // The fingerprints of a run are forgotten at start-up; a reload keeps
    // the time they were last emptied.
    if (reload)
        cmd_free_fp();
    else
        cmd_clear_fp(1);
    if (!reload) {
        msg_counters() = MsgCounters{};
        // The work directory is tidied by the first loop alone, before any
        // other loop starts.
        if (loops_first()) {
            tot_fudge();
            cmd_scrubtempfiles();
        } else {
            // A worker started again: the spares of the one before it.
            que_drop_dead_spares();
        }
    }
    const char* filter = qn::qnc_get(qn::M_MSG_FILTER);
    filter_init(filter[0] ? filter : kFilterFile, reload);
    packet_ini(reload);
}

void tot_fudge() {
    const std::string work = qn::qnc_get(qn::M_WORK);
    if (qn::qnc_true(qn::M_HASH_QFILES))
        hash_pairs(work);
    else
        unhash_pairs(work);
    const int count = que_memorize();
    msg_counters().totrcv = count;
    msg_counters().totque = count;
}

namespace {

// A loop's channel range whose work files are being tidied: the work
// directory read a slice of names per pass.
struct RangeTidy {
    int lo = 0, hi = 0;
    DIR* dir = nullptr;
    std::set<int> moved;  // channels whose message file became a crash copy here
};

std::deque<RangeTidy>& tidies() {
    static std::deque<RangeTidy> t;
    return t;
}

// The channel of a work file's name: "m_<c>.<ext>" or "crashm_<c>.tmp";
// -1 for any other name.
int work_file_chan(const char* name, bool& crash, bool& tmp) {
    crash = strncmp(name, "crashm_", 7) == 0;
    const char* p = crash ? name + 7 : strncmp(name, "m_", 2) == 0 ? name + 2 : nullptr;
    if (!p || !isdigit(static_cast<unsigned char>(*p))) return -1;
    char* end = nullptr;
    const long c = strtol(p, &end, 10);
    if (*end != '.' || c > INT_MAX) return -1;
    tmp = strcmp(end, ".tmp") == 0;
    if (crash && !tmp) return -1;
    return static_cast<int>(c);
}

}  // namespace

void cmd_scrubtempfiles_range(int lo, int hi) {
    tidies().push_back(RangeTidy{lo, hi, nullptr, {}});
    qn::wake_now();
}

bool cmd_scrubtempfiles_step(int names) {
    std::deque<RangeTidy>& ts = tidies();
    if (ts.empty()) return false;
    RangeTidy& t = ts.front();
    const std::string work = qn::qnc_get(qn::M_WORK);
    if (!t.dir) t.dir = opendir(work.c_str());
    bool done = t.dir == nullptr;
    for (int i = 0; !done && i < names; i++) {
        const dirent* e = readdir(t.dir);
        if (!e) {
            done = true;
            break;
        }
        bool crash = false, tmp = false;
        const int c = work_file_chan(e->d_name, crash, tmp);
        if (c < t.lo || c >= t.hi) continue;
        const std::string path = work + e->d_name;
        if (crash) {
            // A crash copy of an earlier end; the one made here stays.
            if (!t.moved.count(c)) DUPREMOVE(path.c_str());
        } else if (tmp) {
            // The message file a session left: kept aside as its crash copy.
            if (rename(path.c_str(), (work + "crash" + e->d_name).c_str()) == 0) t.moved.insert(c);
        } else {
            DUPREMOVE(path.c_str());
        }
    }
    if (done) {
        if (t.dir) closedir(t.dir);
        ts.pop_front();
    }
    if (!ts.empty()) qn::wake_now();
    return !ts.empty();
}

void cmd_scrubtempfiles() {
    const std::string work = qn::qnc_get(qn::M_WORK);
    // The copies the previous start made have had their run.
    for (const std::string& name : scan(work, "crashm_*.tmp")) DUPREMOVE((work + name).c_str());
    for (const std::string& name : scan(work, "m_*.tmp"))
        rename((work + name).c_str(), (work + "crash" + name).c_str());
    for (const std::string& name : scan(work, "m_*.*")) DUPREMOVE((work + name).c_str());
}

}  // namespace mta
