// mxcache.cpp - the resolver's memory cache and the DNS disk cache.
//
// Owns the 1000-entry memory cache (positions filled in turn, no time-to-live
// beyond the clearing every two hours), the in-memory list of the disk cache
// and the file dns_disk.dat in work_path.  The resolver asks the memory cache
// before it sends anything and the disk cache only after a lookup failed; it
// records every answer from a name server in both.
//
// The file is outside text as far as the loader is concerned (an
// administrator or an older build may have written it): lines longer than
// MXD_LINE_MAX are skipped whole, and every loaded pair passes the same checks
// as a fresh answer.  Only names and results made of name bytes (and blanks in
// results) are stored, so no field can hold the separator or a line end.
// Rewrites go through "dns_disk.dat.tmp", a sync by the sync pool and a
// rename, so a crash leaves either the old file or the new one, and the
// loop never waits for the disk.
#include "quarnmta/dns/mxcache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx_wire.h"
#include "shared/clock.h"
#include "shared/syncpool.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_DNS;

MxcState& S() { return mxc_state(); }

std::string& tmp_tag() {
    static std::string tag;
    return tag;
}

bool same(const std::string& a, const char* b) { return b && a == b; }

constexpr int kRewriteRequester = 1;  // the sync pool's requester id of the rewrite

// Appends one line to the file; 0 when it cannot be written.
int disk_append(const std::string& name, const std::string& result) {
    // A rewrite on its way to the disk gets the line too before it replaces
    // the file.
    if (S().rewrite) S().appended.push_back(name + "|" + result + "\n");
    const char* path = dns_file(MXD_FILE);
    FILE* f = FOPEN_M(path, "a");
    if (!f) {
        XMSG(4, "** Couldn't write to %s %s\n", path, strerror(errno));
        return 0;
    }
    int bad = fprintf(f, "%s|%s\n", name.c_str(), result.c_str()) < 0;
    int err = errno;
    if (FCLOSE_M(f) != 0) {
        bad = 1;
        err = errno;
    }
    if (bad) {
        XMSG(4, "** Couldn't write to %s %s\n", path, strerror(err));
        return 0;
    }
    return 1;
}

}  // namespace

MxcState& mxc_state() {
    static MxcState s;
    return s;
}

// --- memory cache -------------------------------------------------------------

int mxc_find(const char* name) {
    if (!name) return -1;
    time_t t = qn::clock_now();
    for (int i = 0; i < MXC_SIZE; i++) {
        if (S().mxc_name[i].empty() || !same(S().mxc_name[i], name)) continue;
        if (!S().mxc_result[i].empty()) return i;
        if (S().mxc_nfail[i] >= MXC_FAILS_TO_USE && t - S().mxc_time[i] <= MXC_FAIL_WINDOW)
            return i;
    }
    return -1;
}

int mxc_find_raw(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < MXC_SIZE; i++)
        if (!S().mxc_name[i].empty() && same(S().mxc_name[i], name)) return i;
    return -1;
}

int mxc_add(const char* name, const char* result) {
    MxcState& s = S();
    int i = s.mxc_next;
    s.mxc_next = (i + 1) % MXC_SIZE;
    s.mxc_name[i] = name ? name : "";
    s.mxc_result[i] = result ? result : "";
    s.mxc_time[i] = qn::clock_now();
    s.mxc_nfail[i] = s.mxc_result[i].empty() ? 1 : 0;
    s.mxc_invalid[i] = 0;
    return i;
}

void mxc_addok(const char* name, const char* result) {
    if (!name || !*name) return;
    int i = mxc_find_raw(name);
    if (i < 0) {
        mxc_add(name, result);
        return;
    }
    MxcState& s = S();
    s.mxc_result[i] = result ? result : "";
    s.mxc_time[i] = qn::clock_now();
    s.mxc_nfail[i] = 0;
    s.mxc_invalid[i] = 0;
    XMSG(1, "dns: Replacing cache entry with good result %s %s\n", mx_logname(name).c_str(),
         mx_logname(s.mxc_result[i], 400, true).c_str());
}

void mxc_addfail(const char* name, int invalid) {
    if (!name || !*name) return;
    int i = mxc_find_raw(name);
    if (i < 0) {
        i = mxc_add(name, "");
        S().mxc_invalid[i] = invalid ? 1 : 0;
        return;
    }
    MxcState& s = S();
    s.mxc_nfail[i]++;
    s.mxc_invalid[i] = invalid ? 1 : 0;
    XMSG(1, "Added failure for domain %s to cache %d failures recorded\n", mx_logname(name).c_str(),
         s.mxc_nfail[i]);
}

namespace {
// Empties the memory cache.
void clear_memory(MxcState& s) {
    for (int i = 0; i < MXC_SIZE; i++) {
        s.mxc_name[i].clear();
        s.mxc_result[i].clear();
        s.mxc_time[i] = 0;
        s.mxc_nfail[i] = 0;
        s.mxc_invalid[i] = 0;
    }
    s.mxc_next = 0;
}
}  // namespace

void mxc_age(int force) {
    MxcState& s = S();
    time_t t = qn::clock_now();
    if (!force && t - s.last_clear <= MXC_CLEAR_EVERY) return;
    XMSG(2, "** Clearing mx cache (had %d entries)\n", s.mxc_next);
    clear_memory(s);
    s.last_clear = t;
}

const char* mxc_result(int index) {
    if (index < 0 || index >= MXC_SIZE) return "";
    return S().mxc_result[index].c_str();
}

int mxc_invalid(int index) {
    if (index < 0 || index >= MXC_SIZE) return 0;
    return S().mxc_invalid[index];
}

// --- disk cache ---------------------------------------------------------------

