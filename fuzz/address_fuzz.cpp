// address_fuzz.cpp - the one quoting rule of addresses and what the RCPT
// makes of a client's address.
//
// The input is one address as a client may type it between the brackets.
// The promises checked: the scan (qn::addr_scan) points only at '@'
// characters outside quotes, split_domain splits at the first of them and
// at nothing else, and a sound address has no quote in its domain; the
// final mailbox of the relay rules (rcpt_final) is broken or a mailbox with
// both parts; and a local part and domain that the RCPT lets through
// (rcpt_local_refusal) make an address that the resolution can take for
// neither a program, nor a file, nor a path of its own (no '/', '\', '|',
// "..", control byte or leading '@'), and that the resolution splits where
// the RCPT did.
#include <string>
#include <string_view>

#include "common/match.h"
#include "common/strings.h"
#include "fuzz_util.h"
#include "quarnmta/commands/rcpt_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::qnc_putn(qn::M_HOST_DOMAIN, "*.wild.test");
    qn::lib_prepdomtable(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string a(reinterpret_cast<const char*>(data), size);
    const std::string_view v(a);
    const size_t npos = std::string::npos;

    const qn::AddrScan sc = qn::addr_scan(v);
    FUZZ_CHECK((sc.first_at == npos) == (sc.last_at == npos));
    FUZZ_CHECK((sc.ats == 0) == (sc.first_at == npos));
    FUZZ_CHECK(sc.first_at == npos || sc.first_at <= sc.last_at);
    if (sc.first_at != npos) {
        FUZZ_CHECK(a[sc.first_at] == '@' && a[sc.last_at] == '@');
        // The separator lies outside quotes: what comes before it closes
        // every quote it opens.
        FUZZ_CHECK(qn::addr_scan(v.substr(0, sc.last_at)).balanced);
        FUZZ_CHECK(qn::addr_scan(v.substr(0, sc.first_at)).ats == 0);
    }
    FUZZ_CHECK(!sc.quote_after || sc.last_at != npos);
    if (sc.sound() && sc.last_at != npos) FUZZ_CHECK(v.substr(sc.last_at).find('"') == npos);

    std::string local, domain;
    const int found = qn::split_domain(v, local, domain);
    FUZZ_CHECK(found == (sc.first_at != npos ? 1 : 0));
    if (found && a.size() <= qn::kSplitDomainMax) {
        std::string want = a.substr(sc.first_at + 1);
        if (!want.empty() && want.back() == '>') want.pop_back();
        FUZZ_CHECK(domain == want);
    }

    const mta::FinalAddr fin = mta::rcpt_final(v);
    FUZZ_CHECK(!fin.broken || fin.hidden);
    if (fin.hidden && !fin.broken && fin.domain != "?") {
        const size_t at = qn::addr_scan(fin.address).last_at;
        FUZZ_CHECK(at != npos && at > 0 && at + 1 < fin.address.size());
    }
    std::string lowered = fin.domain;
    qn::strlwr(lowered);
    FUZZ_CHECK(lowered == fin.domain);

    // What RCPT would hand to the resolution for a local recipient.
    if (!mta::rcpt_local_refusal(local, domain)) {
        const std::string addr = local + "@" + domain;
        FUZZ_CHECK(addr.find_first_of("/\\|") == npos);
        FUZZ_CHECK(addr.find("..") == npos);
        FUZZ_CHECK(addr[0] != '@' && !local.empty() && !domain.empty());
        for (char ch : addr) {
            const unsigned char u = static_cast<unsigned char>(ch);
            FUZZ_CHECK(u >= 0x20 && u != 0x7f);
        }
        // The resolution splits it where the RCPT did.
        std::string dom = domain;
        qn::strlwr(dom);
        FUZZ_CHECK(mta::address_domain(addr) == dom);
    }
    return 0;
}
