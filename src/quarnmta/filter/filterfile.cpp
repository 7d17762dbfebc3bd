// filterfile.cpp - the filter file of accept and reject patterns.
//
// One rule per line: an action (accept, reject and their _case and _nocase
// forms), a part (a header name, "body" or "attachment") and a pattern.
// Header rules are chained by the first letter of their header name, body
// rules by a letter-case-blind hash of their first three bytes, so a data
// line is checked against the few rules that can match it; attachment rules
// are tried against the name of every attached part.  Rules are numbered in
// file order, and over a whole message the matching rule latest in the file
// counts, whether it accepts or rejects.
//
// Owns the rule tables, which filter_init replaces as a whole; the channel
// keeps its hit in filterhit (signed rule number) and filterdat.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr const char* kDefaultFile = "/etc/qnfilter.txt";
constexpr const char* kDashes = "-------------------------------------------------";
constexpr int kListAttachFloor = 450;

struct FilterUnit {
    std::vector<std::forward_list<filter>> hfilters =
        std::vector<std::forward_list<filter>>(kHeaderChains);
    std::vector<std::forward_list<filter>> bfilters =
        std::vector<std::forward_list<filter>>(kBodyChains);
    std::forward_list<attachmentfilter> attach1;
    int count = 0;
    int active = 0;
    std::string attrule;            // cmd_attrulestring's text
    std::vector<std::string> held;  // lines said before the log was open
};

FilterUnit& F() {
    static FilterUnit u;
    return u;
}

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
    return out;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string starred(std::string_view p) {
    std::string out(p);
    if (out.empty() || out.front() != '*') out.insert(0, 1, '*');
    if (out.back() != '*') out += '*';
    return out;
}

// The action words, and what each means for each kind of rule.
enum class Action { none, accept, reject, accept_case, reject_case, accept_nocase, reject_nocase };

Action action_of(std::string_view w) {
    static const std::pair<const char*, Action> kWords[] = {
        {"accept", Action::accept},
        {"reject", Action::reject},
        {"accept_case", Action::accept_case},
        {"reject_case", Action::reject_case},
        {"accept_nocase", Action::accept_nocase},
        {"reject_nocase", Action::reject_nocase},
    };
    for (const auto& [word, a] : kWords)
        if (iequal(w, word)) return a;
    return Action::none;
}

bool is_reject(Action a) {
    return a == Action::reject || a == Action::reject_case || a == Action::reject_nocase;
}

// One line of the file into the tables of u; false when it is no rule.
bool load_line(FilterUnit& u, std::string_view line) {
    size_t aend = line.find(' ');
    if (aend == std::string_view::npos) aend = line.find('\t');
    if (aend == std::string_view::npos) return false;
    const Action act = action_of(line.substr(0, aend));
    if (act == Action::none) return false;
    size_t p = line.find_first_not_of(" \t", aend);
    if (p == std::string_view::npos) return false;
    const size_t pend = line.find(' ', p);
    if (pend == std::string_view::npos) return false;
    const std::string_view part = line.substr(p, pend - p);
    const std::string_view pattern = line.substr(pend + 1);
    if (part.empty() || pattern.size() < 3) return false;

    const int num = ++u.count;
    if (iequal(part, "attachment")) {
        attachmentfilter a;
        a.accept = !is_reject(act);
        a.nocase = act == Action::accept_case || act == Action::reject_case ? 0 : 1;
        a.string = starred(pattern);
        if (a.nocase) a.string = lowered(a.string);
        a.rulenum = num;
        u.attach1.push_front(std::move(a));
        return true;
    }
    if (iequal(part, "body")) {
        // Accept rules of the body only use up their number.
        if (!is_reject(act)) return true;
        filter f;
        f.accept = 0;
        f.num = num;
        f.nc = act == Action::reject_case ? 0 : 1;
        f.rule = std::string(pattern);
        f.len = static_cast<int>(f.rule.size());
        const auto* b = reinterpret_cast<const unsigned char*>(f.rule.data());
        u.bfilters[static_cast<size_t>(body_hash(b[0], b[1], b[2]))].push_front(std::move(f));
        return true;
    }
    filter f;
    f.part = std::string(part);
    if (f.part.back() != ':') f.part += ':';
    f.nc = act == Action::accept_nocase || act == Action::reject_nocase ? 1 : 0;
    f.accept = is_reject(act) ? 0 : 1;
    f.num = num;
    if (pattern.size() >= 2 && pattern.front() == '"' && pattern.back() == '"')
        f.rule = std::string(pattern.substr(1, pattern.size() - 2));
    else
        f.rule = starred(pattern);
    if (f.nc) f.rule = lowered(f.rule);
    f.len = static_cast<int>(f.rule.size()) - 2;
    u.hfilters[lower(static_cast<unsigned char>(f.part[0]))].push_front(std::move(f));
    return true;
}