const char* dns_file(const char* fname) {
    S().fname = qn::qnc_get(qn::M_WORK);
    S().fname += fname ? fname : "";
    return S().fname.c_str();
}

int dns_disk_add(const char* name, const char* result, int dodisk) {
    MxcState& s = S();
    if (int(s.dcache.size()) > MXD_MAX_ENTRIES) {
        s.dcache.pop_back();
        s.ndisk--;
    }
    if (!name || !result) return 0;
    size_t nl = strlen(name), rl = strlen(result);
    if (nl < size_t(MXD_NAME_MIN) || nl > size_t(MXD_NAME_MAX) || rl > size_t(MXD_RESULT_MAX))
        return 0;
    // Only name bytes reach the file: no separator, no line end, nothing that
    // a reader of the file or of the log could mistake.
    if (rl == 0 || !mx_name_ok(name) || !mx_text_ok(result)) return 0;

    Dcache* hit = nullptr;
    for (Dcache& d : s.dcache)
        if (d.name == name) {
            hit = &d;
            break;
        }
    if (hit) {
        if (hit->result == result) return 1;
        hit->result = result;
        s.nfix++;
    } else {
        s.dcache.push_front(Dcache{name, result});
        s.ndisk++;
    }
    if (!dodisk) return 1;
    if (!disk_append(name, result)) return 0;
    if (s.nfix > MXD_REWRITE_AFTER) {
        s.nfix = 0;
        XMSG(1, "** Writing compressed dns disk cache\n");
        dns_disk_write();
    }
    return 1;
}

int dns_disk_lookup(const char* name, std::string& result) {
    if (!name) return 0;
    for (const Dcache& d : S().dcache)
        if (d.name == name) {
            result = d.result.substr(0, MXD_LOOKUP_MAX);
            return 1;
        }
    return 0;
}

namespace {

// The rewrite's sync came back: the lines appended meanwhile join it, then
// it replaces the file.
void rewrite_synced(int, uint32_t gen, int err) {
    MxcState& s = S();
    if (!s.rewrite || gen != s.rewrite_gen) return;
    const std::string path = dns_file(MXD_FILE);
    const std::string tmp = path + ".tmp" + tmp_tag();
    FILE* f = s.rewrite.get();
    for (const std::string& line : s.appended)
        if (!err && fputs(line.c_str(), f) < 0) err = errno;
    s.appended.clear();
    if (!err && fflush(f) != 0) err = errno;
    if (s.rewrite.reset() != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        XMSG(4, "** Could not write to %s %s\n", path.c_str(), strerror(err));
        DUPREMOVE(tmp.c_str());
    }
    if (s.rewrite_again) {
        s.rewrite_again = false;
        dns_disk_write();
    }
}

}  // namespace

void mxc_set_tmp_tag(const std::string& tag) { tmp_tag() = tag; }

int dns_disk_write() {
    MxcState& s = S();
    if (s.rewrite) {
        // One rewrite at a time: the next starts from the list as it is then.
        s.rewrite_again = true;
        return 1;
    }
    std::string path = dns_file(MXD_FILE);
    std::string tmp = path + ".tmp" + tmp_tag();
    FILE* f = FOPEN_M(tmp.c_str(), "w");
    if (!f) {
        XMSG(4, "** Could not write to %s %s\n", tmp.c_str(), strerror(errno));
        return 0;
    }
    qn::MonFile out(f);
    bool bad = false;
    for (const Dcache& d : s.dcache)
        if (fprintf(f, "%s|%s\n", d.name.c_str(), d.result.c_str()) < 0) bad = true;
    if (fflush(f) != 0) bad = true;
    if (bad) {
        const int err = errno;
        out.reset();
        XMSG(4, "** Could not write to %s %s\n", tmp.c_str(), strerror(err));
        DUPREMOVE(tmp.c_str());
        return 0;
    }
    s.rewrite = std::move(out);
    s.appended.clear();
    qn::sync_request(fileno(s.rewrite.get()), true, rewrite_synced, kRewriteRequester,
                     ++s.rewrite_gen);
    return 1;
}

int dns_disk_rewriting() { return S().rewrite ? 1 : 0; }

int dns_disk_init() {
    std::string path = dns_file(MXD_FILE);
    FILE* f = FOPEN_M(path.c_str(), "r");
    if (!f) {
        XMSG(4, "** Could not read dns disk cache %s %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&line, &cap, f)) >= 0) {
        size_t l = size_t(got);
        while (l > 0 && (line[l - 1] == '\n' || line[l - 1] == '\r')) l--;
        if (l > size_t(MXD_LINE_MAX)) continue;  // an over-long line is not split into pieces
        // Pieces split at '|', CR and LF, empty pieces skipped.
        std::string pieces[2];
        int np = 0;
        size_t i = 0;
        while (i < l && np < 2) {
            while (i < l && (line[i] == '|' || line[i] == '\r' || line[i] == '\n')) i++;
            size_t b = i;
            while (i < l && line[i] != '|' && line[i] != '\r' && line[i] != '\n') i++;
            if (i > b) pieces[np++].assign(line + b, i - b);
        }
        if (np < 2) continue;
        dns_disk_add(pieces[0].c_str(), pieces[1].c_str(), 0);
    }
    free(line);
    FCLOSE_M(f);
    dns_disk_write();
    return 1;
}

void mxc_reset() {
    MxcState& s = S();
    // A rewrite still syncing is forgotten once its sync came back (the
    // pool must not be left with a closed descriptor).
    if (s.rewrite) {
        s.rewrite_gen++;
        qn::sync_drain(5000);
    }
    s.rewrite.reset();
    s.appended.clear();
    s.rewrite_again = false;
    clear_memory(s);
    s.last_clear = qn::clock_now();
    s.dcache.clear();
    s.ndisk = 0;
    s.nfix = 0;
}

}  // namespace mta
