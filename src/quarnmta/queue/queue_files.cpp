// queue_files.cpp - the queue pairs on disk: their names, the set of queue
// numbers, reading an envelope back, removal, moving a pair aside and the
// start-up scan.  The writer is queue_add.cpp.
//
// Owns the set of numbers in the queue (a bit per number and a count) and
// the numbers taken by writes under way or held for their caller, which
// que_next_free passes over like the ones in the set (and those whose
// envelope is being rewritten after an attempt); it also passes over
// any number whose files exist on disk, so that no pair is ever written
// over, not even one the set does not know (its envelope could not be
// loaded, or someone put it there).  A number the start-up scan saw no file
// of, or whose removal has finished, is not looked for again: one that a
// stranger takes meanwhile is met by the writer's no-replace rename.
//
// A pair leaves the queue at once when it is removed.  Its two files
// become spares (queue_internal.h) for the next pairs to write over, which
// spares the file system the making and freeing of two files per message;
// those that cannot (the stock is full, a message file is large) go through
// the sync pool's workers, as unlinking waits for the file system, which the
// loop never does.  Either way the envelope goes first, then the message
// file, so that a stop in between leaves a lone message file, which the
// start-up scan moves aside, never an envelope without its message.  Until
// both are gone the number is not handed out again.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr int kDedMax = 999;  // further ".ded.%d" names tried for one pair

bool valid(int n) { return n >= 1 && n <= QUE_RESERVED; }

