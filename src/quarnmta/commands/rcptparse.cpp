// rcptparse.cpp - the RCPT command's text taken apart: the address with
// its brackets, the forms the verb works with, the DSN parameters and the
// mailbox a source route ends in (rcpt_internal.h).
//
// Nothing here reads a setting, writes a reply or logs: the verb
// (rcpt.cpp) passes in what the parse needs and gives the refusal at the
// point of its checks that the stage names, so that a client meets the
// refusals in the order it always has.
#include <cstdio>
#include <string>
#include <vector>

#include "common/match.h"
#include "common/strings.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"

namespace mta {

namespace {

constexpr const char* kWeird = "Command rejected: wierd RCPT";
constexpr const char* kNonRfc = "Command rejected: non-rfc822 RCPT";

bool has_control(std::string_view s) {
    for (char ch : s) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

bool xtext_ok(std::string_view v) {
    for (char ch : v) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x21 || u > 0x7e) return false;
    }
    return true;
}

// Outside text shown in the refusal of an address that is not one.
std::string invalid_to(const std::string& address) {
    return "501 Command RCPT invalid TO address " + qn::printable(address) + "\r\n";
}

RcptParse& refused(RcptParse& r, RcptStage stage, std::string reply, const char* fail,
                   const char* log = nullptr) {
    r.stage = stage;
    r.reply = std::move(reply);
    r.fail = fail;
    r.log = log;
    return r;
}

}  // namespace

int rcpt_param_parse(std::string_view word_in, extrcpt& e, std::string& reply) {
    reply.clear();
    if (word_in.empty()) return 1;
    std::string word(word_in);
    qn::strlwr(word);
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const bool has = eq != std::string::npos && eq + 1 < word.size();
    const std::string value = has ? word.substr(eq + 1) : "";
    if (key == "notify") {
        if (!has) {
            reply = "501 NOTIFY requires a value\r\n";
            return 0;
        }
        if (e.flags) {
            reply = "501 Multiple NOTIFY commands are not permitted\r\n";
            return 0;
        }
        size_t pos = 0;
        while (pos <= value.size()) {
            size_t comma = value.find(',', pos);
            if (comma == std::string::npos) comma = value.size();
            const std::string item = value.substr(pos, comma - pos);
            pos = comma + 1;
            int bit = 0;
            if (item == "never")
                bit = NOTIFY_NEVER;
            else if (item == "success")
                bit = NOTIFY_SUCCESS;
            else if (item == "failure")
                bit = NOTIFY_FAILURE;
            else if (item == "delay")
                bit = NOTIFY_DELAY;
            if (!bit) {
                reply = "501 Unknown NOTIFY value " + qn::printable(item) + "\r\n";
                return 0;
            }
            const int others = NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY;
            if ((bit == NOTIFY_NEVER && (e.flags & others)) ||
                (bit != NOTIFY_NEVER && (e.flags & NOTIFY_NEVER))) {
                reply = "501 NOTIFY=NEVER cannot be used with other notify values\r\n";
                return 0;
            }
            e.flags |= bit;
        }
        return 1;
    }
    if (key == "orcpt") {
        if (!has) {
            reply = "501 ORCPT requires a value\r\n";
            return 0;
        }
        if (!e.orcpt.empty()) {
            reply = "501 Multiple ORCPT commands are not permitted\r\n";
            return 0;
        }
        // The value goes into queue files and notices as it is.
        if (!xtext_ok(value)) {
            reply = "501 ORCPT value is not valid\r\n";
            return 0;
        }
        e.orcpt = value;
        return 1;
    }
    return 1;
}

