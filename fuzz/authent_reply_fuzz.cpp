// authent_reply_fuzz.cpp - what an authentication process writes back.
//
// The input's first byte picks the current request (check, lookup or data,
// and whether its user matches the answers') and how many stale requests
// are outstanding before it; the rest is the process's output, handed to the
// line reader in chunks whose sizes the input chooses, and every line is
// judged as the reader of answers judges it.  Invariants: a line is bounded,
// carries a line end only as its last byte and no NUL; a line that is
// delivered and may be cached is a positive answer of at least three words
// for the request's own user with nothing stale left; stale requests never
// grow and leave one at a time; a line ignored as bad begins with neither
// "+" nor "-".  The request checks see the same bytes as a request line:
// one they pass holds no control byte, and a check they pass has exactly a
// user and a password; what a log shows of a check never holds its password.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <deque>
#include <string>

#include "fuzz_util.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"

namespace {

void check_line(const std::string& line) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.size() <= qn::kChildLineMax + 1);
    FUZZ_CHECK(line.find('\0') == std::string::npos);
    const size_t end = line.find_first_of("\r\n");
    FUZZ_CHECK(end == std::string::npos || end == line.size() - 1);
    if (end == std::string::npos) FUZZ_CHECK(line.size() == qn::kChildLineMax);
}

void check_request(const std::string& req) {
    const char* why = mta::lookup_badtext(req);
    if (why) return;
    for (char c : req) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    if (mta::lookup_verb(req) == mta::ReqVerb::check) {
        size_t b1 = req.find(' ');
        size_t b2 = req.find(' ', b1 + 1);
        FUZZ_CHECK(b1 != std::string::npos && b2 != std::string::npos && b2 > b1 + 1);
        FUZZ_CHECK(req.find(' ', b2 + 1) == std::string::npos);
        const std::string shown = mta::lookup_shown(req);
        FUZZ_CHECK(shown == req.substr(0, b2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const mta::ReqVerb verb = (mode & 3) == 0   ? mta::ReqVerb::data
                              : (mode & 3) == 1 ? mta::ReqVerb::lookup
                                                : mta::ReqVerb::check;
    const std::string user = mode & 4 ? "bob" : "eve";
    std::deque<std::string> stale;
    for (int i = 0; i < ((mode >> 3) & 3); i++) stale.push_back(i & 1 ? "eve" : "bob");
    if (!stale.empty()) stale.push_back(user);

    qn::LineReader rd;
    std::string all;
    while (in.remaining_bytes() > 0) {
        size_t want = in.ConsumeIntegralInRange<size_t>(1, 6000);
        std::string chunk = in.ConsumeBytesAsString(want);
        all += chunk;
        rd.feed(chunk);
        std::string line;
        while (rd.next(line)) {
            check_line(line);
            const size_t before = stale.size();
            mta::Judgement j = mta::lookup_judge(line, verb, user, stale);
            FUZZ_CHECK(stale.size() <= before);
            switch (j.v) {
                case mta::Verdict::bad:
                    FUZZ_CHECK(line[0] != '+' && line[0] != '-');
                    FUZZ_CHECK(stale.size() == before);
                    break;
                case mta::Verdict::lag:
                case mta::Verdict::lag_more:
                    FUZZ_CHECK(stale.size() == before - 1);
                    break;
                case mta::Verdict::deliver:
                case mta::Verdict::deliver_top:
                case mta::Verdict::confused:
                    FUZZ_CHECK(stale.empty());
                    break;
                default:
                    break;
            }
            if (j.cache) {
                FUZZ_CHECK(j.v == mta::Verdict::deliver);
                FUZZ_CHECK(line[0] == '+' && mta::lookup_words(line) >= 3);
                FUZZ_CHECK(mta::lookup_answer_user(line) == user);
                FUZZ_CHECK(verb != mta::ReqVerb::data);
            }
            // After a delivery the process is idle: the next request starts afresh.
            if (j.v == mta::Verdict::deliver || j.v == mta::Verdict::deliver_top ||
                j.v == mta::Verdict::confused) {
                stale.clear();
            }
        }
    }
    FUZZ_CHECK(rd.partial() <= qn::kChildLineMax);
    // The same bytes as a request line and as an AUTH PLAIN argument.
    std::string req = all.substr(0, mta::LOOKUP_REQUEST_CUT);
    check_request(req);
    std::string u, p;
    mta::auth_plain_decode(all.c_str(), u, p);
    FUZZ_CHECK(u.size() + p.size() < mta::AUTH_PLAIN_DECODED_MAX);
    return 0;
}