bool hashed() { return qn::qnc_true(qn::M_HASH_QFILES) != 0; }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A decimal number as the envelope writes it: blanks, a sign and digits;
// anything after the digits is ignored and an overflow is held at the
// limits.  No digits read as 0.
int to_int(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        if (v > INT_MAX) {
            v = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    if (neg) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// The next blank-separated field of a recipient line: s must begin with a
// blank, the field runs to the next blank.  False when either is missing.
bool field(std::string_view& s, std::string_view& out) {
    if (s.empty() || s[0] != ' ') return false;
    s.remove_prefix(1);
    size_t b = s.find(' ');
    if (b == std::string_view::npos) return false;
    out = s.substr(0, b);
    s.remove_prefix(b);
    return true;
}

// One "fwd:" value: "<path> attempts last orcpt notify status".
bool parse_fwd(std::string_view v, fwddata& f) {
    size_t gt = v.find('>');
    if (gt == std::string_view::npos) return false;
    f.path = std::string(v.substr(0, gt + 1));
    std::string_view rest = v.substr(gt + 1);
    std::string_view rty, last, orcpt, notify;
    if (!field(rest, rty) || !field(rest, last) || !field(rest, orcpt) || !field(rest, notify))
        return false;
    if (rest.empty() || rest[0] != ' ') return false;
    rest.remove_prefix(1);
    f.rty = to_int(rty);
    f.time = to_int(last);
    if (orcpt != "?") f.orcpt = std::string(orcpt);
    f.flags = to_int(notify);
    f.uinfo = std::string(rest.substr(0, kUinfoMax));
    return true;
}

void forget_quietly(int n) {
    QueFiles& q = que_files();
    if (!valid(n) || !q.inset[n]) return;
    q.inset[n] = false;
    q.count--;
}

// The suffix under which both files of pair n can go aside: ".ded", then
// ".ded.1" and on, the first for which neither target exists.
std::string dead_suffix(int n) {
    const std::string idx = que_path(n, ".idx"), itm = que_path(n, ".itm");
    for (int k = 0; k <= kDedMax; k++) {
        std::string suf = k == 0 ? ".ded" : ".ded." + std::to_string(k);
        if (!exists(idx + suf) && !exists(itm + suf)) return suf;
    }
    return "";
}

// Names of the form "q_%d" + ext exactly; the number, else 0.
int name_number(const char* name, const char* ext) {
    if (strncmp(name, "q_", 2) != 0) return 0;
    int n = to_int(name + 2);
    if (!valid(n)) return 0;
    std::string want = "q_" + std::to_string(n) + ext;
    return want == name ? n : 0;
}

std::vector<std::string> scan(const std::string& dir, const std::string& wild) {
    std::vector<std::string> names;
    qn::dir_start(dir.c_str(), wild.c_str());
    while (const char* n = qn::dir_next()) names.emplace_back(n);
    qn::dir_close();
    return names;
}

// The start-up work on one directory and one name pattern stem ("q_3" or
// "q"): envelopes, then unfinished writes, then lone message files.
int memorize_dir(const std::string& dir, const std::string& stem,
                 std::bitset<QUE_RESERVED + 1>& seen, int live) {
    // Numbers other loops are writing now: their unfinished writes are
    // theirs, not left-overs.
    auto theirs = [live](int n) { return live > 1 && n % live != 0; };
    QueFiles& q = que_files();
    int found = 0;
    for (const std::string& name : scan(dir, stem + "*.idx")) {
        int n = name_number(name.c_str(), ".idx");
        if (n != 0) seen[n] = true;
        // The rewrite temporary of an interrupted run is not a pair; a
        // name in the wrong directory is left to the start-up move.
        if (n == 0 || n == QUE_RESERVED || que_path(n, ".idx") != dir + name) continue;
        // Another loop's pair is reported by that loop (or found by the
        // rescan after its end): it may still be held or under way there.
        if (q.busy[n] || q.held[n] || q.going[n] || theirs(n)) continue;
        QueEnvelope env;
        if (que_read_idx(que_path(n, ".idx").c_str(), env) != 1 || !exists(que_path(n, ".itm"))) {
            XMSG(4, "*** Warning *** Cannot read back qfile %d, moving it aside", n);
            que_move_aside(n);
            continue;
        }
        if (!q.inset[n]) {
            q.inset[n] = true;
            q.count++;
        }
        found++;
    }
    for (const std::string& name : scan(dir, stem + "*.tmp")) {
        int n = name_number(name.c_str(), ".idx.tmp");
        if (n == 0) n = name_number(name.c_str(), ".itm.tmp");
        if (n == 0 || q.busy[n] || que_rewrite_pending(n) || dir + name != que_dir(n) + name ||
            theirs(n))
            continue;
        // Never promised to anyone: the client was not answered, and the
        // file may be cut short.
        XMSG(4, "** Removing unfinished qfile %s%s", dir.c_str(), name.c_str());
        DUPREMOVE((dir + name).c_str());
    }
    for (const std::string& name : scan(dir, stem + "*.itm")) {
        int n = name_number(name.c_str(), ".itm");
        if (n != 0) seen[n] = true;
        if (n == 0 || n == QUE_RESERVED || que_path(n, ".itm") != dir + name) continue;
        if (q.busy[n] || q.held[n] || theirs(n) || exists(que_path(n, ".idx"))) continue;
        XMSG(4, "*** Warning *** Message file %s%s has no envelope, moving it aside", dir.c_str(),
             name.c_str());
        que_move_aside(n);
    }
    return found;
}

void report_unremoved(int n, const char* kind, int e) {
    if (e == ENOENT)
        XMSG(1, "*** Warning *** Cannot find %s file %d to delete", kind, n);
    else if (e == EACCES || e == EPERM)
        XMSG(1, "*** Warning *** Do not have permission to delete %s file %d", kind, n);
    else
        XMSG(1, "*** Warning *** Couldn't delete %s file %d: %s", kind, n, strerror(e));
}

// Spares an earlier run left: they hold nothing anybody was promised.
void drop_old_spares(const std::string& dir) {
    const std::string& mine = que_spare_prefix();
    for (const std::string& name : scan(dir, "qspare_*"))
        if (name.compare(0, mine.size(), mine) != 0) DUPREMOVE((dir + name).c_str());
}

// Spares of processes that have ended; those of live ones (other loops)
// stay.
int drop_dead_spares(const std::string& dir) {
    const std::string& mine = que_spare_prefix();
    int dropped = 0;
    for (const std::string& name : scan(dir, "qspare_*")) {
        if (name.compare(0, mine.size(), mine) == 0) continue;
        const long pid = atol(name.c_str() + strlen("qspare_"));
        if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        if (DUPREMOVE((dir + name).c_str()) == 0) dropped++;
    }
    return dropped;
}

void remove_one(int n, const char* kind, const std::string& path) {
    if (DUPREMOVE(path.c_str()) == 0) return;
    report_unremoved(n, kind, errno);
}

}  // namespace

const std::string& que_spare_prefix() {
    static const std::string p = "qspare_" + std::to_string(getpid()) + "_";
    return p;
}

QueFiles& que_files() {
    static QueFiles q;
    return q;
}

// --- names --------------------------------------------------------------------

std::string que_dir(int n) {
    std::string dir = qn::qnc_get(qn::M_WORK);
    if (hashed()) {
        char sub[8];
        snprintf(sub, sizeof sub, "%02d%c", ((n % 100) + 100) % 100, '/');
        dir += sub;
    }
    return dir;
}

std::string que_path(int n, const char* ext) { return que_dir(n) + "q_" + std::to_string(n) + ext; }

const char* file_qidx(int n) {
    static std::string buf;
    buf = que_path(n, ".idx");
    return buf.c_str();
}

const char* file_qitm(int n) {
    static std::string buf;
    buf = que_path(n, ".itm");
    return buf.c_str();
}

bool que_pair_exists(int n) {
    if (valid(n) && que_files().absent[n]) return false;
    return exists(que_path(n, ".idx")) || exists(que_path(n, ".itm"));
}

int que_retry_seconds() {
    if (!qn::qnc_get(qn::M_RETRY_INTERVAL)[0]) return 7200;
    long long s = static_cast<long long>(qn::qnc_bget(qn::M_RETRY_INTERVAL)) * 60;
    return static_cast<int>(std::clamp<long long>(s, 120, 43200));
}

int que_rename_noreplace(const char* from, const char* to) {
    QueFiles& q = que_files();
    if (q.renameat2_works) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
        // This file system cannot refuse to replace in a rename; a link
        // can, as it never replaces anything.
        q.renameat2_works = false;
    }
    if (link(from, to) == 0) {
        if (unlink(from) != 0)
            XMSG(4, "*** Warning *** Cannot remove %s after linking it: %s", from, strerror(errno));
        return 0;
    }
    if (errno == EEXIST) return -1;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EXDEV) return -1;
    // No hard links here at all: look before the rename.  Only this
    // process writes the queue, so nothing comes between the two.
    if (exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

// --- the set of numbers ---------------------------------------------------------

int que_next_free(int skip) {
    return loops_many() ? que_next_free_class(skip, loops_count(), loops_index())
                        : que_next_free_class(skip, 1, 0);
}

int que_next_free_class(int skip, int count, int index) {
    QueFiles& q = que_files();
    for (int tries = 1; tries < QUE_RESERVED; tries++) {
        q.last++;
        if (q.last >= QUE_RESERVED || q.last < 1) q.last = 1;
        const int n = q.last;
        // Another loop's number: never this one's to write.
        if (count > 1 && n % count != index) continue;
        if (q.inset[n] || q.busy[n] || q.held[n] || q.going[n] || que_rewrite_pending(n) ||
            que_pair_exists(n))
            continue;
        if (skip > 0) {
            skip--;
            continue;
        }
        return n;
    }
    return -1;
}

int que_query(int n) { return valid(n) && que_files().inset[n] ? 1 : 0; }

void que_remember(int n) {
    if (!valid(n)) return;
    QueFiles& q = que_files();
    if (q.inset[n]) {
        XMSG(4, "*** Warning *** Storing existing qfile number %d", n);
        return;
    }
    q.inset[n] = true;
    q.count++;
}

void que_forget(int n) {
    if (!valid(n)) return;
    if (!que_files().inset[n]) {
        XMSG(4, "*** Warning *** Erasing non-existing qfile number %d", n);
        return;
    }
    forget_quietly(n);
}

int que_filecount() {
    // A worker forgets its pairs once reported: the queue is the first loop's.
    return que_handover() ? que_published_count() : que_files().count;
}

void que_clearnums() {
    QueFiles& q = que_files();
    q.inset.reset();
    q.count = 0;
    q.last = 0;
}

// --- reading an envelope back ---------------------------------------------------

int que_parse_idx(FILE* f, QueEnvelope& env) {
    bool fwd = false, lastdate = false, arrived = false, revpath = false, flags = false,
         envid = false, msgid = false;
    env.msgid.clear();
    std::vector<char> buf(QUE_LINE_MAX + 1);
    while (fgets(buf.data(), static_cast<int>(buf.size()), f)) {
        std::string_view line(buf.data(), strlen(buf.data()));
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        } else if (!feof(f)) {
            // A longer line: its first part counts, the rest is no line of
            // its own.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "fwd:") {
            fwddata rec;
            if (!parse_fwd(value, rec)) continue;
            if (rec.flags != 0) env.flags |= MAIL_RCPTNOTIFY;
            env.paths.push_front(std::move(rec));
            fwd = true;
        } else if (key == "archive:") {
            if (to_int(value) == 1) env.archive = 1;
        } else if (key == "itmsize:") {
            int v = to_int(value);
            if (v > 0) env.size = v;
        } else if (key == "msgid:") {
            if (!msgid) env.msgid = std::string(value);
            msgid = true;
        } else if (key == "lastdate:") {
            env.lastdate = to_int(value);
            lastdate = true;
        } else if (key == "arrived:") {
            env.arrived = to_int(value);
            arrived = true;
        } else if (key == "revpath:") {
            env.revpath = std::string(value);
            revpath = true;
        } else if (key == "flags:") {
            env.flags = to_int(value);
            flags = true;
        } else if (key == "envid:") {
            env.envid = value == "?" ? std::string() : std::string(value);
            envid = true;
        }
    }
    return fwd && lastdate && arrived && revpath && flags && envid ? 1 : 0;
}

