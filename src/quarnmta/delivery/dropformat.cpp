// dropformat.cpp - the lines of a message as a mailbox holds them.
//
// The message file keeps the client's lines with SMTP's dot-stuffing; a
// mailbox holds them without it and with "From " lines quoted, so that no
// line of a message can pass for the separator of the next.  Both rules look
// at the start of a line only: a line of any length is a line, and the
// bytes after its start pass through untouched, so the piece of a long line
// that happens to begin with a dot or with "From " is never changed.  The
// header section (up to the first empty line) is looked at line by line:
// which of the headers the writer adds are already there, over-long Date
// lines, and the primary domain in Received lines of mail for a virtual
// domain.  The headers the message lacks go in just before the empty line.
#include <strings.h>

#include <cstring>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/drop.h"
#include "shared/wildrep.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
constexpr std::string_view kFrom = "From ";

bool starts(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && s.compare(0, head.size(), head) == 0;
}
bool istarts(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && strncasecmp(s.data(), head.data(), head.size()) == 0;
}

// A header the writers add is left out when strip_header names it (and no
// strip_header_except value gives it back).
bool stripped(const char* name) {
    bool off = false;
    for (int i = 0, n = qn::qnc_n(qn::M_STRIP_HEADER); i < n; i++)
        if (qn::match_wild_s(qn::qnc_sgetn(qn::M_STRIP_HEADER, i), name)) off = true;
    for (int i = 0, n = qn::qnc_n(qn::M_STRIP_HEADER_EXCEPT); i < n; i++)
        if (qn::match_wild_s(qn::qnc_sgetn(qn::M_STRIP_HEADER_EXCEPT, i), name)) off = false;
    return off;
}

// One line start as the mailbox holds it: one leading dot gone, and a '>'
// in front when what follows the '>' run reads "From ".
std::string quoted(std::string_view line) {
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    size_t k = 0;
    while (k < line.size() && line[k] == '>') k++;
    std::string out;
    if (line.substr(k).substr(0, kFrom.size()) == kFrom) out += '>';
    out.append(line);
    return out;
}

}  // namespace

std::string from_quote(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
        text.remove_prefix(line.size());
        size_t k = 0;
        while (k < line.size() && line[k] == '>') k++;
        if (line.substr(k).substr(0, kFrom.size()) == kFrom) out += '>';
        out.append(line);
    }
    return out;
}

std::string rcpt_domain(const std::string& rcpt) {
    size_t at = rcpt.find('@');
    if (at == std::string::npos) return "";
    std::string d = rcpt.substr(at + 1);
    size_t gt = d.find('>');
    if (gt != std::string::npos) d.erase(gt);
    return d;
}

std::string drop_separator(const std::string& revpath) {
    std::string r = revpath;
    qn::strip_brackets(r);
    return "From " + r + "  " + qn::from_date();
}

DropFormatOptions drop_format_options(bool mbox, const std::string& revpath,
                                      const std::string& rcpt) {
    DropFormatOptions o;
    o.mbox = mbox;
    o.revpath = revpath.empty() ? "<>" : revpath;
    o.rcpt = rcpt;
    if (mbox) {
        o.add_msgid = !stripped("Message-ID");
        o.add_retpath = !stripped("Return-Path");
        o.add_date = !stripped("Date");
    } else {
        o.add_retpath = false;
    }
    o.add_xrcpt = !rcpt.empty() && !stripped("X-Rcpt-To");
    const std::string host = qn::lib_domainname();
    const std::string dom = rcpt_domain(rcpt);
    if (!rcpt.empty() && qn::qnc_true(qn::M_VDOMAIN_SUBSTITUTE) && !dom.empty() && !host.empty() &&
        strcasecmp(dom.c_str(), host.c_str()) != 0) {
        o.vdomain_host = host;
        o.vdomain_rcpt = dom;
    }
    return o;
}

DropFormat::DropFormat(DropFormatOptions o) : o_(std::move(o)) {}

void DropFormat::added_headers(std::string& out) {
    if (o_.add_msgid && !have_msgid_) out += "Message-ID: <" + qn::get_msgid() + ">\n";
    if (o_.mbox && o_.add_retpath && !have_retpath_) out += "Return-Path: " + o_.revpath + "\n";
    if (o_.add_date && !have_date_) out += std::string("Date: ") + qn::rcvd_date() + "\n";
    if (o_.add_xrcpt && !have_xrcpt_ && !o_.rcpt.empty()) out += "X-Rcpt-To: " + o_.rcpt + "\n";
}

