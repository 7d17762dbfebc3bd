// alias.cpp - the alias engines: the choice between them, the list aliases
// both make from lists.dat, and the second engine (see alias.h).
//
// Owns the tables of both engines (alias_internal.h); the first engine's
// building, reloading and lookups live in alias_old.cpp.  The second engine
// keeps one record per alias file, in the order the files were read, each
// with the domains it serves and 1024 buckets of entries, and one record
// per list domain for the list aliases.  A lookup asks the file records in
// that order and answers from the first that holds the name, then from the
// list aliases, and for "postmaster" without a domain falls back on the
// administrator, as the first engine's built-in entry does.
//
// lists.dat is read as the list server reads it, because the drop files the
// list aliases name must be the very files the list server takes in: the
// domain of a name written "list@domain" wins over a "domain" line, a
// list_global list's file has no domain prefix, and every address is hashed
// by its own name.  A name or domain that could not safely stand in a path
// leaves its list without aliases.
#include "quarnmta/commands/alias.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias_internal.h"
#include "quarnmta/commands/textline.h"
#include "quarnmta/engine/loops.h"
#include "shared/listdrop.h"
#include "shared/text.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_ALIAS;
constexpr std::size_t kAliasHashChars = 3;  // characters the second engine's bucket uses

AliasState& S() { return alias_state(); }

bool use_old_engine() { return qn::strcmpnc(qn::qnc_get(qn::M_USE_OLD_ALIAS), "false") != 0; }

void append_values(std::string& fp, int id) {
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(id, n);
        if (!v) break;
        fp += v;
        fp += '\x1f';
    }
    fp += '\n';
}

std::string trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

AliasState& alias_state() {
    static AliasState s;
    return s;
}

void alias_free_all() {
    AliasState& s = S();
    for (auto& chain : s.old.hash_table) chain.clear();
    s.old.first_file.clear();
    s.old.built = 0;
    s.neu.first_file.clear();
    s.neu.lists.clear();
    s.engine = 0;
}

void alias_reset_for_test() {
    alias_free_all();
    S().old.founddl = 0;
    S().fingerprint.clear();
}

// --- shared helpers ---------------------------------------------------------------

std::vector<std::string> alias_words(std::string_view v) {
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = v.find_first_not_of(" \t", p)) != std::string_view::npos) {
        size_t e = v.find_first_of(" \t", p);
        if (e == std::string_view::npos) e = v.size();
        out.emplace_back(v.substr(p, e - p));
        p = e;
    }
    return out;
}

std::string alias_fingerprint() {
    std::string fp = use_old_engine() ? "old\n" : "new\n";
    for (int id : {qn::M_ALIAS_FILE, qn::M_ALIAS_FILE_DOMAIN, qn::M_SYSADMIN, qn::M_WORK,
                   qn::I_QUARNCAST_PATH, qn::I_QUARNCAST_DROP_PATH, qn::I_QUARNCAST_ROBOT,
                   qn::M_DROP_PATH, qn::M_HASH_SPOOL, qn::M_INVALID_CHARS})
        append_values(fp, id);
    return fp;
}

// Each loop builds its own copy: its offsets are its own.
std::string alias_workfile(const char* name) {
    return loops_own_name(std::string(qn::qnc_get(qn::M_WORK)) + name);
}

std::string alias_listsfile() {
    const char* dir = qn::qnc_get(qn::I_QUARNCAST_PATH);
    if (!*dir) return "";
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    return path + kListsFile;
}

// --- the list definitions -------------------------------------------------------------

