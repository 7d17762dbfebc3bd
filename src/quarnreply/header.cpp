// header.cpp - quarnreply's settings, the reading of the incoming header,
// the address forms and the decision whether to answer (see reply.h).
//
// The header is outside input: lines arrive cut to kInLineMax characters,
// every text kept is cut to kValueMax, and nothing in it picks whom the
// history file belongs to.
#include <cstdlib>
#include <cstring>

#include "quarnreply/reply.h"
#include "shared/companion.h"
#include "shared/text.h"

namespace reply {

namespace {

using tcpc::iequal;
using tcpc::iprefix;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, so it lives only as long as that text. CR and LF
// are not taken off here; the callers cut those first.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at commas and trims each item: "a,,b" gives "a" and "b". An empty text gives an empty
// list.
std::vector<std::string> comma_list(std::string_view v) {
    std::vector<std::string> out;
    while (!v.empty()) {
        const std::size_t c = v.find(',');
        const std::string_view item = trim(v.substr(0, c));
        // Empty items must be dropped, because decide looks for each ignore_if_from entry as a
        // substring and an empty one would be found in every address.
        if (!item.empty()) out.emplace_back(item);
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
    }
    return out;
}

// "<" and ">" with nothing but blanks between them: an empty address.
bool empty_address(std::string_view a) {
    a = trim(a);
    if (a.empty()) return true;
    if (a.size() < 2 || a.front() != '<' || a.back() != '>') return false;
    return trim(a.substr(1, a.size() - 2)).empty();
}

// Automatic mail by RFC 3834 and the usual list and bulk marks.
bool automatic_header(std::string_view name, std::string_view value) {
    // Each named header is settled by its own value: "Auto-Submitted: no" gives false and
    // "auto-replied" gives true. For a name beginning "List-" the value does not matter.
    value = trim(value);
    if (iequal(name, "Auto-Submitted")) return !iprefix(value, "no");
    if (iequal(name, "Precedence"))
        return iprefix(value, "bulk") || iprefix(value, "list") || iprefix(value, "junk");
    return iprefix(name, "List-");
}

}  // namespace

// Reads one "key value" pair per line. Keys are case-sensitive, unknown ones are passed over, and
// of a repeated key the last accepted line counts.
ReplyConf parse_conf(std::string_view text) {
    ReplyConf c;
    bool path_set = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack its newline; the rest of the text is then consumed whole, which
        // ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // CR counts as a separator, so a file with CRLF line ends leaves no CR on a value.
        auto sep = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
        std::size_t i = 0;
        while (i < line.size() && sep(line[i])) ++i;
        std::size_t k = i;
        while (k < line.size() && !sep(line[k])) ++k;
        const std::string_view key = line.substr(i, k - i);
        while (k < line.size() && sep(line[k])) ++k;
        std::size_t v = k;
        while (v < line.size() && !sep(line[v])) ++v;
        // A value ends at the first blank, so a list has to be written without blanks: "a,b" gives
        // two entries, while "a, b" gives only "a".
        std::string value(line.substr(k, std::min(v - k, kValueMax)));
        if (key.empty() || value.empty()) continue;
        if (key == "smtphost") {
            c.smtphost = value;
        } else if (key == "smtpport") {
            const long p = std::strtol(value.c_str(), nullptr, 10);
            // Text that is no number comes out of strtol as 0 and is rejected by the range test,
            // as 70000 is; the port set before then stays.
            if (p > 0 && p < 65536) c.smtpport = static_cast<int>(p);
        } else if (key == "bind_out") {
            c.bind_out = value;
        } else if (key == "ignore_if_from") {
            c.ignore_if_from = comma_list(value);
        } else if (key == "ignore_if_header") {
            c.ignore_if_header = comma_list(value);
        } else if (key == "keep_history") {
            c.keep_history = iequal(value, "true");
        } else if (key == "history_timeout") {
            // A negative or non-numeric timeout becomes 0.
            c.history_timeout = std::max(0L, std::strtol(value.c_str(), nullptr, 10));
        } else if (key == "history_path") {
            c.history_path = value;
            path_set = true;
        }
    }
    // This waits until the whole text is read because keep_history and history_path may come in
    // either order. An explicit history_path is kept.
    if (c.keep_history && !path_set) c.history_path = tcpc::install_dir() + "respond_work";
    return c;
}

