// user_reply_fuzz.cpp - the answers of the authentication processes to a
// user lookup.
//
// The input's first byte picks the settings that steer the drop path and the
// reply (maildir, a "$user" maildir home, the hash level, the domain prefix,
// the escaped characters, the lower-case retry, delayed refusals); the rest,
// up to a NUL, is the answer line.  Each input asks for one recipient as the
// resolution does and answers the request (and a lower-case retry) with the
// line.  Whatever the line, the RCPT is answered by at most one reply line of
// printable ASCII, the channel's lookups all complete, every attribute parses
// into a name and a value without quotes, a mailbox's delivery information
// has its four fields, a drop path made from the settings stays below its
// base directory (no empty, dot-led or control-bearing component), and a
// program target carries no control byte.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"

namespace {

constexpr int kChan = 9;

struct Asked {
    mta::lookup_fn fn = nullptr;
    int n = 0;
    std::string dom;
};
std::vector<Asked>& asked() {
    static std::vector<Asked> a;
    return a;
}
int keep_request(const char*, mta::lookup_fn fn, int n, const char* dom) {
    asked().push_back({fn, n, dom ? dom : ""});
    return 1;
}

void settings_for(uint8_t f) {
    using fuzzutil::setting;
    setting(qn::M_USE_MAILDIR, f & 0x01 ? "true" : "");
    setting(qn::M_MAILDIR_HOME, f & 0x02 ? "/home/$user/Maildir" : "");
    setting(qn::M_HASH_SPOOL, f & 0x04 ? (f & 0x08 ? "3" : "2") : (f & 0x08 ? "1" : "0"));
    setting(qn::M_DROP_PREFIX, f & 0x10 ? "false" : "");
    setting(qn::M_INVALID_CHARS, f & 0x20 ? "." : "");
    setting(qn::M_CHECK_LWRUSERNAME, f & 0x40 ? "true" : "");
    setting(qn::M_DELAY_BADRCPT, f & 0x80 ? "true" : "");
}

bool safe_below(const std::string& path, const std::string& base) {
    if (path.compare(0, base.size(), base) != 0) return false;
    size_t at = base.size();
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string comp = path.substr(at, slash - at);
        if (comp.empty() || comp[0] == '.') return false;
        for (char c : comp)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::qnc_put(qn::M_DROP_PATH, "/var/mail/");
    qn::qnc_put(qn::M_AUTHENT_METHOD, "external");
    // The external method without its processes: the requests are answered
    // here.
    mta::lookup_set_method_for_test(4);
    mta::userlookup_set_queue_for_test(keep_request);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    settings_for(data[0]);
    std::string line;
    for (size_t i = 1; i < size && data[i]; i++) line += static_cast<char>(data[i]);

    mta::UserReply r;
    if (mta::user_reply_split(line, r)) {
        for (const std::string* w : {&r.first, &r.user, &r.drop, &r.word4})
            FUZZ_CHECK(w->find(' ') == std::string::npos);
    }
    for (const mta::UserAttr& a : mta::user_attrs(r.attrs)) {
        FUZZ_CHECK(!a.name.empty() && a.name.find_first_of(" \"=") == std::string::npos);
        FUZZ_CHECK(a.value.find('"') == std::string::npos);
    }

    mta::chan_init(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.txn.e_rcpt.crcpt = "<Bob@mail.example.test>";
    ch.txn.curruser = "Bob";
    asked().clear();
    fuzzutil::written().clear();
    mta::user_lookup("Bob@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    for (size_t k = 0; k < asked().size() && k < 3; ++k) {
        mta::chandoms(asked()[k].n) = asked()[k].dom;
        asked()[k].fn(asked()[k].n, line.c_str());
    }
    FUZZ_CHECK(asked().size() <= 2);
    FUZZ_CHECK(ch.txn.upto == ch.txn.nusers);

    const std::string& out = fuzzutil::written();
    FUZZ_CHECK(fuzzutil::printable_lines(out));
    FUZZ_CHECK(out.find("\r\n") == out.rfind("\r\n"));
    const bool config = r.drop.compare(0, 6, "config") == 0;
    for (const mta::fwddata& f : ch.txn.fwdfirst) {
        if (f.uinfo.compare(0, 9, "xspecial ") == 0) {
            for (char c : f.uinfo) FUZZ_CHECK(static_cast<unsigned char>(c) >= ' ' && c != 0x7f);
            continue;
        }
        if (f.cur || f.uinfo.find('*') == std::string::npos) continue;
        std::vector<std::string> part(1);
        for (char c : f.uinfo) {
            if (c == '*')
                part.emplace_back();
            else
                part.back() += c;
        }
        FUZZ_CHECK(part.size() == 4);
        if (config) {
            const std::string base = (data[0] & 0x03) == 0x03 ? "/home/" : "/var/mail/";
            FUZZ_CHECK(safe_below(part[1], base));
        }
    }

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    return 0;
}
