// virt.cpp - virtual-user tables and domain users (see virt.h).
//
// Owns the four virtual-user bucket arrays (user and domain tables, pre and
// post) with their counts and the case switch, and the domain-user table
// with the modification time of its file.  Loading replaces a table whole;
// lookups walk one short bucket.  Files are opened through the descriptor
// monitor and read with fixed bounds; a line that is too long, or that holds
// a NUL byte, is skipped whole, since a cut line would be a different rule.
#include "quarnmta/commands/virt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/textline.h"
#include "quarnmta/commands/virt_internal.h"
#include "shared/text.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_VIRT;
// Both virt_readaux and virt_search reach a bucket through virt_hash, so loading and lookup always
// use the same prefix length. Keys that share their first three characters share a bucket and are
// told apart by same().
constexpr std::size_t kVirtHashChars = 3;  // characters of a key the bucket uses

VirtState& V() { return virt_state(); }
DomuserState& D() { return domuser_state(); }

bool same(std::string_view a, std::string_view b) {
    return V().virt_nocase ? qn::iequal(a, b) : a == b;
}

void clear_table(VirtTable& t) {
    for (auto& bucket : t.b) bucket.clear();
}

// The domain of an address: the text after its last '@' outside quotes (the
// split every reader of an address makes, qn::addr_scan), or the primary
// host domain when it has none.
std::string_view domain_of(std::string_view addr) {
    size_t at = qn::addr_scan(addr).last_at;
    if (at == std::string_view::npos) return qn::qnc_get(qn::M_HOST_DOMAIN);
    return addr.substr(at + 1);
}

// Walks the values of one setting from index 0 until the first null. An empty value is passed over
// without ending the walk, so values after it are still read.
void read_list(int id, void (*reader)(const char*)) {
    for (int n = 0;; n++) {
        const char* v = qn::qnc_getn(id, n);
        if (!v) break;
        if (*v) reader(v);
    }
}

}  // namespace

VirtState& virt_state() {
    static VirtState s;
    return s;
}

DomuserState& domuser_state() {
    static DomuserState s;
    return s;
}

void virt_reset_for_test() {
    virt_clear();
    V().virt_nocase = 0;
    domuser_free();
    D().lastf = 0;
}

// --- virtual-user tables ----------------------------------------------------------

int virt_hash(std::string_view key) {
    // Worked example: "joe" gives 106, then 106 * 3 + 111 = 429, then 429 * 3 + 101 = 1388, which
    // modulo 1000 is bucket 388. "joel" lands there too. An empty key gives bucket 0.
    unsigned h = 0;
    const size_t n = key.size() < kVirtHashChars ? key.size() : kVirtHashChars;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        // Folding has to follow the same switch as same(): with virt_nocase set, "Joe" and "joe"
        // compare equal and so must also reach the same bucket.
        if (V().virt_nocase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h * 3 + c) % VIRT_BUCKETS;
    }
    return static_cast<int>(h);
}

void virt_clear() {
    VirtState& s = V();
    clear_table(s.utable_pre);
    clear_table(s.dtable_pre);
    clear_table(s.utable_post);
    clear_table(s.dtable_post);
    s.precount = s.postcount = 0;
}

void virt_init() {
    V().virt_nocase = qn::qnc_true(qn::M_VIRTUAL_USER_NOCASE);
    virt_clear();
    virt_read();
}

void virt_reread() {
    // The switch is set before anything is loaded because virt_hash depends on it. Entries stored
    // under the other setting could sit in buckets that a lookup no longer visits, which is why
    // the tables are emptied and filled again.
    V().virt_nocase = qn::qnc_true(qn::M_VIRTUAL_USER_NOCASE);
    virt_clear();
    virt_read();
}

void virt_read() {
    read_list(qn::M_VIRTUAL_USER_PRE, virt_readpre);
    read_list(qn::M_VIRTUAL_USER_POST, virt_readpost);
}