FILE* que_text_stream(const std::string& text) {
    // An empty buffer is refused by some C libraries; an empty line reads
    // the same.
    static char empty[] = "\n";
    if (text.empty()) return fmemopen(empty, 1, "r");
    return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

int que_parse_idx_text(const std::string& text, QueEnvelope& env) {
    FILE* f = que_text_stream(text);
    if (!f) {
        env.msgid.clear();
        return 0;
    }
    const int r = que_parse_idx(f, env);
    fclose(f);
    return r;
}

int que_read_idx_text(const char* fname, QueEnvelope& env, std::string& text) {
    text.clear();
    qn::MonFile f(FOPEN_M(fname, "re"));
    if (!f) {
        XMSG(4, "*** Warning *** Can't read qfile (%s):%s", fname, strerror(errno));
        env.msgid.clear();
        return -1;
    }
    // Read whole, straight into the text: no stream buffer of its own.
    setvbuf(f.get(), nullptr, _IONBF, 0);
    char buf[8192];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, got);
        if (got < sizeof buf || text.size() > QUE_IDX_KEEP) break;
    }
    if (ferror(f.get()) || text.size() > QUE_IDX_KEEP) {
        // Parsed from the file itself, as it always was.
        text.clear();
        rewind(f.get());
        return que_parse_idx(f.get(), env);
    }
    return que_parse_idx_text(text, env);
}