RcptParse rcpt_parse(const std::array<std::string, 4>& w, const RcptSyntax& syntax) {
    RcptParse r;
    // The address: what follows "TO:", without blanks before its closing
    // bracket or after an opening one.
    std::string addr = qn::str_remove(w[0].c_str(), "to:");
    while (addr.size() >= 2 && addr.compare(addr.size() - 2, 2, " >") == 0)
        addr.replace(addr.size() - 2, 2, ">");
    if (addr.empty())
        return refused(r, RcptStage::FORM, "501 Command RCPT expecting TO:<recipient>\r\n", kWeird);
    if (addr.size() > kRcptMax)
        return refused(r, RcptStage::FORM, "501 Command RCPT rejected. RCPT is too long\r\n",
                       kWeird);
    for (size_t lt = addr.find('<'); lt != std::string::npos; lt = addr.find('<', lt + 1)) {
        size_t e = lt + 1;
        while (e < addr.size() && (addr[e] == ' ' || addr[e] == '\t')) ++e;
        addr.erase(lt + 1, e - lt - 1);
    }
    if (syntax.fix_brackets) cmd_fixbrackets(addr);
    if (addr.empty() || addr[0] != '<')
        return refused(r, RcptStage::FORM, "501 Command RCPT missing brackets\r\n", kWeird);
    if (addr.find('<', 1) != std::string::npos || addr.back() != '>')
        return refused(r, RcptStage::FORM, "501 Command RCPT mis-placed brackets\r\n", kWeird);
    std::string bare = addr.substr(1, addr.size() - 2);
    if (bare.find('>') != std::string::npos)
        return refused(r, RcptStage::FORM, "501 Command RCPT unbalanced brackets\r\n", kWeird);
    // Control bytes are nobody's address, and stay out of records and logs.
    if (has_control(addr))
        return refused(r, RcptStage::FORM, invalid_to(addr), kNonRfc,
                       "Command RCPT invalid TO address");

    // The forms of the address.  An '@' inside quotes is no domain
    // ("\"a@b\"" is a local user); an address whose quotes do not balance
    // is refused below as it was sent.
    const qn::AddrScan scan = qn::addr_scan(bare);
    const bool has_domain =
        scan.sound() ? scan.last_at != std::string::npos : bare.find('@') != std::string::npos;
    r.bracketed = has_domain ? "<" + bare + ">" : "<" + bare + "@" + syntax.primary_domain + ">";
    r.plain = r.bracketed.substr(1, r.bracketed.size() - 2);
    r.bare = std::move(bare);
    r.dsn = extrcpt{0, 1, "", r.bracketed};
    const std::string& b = r.bracketed;

    // Its shape.
    if (b.compare(0, 2, "<@") == 0) {
        const size_t colon = b.find(':');
        if (colon == std::string::npos || colon + 2 >= b.size())
            return refused(r, RcptStage::SHAPE, "501 Command RCPT no final recpient\r\n", kWeird);
    }
    if (b.size() >= 3 && b[b.size() - 2] == '@')
        return refused(r, RcptStage::SHAPE, "501 Command RCPT no final domain\r\n", kWeird);
    if (b.find(';') != std::string::npos)
        return refused(r, RcptStage::SHAPE,
                       "501 Command RCPT only one address per line permitted\r\n", kWeird);
    // Quotes that every reader takes the same way: balanced, and none in
    // the domain, where one reader could find a domain that another does
    // not see.
    if (!cmd_rfcvalid(b.c_str()) || !scan.sound())
        return refused(r, RcptStage::SHAPE, invalid_to(b), kNonRfc,
                       "Command RCPT invalid TO address");

    // The DSN parameters; the last word holds the rest of the line, each of
    // its blank-separated words a parameter of its own (as for MAIL).
    std::vector<std::string> params = {w[1], w[2]};
    for (size_t pos = 0; pos < w[3].size();) {
        const size_t sp = w[3].find(' ', pos);
        const size_t end = sp == std::string::npos ? w[3].size() : sp;
        if (end > pos) params.push_back(w[3].substr(pos, end - pos));
        pos = end + 1;
    }
    for (const std::string& param : params) {
        std::string reply;
        if (!rcpt_param_parse(param, r.dsn, reply))
            return refused(r, RcptStage::PARAMS, std::move(reply), nullptr);
    }

    // A source route never decides where the mail goes: the route is
    // dropped, leaving the mailbox it ends in.
    std::string final = b;
    if (final.compare(0, 2, "<@") == 0) {
        remove_route(final);
        if (final.compare(0, 2, "<@") == 0 ||
            qn::addr_scan(std::string_view(final).substr(1, final.size() - 2)).last_at ==
                std::string::npos)
            return refused(r, RcptStage::ROUTE, "501 Command RCPT no final recpient\r\n", kWeird);
    }
    r.final = std::move(final);
    return r;
}

}  // namespace mta
