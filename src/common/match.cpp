// match.cpp - wildcard, IP and address matching, and the domain classes.
//
// The matchers are pure functions on text.  The unit owns four tables,
// rebuilt at start-up and reload from the settings:
//   - the local-domain table: every host_domain value (and names learnt at
//     run time), hashed on the product of the first two characters, with the
//     names that start with a '*' in one extra bucket;
//   - the virtual-domain table, one record per vdomain line, hashed the same
//     way, and beside it the records whose suffix is an IP literal, hashed on
//     the first octet (lib_find_ipvdomain);
//   - the fast IP tables of ban_ip and forward_from_ip, hashed on the last
//     octet, which the server consults for every connection and every relay
//     decision.
// A fast table keeps plain values (no '*', '-', '!' or '\') in the buckets,
// where equality with the address is exactly what lib_matchip would decide,
// and every other value in one extra list that is matched with lib_matchip,
// so the table answers as the plain list of values would.
#include "common/match.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <memory>
#include <vector>

#include "common/profile.h"
#include "conf/qnconf.h"
#include "shared/text.h"

namespace qn {

namespace {

constexpr int kDomBuckets = 256;  // plus one bucket of wildcard names
constexpr int kDomWildBucket = 256;
constexpr int kVdomBuckets = 256;
constexpr int kFastBuckets = 256;  // plus one list of patterns
constexpr int kFastPatterns = 256;

struct DomEntry {
    bool primary = false;  // the first host_domain value
    bool wild = false;     // the name holds a '*'
    std::string name;      // lower case, an IP literal without brackets
};

struct VdomList {
    std::string domain;    // lower case
    std::string suffixip;  // suffix or IP address of the line
    std::string prefix;    // user-name prefix of the domain
    std::string drop;      // drop directory of the domain
    bool isip = false;     // suffixip is an IP literal
};

struct FastHead {
    int setting = 0;
    std::array<std::vector<std::string>, kFastBuckets + 1> entries;
};

struct MatchState {
    std::array<std::vector<DomEntry>, kDomBuckets + 1> domtable;
    std::vector<std::string> primaries;  // names added as primary
    std::array<std::forward_list<VdomList>, kVdomBuckets> vdomtable;
    std::array<std::vector<const VdomList*>, kVdomBuckets> vdomtableip;
    std::vector<std::unique_ptr<FastHead>> fast;
};

MatchState& st() {
    static MatchState s;
    return s;
}

// A lower-cased copy, bounded like the fixed name buffers of the matchers.
std::string lower_copy(std::string_view s, std::size_t max = kMatchNameMax) {
    return lower(s.substr(0, max));
}

// Value of the leading decimal digits (0 when none), saturated well above
// any octet so that long digit runs cannot overflow.
long lead_num(std::string_view s) {
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        if (v < 1000000) v = v * 10 + (c - '0');
    }
    return v;
}

int dom_bucket(std::string_view name) {
    const auto c0 = name.empty() ? 0u : static_cast<unsigned char>(name[0]);
    const auto c1 = name.size() < 2 ? 0u : static_cast<unsigned char>(name[1]);
    return static_cast<int>((c0 * c1) % kDomBuckets);
}

int fast_bucket(std::string_view ip) {
    const std::size_t dot = ip.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? ip : ip.substr(dot + 1);
    return static_cast<int>(lead_num(last) % kFastBuckets);
}

// One bracketed set of the full matcher, starting at pat[i] == '['.  Sets
// next to the index after the set and returns whether c is matched.
bool match_set(std::string_view pat, std::size_t i, char c, std::size_t& next) {
    ++i;
    bool negate = false;
    if (i < pat.size() && pat[i] == '^') {
        negate = true;
        ++i;
    }
    bool found = false, first = true, have_prev = false;
    signed char prev = 0;
    const auto sc = static_cast<signed char>(c);
    while (i < pat.size()) {
        const char m = pat[i];
        if (m == ']' && !first) {
            ++i;
            break;
        }
        if (m == '-' && !first && have_prev && i + 1 < pat.size() && pat[i + 1] != ']') {
            const auto hi = static_cast<signed char>(pat[i + 1]);
            if (prev <= sc && sc <= hi) found = true;
            prev = hi;  // the upper end starts a following range
            i += 2;
            continue;
        }
        if (m == c) found = true;
        prev = static_cast<signed char>(m);
        have_prev = true;
        first = false;
        ++i;
    }
    next = i;
    return found != negate;
}

// The wildcard walk shared by the full and the simple matcher.  Every
// element other than '*' takes exactly one character of the text, so it is
// enough to go back to the last star and let it take one more character:
// the answer is that of trying every later position, without the
// exponential cost of nested retries.
int wild_walk(std::string_view pat, std::string_view text, bool full) {
    const std::size_t npos = std::string_view::npos;
    std::size_t p = 0, t = 0, star_p = npos, star_t = 0;
    for (;;) {
        if (p < pat.size() && pat[p] == '*') {
            while (p < pat.size() && pat[p] == '*') ++p;
            if (p == pat.size()) return 1;
            star_p = p;
            star_t = t;
            continue;
        }
        if (t == text.size()) return p == pat.size() ? 1 : 0;
        bool ok = false;
        std::size_t next = p + 1;
        if (p < pat.size()) {
            const char m = pat[p];
            if (m == '\\') {
                if (p + 1 < pat.size()) {
                    ok = pat[p + 1] == text[t];
                    next = p + 2;
                }
            } else if (full && m == '?') {
                ok = true;
            } else if (full && m == '[') {
                ok = match_set(pat, p, text[t], next);
            } else {
                ok = m == text[t];
            }
        }
        if (ok) {
            p = next;
            ++t;
            continue;
        }
        if (star_p == npos) return 0;
        p = star_p;
        t = ++star_t;
    }
}

bool has_char(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The class word of a domain pattern: 0 none, else the index + 1 of
// "remote", "local", "hostdomains", "vdomains".
int class_word(std::string_view w) {
    if (w == "remote") return 1;
    if (w == "local") return 2;
    if (w == "hostdomains") return 3;
    if (w == "vdomains") return 4;
    return 0;
}

bool in_class(int word, std::string_view domain) {
    const int c = domain.empty() ? DOM_REMOTE : lib_isme(domain);
    switch (word) {
        case 1:
            return c == DOM_REMOTE;
        case 2:
            return c != DOM_REMOTE;
        case 3:
            return c == DOM_PRIMARY || c == DOM_LOCAL;
        case 4:
            return c == DOM_VIRTUAL;
        default:
            return false;
    }
}

const FastHead* find_fast(int id) {
    for (const auto& h : st().fast)
        if (h->setting == id) return h.get();
    return nullptr;
}

bool dom_entry_matches(const DomEntry& e, std::string_view name) {
    return e.wild ? match_wild_s(e.name, name) != 0 : e.name == name;
}

// Runs the getters on the global values, whatever block is selected.
class GlobalBlock {
  public:
    GlobalBlock() : saved_(qnc_get_did()) { qnc_set_did(0); }
    ~GlobalBlock() { qnc_set_did(saved_); }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

  private:
    int saved_;
};

}  // namespace

// --- wildcards -------------------------------------------------------------

int match_wild(std::string_view pattern, std::string_view text) {
    return wild_walk(pattern, text, true);
}

int domatch(std::string_view text, std::string_view pattern) {
    return wild_walk(pattern, text, true);
}

int match_wild_s(std::string_view pattern, std::string_view text) {
    return wild_walk(pattern, text, false);
}

// --- IP addresses ----------------------------------------------------------

int match_dash(std::string_view op, std::string_view octet) {
    if (op == "*") return 1;
    const long v = lead_num(octet);
    const std::size_t dash = op.find('-');
    if (dash == std::string_view::npos) return lead_num(op) == v ? 1 : 0;
    const std::string_view lo_s = op.substr(0, dash), hi_s = op.substr(dash + 1);
    const long lo = lo_s.empty() ? 0 : lead_num(lo_s);
    const long hi = hi_s.empty() ? 255 : lead_num(hi_s);
    return (lo <= v && v <= hi) ? 1 : 0;
}

int match_ip_range(std::string_view pattern, std::string_view addr) {
    addr = trim_blanks(addr);
    if (addr.empty()) return 0;
    if (pattern.find("..") != std::string_view::npos) return 0;
    if (addr.find("..") != std::string_view::npos) return 0;
    for (int i = 0; i < 4; ++i) {
        std::string_view po = pattern, ao = addr;
        if (i < 3) {
            const std::size_t pd = pattern.find('.'), ad = addr.find('.');
            if (pd == std::string_view::npos || ad == std::string_view::npos) return 0;
            po = pattern.substr(0, pd);
            ao = addr.substr(0, ad);
            pattern.remove_prefix(pd + 1);
            addr.remove_prefix(ad + 1);
        }
        if (!match_dash(po, ao)) return 0;
    }
    return 1;
}

int lib_matchip(std::string_view pattern, std::string_view addr) {
    bool negate = false;
    if (!pattern.empty() && pattern.front() == '!') {
        negate = true;
        pattern.remove_prefix(1);
    }
    const int r =
        has_char(pattern, '-') ? match_ip_range(pattern, addr) : match_wild_s(pattern, addr);
    return negate ? !r : r;
}

int lib_fastmatchipconf(int id, std::string_view addr) {
    const FastHead* h = find_fast(id);
    if (!h) return 0;
    for (const auto& v : h->entries[fast_bucket(addr)])
        if (v == addr) return 1;
    for (const auto& v : h->entries[kFastPatterns])
        if (lib_matchip(v, addr)) return 1;
    return 0;
}

int lib_matchipconf(int id, std::string_view addr) {
    // The table mirrors the global values; inside a domain block the block's
    // own values decide.
    if (qnc_get_did() == 0 && find_fast(id)) return lib_fastmatchipconf(id, addr);
    for (int n = 0;; ++n) {
        const char* v = qnc_getn(id, n);
        if (!v) break;
        if (lib_matchip(v, addr)) return 1;
    }
    return 0;
}

void lib_prepfastmatchip(int /*reload*/) { st().fast.clear(); }

void lib_prepfastmatchipconf(int id, int /*reload*/) {
    auto& fast = st().fast;
    for (auto it = fast.begin(); it != fast.end(); ++it) {
        if ((*it)->setting == id) {
            fast.erase(it);
            break;
        }
    }
    auto h = std::make_unique<FastHead>();
    h->setting = id;
    {
        GlobalBlock global;
        for (int n = 0;; ++n) {
            const char* v = qnc_getn(id, n);
            if (!v) break;
            const std::string_view s(v);
            // Only a value that lib_matchip would compare for equality may
            // be looked up by equality.
            const bool pattern = s.find_first_of("*-\\") != std::string_view::npos ||
                                 (!s.empty() && s.front() == '!');
            h->entries[pattern ? kFastPatterns : fast_bucket(s)].emplace_back(s);
        }
    }
    fast.push_back(std::move(h));
}

int lib_isip(std::string_view text) {
    if (!text.empty() && text.front() == '[') text.remove_prefix(1);
    if (!text.empty() && text.back() == ']') text.remove_suffix(1);
    if (text.empty() || text.front() == '.' || text.back() == '.') return 0;
    if (text.find("..") != std::string_view::npos) return 0;
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return 0;
    }
    return dots == 3 ? 1 : 0;
}