int que_read_idx(const char* fname, QueEnvelope& env) {
    qn::MonFile f(FOPEN_M(fname, "re"));
    if (!f) {
        XMSG(4, "*** Warning *** Can't read qfile (%s):%s", fname, strerror(errno));
        env.msgid.clear();
        return 0;
    }
    return que_parse_idx(f.get(), env);
}

// --- removal and moving aside ---------------------------------------------------

namespace {

void unlink_itm(int n, bool idx_gone);

// Ids of the removals: the number twice, the message file's odd; the
// message file's gen is 1 when the envelope is gone.
void on_unlinked(int id, uint32_t gen, int err) {
    const int n = id / 2;
    const bool itm = id % 2;
    QueFiles& q = que_files();
    if (!valid(n) || !q.going[n]) return;
    const std::string path = que_path(n, itm ? ".itm" : ".idx");
    if (err == 0)
        XMSG(2, "** Removed file %s, from %s:%d", path.c_str(), __FILE_NAME__, __LINE__);
    else
        report_unremoved(n, itm ? "itm" : "idx", err);
    if (!itm) {
        unlink_itm(n, err == 0 || err == ENOENT);
        return;
    }
    q.going[n] = false;
    if (gen == 1 && (err == 0 || err == ENOENT)) q.absent[n] = true;
}

// The message file of pair n, whose removal is under way (going), goes next.
void unlink_itm(int n, bool idx_gone) {
    const int fd = que_dirfd(n);
    if (fd >= 0) {
        sync_unlink(fd, "q_" + std::to_string(n) + ".itm", on_unlinked, 2 * n + 1,
                    idx_gone ? 1 : 0);
        return;
    }
    remove_one(n, "itm", que_path(n, ".itm"));
    que_files().going[n] = false;
}

}  // namespace

