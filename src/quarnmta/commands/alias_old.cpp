// alias_old.cpp - the first alias engine: the combined copy "aliases.qnl".
//
// Every entry of every alias file becomes one line "name:targets" of the
// copy in work_path (continuation lines joined to it, blanks outside quotes
// removed), led by the built-in "Postmaster:" line for the administrator
// and followed by the list aliases.  Memory holds only 1024 buckets of
// offsets with the domain of each entry's file; a lookup reads the
// candidate lines back from the copy.  The copy is written under a
// temporary name, synced by the sync pool and renamed into place when the
// sync comes back (the loop never waits for it); until then lookups read
// the temporary file, so a lookup always reads the copy its offsets belong
// to.  When it cannot be written (or synced, or renamed) no alias is known,
// and the next check builds again.
//
// The change check (every 300 seconds, and after a settings reload) rebuilds
// when a file is new, changed since its load, appeared or vanished, when
// lists.dat changed, or, after a reload, when a setting the build used
// changed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/alias_internal.h"
#include "quarnmta/commands/textline.h"
#include "quarnmta/engine/syncpool.h"
#include "shared/listdrop.h"
#include "shared/text.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_OLDALIAS;

OldAliasState& O() { return alias_state().old; }

// The copy of the last build until its sync came back, and the copies of
// builds it replaced whose syncs are still under way (each keeps its
// descriptor until then).
struct CopySync {
    qn::MonFile f;
    uint32_t gen = 0;
    bool waiting = false;
    std::vector<std::pair<uint32_t, qn::MonFile>> retired;
};

CopySync& CS() {
    static CopySync c;
    return c;
}

constexpr int kCopyRequester = 1;  // the sync pool's requester id of the copy

void forget_aliases() {
    // The offsets belong to a copy that is not in place: know nothing,
    // and let the next check build again.
    for (auto& chain : O().hash_table) chain.clear();
    O().first_file.clear();
    O().built = 0;
}

// The copy's sync came back: it takes its place, or nothing is known.
void copy_synced(int, uint32_t gen, int err) {
    CopySync& c = CS();
    if (!c.waiting || gen != c.gen) {
        auto& r = c.retired;
        for (auto it = r.begin(); it != r.end(); ++it)
            if (it->first == gen) {
                r.erase(it);
                break;
            }
        return;
    }
    c.waiting = false;
    const std::string path = alias_workfile(kAliasCopy);
    const std::string tmp = alias_workfile(kAliasCopyTmp);
    if (c.f.reset() != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (!err) return;
    XMSG(4, "*** Error *** cannot write copy of alias file (%s):%s", path.c_str(), strerror(err));
    DUPREMOVE(tmp.c_str());
    forget_aliases();
}

void hash_add(const std::string& name, const std::string& dom, long offset) {
    O().hash_table[static_cast<size_t>(hash_number(name))].push_front(hash_entry{dom, offset});
}

// Writes one entry line and files its offset under the name.
void put_entry(CopyWriter& w, std::string_view name, std::string_view targets,
               const std::string& dom) {
    std::string line(name);
    line += ':';
    line.append(targets);
    line += "\r\n";
    hash_add(std::string(name), dom, w.put(line));
}

file_record* find_record(const std::string& name) {
    for (file_record& r : O().first_file)
        if (r.name == name) return &r;
    return nullptr;
}

void alias_quarncast(CopyWriter& w) {
    const std::string path = alias_listsfile();
    if (path.empty()) {
        O().founddl = 0;
        return;
    }
    qn::MonFile f(FOPEN_M(path.c_str(), "r"));
    if (!f) {
        XMSG(4, "** Couldn't open %s: %s", path.c_str(), strerror(errno));
        O().founddl = 0;
        return;
    }
    XMSG(1, "** Opened %s", path.c_str());
    O().founddl = 1;
    ListsDat l;
    lists_parse(f.get(), path.c_str(), l);
    const std::string dir = lists_dropdir(l);
    for (const ListDef& d : l.lists) {
        for (const char* suffix : {"", "-request", "-bounce"}) {
            const std::string name = d.name + suffix;
            const std::string target = lists_target(dir, d, name);
            if (target.empty()) {
                XMSG(4, "** %s: no drop file for list address (%s)", path.c_str(), name.c_str());
                continue;
            }
            put_entry(w, name, target, qn::lower(d.domain));
        }
    }
    const std::string robot = qn::list_robot();
    const std::string robot_file = qn::list_robot_drop_file(dir);
    if (lists_safe_word(robot) && !robot_file.empty())
        put_entry(w, robot, robot_file, "");
    else
        XMSG(4, "** quarncast_robot (%s) cannot name a drop file", robot.c_str());
}

// Hands the written copy to the sync pool, which puts it in place when it
// comes back; false when a write failed (nothing is left behind then).
bool finish_copy(qn::MonFile f, bool bad, const std::string& tmp, const std::string& path) {
    int err = bad ? EIO : 0;
    if (fflush(f.get()) != 0 && !err) err = errno;
    if (err) {
        f.reset();
        XMSG(4, "*** Error *** cannot write copy of alias file (%s):%s", path.c_str(),
             strerror(err));
        DUPREMOVE(tmp.c_str());
        return false;
    }
    CopySync& c = CS();
    if (c.waiting) c.retired.emplace_back(c.gen, std::move(c.f));
    c.f = std::move(f);
    c.waiting = true;
    sync_request(fileno(c.f.get()), true, copy_synced, kCopyRequester, ++c.gen);
    return true;
}

// Whether one file is due for a rebuild against its record.
bool file_due(const std::string& file, const file_record* rec) {
    if (!rec) return true;
    qn::MonFile f(FOPEN_M(file.c_str(), "r"));
    if (!f) return rec->lasttime != -1;
    return qn::file_mod(f.get()) >= rec->lasttime;
}

}  // namespace