// Brings a header value to the form "<address>". The first '<' outside quotes wins, so for "Doe
// <x>" <a@b>, with the quotes around the first part, the result is <a@b>.
std::string fix_email(std::string_view value) {
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"') quoted = !quoted;
        if (value[i] == '<' && !quoted) {
            const std::size_t gt = value.find('>', i);
            if (gt != std::string_view::npos)
                return std::string(value.substr(i, std::min(gt + 1 - i, kValueMax)));
            break;
        }
    }
    // Without a bracketed part the first word is taken as the address: "a@b (Ann)" gives "<a@b>".
    std::size_t b = 0;
    while (b < value.size() && blank(value[b])) ++b;
    std::size_t e = b;
    while (e < value.size() && !blank(value[e])) ++e;
    // A blank value becomes "<>", the form empty_address recognises when decide looks at
    // Return-Path.
    if (e == b) return "<>";
    return "<" + std::string(value.substr(b, std::min(e - b, kWordMax))) + ">";
}

// Finds the first address of an envelope text. Failure is an empty string with the reason in
// *error, if error is not null; "<>" is a successful result and means that the text has no '@' at
// all.
std::string fix_email_envelope(std::string_view text, std::string* error) {
    auto bad = [&](const char* fmt, std::string_view what) {
        if (error) {
            char buf[700];
            std::snprintf(buf, sizeof buf, fmt, tcpc::printable(what.substr(0, 600)).c_str());
            *error = buf;
        }
        return std::string();
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    if (text.empty()) return bad("Invalid email address (it is blank).%s", "");
    if (text.find('@') == std::string_view::npos) return "<>";
    // Gives the index just after the address, which ends at a blank, comma, semicolon or the end
    // of the text.
    auto word_end = [&](std::size_t i) {
        while (i < text.size() && !blank(text[i]) && text[i] != ',' && text[i] != ';') ++i;
        return i;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            const std::size_t gt = text.find('>', i);
            if (gt == std::string_view::npos)
                return bad("Invalid email address (mis-matched angle brackets): {%s}.", text);
            const std::string_view inner = text.substr(i, gt + 1 - i);
            std::size_t quotes = 0;
            for (char q : inner) quotes += q == '"';
            // An odd count means that the '>' found stands inside a quoted part: in <"a>b"@c> the
            // piece cut out is <"a> with one quote, and it is refused.
            if (quotes % 2)
                return bad("Invalid email address (mis-matched quotes in line): (%s).", text);
            return std::string(inner);
        }
        if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos)
                return bad("Invalid email address (mis-matched quotes in local part): {%s}.", text);
            // A quote directly followed by '@' is a local part. The end is searched from the '@'
            // on, so blanks inside the quotes do not cut the address: "a b"@c, d gives <"a b"@c>.
            if (close + 1 < text.size() && text[close + 1] == '@')
                return "<" + std::string(text.substr(i, word_end(close + 1) - i)) + ">";
            i = close;  // a quoted phrase: the address is further on
            continue;
        }
        // A bare address is widened from its '@' in both directions: in "Ann a@b;c" the walk back
        // stops at the blank and word_end at the semicolon, giving "<a@b>".
        if (c == '@') {
            std::size_t b = i;
            while (b > 0 && !blank(text[b - 1]) && text[b - 1] != ',' && text[b - 1] != ';' &&
                   text[b - 1] != '"')
                --b;
            return "<" + std::string(text.substr(b, word_end(i) - b)) + ">";
        }
    }
    // Reached when every '@' lies inside quoted phrases, which the loop jumps over.
    return bad("Invalid email address (mis-matched quotes in line): (%s).", text);
}

// Takes one line of the message and returns false only for the lone "." that ends it.
bool HeaderReader::line(std::string_view text) {
    // A line is cut at its first CR or LF and at kInLineMax characters.
    text = text.substr(0, std::min(text.find_first_of("\r\n"), kInLineMax));
    // Tested before in_header_, so the final dot is noticed in the body as well as in the header.
    if (text == ".") return false;
    if (!in_header_) return true;
    // The first empty line ends the header for good; later lines are accepted but not examined, so
    // body text cannot set any field.
    if (text.empty()) {
        in_header_ = false;
        return true;
    }
    header(text);
    return true;
}

