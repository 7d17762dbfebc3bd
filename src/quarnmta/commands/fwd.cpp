// fwd.cpp - the recipient records of a message, the done-alias list and the
// fallback addresses.
//
// Every target the RCPT resolution finds becomes one fwddata at the head of
// the channel's chain: add_fwd for a remote or forwarded address, add_fwd_u
// (and add_fwd_u_log) for a target with delivery information (a local
// mailbox, a program or file, or a refused recipient that is only reported
// afterwards).  A record that cannot be made (no memory, delivery
// information that would have to be cut) is not added, and the RCPT counts
// it as lost, so that it is answered 4xx rather than 250.
//
// The done-alias list holds the aliases expanded while resolving the
// current RCPT (of any session) and stops alias loops.  The fallback list of
// a channel holds the fallback addresses of its current RCPT, joined by
// 0x07, for the case that its local user turns out unknown.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_set>

#include "common/log.h"
#include "common/match.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/virt.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;

struct FwdUnit {
    std::unordered_set<std::string> donealiases;
};
FwdUnit& U() {
    static FwdUnit u;
    return u;
}

bool any_matchaddr(int id, const std::string& addr) {
    for (int i = 0; const char* v = qn::qnc_getn(id, i); ++i)
        if (*v && qn::lib_matchaddr(v, addr)) return true;
    return false;
}

bool is_control(unsigned char u) { return u < 0x20 || u == 0x7f; }

// The filter-skip mark of one recipient path.
void mark_filter(ChanTxn& t, std::string path) {
    if (!path.empty() && path.front() == '<') path.erase(0, 1);
    if (!path.empty() && path.back() == '>') path.pop_back();
    int state = 0;
    if (any_matchaddr(qn::M_FILTER_SKIP, path)) state = 1;
    if (any_matchaddr(qn::M_FILTER_SKIP_ONLYIF, path)) state = 2;
    t.filterusrs |= state == 0 ? 1 : state == 1 ? 2 : 4;
}

int add_with_info(int c, const char* path_in, const char* uinfo_in, int quota, int maxmsg,
                  int ignore) {
    const std::string path = path_in ? path_in : "";
    std::string uinfo = uinfo_in ? uinfo_in : "";
    // A refusal text may be cut; delivery information cut short would name
    // another target or no user, so such a record is not made.
    if (uinfo.size() > kUinfoMax) {
        if (!ignore) {
            rcpt_lose(c, path.c_str(), "its delivery information is too long");
            return -1;
        }
        uinfo.resize(kUinfoMax);
    }
    ChanTxn& t = chan_alloc(c).txn;
    const bool allowdup = qn::qnc_true(qn::C_ALLOWDUP);
    for (const fwddata& f : t.fwdfirst)
        if (f.path == path && (!allowdup || f.rcpt == t.e_rcpt.crcpt)) return 0;
    try {
        fwddata f;
        f.cur = ignore;
        f.rty = ignore ? 1 : 0;
        f.quota = quota;
        f.maxmsg = maxmsg;
        f.orcpt = t.e_rcpt.orcpt;
        f.rcpt = t.e_rcpt.crcpt;
        f.path = path;
        f.uinfo = uinfo;
        if (t.e_rcpt.orig == 1) {
            f.archive = qn::qnc_n(qn::M_ARCHIVE_INCOMING_TO) == 0 ||
                                any_matchaddr(qn::M_ARCHIVE_INCOMING_TO, t.e_rcpt.crcpt)
                            ? 1
                            : 0;
            f.flags = t.e_rcpt.flags;
            t.e_rcpt.orig = 0;
        }
        t.fwdfirst.push_front(std::move(f));
        if (qn::qnc_true(qn::M_LOG_CHAIN))
            XMSG(1, " in=%02d: Adding %s to rcpt chain (uinfo=%s)", c, path.c_str(),
                 uinfo.empty() ? "null" : uinfo.c_str());
        mark_filter(t, path);
    } catch (const std::bad_alloc&) {
        rcpt_lose(c, path.c_str(), "out of memory");
        return -1;
    }
    return 0;
}

}  // namespace

int add_fwd(int c, const char* path_in) {
    const std::string path = path_in ? path_in : "";
    ChanTxn& t = chan_alloc(c).txn;
    for (const fwddata& f : t.fwdfirst)
        if (f.path == path) return 0;
    try {
        fwddata f;
        f.path = path;
        f.rcpt = t.e_rcpt.crcpt;
        f.orcpt = t.e_rcpt.orcpt;
        // Every remote record carries the RCPT's NOTIFY bits.
        f.flags = t.e_rcpt.flags;
        t.e_rcpt.orig = 0;
        t.fwdfirst.push_front(std::move(f));
    } catch (const std::bad_alloc&) {
        rcpt_lose(c, path.c_str(), "out of memory");
        return -1;
    }
    if (qn::qnc_true(qn::M_LOG_CHAIN))
        XMSG(1, " in=%02d: Adding %s to rcpt chain", c, path.c_str());
    return 0;
}

