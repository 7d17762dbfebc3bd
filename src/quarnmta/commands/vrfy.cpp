// vrfy.cpp - the VRFY lookup: where mail for a user would go.
//
// The internal method answers for every user; otherwise the aliases answer
// first, then the system password file or an authentication process, by the
// lookup method.  Answers made here begin with '?' and are written at once;
// an authentication process answers later, while the channel is paused, and
// only the connection that asked may receive that answer.
#include "quarnmta/commands/vrfy.h"

#include <array>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr const char* kNoMatch = "550 String does not match anything.\r\n";

// The VRFY a channel waits for, by the generation of its connection.
struct VrfyWait {
    bool pending = false;
    uint32_t gen = 0;
};
std::array<VrfyWait, MAX_CHANS>& waits() {
    static std::array<VrfyWait, MAX_CHANS> w;
    return w;
}

// The first word after the first blank of an answer, up to a blank or the
// line end.
std::string answer_user(const std::string& answer) {
    const size_t b = answer.find(' ');
    if (b == std::string::npos) return "";
    const size_t e = answer.find_first_of(" \r\n", b + 1);
    return answer.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}
}  // namespace

void user_find(int c, const char* arg) {
    ASSERTCHAN(c);
    std::string a = arg ? arg : "";
    // A mailbox may be given in angle brackets.
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    const std::string primary = qn::lib_domainname();
    if (a.find('@') == std::string::npos) a += "@" + primary;
    const size_t at = a.find('@');
    const std::string user = a.substr(0, at);
    const std::string domain = a.substr(at + 1);
    if (user.empty() || !user_safetext(a)) {
        XMSG(1, " in=%02d: VRFY of %s refused: the name holds a blank or a control byte", c,
             qn::printable(a).c_str());
        user_find_ret(c, "?");
        return;
    }
    const int method = lookup_method();
    if (method == kMethodInternal) {
        user_find_ret(c, ("?<" + user + "@" + domain + ">").c_str());
        return;
    }
    std::string name = user, out;
    if (get_alias(name, out, domain.c_str()) || get_alias(name, out, nullptr) ||
        get_alias(name, out, "nocare")) {
        if (!out.empty()) {
            user_find_ret(c, ("?<" + out + ">").c_str());
            return;
        }
    }
    if (method != kMethodExternal) {
        std::string found = user;
        const auto pw = mygetpwnam(found, domain.c_str());
        user_find_ret(c, pw ? ("?<" + found + "@" + domain + ">").c_str() : "?");
        return;
    }

    std::string req = "lookup " + user;
    if (qn::qnc_true(qn::M_LOWERCASE_USERNAME)) qn::strlwr(req);
    const bool preserve = qn::qnc_true(qn::M_PRESERVE_DOMAIN);
    const bool autohost = qn::qnc_true(qn::M_AUTHENT_AUTOHOST);
    const int cls = qn::lib_isme(domain);
    if ((qn::qnc_true(qn::M_AUTHENT_DOMAIN) || autohost || preserve) &&
        (!qn::qnc_true(qn::M_AUTHENT_DOMAIN_LEGACY) || cls == qn::DOM_VIRTUAL))
        req += "@" + (cls == qn::DOM_LOCAL && !preserve && !autohost ? primary : domain);
    if (req.size() > kLookupRequestMax) {
        XMSG(1, " in=%02d: VRFY of %s refused: the request would be cut", c, user.c_str());
        user_find_ret(c, "?");
        return;
    }
    TCP_PAUSE(c);
    waits()[static_cast<size_t>(c)] = VrfyWait{true, tcp_chan_gen(c)};
    XMSG(2, " in=%02d: sending %s to external lookup", c, req.c_str());
    if (!user_lookup_ask(req.c_str(), user_find_ret, c, domain.c_str())) {
        XMSG(4, " in=%02d: Lookup queue is full, VRFY of %s not asked", c, user.c_str());
        user_find_ret(c, "-DEAD XXX LOOKUP QUEUE FULL");
    }
}

void user_find_ret(int c, const char* answer_in) {
    ASSERTCHAN(c);
    const std::string answer = answer_in ? answer_in : "";
    if (!answer.empty() && answer[0] == '?') {
        if (answer.size() == 1)
            qn::tcp_write_s(c, kNoMatch);
        else
            qn::tcp_printf(c, "250 %s\r\n", qn::printable(answer.substr(1)).c_str());
        return;
    }
    VrfyWait& w = waits()[static_cast<size_t>(c)];
    if (!w.pending || w.gen != tcp_chan_gen(c)) {
        XMSG(4, " in=%02d: Ignoring VRFY answer that nothing waits for (%s)", c, answer.c_str());
        return;
    }
    w.pending = false;
    tcp_unpause(c);
    const std::string user = answer_user(answer);
    if (answer[0] != '-' && !user.empty()) {
        if (user.find('@') != std::string::npos)
            qn::tcp_printf(c, "250 <%s>\r\n", qn::printable(user).c_str());
        else
            qn::tcp_printf(c, "250 <%s@%s>\r\n", qn::printable(user).c_str(), qn::lib_domainname());
        return;
    }
    qn::tcp_write_s(c, kNoMatch);
}

}  // namespace mta
