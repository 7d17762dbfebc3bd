// smtp_reply_fuzz.cpp - the outbound client's reading of what a peer says.
//
// The input is a peer's output: it is cut into lines as the channel layer
// cuts them (at LF, a CR before it dropped, at most LINE_CUT characters) and
// the lines are assembled into replies.  The target checks what the client
// relies on: a code is 0 or three digits from 100 to 599 whose line has a
// blank, a '-' or nothing after them; a reply never holds more lines or
// bytes than its bounds; kept lines carry no control bytes and stay within
// their length; a finished reply's code is that of its last line.  The
// proxy scan is run on every line with the first line as the request and
// must point at three digits and a blank or '-'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/reply.h"

namespace {

std::vector<std::string> lines_of(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c == 0 ? ' ' : c;
        if (cur.size() == size_t(mta::LINE_CUT)) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

void check_code(std::string_view line, int code) {
    if (code == 0) return;
    FUZZ_CHECK(code >= 100 && code <= 599);
    FUZZ_CHECK(line.size() >= 3 && digit(line[0]) && digit(line[1]) && digit(line[2]));
    FUZZ_CHECK(line.size() == 3 || line[3] == ' ' || line[3] == '-');
    FUZZ_CHECK((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') == code);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = lines_of(data, size);
    mta::ReplyReader r;
    const std::string request = lines.empty() ? "" : lines[0];
    for (const std::string& l : lines) {
        const int code = mta::reply_code(l);
        check_code(l, code);
        const mta::ReplyResult res = r.add(l);
        FUZZ_CHECK(int(r.lines().size()) <= mta::REPLY_LINES_MAX);
        size_t bytes = 0;
        for (const std::string& k : r.lines()) {
            bytes += k.size();
            FUZZ_CHECK(k.size() <= mta::REPLY_TEXT_MAX);
            for (char c : k) FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127);
        }
        FUZZ_CHECK(bytes <= mta::REPLY_BYTES_MAX);
        if (res == mta::REPLY_DONE) {
            FUZZ_CHECK(!mta::reply_continues(l));
            FUZZ_CHECK(r.code() == code);
            FUZZ_CHECK(r.last() == mta::reply_clean(l));
        }
        if (res == mta::REPLY_OVER) FUZZ_CHECK(r.code() == 0);
        const size_t at = mta::proxy_find_reply(l, request);
        if (at != std::string::npos) {
            FUZZ_CHECK(at + 4 <= l.size());
            FUZZ_CHECK(digit(l[at]) && digit(l[at + 1]) && digit(l[at + 2]));
            FUZZ_CHECK(l[at + 3] == ' ' || l[at + 3] == '-');
        }
    }
    return 0;
}