// Files one header line into info_. The first group that matches returns, so the ignore_if_header
// and automatic tests see only names not handled above them. A repeated address or Subject header
// replaces the earlier value.
void HeaderReader::header(std::string_view text) {
    MsgInfo& m = info_;
    // Call this only after the prefix has matched: substr throws if len is beyond the end of the
    // text.
    auto value_of = [&](std::size_t len) { return std::string(text.substr(len, kValueMax)); };
    struct AddrHeader {
        const char* name;
        bool MsgInfo::*have;
        std::string MsgInfo::*addr;
    };
    // Each row ties a header name to its flag and its address field, so a further address header
    // needs only a row. Names match at the start of the line, so "Reply-To:" is not taken for
    // "To:".
    static const AddrHeader addrs[] = {
        {"To:", &MsgInfo::have_to, &MsgInfo::to},
        {"X-Rcpt-To:", &MsgInfo::have_rcptto, &MsgInfo::xrcptto},
        {"From:", &MsgInfo::have_from, &MsgInfo::from},
        {"Sender:", &MsgInfo::have_sender, &MsgInfo::sender},
        {"Reply-To:", &MsgInfo::have_replyto, &MsgInfo::replyto},
        {"Return-Path:", &MsgInfo::have_returnpath, &MsgInfo::returnpath},
    };
    for (const AddrHeader& h : addrs) {
        const std::size_t n = std::strlen(h.name);
        if (!iprefix(text, h.name)) continue;
        m.*h.have = true;
        m.*h.addr = fix_email(value_of(n));
        if (h.addr == &MsgInfo::from) m.from_text = value_of(n);
        return;
    }
    if (iprefix(text, "Subject:")) {
        m.have_subject = true;
        m.subject_text = value_of(8);
        return;
    }
    static const char* const lists[] = {
        "X-Mailing-List:", "X-Autoresponder:", "X-MailList:", "Mailing-List:"};
    for (const char* l : lists) {
        if (iprefix(text, l)) {
            m.bounce = true;
            m.reasons.push_back(std::string("bounce header found ") + l);
            return;
        }
    }
    const std::size_t colon = text.find(':');
    // A line starting with a blank continues the header before it, and a colon in it does not mark
    // a name.
    if (colon == std::string_view::npos || text[0] == ' ' || text[0] == '\t') return;
    const std::string_view name = text.substr(0, colon);
    for (const std::string& h : conf_.ignore_if_header) {
        // The whole name is compared, without its colon, so the setting must list "X-Foo" and not
        // "X-Foo:".
        if (iequal(name, h)) {
            m.bounce = true;
            m.reasons.push_back("bounce header found in ignore_if_header setting");
            return;
        }
    }
    if (automatic_header(name, text.substr(colon + 1))) {
        m.bounce = true;
        m.reasons.push_back("bounce header found " + tcpc::printable(name) + ":");
    }
}

// Chooses the address to answer and collects every reason against answering. A bounce mark does
// not stop the tests, so errors lists all that matched; d.answer is set only at the very end.
Decision decide(const MsgInfo& m, const ReplyConf& conf, const char* mailfrom) {
    Decision d;
    bool bounce = m.bounce;
    for (const std::string& r : m.reasons) d.errors.push_back(r);
    // Null and empty differ: null means no envelope sender was given and the headers are used,
    // while an empty one or "<>" marks a bounce.
    if (mailfrom) {
        if (empty_address(mailfrom)) {
            bounce = true;
            d.errors.push_back("bounce detect; 'MAIL FROM:" + tcpc::printable(mailfrom) +
                               "' given to QUARNMTA");
        }
        d.reply_to = std::string(std::string_view(mailfrom).substr(0, kValueMax));
    } else {
        d.debug.push_back("MAILFROM not set");
        // Reply-To goes before From, and From before Sender.
        if (m.have_replyto)
            d.reply_to = m.replyto;
        else if (m.have_from)
            d.reply_to = m.from;
        else if (m.have_sender)
            d.reply_to = m.sender;
        if (d.reply_to.empty()) {
            d.errors.push_back(
                "Could not find who to respond to in incoming message, can't find one of "
                "From:,Sender: or Reply-To: headers (case insensitive)\n ");
            return d;
        }
    }
    // This is only reported; a message without either header can still be answered.
    if (!m.have_to && !m.have_rcptto)
        d.errors.push_back(
            "Could not find one of To: or X-Rcpt-To: headers in incoming message (case "
            "insensitive)\n ");

    // The same tests for the From address and for the one answered.
    const std::string* const tested[] = {&m.from, &d.reply_to};
    for (const std::string* addr : tested) {
        if (addr->empty()) continue;
        const std::string low = qn::lower(*addr);
        for (const char* robot : {"postmaster@", "mailer-daemon@", "autoresponder@"}) {
            if (low.find(robot) != std::string::npos) {
                bounce = true;
                d.errors.push_back("bounce detect; address " + tcpc::printable(*addr) +
                                   " contains " + robot);
            }
        }
        for (const std::string& t : conf.ignore_if_from) {
            // A substring match on the lower-cased address: the entry "no-reply" catches both
            // "<no-reply@a>" and "<x@no-reply.b>".
            if (low.find(qn::lower(t)) != std::string::npos) {
                bounce = true;
                d.errors.push_back("bounce detect; address " + tcpc::printable(*addr) +
                                   " matches ignore_if_from " + tcpc::printable(t));
            }
        }
    }
    // Only a Return-Path that is present and empty counts; a message without that header passes
    // this test.
    if (m.have_returnpath && empty_address(m.returnpath)) {
        bounce = true;
        d.errors.push_back("no Return-Path: header");
    }
    if (bounce) {
        d.errors.push_back("Looks like a bounce, so ignoring it");
        return d;
    }
    d.answer = true;
    return d;
}

}  // namespace reply
