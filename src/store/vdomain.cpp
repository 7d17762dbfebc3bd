// vdomain.cpp - the virtual-domain and domain password-file tables and the
// mappings between login names, stored names, domains and drop paths.
#include "store/vdomain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "conf/qnconf.h"
#include "store/storelog.h"
#include "store/strutil.h"

namespace store {

namespace {

// Keeps two process-wide tables, one of virtual domains and one of password files by domain, and
// translates names by searching them in the order the settings gave, so the first matching entry
// wins. init_vdm has to run before the entries are added, since it empties both tables and resets
// their size limit and the separator. Stored names are taken apart in two ways: vdm_scan tries
// each entry's whole prefix when vdomain_scan is on, while split_sep cuts at the first separator
// and by_prefix looks up what stood before it. Several functions try the first way and fall back
// on the second.
struct VPath {
    std::string domain;
    std::string path;
};

// max limits each table separately; longest is only used for the debug log.
struct VdmState {
    std::vector<Vdm> vdm;
    std::vector<VPath> vpath;
    std::size_t max = kVdmDefault;
    std::size_t longest = 0;
    char sep = 0;  // 0 until read
};

VdmState& st() {
    static VdmState s;
    return s;
}

// Runs of separators count as one and a null value gives no words: " p1  @doma doma" gives three.
std::vector<std::string> words_of(const char* value, const char* seps) {
    std::vector<std::string> w;
    std::string_view v(value ? value : "");
    std::size_t pos = 0;
    while (pos < v.size()) {
        const std::size_t s = v.find_first_not_of(seps, pos);
        if (s == std::string_view::npos) break;
        std::size_t e = v.find_first_of(seps, s);
        if (e == std::string_view::npos) e = v.size();
        w.emplace_back(v.substr(s, e - s));
        pos = e;
    }
    return w;
}

// The text before the name's first separator, and whether it has one.
bool split_sep(const std::string& name, std::string& before, std::string& after) {
    // Only the first separator counts: "p1_u1" gives "p1" and "u1", "a_b_u1" gives "a" and "b_u1".
    // Without one, both outputs stay as they were.
    const std::size_t s = name.find(vdm_separator());
    if (s == std::string::npos) return false;
    before = name.substr(0, s);
    after = name.substr(s + 1);
    return true;
}

// The POP3 server's host name: quarnbox_host, which falls back to host_domain.
std::string pop_host() {
    const char* h = qn::qnc_get(qn::C_QUARNBOX_HOST);
    return h && *h ? h : qn::qnc_get(qn::M_HOST_DOMAIN);
}

// The pointer leads into the table and holds only until an entry is added or the table is emptied.
const Vdm* by_prefix(const std::string& prefix) {
    for (const Vdm& v : st().vdm)
        if (v.prefix == prefix) return &v;
    return nullptr;
}

}  // namespace

int init_vdm() {
    VdmState& s = st();
    s.vdm.clear();
    s.vpath.clear();
    s.longest = 0;
    // Makes vdm_separator read the setting again after a reload.
    s.sep = 0;
    const char* text = qn::qnc_get(qn::M_MAX_VDOMAIN);
    // Text that isn't a number gives 0 and so falls back to the default, like a negative value.
    const int n = std::atoi(text);
    if (n <= 0) {
        log_error("Ivalid setting for max_vdomains = %s using 2048", text);
        s.max = kVdmDefault;
    } else {
        s.max = static_cast<std::size_t>(n);
    }
    // Capped so that a huge setting doesn't claim memory at once; the table can still grow up to
    // max.
    s.vdm.reserve(std::min<std::size_t>(s.max, 4096));
    return 1;
}

int add_vdomain(const char* value) {
    VdmState& s = st();
    const std::vector<std::string> w = words_of(value, " \t\r\n");
    // Prefix, match and domain are required; a fourth word is the drop path and further ones are
    // ignored.
    if (w.size() < 3) {
        log_error("Faulty vdomain line ignored = %s", value ? value : "");
        return 0;
    }
    if (s.vdm.size() >= s.max) {
        log_error("Too many virtual domains ignoring line: %s", value);
        return 0;
    }
    Vdm v;
    v.prefix = w[0];
    if (v.prefix.size() > kVdmPrefixMax) {
        log_error("VDM prefix too long %s truncated to 64 chars", v.prefix.c_str());
        // Cut before longest is updated, so longest never exceeds 64.
        v.prefix.resize(kVdmPrefixMax);
    }
    v.match = w[1];
    v.domain = w[2];
    if (w.size() > 3) v.drop = w[3];
    if (v.prefix.size() > s.longest) {
        s.longest = v.prefix.size();
        log_debug("Max length vdm prefix = %d,  {%s}", static_cast<int>(s.longest),
                  v.prefix.c_str());
    }
    s.vdm.push_back(std::move(v));
    return 1;
}

// Leaves the domain table, the limit and the separator alone.
void vpath_init() { st().vpath.clear(); }

int vpath_add(const char* value) {
    VdmState& s = st();
    const std::vector<std::string> w = words_of(value, " \t\r\n");
    if (w.size() < 2) {
        log_error("Invalid vdomain_passwd line (%s)", value ? value : "");
        return 0;
    }
    // A full table refuses the line without a log entry, unlike add_vdomain.
    if (s.vpath.size() >= s.max) return 0;
    s.vpath.push_back(VPath{w[0].substr(0, kVpathTextMax), w[1].substr(0, kVpathTextMax)});
    return 1;
}

std::string vpath_get(const std::string& domain) {
    for (const VPath& v : st().vpath)
        if (qn::strcmpnc(v.domain.c_str(), domain.c_str()) == 0) return v.path;
    return "";
}

char vdm_separator() {
    VdmState& s = st();
    // Read once and kept until init_vdm. Only the first character of the setting is used, and an
    // empty one gives '_'.
    if (!s.sep) {
        const char* t = qn::qnc_get(qn::M_VDOMAIN_SEPARATOR);
        s.sep = t && *t ? *t : '_';
    }
    return s.sep;
}

// Comparing whole prefixes lets a prefix contain the separator: with prefix "a_b", "a_b_u1" gives
// local part "u1". If an entry "a" comes earlier it wins, and the local part is "b_u1". The
// outputs are set only when 1 is returned.
int vdm_scan(const std::string& name, std::string& domain, std::string& local, int& index) {
    if (!qn::qnc_true(qn::M_VDOMAIN_SCAN)) return 0;
    const char sep = vdm_separator();
    const auto& t = st().vdm;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string head = t[i].prefix + sep;
        if (name.compare(0, head.size(), head) == 0) {
            domain = t[i].domain;
            local = name.substr(head.size());
            index = static_cast<int>(i);
            return 1;
        }
    }
    return 0;
}