// --- domains and addresses -------------------------------------------------

int lib_matchdom(std::string_view pattern, std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (const int w = class_word(pattern)) return in_class(w, domain) ? 1 : 0;
    return match_wild_s(lower_copy(pattern), lower_copy(domain));
}

int lib_matchaddr(std::string_view pattern, std::string_view addr) {
    if (pattern.empty() || addr.empty()) return 0;
    if (pattern.front() == '<') pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.back() == '>') pattern.remove_suffix(1);
    if (addr.front() == '<') addr.remove_prefix(1);
    if (!addr.empty() && addr.back() == '>') addr.remove_suffix(1);

    const std::size_t pat_at = pattern.find('@');
    if (pat_at != std::string_view::npos && pat_at + 1 < pattern.size()) {
        const std::string_view pdom = pattern.substr(pat_at + 1);
        // The longest class word is short; a longer domain part is no word.
        if (pdom.size() <= 16 && !has_char(pdom, '*')) {
            if (const int w = class_word(lower_copy(pdom))) {
                const std::size_t at = addr.find('@');
                const std::string_view adom =
                    at == std::string_view::npos ? std::string_view() : addr.substr(at + 1);
                const std::string_view alocal =
                    at == std::string_view::npos ? addr : addr.substr(0, at);
                std::string_view cdom = adom;
                if (!cdom.empty() && cdom.back() == '.') cdom.remove_suffix(1);
                if (!in_class(w, cdom)) return 0;
                return match_wild_s(pattern.substr(0, pat_at), alocal);
            }
        }
    }
    return match_wild_s(pattern, addr);
}