std::string describe(const filter& f) {
    std::string d = f.part.empty()
                        ? std::string(f.accept ? "accept" : "reject") + " body " + f.rule
                        : std::string(f.accept ? "accept " : "reject ") + f.part + " " + f.rule;
    if (d.size() > kFilterDatMax) d.resize(kFilterDatMax);
    return d;
}

bool header_hit(const filter& f, std::string_view value, const std::string& lvalue) {
    if (f.rule.find("$BLANK") != std::string::npos || f.rule.find("$blank") != std::string::npos)
        return value.empty();
    if (static_cast<int>(value.size()) < f.len) return false;
    return qn::domatch(f.nc ? std::string_view(lvalue) : value, f.rule) != 0;
}

const char* case_note(int nocase) { return nocase ? " (case insensitive)" : " (case sensitive)"; }

std::string fmt_num(int n) {
    char b[24];
    snprintf(b, sizeof b, "%4d", n);
    return b;
}

std::string header_entry(const filter& f) {
    return fmt_num(f.num) + (f.accept ? ": accept " : ": reject ") + f.part + " " + f.rule +
           case_note(f.nc);
}
std::string body_entry(const filter& f) {
    return fmt_num(f.num) + ": reject body " + f.rule + case_note(f.nc);
}
std::string attach_entry(const attachmentfilter& a) {
    return fmt_num(a.rulenum) + (a.accept ? ": accept attachment " : ": reject attachment ") +
           a.string + case_note(a.nocase);
}

}  // namespace

int body_hash(unsigned char b0, unsigned char b1, unsigned char b2) {
    return ((b0 & 0xDF) + (b1 & 0xDF) * 64 + (b2 & 0xDF) * 256) % kBodyChains;
}

void filter_free() {
    FilterUnit& u = F();
    for (auto& c : u.hfilters) c.clear();
    for (auto& c : u.bfilters) c.clear();
    u.attach1.clear();
    u.count = 0;
}

int filter_count() { return F().count; }

int filter_attachrules() { return F().attach1.empty() ? 0 : 1; }

namespace {

// The load's own lines: start-up loads the file before the log is open,
// and those lines wait for it (filter_log_held).
template <typename... Args>
void say(const char* fmt, Args... args) {
    if (!qn::log_main_stream() && !qn::log_flags().flush) {
        char buf[600];
        snprintf(buf, sizeof buf, fmt, args...);
        if (F().held.size() < 20) F().held.push_back(buf);
        return;
    }
    XMSG(4, fmt, args...);
}

// Reads the rules of the open file f into u; false on a read error.
bool read_rules(FILE* f, const char* path, FilterUnit& u) {
    std::string line;
    bool toolong = false;
    int ch;
    // Lines are taken whole however long (a long pattern never becomes a
    // second rule); a line past the bound is no rule at all.
    while ((ch = getc(f)) != EOF) {
        if (ch != '\n') {
            if (line.size() < kFilterLineMax)
                line += static_cast<char>(ch);
            else
                toolong = true;
            continue;
        }
        if (toolong)
            XMSG(4, "*** Warning *** Filter file %s: a line longer than %zu characters is ignored",
                 path, kFilterLineMax);
        else
            load_line(u, line);
        line.clear();
        toolong = false;
    }
    if (ferror(f)) return false;
    if (!line.empty() && !toolong) load_line(u, line);
    return true;
}

}  // namespace

