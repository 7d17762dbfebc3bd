// oneline.cpp - formatting and writing the one-line statistics records.
#include "quarnmta/engine/oneline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/maillib.h"
#include "conf/qnconf.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;

// Bytes a reader of the daily log could take for the end of a word or of
// the line, or that the log core would rewrite.
bool breaks_word(unsigned char c) { return c <= 0x20 || c == 0x7f || c == 0xff || c == '%'; }
// Differs from breaks_word only at the blank, 0x20, which stays as it is because a rule's text is
// the last field.
bool breaks_text(unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xff || c == '%'; }

// Builds the output byte by byte and stops at the first piece that would pass max, so max counts
// escaped bytes, not input bytes. With breaks_word and max 3, "a b" gives "a", since "%20" would
// make four bytes.
std::string escape(std::string_view text, size_t max, bool (*breaks)(unsigned char)) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // The shift below needs an unsigned value: where char is signed, a byte such as 0xff would
        // index hex with a negative number.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (breaks(c)) {
            if (out.size() + 3 > max) break;
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            if (out.size() + 1 > max) break;
            out += ch;
        }
    }
    return out;
}

// The fallback is chosen on the raw text and keeps a field from being empty, which would shift the
// words after it.
std::string word_or(std::string_view text, const char* none) {
    return text.empty() ? std::string(none) : oneline_word(text);
}

}  // namespace

std::string oneline_word(std::string_view text, size_t max) {
    return escape(text, max, breaks_word);
}

std::string oneline_format(OnelineKind kind, const OnelineMsg& m, std::string_view to,
                           std::string_view rcpt) {
    const std::string from = word_or(m.revpath, "<>");
    const std::string dest = word_or(to, "<unknown>");
    const std::string rc = word_or(rcpt, "<unknown>");
    const std::string msgid = word_or(m.msgid, "(unknown)");
    const std::string ip = word_or(m.ipnum, "0.0.0.0");
    const std::string auth = word_or(m.auth, "(unknown)");
    const long long size = m.size < 0 ? 0 : m.size;
    const std::string date = qn::log_date();
    const char* head = "";
    switch (kind) {
        case OL_RECEIVED:
            head = "received";
            break;
        case OL_FILTERED_ATTACHMENT:
        case OL_FILTERED_RULE:
            head = "filtered";
            break;
        case OL_DELIVER:
            head = "deliver ";
            break;
        case OL_QUOTAHIT:
            head = "quotahit ";
            break;
        case OL_FILEERR:
            head = "fileerr  ";
            break;
        case OL_SENT:
            head = "sent    ";
            break;
        case OL_FAILED:
            head = "failed  ";
            break;
    }
    char buf[qn::kMsgBufSize];
    int n = snprintf(
        buf, sizeof buf, "%s date %s from %s to %s rcpt %s size %09lld msgid %s ipnum %s", head,
        date.c_str(), from.c_str(), dest.c_str(), rc.c_str(), size, msgid.c_str(), ip.c_str());
    // snprintf returns the length it wanted, not what it stored, so the count is capped at the
    // buffer less its final null; an error gives an empty start.
    std::string out(buf, n < 0 ? 0 : std::min<size_t>(n, sizeof buf - 1));
    switch (kind) {
        case OL_RECEIVED:
            // The extra word appears only for a logged-in client, while the auth field follows
            // either way, as "(unknown)" without a user.
            if (!m.auth.empty()) out += " authenticated " + auth;
            out += " auth " + auth;
            break;
        case OL_FILTERED_ATTACHMENT:
        case OL_FILTERED_RULE:
            out += " auth " + auth;
            out += kind == OL_FILTERED_ATTACHMENT ? " attachmemt rule " : " filter rule ";
            // Widened before abs, because the lowest int has no positive counterpart in int. Rule
            // -7 reads 7.
            out += std::to_string(std::abs(static_cast<long long>(m.rule)));
            out += " (" + escape(m.ruletext, OL_TEXT_MAX, breaks_text) + ")";
            break;
        case OL_DELIVER:
        case OL_QUOTAHIT:
        case OL_FILEERR:
            out += " auth " + auth;
            break;
        case OL_SENT:
        case OL_FAILED:
            break;
    }
    return out;
}

bool oneline_write(OnelineKind kind, const OnelineMsg& m, std::string_view to,
                   std::string_view rcpt) {
    const bool always = kind == OL_QUOTAHIT || kind == OL_FILEERR;
    if (!always && !qn::qnc_true(qn::M_ONELINE_STATS)) return false;
    // The record goes in as an argument, never as the format, because its escapes contain percent
    // signs.
    XMSG(5, "%s", oneline_format(kind, m, to, rcpt).c_str());
    return true;
}

// All records share m and differ only in path and rcpt. An empty chain gives 0, as does a kind
// that is switched off.
int oneline_chain(OnelineKind kind, const OnelineMsg& m, const fwdchain& recipients) {
    int n = 0;
    for (const fwddata& f : recipients) n += oneline_write(kind, m, f.path, f.rcpt) ? 1 : 0;
    return n;
}

}  // namespace mta