int que_dirfd(int n) {
    std::map<std::string, qn::MonFile>& dirs = que_files().dirs;
    const std::string d = que_dir(n);
    auto it = dirs.find(d);
    if (it == dirs.end()) {
        qn::MonFile f(FOPEN_M(d.c_str(), "re"));
        if (!f) {
            XMSG(4, "*** Error *** Cannot open the queue directory %s: %s", d.c_str(),
                 strerror(errno));
            return -1;
        }
        const int fd = fileno(f.get());
        QueFiles::DirSyncs& ds = que_files().dirsyncs[fd];
        ds.known = fstat(fd, &ds.st) == 0;
        it = dirs.emplace(d, std::move(f)).first;
    }
    return fileno(it->second.get());
}

void que_dir_sync(int dirfd, syncfn fn, int id, uint32_t gen) {
    const QueFiles::DirSyncs& ds = que_files().dirsyncs[dirfd];
    if (ds.known)
        sync_request(dirfd, ds.st, false, fn, id, gen);
    else
        sync_request(dirfd, false, fn, id, gen);
}

int que_going() { return static_cast<int>(que_files().going.count()); }

namespace {

// Renames path, a file of pair n, to a spare of its directory; false when
// it stays (the stock is full, the file is too large or missing).  itm: the
// message file, whose length counts (looked up when this run did not write
// it).
bool keep_spare(int n, const std::string& path, bool itm) {
    QueFiles& q = que_files();
    const std::string dir = que_dir(n);
    const int owner = que_spare_owner(n);
    std::vector<QueFiles::Spare>& stock = q.spares[dir];
    if (owner == 0 && static_cast<int>(stock.size()) >= kSparesPerDir) return false;
    const int dirfd = que_dirfd(n);
    if (dirfd < 0) return false;
    std::unordered_map<int, long>& lens = itm ? q.itm_len : q.idx_len;
    auto known = lens.find(n);
    long size = known == lens.end() ? -1 : known->second;
    if (itm && size < 0) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size = static_cast<long>(st.st_size);
    }
    if (itm && size > kSpareMaxBytes) return false;
    std::string spare = dir + que_spare_prefix() + std::to_string(++q.spare_serial);
    if (que_rename_noreplace(path.c_str(), spare.c_str()) != 0) return false;
    XMSG(2, "** Kept file %s as %s", path.c_str(), spare.c_str());
    if (owner != 0) {
        que_give_spare(owner, n, q.spare_serial, size);
        return true;
    }
    // Usable after the next sync of the directory, which the next pair
    // written there asks for.
    stock.push_back(QueFiles::Spare{std::move(spare), q.dirsyncs[dirfd].asked + 1, size});
    return true;
}

}  // namespace