namespace {

void read_one(const char* fname, int ispre) {
    VirtState& s = V();
    // A file that cannot be opened stores nothing and is only logged; read_list then goes on with
    // the next one, so the other tables still load.
    int err = ispre ? virt_readaux(fname, s.utable_pre, s.dtable_pre, 1)
                    : virt_readaux(fname, s.utable_post, s.dtable_post, 0);
    if (err) XMSG(4, "** Error reading %s: %s", fname, strerror(err));
}

}  // namespace

void virt_readpre(const char* fname) { read_one(fname, 1); }
void virt_readpost(const char* fname) { read_one(fname, 0); }

// The tables passed in and ispre must name the same side: ispre only chooses which count grows,
// while the entries go wherever utable and dtable point.
int virt_readaux(const char* fname, VirtTable& utable, VirtTable& dtable, int ispre) {
    qn::MonFile f(FOPEN_M(fname, "r"));
    // The ENOENT fallback keeps a failed open from returning 0, which read_one would take for
    // success.
    if (!f) return errno ? errno : ENOENT;
    std::string line;
    bool cut = false;
    int count = 0, lineno = 0;
    long bytes = 0;
    while (read_line_bounded(f.get(), line, kVirtLineMax, cut)) {
        lineno++;
        if (cut) {
            XMSG(4, "** virtual user table %s: line %d is longer than %d characters, skipped",
                 fname, lineno, static_cast<int>(kVirtLineMax));
            continue;
        }
        trim_controls(line);
        if (line.empty() || line_has_controls(line)) continue;
        const size_t tab = line.find('\t');
        // A line without a tab has no value and one that starts with a tab has no key; both are
        // dropped, as is a key followed by nothing but blanks.
        if (tab == std::string::npos || tab == 0) continue;
        const size_t v = line.find_first_not_of(" \t", tab);
        if (v == std::string::npos) continue;
        virt_entry e{line.substr(0, tab), line.substr(v)};
        const size_t at = e.src.find('@');
        VirtTable* t;
        int bucket;
        if (at != std::string::npos && at > 0) {
            t = &utable;
            bucket = virt_hash(std::string_view(e.src).substr(0, at));
        } else {
            t = &dtable;
            bucket = virt_hash(at == 0 ? std::string_view(e.src).substr(1) : e.src);
        }
        // The sizes are taken, and the bucket above worked out, before the entry is moved from;
        // afterwards its strings no longer hold the key and value.
        bytes += static_cast<long>(e.src.size() + e.dest.size());
        // Files are read in setting order and lines from top to bottom, so with a duplicate key
        // the last one read is found first and wins.
        t->b[static_cast<size_t>(bucket)].push_front(std::move(e));
        count++;
    }
    (ispre ? V().precount : V().postcount) += count;
    XMSG(4, "** virtual user table %s: found %d entries, allocated %ld bytes storage", fname, count,
         bytes);
    return 0;
}

