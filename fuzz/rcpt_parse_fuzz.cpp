// rcpt_parse_fuzz.cpp - the RCPT command's text taken apart (rcpt_parse).
//
// The input is the text of the four words RCPT is given by the command
// splitter (p1 with "TO:" and the address, p2 to p4 the parameters),
// separated by line feeds; its first byte picks bracket fixing and one of
// a few primary domains.  The promises checked: a refusal is one reply line
// ended by CR LF in printable ASCII, with a stage and (but for the
// parameters) a failure type; what is accepted is bounded by the address
// limit, in brackets, with a domain, no control byte, no source route, DSN
// bits that go together; the parse reads no setting, so the same input
// parses the same way twice; and an accepted address given again as
// "TO:<final>" is accepted as the same mailbox (see the end for where
// that is not asked).
#include <array>
#include <string>

#include "common/strings.h"
#include "fuzz_util.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"

namespace {

constexpr const char* kDomains[] = {"mail.example.test", "x", "[10.0.0.1]", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    mta::RcptSyntax syntax;
    syntax.fix_brackets = data[0] & 0x01;
    syntax.primary_domain = kDomains[(data[0] >> 1) & 0x03];
    std::array<std::string, 4> w;
    size_t k = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n' && k < 3) {
            k++;
            continue;
        }
        // The command splitter hands out C strings.
        w[k] += data[i] ? static_cast<char>(data[i]) : ' ';
    }

    const mta::RcptParse p = mta::rcpt_parse(w, syntax);
    const mta::RcptParse again = mta::rcpt_parse(w, syntax);
    FUZZ_CHECK(p.stage == again.stage && p.reply == again.reply && p.final == again.final &&
               p.dsn == again.dsn);
    if (p.stage != mta::RcptStage::NONE) {
        FUZZ_CHECK(fuzzutil::one_reply_line(p.reply));
        FUZZ_CHECK(p.reply.compare(0, 4, "501 ") == 0);
        FUZZ_CHECK((p.fail == nullptr) == (p.stage == mta::RcptStage::PARAMS));
        FUZZ_CHECK(p.final.empty());
        return 0;
    }
    FUZZ_CHECK(p.reply.empty());
    // Bounded: the address limit, its brackets, the primary domain added.
    const size_t bound = mta::kRcptMax + 2 + 1 + syntax.primary_domain.size();
    FUZZ_CHECK(p.bracketed.size() <= bound && p.final.size() <= p.bracketed.size());
    FUZZ_CHECK(p.plain.size() + 2 == p.bracketed.size());
    FUZZ_CHECK(p.final.size() >= 3 && p.final.front() == '<' && p.final.back() == '>');
    FUZZ_CHECK(p.final.compare(0, 2, "<@") != 0);
    FUZZ_CHECK(p.final.find_first_of(";") == std::string::npos);
    FUZZ_CHECK(fuzzutil::no_controls(p.bracketed) && fuzzutil::no_controls(p.final) &&
               fuzzutil::no_controls(p.dsn.orcpt));
    const std::string inner = p.final.substr(1, p.final.size() - 2);
    FUZZ_CHECK(inner.find_first_of("<>") == std::string::npos);
    FUZZ_CHECK(qn::addr_scan(p.plain).sound());
    FUZZ_CHECK(qn::addr_scan(inner).last_at != std::string::npos);
    // A route dropped at a ':' inside quotes may leave quotes that do not
    // balance: what the resolution makes of that is not the parse's to
    // promise, and such a mailbox is not sent again.
    if (!qn::addr_scan(inner).sound()) return 0;
    FUZZ_CHECK((p.dsn.flags & ~0x78) == 0 && !((p.dsn.flags & 0x08) && (p.dsn.flags & 0x70)));
    FUZZ_CHECK(p.dsn.crcpt == p.bracketed);

    // The accepted mailbox, sent again, is the same mailbox: within the
    // limit of what a client may send (the primary domain added to an
    // address without one may take it past).  A dropped route may leave
    // blanks after the bracket ("<@a: b@c>" is taken as "< b@c>"), which a
    // client's own text never keeps; such a mailbox is not sent again.
    if (p.final[1] == ' ') return 0;
    const mta::RcptParse re = mta::rcpt_parse({"TO:" + p.final, "", "", ""}, syntax);
    if (p.final.size() > mta::kRcptMax) {
        FUZZ_CHECK(re.stage == mta::RcptStage::FORM);
        FUZZ_CHECK(re.reply == "501 Command RCPT rejected. RCPT is too long\r\n");
        return 0;
    }
    FUZZ_CHECK(re.stage == mta::RcptStage::NONE);
    FUZZ_CHECK(re.final == p.final && re.bracketed == p.final);
    return 0;
}