std::string vdm(const std::string& name) {
    // With no virtual domains a separator is just part of the user's name, so nothing is cut off.
    if (st().vdm.empty()) return name;
    std::string domain, local;
    int index = 0;
    if (vdm_scan(name, domain, local, index)) return local;
    std::string before, after;
    // Here the text before the separator needn't be a known prefix: "x_u1" becomes "u1" even when
    // no entry has "x".
    if (split_sep(name, before, after)) return after;
    return name;
}

std::string vdm1(const std::string& name) {
    if (qn::qnc_true(qn::M_DROP_PREFIX)) return name;
    return vdm(name);
}

int check_vdsufix(std::string& name) {
    for (const Vdm& v : st().vdm) {
        if (v.match.empty() || v.match.size() > name.size()) continue;
        // For "u1@doma" and match "@doma" the text is found at 2, and 2 + 5 is the name's length
        // 7, so it ends the name. In "@doma@doma" the first occurrence is at 0, and the entry is
        // passed over.
        const std::size_t at = name.find(v.match);
        if (at == std::string::npos || at + v.match.size() != name.size()) continue;
        const std::string before = name.substr(0, at);
        std::string out = v.prefix + vdm_separator() + before;
        log_debug("suffix_matched %s->%s{%s%c}", name.c_str(), out.c_str(), v.prefix.c_str(),
                  vdm_separator());
        if (out.size() > kUserMax) {
            // The cut takes characters off the end, so the local part is shortened before the
            // prefix.
            out.resize(kUserMax);
            log_error("vdm prefix + username too long truncated to {%s}", out.c_str());
        }
        name = out;
        return 1;
    }
    return 0;
}