int add_fwd_u(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore) {
    return add_with_info(c, path, uinfo, quota, maxmsg, ignore);
}

int add_fwd_u_log(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore) {
    return add_with_info(c, path, uinfo, quota, maxmsg, ignore);
}

// --- the done-alias list ---------------------------------------------------------------

int donealiases_check(const char* name, const char* domain) {
    const std::string key = std::string(name ? name : "") + "@" + (domain ? domain : "");
    return U().donealiases.count(key) ? 1 : 0;
}

void donealiases_add(const char* name, const char* domain) {
    U().donealiases.insert(std::string(name ? name : "") + "@" + (domain ? domain : ""));
}

void donealiases_clear() { U().donealiases.clear(); }

// --- fallback addresses ----------------------------------------------------------------

void cmd_rcpt_getfallback(int c, const char* address_in) {
    const std::string address = address_in ? address_in : "";
    // The address is the RCPT's local part (its quotes taken off) and domain:
    // the domain is behind the last '@'.
    const size_t at = address.rfind('@');
    const std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FALLBACK_ADDRESS, i); ++i) {
        const std::string value = v;
        const size_t b = value.find(' ');
        if (b == std::string::npos) continue;
        if (!qn::lib_matchdom(value.substr(0, b), domain)) continue;
        std::string fb = value.substr(b + 1);
        if (!fb.empty() && fb.front() == '<') fb.erase(0, 1);
        if (!fb.empty() && fb.back() == '>') fb.pop_back();
        if (fb == address) return;
        std::string& list = chan_alloc(c).txn.fallback;
        if (!list.empty()) list += kFallbackSep;
        list += "<" + fb + ">";
        return;
    }
}

void add_fallbacks(int c) {
    const std::string list = chan_alloc(c).txn.fallback;
    const std::string crcpt = chan_alloc(c).txn.e_rcpt.crcpt;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t sep = list.find(kFallbackSep, pos);
        if (sep == std::string::npos) sep = list.size();
        const std::string item = list.substr(pos, sep - pos);
        pos = sep + 1;
        if (item.empty()) continue;
        if (item.find_first_of("/\\") == std::string::npos) {
            std::string out;
            virt_apply(crcpt.c_str(), out, item.c_str());
            if (out.empty() || out.front() != '<') out = "<" + out + ">";
            XMSG(1, " in=%02d: adding fallback address %s", c, out.c_str());
            add_fwd(c, out.c_str());
            continue;
        }
        std::string target = item;
        if (!target.empty() && target.front() == '<') target.erase(0, 1);
        if (!target.empty() && target.front() == '"') target.erase(0, 1);
        if (!target.empty() && target.back() == '>') target.pop_back();
        if (!target.empty() && target.back() == '"') target.pop_back();
        int n = 0;
        const char* w = qn::qnc_get(qn::M_WRITETOFILE_DEFAULT_USER);
        if ((target.empty() || target.front() != '|') && *w) {
            n = atoi(w);
            if (n == -1) continue;
        }
        std::string uinfo, why;
        const int made = make_xspecial(crcpt, n, n, target, false, uinfo, why);
        if (made == XS_REFUSED) {
            XMSG(4, " in=%02d: Refusing special fallback address %s: %s", c, target.c_str(),
                 why.c_str());
            continue;
        }
        if (made == XS_BROKEN) {
            rcpt_lose(c, target.c_str(), why.c_str());
            continue;
        }
        XMSG(1, " in=%02d: adding special fallback address %s", c, target.c_str());
        add_fwd_u(c, ("<" + target + ">").c_str(), uinfo.c_str(), 0, 0, 0);
    }
}

// --- program and file targets -----------------------------------------------------------

int make_xspecial(const std::string& orig, int uid, int gid, const std::string& target,
                  bool fromuser, std::string& uinfo, std::string& why) {
    for (char ch : orig)
        if (ch == ' ' || is_control(static_cast<unsigned char>(ch))) {
            why = "the address it stands for holds a blank or a control byte";
            return XS_BROKEN;
        }
    for (char ch : target)
        if (is_control(static_cast<unsigned char>(ch))) {
            why = "it holds a control byte";
            return XS_BROKEN;
        }
    if (uid < -1 || gid < -1) {
        why = "its uid or gid is negative";
        return XS_REFUSED;
    }
    if (fromuser && uid <= 0) {
        why = uid == 0 ? "it would run as root" : "it has no user to run as";
        return XS_REFUSED;
    }
    char buf[kUinfoMax + 2];
    const int n =
        snprintf(buf, sizeof buf, "xspecial %s %d/%d %s", orig.c_str(), uid, gid, target.c_str());
    if (n < 0 || static_cast<size_t>(n) > kUinfoMax) {
        why = "its delivery information is too long";
        return XS_BROKEN;
    }
    uinfo.assign(buf, static_cast<size_t>(n));
    return XS_OK;
}

}  // namespace mta
