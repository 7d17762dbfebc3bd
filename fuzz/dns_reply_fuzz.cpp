// dns_reply_fuzz.cpp - the resolver's decoder of name-server replies.
//
// The input is one reply as it arrives after its two-byte length.  Beside
// memory safety (the sanitizers) the target checks what the resolver relies
// on: a reply that decodes has as many questions and records as its header
// counts, every name ends with "." and stays within the name limit, record
// data stays within its bound, and every name that may go on to results
// and caches can be put into a query again and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/dns/mx_wire.h"

namespace {

void check_name(const std::string& name) {
    FUZZ_CHECK(!name.empty() && name.back() == '.');
    FUZZ_CHECK(name.size() <= size_t(mta::MX_NAME_MAX));
    std::string shown = mta::mx_logname(name);
    FUZZ_CHECK(shown.size() <= 200);
    for (char c : shown) FUZZ_CHECK(c > 32 && c < 127);
    if (!mta::mx_name_ok(name)) return;
    std::vector<unsigned char> q;
    FUZZ_CHECK(mta::mx_mkquery(name, mta::MX_TYPE_MX, 4321, q) == 0);
    mta::DnsReply back;
    FUZZ_CHECK(mta::mx_parse_reply(q.data() + 2, q.size() - 2, back) == mta::DNS_OK);
    FUZZ_CHECK(back.questions.size() == 1 && back.questions[0].name == name);
    FUZZ_CHECK(back.id == 4321 && back.questions[0].qtype == mta::MX_TYPE_MX);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mta::DnsReply rep;
    int r = mta::mx_parse_reply(data, size, rep);
    FUZZ_CHECK(r >= mta::DNS_OK && r <= mta::DNS_BAD_RR);
    for (const auto& q : rep.questions) check_name(q.name);
    for (const auto& rr : rep.records) {
        check_name(rr.owner);
        FUZZ_CHECK(rr.rdlength >= 0 && rr.rdlength <= mta::DNS_MAX_RDLENGTH);
        if (rr.usable && (rr.type == mta::MX_TYPE_MX || rr.type == mta::MX_TYPE_CNAME ||
                          rr.type == mta::MX_TYPE_PTR))
            check_name(rr.target);
        if (rr.usable && rr.type == mta::MX_TYPE_A) FUZZ_CHECK(rr.addr.size() <= 15);
    }
    if (r == mta::DNS_OK) {
        FUZZ_CHECK(int(rep.questions.size()) == rep.qdcount);
        FUZZ_CHECK(int(rep.records.size()) == rep.ancount + rep.nscount + rep.arcount);
    }
    // A name may begin anywhere a pointer can point.
    for (size_t pos = 0; pos < size && pos < 64; pos++) {
        std::string name;
        size_t next = 0;
        if (mta::mx_decode_name(data, size, pos, name, next) == 0) {
            check_name(name);
            FUZZ_CHECK(next > pos && next <= size);
        }
    }
    return 0;
}