int lib_matchskipconf(int id, std::string_view key, std::string_view text, int kind) {
    for (int n = 0;; ++n) {
        const char* v = qnc_getn(id, n);
        if (!v) break;
        const std::string_view line(v);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        if (!match_wild_s(line.substr(0, blank), key)) continue;
        std::string_view items = line.substr(blank + 1);
        for (;;) {
            const std::size_t comma = items.find(',');
            const std::string_view item = items.substr(0, comma);
            int hit = 0;
            if (kind == SKIP_IP)
                hit = lib_matchip(item, text);
            else if (kind == SKIP_ADDR)
                hit = lib_matchaddr(item, text);
            else
                hit = match_wild_s(item, text);
            if (hit) return 1;
            if (comma == std::string_view::npos) break;
            items.remove_prefix(comma + 1);
        }
    }
    return 0;
}

// --- domain classes --------------------------------------------------------

int lib_isme(std::string_view name_in) {
    if (name_in.empty()) return DOM_REMOTE;
    if (name_in.back() == '.') name_in.remove_suffix(1);
    pf_start(PF_LIB_ISME);
    if (lib_isip(name_in)) {
        if (!name_in.empty() && name_in.front() == '[') name_in.remove_prefix(1);
        if (!name_in.empty() && name_in.back() == ']') name_in.remove_suffix(1);
    }
    std::string name = lower_copy(name_in);
    if (!name.empty() && name.back() == '\n') name.pop_back();

    auto& s = st();
    int result = DOM_REMOTE;
    // The primary domain answers 1 even when a later wildcard name of the
    // same bucket also covers it.
    for (const auto& p : s.primaries) {
        if (has_char(p, '*') ? match_wild_s(p, name) : p == name) {
            result = DOM_PRIMARY;
            break;
        }
    }
    if (result == DOM_REMOTE) {
        for (const int b : {dom_bucket(name), kDomWildBucket}) {
            for (const auto& e : s.domtable[b]) {
                if (dom_entry_matches(e, name)) {
                    result = e.primary ? DOM_PRIMARY : DOM_LOCAL;
                    break;
                }
            }
            if (result != DOM_REMOTE) break;
        }
    }
    if (result == DOM_REMOTE) {
        for (const auto& v : s.vdomtable[dom_bucket(name)]) {
            if (v.domain == name) {
                result = DOM_VIRTUAL;
                break;
            }
        }
    }
    pf_end(PF_LIB_ISME);
    return result;
}