int filter_read(const char* path) {
    if (!path || !path[0]) return 0;
    FILE* f = FOPEN_M(path, "r");
    if (!f) return 0;
    const int before = F().count;
    read_rules(f, path, F());
    FCLOSE_M(f);
    return F().count > before ? 1 : 0;
}

int filter_init(const char* path, int) {
    // The tables are built anew and replace the ones held only once the
    // whole file was read: a file that is there but cannot be read keeps
    // the rules in force; only a file that is gone means no rules.
    const char* file = path && path[0] ? path : kDefaultFile;
    FilterUnit& u = F();
    FILE* f = FOPEN_M(file, "r");
    if (!f && errno == ENOENT) {
        filter_free();
        u.active = 0;
        say("** Filter file %s does not exist: no filter rules", file);
        return 0;
    }
    FilterUnit fresh;
    const bool ok = f && read_rules(f, file, fresh);
    const int err = errno;
    if (f) FCLOSE_M(f);
    if (!ok) {
        say("*** Warning *** Filter file %s could not be read (%s): %d filter rules stay in force",
            file, strerror(err), u.count);
        return u.active;
    }
    fresh.active = fresh.count > 0 ? 1 : 0;
    u.hfilters.swap(fresh.hfilters);
    u.bfilters.swap(fresh.bfilters);
    u.attach1.swap(fresh.attach1);
    u.count = fresh.count;
    u.active = fresh.active;
    if (u.active)
        say("** Loaded %d filter rules from %s", u.count, file);
    else
        say("** Filter file %s holds no filter rules", file);
    return u.active;
}

void filter_log_held() {
    std::vector<std::string> held;
    held.swap(F().held);
    for (const std::string& t : held) XMSG(4, "%s", t.c_str());
}

int dospam() { return F().active; }

int filter_checkline(std::string_view line, int body, std::string* desc) {
    FilterUnit& u = F();
    const filter* best = nullptr;
    if (!body) {
        if (line.empty()) {
            if (desc) desc->clear();
            return 0;
        }
        const auto& chain = u.hfilters[lower(static_cast<unsigned char>(line[0]))];
        const size_t colon = line.find(':');
        if (!chain.empty() && colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon + 1);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            std::string lvalue;
            bool lowered_done = false;
            for (const filter& f : chain) {
                if (!iequal(f.part, name)) continue;
                if (f.nc && !lowered_done) {
                    lvalue = lowered(value);
                    lowered_done = true;
                }
                if (header_hit(f, value, lvalue) && (!best || f.num > best->num)) best = &f;
            }
        }
    } else {
        const auto* b = reinterpret_cast<const unsigned char*>(line.data());
        for (size_t i = 0; i + 3 <= line.size(); i++) {
            const auto& chain =
                u.bfilters[static_cast<size_t>(body_hash(b[i], b[i + 1], b[i + 2]))];
            for (const filter& f : chain) {
                const size_t len = static_cast<size_t>(f.len);
                if (len > line.size() - i) continue;
                const std::string_view at = line.substr(i, len);
                const bool hit = f.nc ? iequal(at, f.rule) : at == f.rule;
                if (hit && (!best || f.num > best->num)) best = &f;
            }
        }
    }
    if (!best) {
        if (desc) desc->clear();
        return 0;
    }
    if (desc) *desc = describe(*best);
    return best->accept ? best->num : -best->num;
}

void cmd_filterline(int c, const char* line) {
    if (line) cmd_filterline(c, std::string_view(line));
}