int hash_number(const std::string& name) {
    unsigned h = 0;
    for (char ch : name) {
        const int c = static_cast<signed char>(qn::ascii_lower(ch));
        h = (h * 3 + static_cast<unsigned>(c < 0 ? -c : c)) % ALIAS_BUCKETS;
    }
    return static_cast<int>(h);
}

int alias_readfile(const std::string& fname, const std::string& domain, CopyWriter& w) {
    XMSG(4, "** Loading alias file (%s) domain (%s)", fname.c_str(),
         domain.empty() ? "none" : domain.c_str());
    if (fname.empty()) return 0;
    qn::MonFile in(FOPEN_M(fname.c_str(), "r"));
    if (!in) {
        XMSG(4, "*** ERROR *** Cannot open alias file %s:%s", fname.c_str(), strerror(errno));
        return 0;
    }
    std::string line, entry;
    size_t namelen = 0;
    bool open = false, cut = false;
    int lineno = 0;
    auto flush = [&] {
        if (open)
            put_entry(w, std::string_view(entry).substr(0, namelen),
                      std::string_view(entry).substr(namelen + 1), domain);
        open = false;
    };
    while (read_line_bounded(in.get(), line, kAliasLineMax, cut)) {
        lineno++;
        trim_controls(line);
        if (cut || line_has_controls(line)) {
            XMSG(4, "** alias file %s: line %d %s, skipped", fname.c_str(), lineno,
                 cut ? "is too long" : "holds control characters");
            flush();
            continue;
        }
        if (line.empty()) continue;
        if (line[0] == '#') {
            flush();
            continue;
        }
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (continuation && !open) continue;
        qn::strip_spaces(line);
        trim_controls(line);
        if (line.empty()) continue;
        if (continuation) {
            if (entry.size() + line.size() > kAliasLineMax) {
                XMSG(4,
                     "** alias file %s: line %d makes its alias longer than %d characters, "
                     "ignored",
                     fname.c_str(), lineno, static_cast<int>(kAliasLineMax));
                continue;
            }
            entry += line;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;  // the open entry stays open
        flush();
        entry = std::move(line);
        namelen = colon;
        open = true;
    }
    flush();
    return 1;
}

void alias_init_old(int) {
    alias_free_all();
    AliasState& s = alias_state();
    s.engine = 1;
    s.fingerprint = alias_fingerprint();
    const std::string path = alias_workfile(kAliasCopy);
    const std::string tmp = alias_workfile(kAliasCopyTmp);
    // A copy still syncing is given up for this one (its name is taken over).
    if (CS().waiting) {
        CS().retired.emplace_back(CS().gen, std::move(CS().f));
        CS().waiting = false;
    }
    FILE* f = FOPEN_M(tmp.c_str(), "w");
    if (!f) {
        XMSG(4, "*** Error *** cannot open copy of alias file (%s):%s", tmp.c_str(),
             strerror(errno));
        return;
    }
    CopyWriter w;
    w.f = f;
    put_entry(w, "Postmaster", qn::qnc_get(qn::M_SYSADMIN), "");
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE, n);
        if (!v) break;
        if (!*v || find_record(v)) continue;
        const long now = qn::lib_gmtime();
        const int ok = alias_readfile(v, "", w);
        O().first_file.push_back(file_record{v, ok ? now : -1});
    }
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, n);
        if (!v) break;
        if (find_record(v)) continue;
        const std::vector<std::string> words = alias_words(v);
        const long now = qn::lib_gmtime();
        const int ok = words.size() >= 2 ? alias_readfile(words[1], words[0], w) : 0;
        O().first_file.push_back(file_record{v, ok ? now : -1});
    }
    alias_quarncast(w);
    if (!finish_copy(qn::MonFile(f), w.bad, tmp, path)) {
        forget_aliases();
        return;
    }
    O().built = 1;
}

