// boxctl_record_fuzz.cpp - the SMTP log statistics' record reader over
// daily-log text, and over records exactly as the SMTP server writes them.
//
// The input's first byte picks a record kind and its second a size; the
// next six pieces (split at NUL bytes, each cut to 30 bytes) are the
// sender's local part and domain, the receiver's, the message id and the
// authenticated user; what follows is raw daily-log text.
//
// Invariants, for any text: every line is read whole and once (one
// ProcessLine per line, never more lines than the text has); no field
// exceeds its bound; no name holds a control byte; a complete record has
// a kind, digits-made times and a size that is not negative.  For a record
// the SMTP server writes (oneline_format): it parses, with its action, its
// size, its authentication as written, and names equal to the parts given
// (control bytes shown escaped).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "quarnboxctl/logreader.h"
#include "quarnmta/engine/oneline.h"

namespace {

using namespace boxctl;

const std::string kHost = "mail.example.test";

void check_fields(const LogData& d) {
    for (const std::string* s : {&d.Sender, &d.Receiver, &d.NameSender, &d.NameReceiver}) {
        FUZZ_CHECK(s->size() < static_cast<std::size_t>(kWordMax));
        for (char c : *s) {
            const auto u = static_cast<unsigned char>(c);
            FUZZ_CHECK(u >= 0x20 && u != 0x7f);
        }
    }
}

void check_text(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    DailyFile f(text);
    LogData d;
    std::size_t read = 0;
    for (;;) {
        const int r = ProcessLine(d, f, kHost);
        if (r == PL_EOF) break;
        FUZZ_CHECK(r == PL_LINE || r == PL_REFUSED);
        FUZZ_CHECK(++read <= lines);
        check_fields(d);
        if (r != PL_LINE) continue;
        FUZZ_CHECK(d.Size.First >= 0 && d.Size.First < MaxLong && d.Size.Second >= 0);
        const TimeDate& t = d.TimeOfLog;
        if (t.Month != 0) {
            FUZZ_CHECK(t.Month <= 99 && t.Day >= 0 && t.Day <= 99 && t.Hour >= 0 && t.Hour <= 99);
            FUZZ_CHECK(t.Minute >= 0 && t.Minute <= 99 && t.Second >= 0 && t.Second <= 99);
            FUZZ_CHECK(t.mSec >= 0 && t.mSec <= 999);
        }
    }
    FUZZ_CHECK(f.at_end());
    FUZZ_CHECK(read == lines);
}

// A part of an address: no byte that would end or split it.
std::string part(std::string_view raw) {
    std::string s(raw.substr(0, 30));
    for (char& c : s)
        if (c == '@' || c == '<' || c == '>' || c == 0) c = 'x';
    return s;
}

// What the reader gives back for a part: control bytes escaped.
std::string shown(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void check_written(const uint8_t* data, std::size_t size, std::string_view& rest) {
    if (size < 2) return;
    static const mta::OnelineKind kinds[] = {mta::OL_RECEIVED,      mta::OL_FILTERED_ATTACHMENT,
                                             mta::OL_FILTERED_RULE, mta::OL_DELIVER,
                                             mta::OL_QUOTAHIT,      mta::OL_FILEERR,
                                             mta::OL_SENT,          mta::OL_FAILED};
    static const actions want_action[] = {recieved, unknown, unknown, delivered,
                                          unknown,  unknown, sent,    failed};
    const int k = data[0] % 8;
    const long long msg_size = static_cast<long long>(data[1]) * 1000003LL * (data[1] % 7);
    std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::string> p;
    for (int i = 0; i < 6; ++i) {
        const std::size_t z = in.find('\0');
        p.emplace_back(in.substr(0, z));
        in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
    }
    rest = in;
    const std::string lf = part(p[0]), df = part(p[1]), lt = part(p[2]), dt = part(p[3]);
    const std::string from = "<" + lf + "@" + df + ">";
    const std::string to = "<" + lt + "@" + dt + ">";
    const std::string msgid = p[4].substr(0, 30);
    const std::string auth = p[5].substr(0, 30);
    mta::OnelineMsg m;
    m.revpath = from;
    m.size = msg_size;
    m.msgid = msgid;
    m.ipnum = "192.0.2.1";
    m.auth = auth;
    m.rule = 7;
    m.ruletext = p[4];
    const std::string rec =
        "01/01 00:00:00 " + mta::oneline_format(kinds[k], m, to, to) + "\n" + "next\n";
    DailyFile f(rec);
    LogData d;
    FUZZ_CHECK(ProcessLine(d, f, kHost) == PL_LINE);
    FUZZ_CHECK(d.Action == want_action[k]);
    FUZZ_CHECK(d.NameSender == shown(lf) && d.Sender == shown(df));
    FUZZ_CHECK(d.NameReceiver == shown(lt) && d.Receiver == shown(dt));
    FUZZ_CHECK(d.Size.Second * MaxLong + d.Size.First == msg_size);
    const bool has_auth = kinds[k] != mta::OL_SENT && kinds[k] != mta::OL_FAILED;
    const bool authenticated = has_auth && !auth.empty() && auth != "(unknown)";
    FUZZ_CHECK(d.AuithFlag == (authenticated ? 1 : 0));
    // The record was read to its end and no further.
    FUZZ_CHECK(ProcessLine(d, f, kHost) == PL_REFUSED);
    FUZZ_CHECK(ProcessLine(d, f, kHost) == PL_EOF);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    std::string_view rest;
    check_written(data, size, rest);
    check_text(std::string_view(reinterpret_cast<const char*>(data), size));
    check_text(rest);
    return 0;
}