int virt_search(std::string_view xaddrin, std::string& xaddrout, int ispre) {
    std::string_view a = xaddrin;
    bool brackets = false;
    if (!a.empty() && a.front() == '<') {
        a.remove_prefix(1);
        brackets = true;
    }
    if (!a.empty() && a.back() == '>') a.remove_suffix(1);
    std::string addr(a);
    // A bare name is completed with the host domain first, so it can match both full-address keys
    // and rules for that domain.
    if (addr.find('@') == std::string::npos) {
        addr += '@';
        addr += qn::qnc_get(qn::M_HOST_DOMAIN);
    }
    // Cut at the first '@', exactly as virt_readaux cuts the key. A different split here would
    // search the wrong bucket.
    const std::string_view local = std::string_view(addr).substr(0, addr.find('@'));
    const std::string_view domain = domain_of(addr);
    VirtState& s = V();
    const VirtTable& ut = ispre ? s.utable_pre : s.utable_post;
    const VirtTable& dt = ispre ? s.dtable_pre : s.dtable_post;

    // Three passes in falling precedence: the full address, then "@domain", then the bare domain.
    // A later pass runs only when the earlier ones found nothing, so a rule for one user overrides
    // a rule for the whole domain.
    const virt_entry* hit = nullptr;
    for (const virt_entry& e : ut.b[static_cast<size_t>(virt_hash(local))])
        if (same(e.src, addr)) {
            hit = &e;
            break;
        }
    const auto& dbucket = dt.b[static_cast<size_t>(virt_hash(domain))];
    if (!hit)
        for (const virt_entry& e : dbucket)
            if (!e.src.empty() && e.src[0] == '@' &&
                same(std::string_view(e.src).substr(1), domain)) {
                hit = &e;
                break;
            }
    if (!hit)
        for (const virt_entry& e : dbucket)
            if (e.src.find('@') == std::string::npos && same(e.src, domain)) {
                hit = &e;
                break;
            }
    if (!hit) return 0;
    std::string out;
    virt_apply(addr, out, hit->dest);
    if (brackets) out = "<" + out + ">";
    XMSG(2, "** virtual table turned %s into %s", std::string(xaddrin).c_str(), out.c_str());
    // Assigned last, after xaddrin has been logged, so the input may be a view of xaddrout itself.
    xaddrout = std::move(out);
    return 1;
}

void virt_apply(std::string_view addrin, std::string& addrout, std::string_view rule) {
    std::string_view a = addrin;
    if (!a.empty() && a.front() == '<') {
        a.remove_prefix(1);
        if (!a.empty() && a.back() == '>') a.remove_suffix(1);
    }
    const size_t at = qn::addr_scan(a).last_at;
    const std::string_view local = at == std::string_view::npos ? a : a.substr(0, at);
    const std::string domain(domain_of(a));
    std::string out;
    if (rule.substr(0, 3) == "%1@") {
        out.assign(local);
        out.append(rule.substr(2));
    } else {
        out.assign(rule);
    }
    if (out.find('@') == std::string::npos) {
        out += '@';
        out += domain;
    }
    addrout = std::move(out);
}

// --- domain users -------------------------------------------------------------------

int domuser_str_hash(std::string_view s, int max) {
    if (max < 1) return 0;
    uint32_t h = 0;
    // Unsigned wrap-around is intended. Each step shifts by three bits, so a byte followed by
    // eleven or more others drops out of the 32 bits: long domains with the same ending share a
    // bucket, and domuser_find must compare the domain itself.
    for (char c : s) h = h * 8u + static_cast<unsigned char>(c);
    return static_cast<int>(h % static_cast<uint32_t>(max));
}

int domuser_hash(std::string_view wild) {
    const size_t at = wild.find('@');
    // The '@' is part of the hashed text: "*@ab" and "joe@ab" both hash "@ab" as 64, 609, 4970 and
    // meet in bucket 4970.
    const std::string_view part = at == std::string_view::npos ? wild : wild.substr(at);
    return domuser_str_hash(qn::lower(part), DOMUSER_BUCKETS);
}

void domuser_add(std::string_view wild, std::string_view user) {
    DOMUSER d{qn::lower(wild), qn::lower(user)};
    const int b = domuser_hash(d.wild);
    // Later lines come first in the bucket and domuser_find takes the first match, so a specific
    // wildcard must stand below a broader one for the same domain to win.
    D().table[static_cast<size_t>(b)].push_front(std::move(d));
    D().count++;
}

void domuser_free() {
    for (auto& bucket : D().table) bucket.clear();
    D().count = 0;
}

time_t domuser_lib_mtime(const char* fname) {
    struct stat st;
    if (!fname || stat(fname, &st) != 0) return 0;
    return st.st_mtime;
}