void que_add_spare(int n, const std::string& path, long size) {
    QueFiles& q = que_files();
    const int dirfd = que_dirfd(n);
    if (dirfd < 0) return;  // the first loop's next start removes it
    std::vector<QueFiles::Spare>& stock = q.spares[que_dir(n)];
    if (static_cast<int>(stock.size()) >= kSparesPerDir) {
        sync_unlink(
            dirfd, path.substr(path.rfind('/') + 1), [](int, uint32_t, int) {}, 0, 0);
        return;
    }
    stock.push_back(QueFiles::Spare{path, q.dirsyncs[dirfd].asked + 1, size});
}

std::string que_take_spare(int n, long want, long& size) {
    size = -1;
    QueFiles& q = que_files();
    auto it = q.spares.find(que_dir(n));
    if (it == q.spares.end() || it->second.empty()) return "";
    const int dirfd = que_dirfd(n);
    if (dirfd < 0) return "";
    const uint64_t done = q.dirsyncs[dirfd].done;
    // The stock is in the order of renaming, so of sync tickets: the usable
    // ones come first.  A spare written over to a length it already has,
    // or grown, keeps its blocks; one cut short gives some back.
    std::vector<QueFiles::Spare>& stock = it->second;
    size_t pick = stock.size();
    for (size_t i = 0; i < stock.size() && stock[i].needs <= done; i++) {
        const long had = stock[i].size;
        if (pick == stock.size()) {
            pick = i;
            continue;
        }
        const long best = stock[pick].size;
        if (want < 0 || had < 0) continue;
        const bool fits = had <= want, best_fits = best >= 0 && best <= want;
        if ((fits && (!best_fits || had > best)) || (!fits && !best_fits && had < best)) pick = i;
        if (stock[pick].size == want) break;
    }
    if (pick == stock.size()) return "";
    std::string s = std::move(stock[pick].path);
    size = stock[pick].size;
    stock.erase(stock.begin() + static_cast<long>(pick));
    return s;
}

uint64_t que_dir_sync_asked(int dirfd) { return ++que_files().dirsyncs[dirfd].asked; }

void que_dir_synced(int dirfd, uint64_t ticket) {
    QueFiles::DirSyncs& d = que_files().dirsyncs[dirfd];
    if (ticket > d.done) d.done = ticket;
}

bool que_cut_to(FILE* f, long written, long had) {
    if (had < 0) {
        struct stat st;
        if (fstat(fileno(f), &st) != 0) return false;
        had = static_cast<long>(st.st_size);
    }
    return had <= written || ftruncate(fileno(f), written) == 0;
}

qn::MonFile que_create(const std::string& path, std::unique_ptr<char[]>& buf) {
    // The mode the files need, whatever the umask; asked once, as the
    // process never changes it.
    static const bool masked = [] {
        const mode_t m = umask(077);
        umask(m);
        return (m & 0600) != 0;
    }();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        unlink(path.c_str());
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return qn::MonFile();
    if (masked) fchmod(fd, 0600);
    qn::MonFile f(FDOPEN_M(fd, "wb"));
    if (!f) return f;
    buf = std::make_unique<char[]>(QUE_BUFFER);
    setvbuf(f.get(), buf.get(), _IOFBF, QUE_BUFFER);
    return f;
}