bool lists_safe_word(std::string_view s) {
    if (s.empty() || s[0] == '.') return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

namespace {

// A character of the name that the drop-file naming would escape, so that
// the server and the list server would disagree on the file's name.
bool has_invalid(std::string_view name) {
    const std::string invalid = qn::lower(qn::qnc_get(qn::M_INVALID_CHARS));
    for (char c : name) {
        const char l = qn::ascii_lower(c);
        if (invalid.find(l) != std::string::npos) return true;
    }
    return false;
}

// The lines of one list that its drop files depend on, as they stand.
struct Pending {
    std::string list, domain, global;
};

}  // namespace

void lists_parse(FILE* f, const char* fname, ListsDat& out) {
    out = ListsDat{};
    std::vector<Pending> lists;
    std::string line;
    bool cut = false;
    int lineno = 0;
    while (read_line_bounded(f, line, kListsLineMax, cut)) {
        lineno++;
        if (cut) {
            XMSG(4, "** %s: line %d is longer than %d characters, skipped", fname, lineno,
                 static_cast<int>(kListsLineMax));
            continue;
        }
        trim_controls(line, true);
        if (line_has_controls(line)) continue;
        const size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        const size_t e = line.find_first_of(" \t", p);
        const std::string word = line.substr(p, e == std::string::npos ? e : e - p);
        const std::string value = e == std::string::npos ? "" : trimmed(line.substr(e + 1));
        if (qn::iequal(word, "list")) {
            lists.push_back(Pending{value, "", ""});
        } else if (qn::iequal(word, "domain")) {
            if (!lists.empty()) lists.back().domain = value;
        } else if (qn::iequal(word, "list_global")) {
            if (!lists.empty()) lists.back().global = value;
        } else if (qn::iequal(word, "drop_path")) {
            if (value.find_first_of(",;") != std::string::npos) {
                // The directory stands in alias targets, which split there.
                XMSG(4, "** %s: line %d: drop_path (%s) holds ',' or ';', ignored", fname, lineno,
                     value.c_str());
            } else if (!value.empty()) {
                out.drop_path = value;
                if (value.back() != '/' && value.back() != '\\') out.drop_path += '/';
            }
        }
    }
    for (const Pending& n : lists) {
        const qn::ListDropName named = qn::list_drop_name(n.list, n.domain, n.global);
        ListDef d{named.name, named.domain, named.global};
        if (!lists_safe_word(d.name) || has_invalid(d.name)) {
            XMSG(4, "** %s: list (%s) has no aliases: its name cannot name a drop file", fname,
                 d.name.c_str());
            continue;
        }
        if (!d.domain.empty() && !lists_safe_word(d.domain)) {
            XMSG(4, "** %s: list (%s) has no aliases: its domain (%s) cannot name a drop file",
                 fname, d.name.c_str(), d.domain.c_str());
            continue;
        }
        out.lists.push_back(std::move(d));
    }
}

std::string lists_dropdir(const ListsDat& l) { return qn::list_drop_base(l.drop_path); }

std::string lists_target(const std::string& dropdir, const ListDef& def,
                         const std::string& address) {
    return qn::list_drop_file(dropdir, qn::ListDropName{def.name, def.domain, def.global}, address);
}

// --- dispatch -----------------------------------------------------------------------

void alias_init(int reload) {
    if (use_old_engine())
        alias_init_old(reload);
    else
        alias_init_new(reload);
}

void alias_reload(time_t since, int force) {
    if (use_old_engine())
        alias_reload_old(since, force);
    else
        alias_reload_new(since, force);
}

int get_alias(std::string& name, std::string& out, const char* domain) {
    switch (S().engine) {
        case 1:
            return get_alias_old(name, out, domain);
        case 2:
            return get_alias_new(name, out, domain);
        default:
            out.clear();
            return 0;
    }
}

// --- the second engine --------------------------------------------------------------

int alias_hash_new(const std::string& name) {
    unsigned h = 0;
    const size_t n = name.size() < kAliasHashChars ? name.size() : kAliasHashChars;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(qn::ascii_lower(name[i]));
        h = h * 31 + c;
    }
    return static_cast<int>(h & (ALIAS_BUCKETS - 1));
}

void alias_process_line_new(alias_file& rec, const std::string& line) {
    if (line.empty() || line[0] == '#') return;  // a comment leaves the entry open
    if (line[0] == ' ' || line[0] == '\t') {
        if (!rec.open) return;
        const size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos) return;
        if (rec.open->alias.size() + 2 + (line.size() - p) > kAliasLineMax) {
            XMSG(4, "** alias (%s) in %s is longer than %d characters, the rest is ignored",
                 rec.open->name.c_str(), rec.filename.c_str(), static_cast<int>(kAliasLineMax));
            return;
        }
        rec.open->alias += ", ";
        rec.open->alias.append(line, p, std::string::npos);
        return;
    }
    const size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : trimmed(line.substr(0, colon));
    if (name.empty()) {
        alias_close_entry(rec);
        return;
    }
    const size_t p = line.find_first_not_of(" \t", colon + 1);
    auto& bucket = rec.aliases[static_cast<size_t>(alias_hash_new(name))];
    bucket.push_front(alias_entry{std::move(name), p == std::string::npos ? "" : line.substr(p)});
    rec.open = &bucket.front();
}