void alias_reload_old(time_t since, int force) {
    AliasState& s = alias_state();
    bool due = !O().built || s.engine != 1 || (force && s.fingerprint != alias_fingerprint());
    for (int n = 0; !due; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE, n);
        if (!v) break;
        if (*v) due = file_due(v, find_record(v));
    }
    for (int n = 0; !due; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, n);
        if (!v) break;
        const std::vector<std::string> words = alias_words(v);
        if (words.size() >= 2) due = file_due(words[1], find_record(v));
    }
    const std::string lists = alias_listsfile();
    if (!due && !lists.empty()) {
        qn::MonFile f(FOPEN_M(lists.c_str(), "r"));
        const int found = f ? 1 : 0;
        if (f && qn::file_mod(f.get()) >= static_cast<long>(since)) due = true;
        if (found != O().founddl) due = true;
    }
    if (due) alias_init_old(1);
}

int get_alias_old(std::string& name, std::string& out, const char* domain) {
    out.clear();
    if (qn::iequal(name, "postmaster")) name = "Postmaster";
    const std::string asked = domain ? qn::lower(domain) : "";
    const auto& chain = O().hash_table[static_cast<size_t>(hash_number(name))];
    if (chain.empty()) return 0;
    // The copy the offsets belong to: the new one while its sync is on its
    // way, at its own name afterwards.
    const std::string path = alias_workfile(CS().waiting ? kAliasCopyTmp : kAliasCopy);
    qn::MonFile f(FOPEN_M(path.c_str(), "r"));
    if (!f) {
        XMSG(4, "** Couldn't open aliasfile %s", path.c_str());
        return 0;
    }
    std::string line;
    bool cut = false, exact_taken = false;
    for (const hash_entry& e : chain) {
        if (fseek(f.get(), e.offset, SEEK_SET) != 0) continue;
        if (!read_line_bounded(f.get(), line, kAliasLineMax + 2, cut)) continue;
        trim_controls(line);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view ename = std::string_view(line).substr(0, colon);
        if (!qn::iequal(ename, name)) continue;
        const bool ok = !domain ? e.dom.empty()
                        : asked == kAliasAnyDomain
                            ? true
                            : !e.dom.empty() && qn::lib_matchdom(e.dom, asked);
        if (!ok) continue;
        const bool exact = ename == name;
        if (exact_taken && !exact) continue;
        if (exact) exact_taken = true;
        size_t t = line.find_first_not_of(" \t", colon + 1);
        const std::string_view targets =
            t == std::string::npos ? std::string_view() : std::string_view(line).substr(t);
        if (out.size() + 1 + targets.size() > kAliasLineMax) {
            XMSG(4, "** alias (%s) is longer than %d characters, the rest is ignored", name.c_str(),
                 static_cast<int>(kAliasLineMax));
            break;
        }
        if (!out.empty()) out += ',';
        out.append(targets);
    }
    // A target domain without a dot may take the suffix of the domain file
    // whose wildcard names it.
    const size_t at = out.find('@');
    if (at != std::string::npos && out.find('.', at + 1) == std::string::npos) {
        const std::string rest = out.substr(at + 1);
        for (int n = 0;; n++) {
            const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, n);
            if (!v) break;
            const std::vector<std::string> words = alias_words(v);
            if (words.size() < 3 || !qn::lib_matchdom(words[0], rest)) continue;
            if (words[2][0] != '.') out += '.';
            out += words[2];
            break;
        }
    }
    return out.empty() ? 0 : 1;
}

}  // namespace mta