// A header line (without its line feed); whole is false for the start of a
// line too long to gather, whose rest then passes through.
void DropFormat::header_line(std::string_view line, bool whole, std::string& out) {
    if (o_.mbox ? istarts(line, "Return-Path:") : false) have_retpath_ = true;
    if (istarts(line, "Message-ID:")) have_msgid_ = true;
    if (o_.mbox ? starts(line, "X-Rcpt-To:") : istarts(line, "X-Rcpt-To:")) have_xrcpt_ = true;
    if (starts(line, "Date:")) {
        have_date_ = true;
        if (line.size() > kDateLineMax) {
            XMSG(4, o_.mbox ? "** Trimming suspiciously long Date: header"
                            : "** Trimming suspiciously long Date header");
            out.append(line.substr(0, kDateLineMax));
            out += '\n';
            mode_ = whole ? Mode::START : Mode::SKIP;
            return;
        }
    }
    std::string text(line);
    if (whole && starts(line, "Received: from") && !o_.vdomain_rcpt.empty() &&
        line.size() <= qn::kWildTextMax && line.find(o_.vdomain_host) != std::string_view::npos) {
        std::string turned;
        if (qn::wildrep(line, "* " + o_.vdomain_host + " *", "%1 " + o_.vdomain_rcpt + " %2",
                        turned)) {
            XMSG(1, "** Turned: %s into %s", text.c_str(), turned.c_str());
            text = turned;
        }
    }
    out += quoted(text);
    if (whole) {
        out += '\n';
        mode_ = Mode::START;
    } else {
        mode_ = Mode::PASS;
    }
}

// The first bytes of a body line that decide how it starts are held back
// until they do: an optional dot, a run of '>' (counted, not kept) and up
// to five more bytes.
void DropFormat::flush_prefix(bool quote, std::string& out) {
    if (quote) out += '>';
    out.append(static_cast<size_t>(gt_), '>');
    out += tail_;
    gt_ = 0;
    tail_.clear();
    sawfirst_ = false;
}

void DropFormat::body_byte(char ch, std::string& out) {
    if (!sawfirst_) {
        sawfirst_ = true;
        if (ch == '.') return;
    }
    if (ch == '\n') {
        flush_prefix(false, out);
        out += '\n';
        return;  // a new line starts
    }
    if (tail_.empty() && ch == '>') {
        gt_++;
        return;
    }
    tail_ += ch;
    if (tail_ == kFrom) {
        flush_prefix(true, out);
        mode_ = Mode::PASS;
    } else if (kFrom.substr(0, tail_.size()) != tail_) {
        flush_prefix(false, out);
        mode_ = Mode::PASS;
    }
}

void DropFormat::feed(const char* p, size_t n, std::string& out) {
    size_t i = 0;
    while (i < n) {
        if (mode_ == Mode::PASS || mode_ == Mode::SKIP) {
            const void* lf = memchr(p + i, '\n', n - i);
            size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : n;
            if (mode_ == Mode::PASS) out.append(p + i, end - i);
            i = end;
            if (lf) mode_ = Mode::START;
            continue;
        }
        if (!hdr_) {
            // Body line starts, byte by byte until decided.
            for (; i < n && mode_ == Mode::START; i++) body_byte(p[i], out);
            continue;
        }
        const void* lf = memchr(p + i, '\n', n - i);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
        line_.append(p + i, end - i);
        i = lf ? end + 1 : n;
        if (lf) {
            if (line_.empty()) {
                added_headers(out);
                out += '\n';
                hdr_ = false;
            } else {
                header_line(line_, true, out);
            }
            line_.clear();
        } else if (line_.size() >= kHeaderLineMax) {
            header_line(line_, false, out);
            line_.clear();
        }
    }
}

void DropFormat::finish(std::string& out) {
    if (hdr_ && mode_ == Mode::START && !line_.empty()) {
        header_line(line_, false, out);
        line_.clear();
    }
    if (!hdr_ && mode_ == Mode::START && sawfirst_) flush_prefix(false, out);
    mode_ = Mode::START;
}

}  // namespace mta