void cmd_filterline(int c, std::string_view line) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    ChanContent& m = ch->content;
    // The lines of an attachment or of a part that is not text are no body
    // text; every text part is, wherever it stands in the message.
    if (m.gothdr && !mime_bodyrules(c)) return;
    std::string desc;
    const int hit = filter_checkline(line, m.gothdr, &desc);
    if (hit == 0 || std::abs(hit) <= std::abs(m.filterhit)) return;
    m.filterhit = hit;
    snprintf(m.filterdat, sizeof m.filterdat, "%s", desc.c_str());
}

void cmd_checkattachname(int c, std::string_view name) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    const std::string exact(name.substr(0, 999));
    const std::string low = lowered(exact);
    const attachmentfilter* reject = nullptr;
    bool accepted = false;
    for (const attachmentfilter& a : F().attach1) {
        if (!qn::match_wild_s(a.string, a.nocase ? low : exact)) continue;
        if (a.accept)
            accepted = true;
        else if (!reject)
            reject = &a;
    }
    if (reject && !accepted) ch->content.mime.mimebadattach = reject->rulenum;
}

const char* cmd_attrulestring(int rule) {
    FilterUnit& u = F();
    for (const attachmentfilter& a : u.attach1)
        if (a.rulenum == rule) {
            u.attrule =
                std::string(a.accept ? "accept attachment " : "reject attachment ") + a.string;
            if (u.attrule.size() > 255) u.attrule.resize(255);
            return u.attrule.c_str();
        }
    return "(unknown)";
}

std::vector<std::string> filter_listing(std::string_view arg) {
    FilterUnit& u = F();
    std::vector<std::string> out;
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos) {
        const int n = atoi(std::string(arg.substr(0, 9)).c_str());
        for (const auto& chain : u.hfilters)
            for (const filter& f : chain)
                if (f.num == n) {
                    out.push_back(fmt_num(f.num) + (f.accept ? ": accept " : ": reject ") + f.part +
                                  " \"" + f.rule + "\"" + case_note(f.nc));
                    return out;
                }
        for (const auto& chain : u.bfilters)
            for (const filter& f : chain)
                if (f.num == n) {
                    out.push_back(body_entry(f));
                    return out;
                }
        for (const attachmentfilter& a : u.attach1)
            if (a.rulenum == n) {
                out.push_back(attach_entry(a));
                return out;
            }
        out.push_back("There does not appear to be a rule with that number");
        return out;
    }
    std::string pat(arg.substr(0, 200));
    if (!pat.empty() && pat.find('*') == std::string::npos) pat = "*" + pat + "*";
    auto shown = [&](const std::string& rule) {
        return pat.empty() || qn::match_wild_s(pat, rule);
    };
    out.push_back("");
    out.push_back("Active Filters");
    out.push_back(kDashes);
    if (u.count == 0) {
        out.push_back("None");
        out.push_back(kDashes);
        return out;
    }
    auto too_many = [&out] {
        out.push_back("");
        out.push_back("Only the first 500 filters could be shown");
    };
    int n = 0;
    for (const auto& chain : u.hfilters) {
        for (const filter& f : chain)
            if (shown(f.rule)) {
                out.push_back(header_entry(f));
                n++;
            }
        if (n > kListMax) {
            too_many();
            out.push_back(kDashes);
            return out;
        }
    }
    for (const auto& chain : u.bfilters) {
        for (const filter& f : chain)
            if (shown(f.rule)) {
                out.push_back(body_entry(f));
                n++;
            }
        if (n > kListMax) {
            too_many();
            break;
        }
    }
    if (n > kListAttachFloor) n = kListAttachFloor;
    for (const attachmentfilter& a : u.attach1) {
        if (!shown(a.string)) continue;
        out.push_back(attach_entry(a));
        if (++n > kListMax) {
            too_many();
            break;
        }
    }
    out.push_back(kDashes);
    return out;
}

void show_filters(int c, const char* arg) {
    for (const std::string& line : filter_listing(arg ? arg : ""))
        qn::tcp_write_s(c, qn::printable(line) + "\r\n");
}

}  // namespace mta