void lib_adddomtable(std::string_view name_in, int primary) {
    if (lib_isip(name_in)) {
        if (!name_in.empty() && name_in.front() == '[') name_in.remove_prefix(1);
        if (!name_in.empty() && name_in.back() == ']') name_in.remove_suffix(1);
    }
    DomEntry e;
    e.primary = primary != 0;
    e.name = lower_copy(name_in);
    e.wild = has_char(e.name, '*');
    const bool star_start =
        (!e.name.empty() && e.name[0] == '*') || (e.name.size() > 1 && e.name[1] == '*');
    const int b = star_start ? kDomWildBucket : dom_bucket(e.name);
    auto& bucket = st().domtable[b];
    if (e.primary) st().primaries.push_back(e.name);
    bucket.insert(bucket.begin(), std::move(e));  // newest first
}

void lib_prepdomtable(int /*reload*/) {
    auto& s = st();
    for (auto& b : s.domtable) b.clear();
    s.primaries.clear();
    for (auto& b : s.vdomtableip) b.clear();
    for (auto& b : s.vdomtable) b.clear();

    GlobalBlock global;
    const int nhost = qnc_n(M_HOST_DOMAIN);
    bool first = true;
    for (int n = 0; n < nhost; ++n) {
        const char* v = qnc_sgetn(M_HOST_DOMAIN, n);
        if (!*v) continue;
        lib_adddomtable(v, first ? 1 : 0);
        first = false;
    }

    const int nv = qnc_n(M_VDOMAIN);
    for (int n = 0; n < nv; ++n) {
        const std::string_view line(qnc_sgetn(M_VDOMAIN, n));
        // prefix, suffix or IP, domain and drop directory, blank-separated.
        const std::size_t b1 = line.find(' ');
        if (b1 == std::string_view::npos) continue;
        const std::size_t b2 = line.find(' ', b1 + 1);
        if (b2 == std::string_view::npos) continue;
        const std::size_t b3 = line.find(' ', b2 + 1);
        if (b3 == std::string_view::npos) continue;
        VdomList r;
        r.prefix.assign(line.substr(0, b1));
        r.suffixip.assign(line.substr(b1 + 1, b2 - b1 - 1));
        r.domain = lower_copy(line.substr(b2 + 1, b3 - b2 - 1));
        r.drop.assign(line.substr(b3 + 1));
        r.isip = lib_isip(r.suffixip) != 0;
        s.vdomtable[dom_bucket(r.domain)].push_front(std::move(r));
    }

    for (const auto& bucket : s.vdomtable) {
        for (const auto& r : bucket) {
            if (!r.isip) continue;
            const long first_octet = lead_num(r.suffixip);
            s.vdomtableip[first_octet % kVdomBuckets].push_back(&r);
        }
    }
}

int lib_findvdom(std::string_view domain, std::string* prefix, std::string* drop) {
    const std::string name = lower_copy(domain);
    for (const auto& v : st().vdomtable[dom_bucket(name)]) {
        if (v.domain != name) continue;
        if (prefix) *prefix = v.prefix;
        if (drop) *drop = v.drop;
        return 1;
    }
    return 0;
}

int lib_find_ipvdomain(std::string_view ip, std::string* domain) {
    const std::size_t dot = ip.find('.');
    if (dot == std::string_view::npos) return 0;
    const long first_octet = lead_num(ip.substr(0, dot));
    for (const VdomList* v : st().vdomtableip[first_octet % kVdomBuckets]) {
        if (v->suffixip != ip) continue;
        if (domain) *domain = v->domain;
        return 1;
    }
    return 0;
}

void match_reset_for_test() {
    auto& s = st();
    for (auto& b : s.domtable) b.clear();
    s.primaries.clear();
    for (auto& b : s.vdomtableip) b.clear();
    for (auto& b : s.vdomtable) b.clear();
    s.fast.clear();
}

}  // namespace qn