// The whole address must equal the match text, case included; check_vdsufix is the one that
// matches endings.
std::string get_vdn(const std::string& address) {
    for (const Vdm& v : st().vdm)
        if (v.match == address) return v.prefix + vdm_separator();
    return "";
}

std::string get_vdomain(const std::string& address) {
    for (const Vdm& v : st().vdm)
        if (v.match == address) {
            log_debug("matched %s->%s", address.c_str(), v.domain.c_str());
            return v.domain;
        }
    log_debug("No match for {%s} searched %d", address.c_str(), static_cast<int>(st().vdm.size()));
    return pop_host();
}

// local is written only when a domain is found. The second attempt also serves servers with
// vdomain_scan off.
std::string get_vdn_dom(const std::string& name, std::string& local) {
    std::string domain;
    int index = 0;
    if (vdm_scan(name, domain, local, index)) return domain;
    std::string before, after;
    if (split_sep(name, before, after))
        if (const Vdm* v = by_prefix(before)) {
            local = after;
            return v->domain;
        }
    return "";
}

// Uses only the text before the first separator, without vdm_scan; an unknown prefix or an entry
// with no drop path gives the general setting.
std::string get_vdrop(const std::string& name) {
    std::string before, after;
    if (split_sep(name, before, after))
        if (const Vdm* v = by_prefix(before))
            if (!v->drop.empty()) return v->drop;
    return qn::qnc_get(qn::M_DROP_PATH);
}

// With authent_domain on, "p1_u1" becomes "u1@doma". A prefix that no entry has is dropped and
// host_domain takes its place, while a name without a separator is kept whole and gets the POP3
// server's host name.
std::string get_vdn_name(const std::string& name) {
    if (!qn::qnc_true(qn::M_AUTHENT_DOMAIN)) return name;
    std::string domain, local;
    int index = 0;
    if (vdm_scan(name, domain, local, index)) return local + "@" + domain;
    std::string before, after;
    if (split_sep(name, before, after)) {
        if (const Vdm* v = by_prefix(before)) return after + "@" + v->domain;
        return after + "@" + qn::qnc_get(qn::M_HOST_DOMAIN);
    }
    return name + "@" + pop_host();
}

int get_email_address(const std::string& name, const char* wildcard, std::string& out) {
    out.clear();
    std::string before, after;
    if (split_sep(name, before, after)) {
        std::string local;
        const std::string dom = get_vdn_dom(name, local);
        if (!dom.empty() && match_wild(wildcard, dom.c_str())) {
            out = local + "@" + dom;
            return 1;
        }
        // A name with a separator is never tried against the server's own host name, even when its
        // prefix is unknown.
        return 0;
    }
    const std::string host = pop_host();
    if (match_wild(wildcard, host.c_str())) {
        out = name + "@" + host;
        return 1;
    }
    return 0;
}

// Turns "u1" with domain "doma" into "p1_u1" in place. The domain must match exactly, case
// included, and the result isn't cut to length as in check_vdsufix.
int add_vprefix(std::string& user, const std::string& domain) {
    for (const Vdm& v : st().vdm)
        if (v.domain == domain) {
            log_debug("Adding prefix %s%c for drop user %s@%s", v.prefix.c_str(), vdm_separator(),
                      user.c_str(), domain.c_str());
            user = v.prefix + vdm_separator() + user;
            return 1;
        }
    return 0;
}

int check_vdomain_exists(const char* wildcard) {
    for (const Vdm& v : st().vdm)
        if (match_wild(wildcard, v.domain.c_str())) return 1;
    // Lets a server with no virtual domains still match on its own domain.
    return match_wild(wildcard, qn::qnc_get(qn::M_HOST_DOMAIN));
}

// This is the live table, not a copy: references into it end when init_vdm or add_vdomain changes
// it.
const std::vector<Vdm>& vdm_table() { return st().vdm; }

}  // namespace store