namespace {

void add_domain(alias_file& rec, const std::string& domain) {
    for (const std::string& d : rec.domains)
        if (d == domain) return;
    rec.domains.push_back(domain);
}

void alias_readfile_new(const std::string& fname, const std::string& domain) {
    for (auto& rec : S().neu.first_file)
        if (rec->filename == fname) {
            add_domain(*rec, domain);
            return;
        }
    qn::MonFile f(FOPEN_M(fname.c_str(), "r"));
    if (!f) {
        XMSG(4, "***ERROR*** Could not open alias file %s to read. %s", fname.c_str(),
             strerror(errno));
        return;
    }
    auto rec = std::make_unique<alias_file>();
    rec->filename = fname;
    rec->domains.push_back(domain);
    rec->modtime = qn::file_mod(f.get());
    std::string line;
    bool cut = false;
    int lineno = 0;
    while (read_line_bounded(f.get(), line, kAliasLineMax, cut)) {
        lineno++;
        trim_controls(line);
        if (cut || line_has_controls(line)) {
            XMSG(4, "** alias file %s: line %d %s, skipped", fname.c_str(), lineno,
                 cut ? "is too long" : "holds control characters");
            alias_close_entry(*rec);
            continue;
        }
        if (line.empty()) continue;
        alias_process_line_new(*rec, line);
    }
    alias_close_entry(*rec);
    S().neu.first_file.push_back(std::move(rec));
}

alias_file& list_record(const std::string& domain) {
    for (auto& rec : S().neu.lists)
        if (!rec->domains.empty() && rec->domains[0] == domain) return *rec;
    auto rec = std::make_unique<alias_file>();
    rec->domains.push_back(domain);
    S().neu.lists.push_back(std::move(rec));
    return *S().neu.lists.back();
}

void list_entry(alias_file& rec, const std::string& name, std::string target) {
    rec.aliases[static_cast<size_t>(alias_hash_new(name))].push_front(
        alias_entry{name, std::move(target)});
}

void alias_quarncast_new() {
    const std::string path = alias_listsfile();
    if (path.empty()) return;
    qn::MonFile f(FOPEN_M(path.c_str(), "r"));
    if (!f) {
        XMSG(4, "** Couldn't open %s to read: %s", path.c_str(), strerror(errno));
        return;
    }
    ListsDat l;
    lists_parse(f.get(), path.c_str(), l);
    const std::string dir = lists_dropdir(l);
    for (const ListDef& d : l.lists) {
        alias_file& rec = list_record(d.domain.empty() ? kAliasHostDomains : qn::lower(d.domain));
        for (const char* suffix : {"", "-request", "-bounce"}) {
            const std::string name = d.name + suffix;
            std::string target = lists_target(dir, d, name);
            if (target.empty()) {
                XMSG(4, "** %s: no drop file for list address (%s)", path.c_str(), name.c_str());
                continue;
            }
            list_entry(rec, name, std::move(target));
        }
    }
    // The robot serves every list, whatever domain the file ended with.
    const std::string robot = qn::list_robot();
    const std::string robot_file = qn::list_robot_drop_file(dir);
    if (lists_safe_word(robot) && !robot_file.empty())
        list_entry(list_record(kAliasHostDomains), robot, robot_file);
    else
        XMSG(4, "** quarncast_robot (%s) cannot name a drop file", robot.c_str());
}

bool qualifies(const alias_file& rec, const char* domain, const std::string& asked) {
    for (const std::string& d : rec.domains) {
        if (!domain) {
            if (d == kAliasHostDomains) return true;
        } else if (asked == kAliasAnyDomain) {
            return true;
        } else if (d != kAliasHostDomains && qn::lib_matchdom(d, asked)) {
            return true;
        }
    }
    return false;
}

// The answer of one record: the entries spelled as asked when there are
// any, else those spelled like the first differently-cased one.
std::string collect(const alias_file& rec, const std::string& name) {
    std::string out, spelling;
    bool exact_seen = false;
    for (const alias_entry& e : rec.aliases[static_cast<size_t>(alias_hash_new(name))]) {
        if (!qn::iequal(e.name, name)) continue;
        if (e.name == name) {
            if (!exact_seen) out.clear();
            exact_seen = true;
        } else if (exact_seen) {
            continue;
        } else if (spelling.empty()) {
            spelling = e.name;
        } else if (e.name != spelling) {
            continue;
        }
        if (out.size() + 2 + e.alias.size() > kAliasLineMax) {
            XMSG(4, "** alias (%s) is longer than %d characters, the rest is ignored", name.c_str(),
                 static_cast<int>(kAliasLineMax));
            break;
        }
        if (!out.empty()) out += ", ";
        out += e.alias;
    }
    return out;
}

}  // namespace

void alias_init_new(int) {
    alias_free_all();
    AliasState& s = S();
    s.engine = 2;
    s.fingerprint = alias_fingerprint();
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE, n);
        if (!v) break;
        if (*v) alias_readfile_new(v, kAliasHostDomains);
    }
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, n);
        if (!v) break;
        const std::vector<std::string> w = alias_words(v);
        if (w.size() < 2) continue;
        alias_readfile_new(w[1], qn::lower(w[0]));
    }
    alias_quarncast_new();
}

void alias_reload_new(time_t, int) { alias_init_new(1); }

int get_alias_new(std::string& name, std::string& out, const char* domain) {
    out.clear();
    const std::string asked = domain ? qn::lower(domain) : "";
    for (const auto* list : {&S().neu.first_file, &S().neu.lists}) {
        for (const auto& rec : *list) {
            if (!qualifies(*rec, domain, asked)) continue;
            out = collect(*rec, name);
            if (!out.empty()) return 1;
        }
    }
    if ((!domain || asked == kAliasAnyDomain) && qn::iequal(name, "postmaster")) {
        out = qn::qnc_get(qn::M_SYSADMIN);
        return out.empty() ? 0 : 1;
    }
    return 0;
}

}  // namespace mta