char* domuser_mystrtok(char* start, const char* toks, char** upto) {
    if (!upto) return nullptr;
    if (start) *upto = start;
    char* p = *upto;
    if (!p) return nullptr;
    // The loops below test *p before strchr, because strchr also finds the terminating NUL and
    // would run past the end of the text.
    const char* seps = toks ? toks : "";
    while (*p && strchr(seps, *p)) p++;
    if (!*p) {
        *upto = p;
        return nullptr;
    }
    char* word = p;
    while (*p && !strchr(seps, *p)) p++;
    // The cursor steps over a separator but stays on the final NUL, so further calls keep
    // returning nullptr.
    if (*p) *p++ = '\0';
    *upto = p;
    return word;
}

int domuser_reload(const char* fname, std::string& reason) {
    reason.clear();
    if (!fname || !*fname) return 1;
    const time_t mtime = domuser_lib_mtime(fname);
    // Tests for a different time, not a newer one, so a file put back with an older time is loaded
    // as well.
    if (mtime == D().lastf) return 1;
    // Remembered before the open, so a file that cannot be opened is reported once for each
    // modification time, not at every call.
    D().lastf = mtime;
    qn::MonFile f(FOPEN_M(fname, "r"));
    if (!f) {
        reason = std::string("Could not open (") + fname + ") " + strerror(errno);
        return 0;
    }
    // Emptied only once the file is open; this is what keeps the old entries when the open fails.
    domuser_free();
    std::string line;
    bool cut = false;
    int lineno = 0;
    while (read_line_bounded(f.get(), line, kDomuserLineMax, cut)) {
        lineno++;
        if (cut) {
            XMSG(4, "** domain users %s: line %d is longer than %d characters, skipped", fname,
                 lineno, static_cast<int>(kDomuserLineMax));
            continue;
        }
        trim_controls(line);
        if (line_has_controls(line)) continue;
        char* cursor = nullptr;
        // The tokenizer writes terminators into line, and both words point into it. They are valid
        // until the next read; domuser_add stores lower-cased copies. Words after the second are
        // ignored.
        char* wild = domuser_mystrtok(line.data(), " \t\r\n", &cursor);
        char* user = domuser_mystrtok(nullptr, " \t\r\n", &cursor);
        if (!wild || !user || wild[0] == '#') continue;
        domuser_add(wild, user);
    }
    return 1;
}

void domuser_dropuser(std::string& dropuser, std::size_t rsize, std::string_view ruser) {
    const size_t at = ruser.find('@');
    if (at == std::string_view::npos) {
        dropuser.assign(ruser);
    } else {
        dropuser.assign(ruser.substr(0, at));
        if (rsize >= ruser.size() + kDomuserDropRoom) {
            dropuser += "__";
            dropuser.append(ruser.substr(at + 1));
        }
    }
    // Zero is handled apart because rsize - 1 would wrap to a huge unsigned value.
    if (rsize == 0)
        dropuser.clear();
    else if (dropuser.size() > rsize - 1)
        dropuser.resize(rsize - 1);
}

int domuser_find(std::string_view userdom, std::string& realuserdom, std::string& dropuser,
                 std::size_t rsize) {
    // Stored wildcards are lower-cased by domuser_add, so the address has to be folded too before
    // hashing and matching.
    const std::string addr = qn::lower(userdom.substr(0, kDomuserAddrMax));
    const size_t at = addr.find('@');
    const std::string_view dom = at == std::string::npos ? addr : std::string_view(addr).substr(at);
    for (const DOMUSER& d : D().table[static_cast<size_t>(domuser_hash(addr))]) {
        // The bucket stands for the domain; say so, rather than let two
        // domains that share a bucket borrow each other's wildcards.
        const size_t wat = d.wild.find('@');
        if ((wat == std::string::npos ? std::string_view(d.wild)
                                      : std::string_view(d.wild).substr(wat)) != dom)
            continue;
        if (!qn::match_wild(d.wild, addr)) continue;
        realuserdom = rsize ? d.user.substr(0, rsize - 1) : std::string();
        // Built from the stored address, not from realuserdom, which may already have been cut to
        // rsize - 1 characters.
        domuser_dropuser(dropuser, rsize, d.user);
        return 1;
    }
    return 0;
}

}  // namespace mta