void que_remove(int n) {
    qn::pf_start(qn::PF_QUE_REMOVE);
    XMSG(2, "** Removing q%d", n);
    que_rewrite_cancel(n);
    que_reread(n, 0);
    que_forget(n);
    stats_add(ST_QUEUEFILE, 1, 1);
    QueFiles& q = que_files();
    const bool spared = valid(n) && !q.going[n] && keep_spare(n, que_path(n, ".idx"), false);
    const bool both = spared && keep_spare(n, que_path(n, ".itm"), true);
    q.idx_len.erase(n);
    q.itm_len.erase(n);
    if (both) {
        q.absent[n] = true;
        qn::pf_end(qn::PF_QUE_REMOVE);
        return;
    }
    const int fd = valid(n) && !q.going[n] ? que_dirfd(n) : -1;
    if (fd >= 0) {
        q.going[n] = true;
        if (spared)
            unlink_itm(n, true);  // the envelope is a spare already
        else
            sync_unlink(fd, "q_" + std::to_string(n) + ".idx", on_unlinked, 2 * n, 0);
    } else {
        if (!spared) remove_one(n, "idx", que_path(n, ".idx"));
        remove_one(n, "itm", que_path(n, ".itm"));
    }
    qn::pf_end(qn::PF_QUE_REMOVE);
}

void que_move_aside(int n) {
    XMSG(2, "*** Warning *** Renaming q%d's faulty message files", n);
    std::string suf = dead_suffix(n);
    if (suf.empty()) {
        XMSG(4, "*** Error *** No free name to move q%d's files aside; they stay", n);
        return;
    }
    for (const char* ext : {".idx", ".itm"}) {
        std::string from = que_path(n, ext);
        if (!exists(from)) continue;
        std::string to = from + suf;
        if (que_rename_noreplace(from.c_str(), to.c_str()) != 0)
            XMSG(4, "*** Error *** Cannot move %s aside: %s", from.c_str(), strerror(errno));
    }
}

void que_dead(int n) {
    que_rewrite_cancel(n);
    que_reread(n, 0);
    que_move_aside(n);
    que_forget(n);
}

// --- start-up ---------------------------------------------------------------------

int que_memorize() {
    // The queue and its directory are the first loop's; once it has made
    // its start-up scan, the other loops write their own numbers at any
    // time.
    if (loops_many() && !loops_first()) return 0;
    QueFiles& q = que_files();
    const int live = loops_many() && q.scanned ? loops_count() : 1;
    q.scanned = true;
    return que_memorize_live(live);
}

int que_drop_dead_spares() {
    const std::string work = qn::qnc_get(qn::M_WORK);
    int dropped = drop_dead_spares(work);
    if (hashed())
        for (int j = 0; j < 100; j++) {
            char sub[8];
            snprintf(sub, sizeof sub, "%02d%c", j, '/');
            dropped += drop_dead_spares(work + sub);
        }
    if (dropped > 0) XMSG(2, "** Removed %d spare files of ended processes", dropped);
    return dropped;
}

int que_memorize_live(int live) {
    const std::string work = qn::qnc_get(qn::M_WORK);
    int found = 0;
    // A name in the wrong directory is not the number's; one under its own
    // name in its own directory is seen.
    std::bitset<QUE_RESERVED + 1> seen;
    if (hashed()) {
        for (int j = 0; j < 100; j++) {
            char sub[8];
            snprintf(sub, sizeof sub, "%02d%c", j, '/');
            if (live <= 1) drop_old_spares(work + sub);
            std::bitset<QUE_RESERVED + 1> here;
            found += memorize_dir(work + sub, "q", here, live);
            for (int n = j == 0 ? 100 : j; n < QUE_RESERVED; n += 100)
                if (here[n]) seen[n] = true;
        }
    } else {
        if (live <= 1) drop_old_spares(work);
        // A tenth of the queue per scan, so that no scan outgrows the
        // directory scanner's list.
        for (int d = 0; d < 10; d++)
            found += memorize_dir(work, "q_" + std::to_string(d), seen, live);
    }
    QueFiles& q = que_files();
    q.absent = ~seen;
    q.absent[0] = false;
    q.absent[QUE_RESERVED] = false;
    for (int n = 1; n < QUE_RESERVED; n++)
        if (q.inset[n] || q.busy[n] || q.held[n] || q.going[n]) q.absent[n] = false;
    return found;
}

// --- tests ------------------------------------------------------------------------

void que_force_link_rename_for_test(bool on) { que_files().renameat2_works = !on; }

}  // namespace mta
