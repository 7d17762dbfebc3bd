// data.cpp - DATA and the lines of a message.
//
// cmd_data checks the transaction, creates the message file "m_%d.tmp"
// (mode 0600) with the server's own Received line and answers "354".  Each
// following line comes to cmd_dodata, which keeps the message as the client
// sent it, dot-stuffing included, one "\n"-ended line per data line, and on
// the way:
//   - ends the data only at a "." line that arrived between two CR LF
//     (tcp_lineends); a "." brought by a bare LF or CR is content and is
//     stored as "..", so it can end the data neither here nor when the
//     stored message is sent on or delivered;
//   - keeps a body line longer than the read cut, which arrives in pieces,
//     one line: the pieces after the first are its middle, stored as they
//     came, so that their first byte is never taken for a line start (no
//     dot-stuffing, no "From " quoting, no end of data) here or later;
//   - handles the header section: the administrator's strip rules, and
//     always the lines the POP store trusts (X-UIDL, "Status:",
//     "X-QUARNBOX:", lines beginning "deleted", and "Content-Length:" when
//     the store honours it), so that no sender decides how the store reads
//     a message; the first Message-ID, From, Subject, Date and Return-Path;
//     the header lines to be repeated at the end of the body (bounded);
//     Received lines counted; an invalid header line starting the body;
//     self-hop Received lines, which raise the loop alert;
//   - adds, at the end of the header section, the footer marker, the
//     X-Rcpt-To line and the blocklist header line;
//   - stops storing once the message passes its size limit (the rest is
//     read and dropped; the end of data refuses the message whole);
//   - calls the content filter's line hooks.
// Every text a client chose that the server writes into the message (HELO
// name, addresses) is made printable first, so that no CR or other control
// byte reaches a stored line from there.
//
// Also the footer choice of MAIL, the footer text, the loop alert and the
// loop files.
#include "quarnmta/commands/data.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/delivery/lang.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/oneline.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/noticemail.h"
#include "quarnmta/queue/queue.h"
#include "shared/fdio.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr int kFileBuffer = 32768;  // the message file's stream buffer
constexpr const char* kRcvdDefault = "from $REMOTE by $LOCAL ; $DATE";

void refuse(int c, const char* reason, const char* reply) {
    qn::fail_add(reason);
    qn::tcp_write_s(c, reply);
    cmd_addbadcom(c);
}

// Hands what the message buffer holds to the kept message file, at the
// offset it has reached.  A failure marks the message (failed 1).
bool flush_msg(int c, CChan& ch) {
    ChanWork& w = ch.work;
    if (w.out.empty()) return true;
    off_t at = static_cast<off_t>(w.off);
    const bool ok = qn::pwrite_all(w.msg.fd, w.out, at);
    w.off = static_cast<long long>(at);
    w.out.clear();
    if (!ok) {
        XMSG(4, " in=%02d: Failed to write data to %s:%s", c, qn::file_tmp(c), qn::filemsg());
        ch.content.failed = 1;
        return false;
    }
    return true;
}

// Writes text to the message file: the stream a caller put in place, else
// the kept file through the channel's buffer.  A failure marks the message
// (failed 1, answered at the end of data) and is logged.
bool put(int c, CChan& ch, std::string_view text) {
    FILE* f = ch.txn.f.get();
    if (!f && !ch.work.writing) return false;
    if (text.empty()) return true;
    if (f) {
        if (fwrite(text.data(), 1, text.size(), f) != text.size()) {
            XMSG(4, " in=%02d: Failed to write data to %s:%s", c, qn::file_tmp(c), qn::filemsg());
            ch.content.failed = 1;
            return false;
        }
    } else {
        if (ch.content.failed == 1) return false;
        ch.work.out.append(text);
        if (ch.work.out.size() >= static_cast<size_t>(kFileBuffer) && !flush_msg(c, ch))
            return false;
    }
    ch.content.stored += static_cast<long long>(text.size());
    return true;
}

bool msg_open(const CChan& ch) { return ch.txn.f || ch.work.writing; }

std::string lower(std::string s) { return qn::strlwr(s); }

// The value of a header line after its name: leading blanks and tabs gone.
std::string header_value(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

bool authenticated(const CChan& ch) {
    const AuthState a = ch.auth.authstate;
    return a == AUTH_SUCCESS || a == AUTH_RLYSUCCESS || a == AUTH_NORLYSUCCESS;
}

// --- the Received line ----------------------------------------------------------

// $RCPT: the first recipient's ORCPT or RCPT address, " and others" when a
// later one differs.
std::string rcpt_token(const fwdchain& chain) {
    auto it = chain.begin();
    if (it == chain.end()) return "(unknown)";
    const fwddata& first = *it;
    std::string text;
    bool others = false;
    if (!first.orcpt.empty()) {
        text = first.orcpt;
        for (++it; it != chain.end(); ++it)
            if (it->orcpt.empty() || it->orcpt != first.orcpt) {
                others = true;
                break;
            }
    } else if (!first.rcpt.empty()) {
        text = first.rcpt;
        for (++it; it != chain.end(); ++it)
            if (it->rcpt.empty() || it->rcpt != first.rcpt) {
                others = true;
                break;
            }
    } else {
        text = "(unknown)";
        for (++it; it != chain.end(); ++it)
            if (!it->orcpt.empty() || !it->rcpt.empty()) {
                text = !it->orcpt.empty() ? it->orcpt : it->rcpt;
                others = true;
                break;
            }
    }
    return others ? text + " and others" : text;
}

std::string received_text(int c, const CChan& ch) {
    std::string tmpl = qn::qnc_get(qn::M_RECEIVED_TEMPLATE);
    if (tmpl.empty()) tmpl = kRcvdDefault;
    if (tmpl.size() > static_cast<size_t>(kRcvdTextMax)) tmpl.resize(kRcvdTextMax);
    const std::string ip = tcp_chan_ipnum(c);
    std::string out;
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] != '$') {
            out += tmpl[i];
            continue;
        }
        const std::string_view rest(tmpl.data() + i, tmpl.size() - i);
        if (rest.starts_with("$REMOTE")) {
            const std::string helo = qn::printable(ch.sess.domain);
            if (qn::lib_matchipconf(qn::M_HIDE_RCVD_IP, ip))
                out += helo;
            else
                out += helo + " ([" + ip + "])";
            i += 6;
        } else if (rest.starts_with("$LOCAL")) {
            out += qn::lib_domainname();
            i += 5;
        } else if (rest.starts_with("$DATE")) {
            out += qn::rcvd_date();
            i += 4;
        } else if (rest.starts_with("$RCPT")) {
            out += qn::printable(rcpt_token(ch.txn.fwdfirst));
            i += 4;
        } else if (rest.starts_with("$FROM")) {
            out += ch.txn.revpath.empty() ? "<>" : qn::printable(ch.txn.revpath);
            i += 4;
        } else {
            out += '$';
        }
    }
    // Longer text is cut: the line stays one line of bounded length.
    if (out.size() > static_cast<size_t>(kRcvdTextMax)) out.resize(kRcvdTextMax);
    return out;
}

// Whether strip_header (and not strip_header_except) removes the server's
// own Received line.  A "*" alone strips nothing, as for the header lines.
bool received_stripped() {
    bool off = false;
    const int n = qn::qnc_n(qn::M_STRIP_HEADER);
    const int e = qn::qnc_n(qn::M_STRIP_HEADER_EXCEPT);
    for (int i = 0; i < n && !off; i++) {
        const std::string v = qn::qnc_sgetn(qn::M_STRIP_HEADER, i);
        if (v == "*" && e == 0) continue;
        if (qn::match_wild_s(v, "Received")) off = true;
    }
    for (int i = 0; i < e && off; i++)
        if (qn::match_wild_s(qn::qnc_sgetn(qn::M_STRIP_HEADER_EXCEPT, i), "Received")) off = false;
    return off;
}

// --- header lines -----------------------------------------------------------------

// Header lines that the POP store reads as its own marks: never taken from
// a sender.  name is lower case.
bool store_mark(const std::string& name) {
    if (name.starts_with("deleted")) return true;
    if (name == "x-uidl" || name == "status" || name == "x-quarnbox") return true;
    return name == "content-length" && qn::qnc_true(qn::M_DROP_CONTENT_LEN);
}

// The administrator's strip rules for a header name (lower case).
bool strip_rule(const std::string& name) {
    const int ne = qn::qnc_n(qn::M_STRIP_HEADER_EXCEPT);
    for (int i = 0; i < ne; i++)
        if (qn::match_wild_s(lower(qn::qnc_sgetn(qn::M_STRIP_HEADER_EXCEPT, i)), name))
            return false;
    const int ns = qn::qnc_n(qn::M_STRIP_HEADER);
    for (int i = 0; i < ns; i++) {
        const std::string v = qn::qnc_sgetn(qn::M_STRIP_HEADER, i);
        if (v == "*" && ne == 0) continue;
        if (qn::match_wild_s(lower(v), name)) return true;
    }
    return false;
}

// Whether a header line is left out of the message file.
bool header_dropped(const char* line, const char* colon) {
    if (!colon) return false;
    const std::string name = lower(std::string(line, colon));
    if (store_mark(name)) return true;
    if (name.size() > static_cast<size_t>(kHeaderNameMax)) return false;
    return strip_rule(name);
}

void capture(const char* line, const char* head, std::string& into) {
    const size_t n = strlen(head);
    if (!into.empty() || strncmp(line, head, n) != 0) return;
    into = header_value(line + n);
}

void capture_headers(ChanContent& m, const char* line) {
    if (m.msgid.empty() && strncasecmp(line, "Message-ID: ", 12) == 0) {
        std::string v = header_value(line + 12);
        if (v.size() > static_cast<size_t>(kMsgidMax)) {
            v.resize(kMsgidMax);
            if (v[0] == '<') v[kMsgidMax - 1] = '>';
        }
        m.msgid = v;
    }
    capture(line, "From:", m.hdr_from);
    capture(line, "Subject:", m.hdr_subject);
    capture(line, "Date:", m.hdr_date);
    if (m.hdr_retpath.empty() && strncmp(line, "Return-Path:", 12) == 0) {
        const std::string v = header_value(line + 12);
        if (!v.empty()) m.hdr_retpath = v[0] == '<' ? v : "<" + v + ">";
    }
}

// copy_header_to_body: the line is kept for the end of the body.  The lines
// kept are bounded, so a header section without end holds no more memory
// than that.
void shunt_header(int c, ChanContent& m, const char* line, const char* colon) {
    if (!colon) return;
    const size_t nlen = static_cast<size_t>(colon - line);
    const int n = qn::qnc_n(qn::M_COPY_HEADER_TO_BODY);
    for (int i = 0; i < n; i++) {
        if (strncmp(qn::qnc_sgetn(qn::M_COPY_HEADER_TO_BODY, i), line, nlen) != 0) continue;
        const size_t len = strlen(line);
        if (m.nshunt >= kShuntLinesMax ||
            m.shuntbytes + len > static_cast<size_t>(kShuntBytesMax)) {
            XMSG(2, " in=%02d: Too many header lines to copy to the body, line not copied", c);
            return;
        }
        cmd_adddatastring(m.shunthdrs, line);
        m.nshunt++;
        m.shuntbytes += len;
        return;
    }
}

bool invalid_header(const char* line, const char* colon) {
    if (line[0] == ' ' || line[0] == '\t') return false;
    if (!colon || colon == line) return true;
    for (const char* p = line; p < colon; p++) {
        const unsigned char u = static_cast<unsigned char>(*p);
        if (u < 33 || u > 126) return true;
    }
    return false;
}

// The end of the header section: the server's lines go in before the empty
// line that ends it.
void end_headers(int c, CChan& ch) {
    ChanContent& m = ch.content;
    if (!ch.txn.footer.empty()) put(c, ch, "X-QUARNMTAFooter: true\n");
    if (!m.gotxr) {
        const fwddata* one = nullptr;
        int n = 0;
        for (const fwddata& f : ch.txn.fwdfirst)
            if (!f.orcpt.empty() || !f.rcpt.empty()) {
                one = &f;
                n++;
            }
        if (n == 1)
            put(c, ch,
                "X-Rcpt-To: " + qn::printable(!one->orcpt.empty() ? one->orcpt : one->rcpt) + "\n");
    }
    if (!m.gotrbl && ch.sess.rblaction == 4 && !ch.sess.rblrule.empty())
        put(c, ch, ch.sess.rblrule + "\n");
    m.gothdr = 1;
}

// The header processing of one line; true when the line is left out.
bool header_line(int c, CChan& ch, const char* line, int selfrcvd) {
    ChanContent& m = ch.content;
    const char* colon = strchr(line, ':');
    const bool drop = header_dropped(line, colon);
    capture_headers(m, line);
    if (strncmp(line, "X-QUARNMTAFooter:", 17) == 0) ch.txn.footer.clear();
    if (strncmp(line, "X-Rcpt-To:", 10) == 0) m.gotxr = 1;
    const std::string& rbl = ch.sess.rblrule;
    if (ch.sess.rblaction == 4 && !rbl.empty() && strncmp(line, rbl.c_str(), rbl.size()) == 0)
        m.gotrbl = 1;
    shunt_header(c, m, line, colon);
    if (strncmp(line, "Received:", 9) == 0 && m.rcvd < INT_MAX) m.rcvd++;
    if (invalid_header(line, colon)) {
        if (qn::qnc_true(qn::M_REJECT_BAD_HEADER)) {
            if (m.failed == 0) m.failed = 2;
        } else {
            // The line and everything after it become the body.
            end_headers(c, ch);
            mime_checkline(c, "", 0);
            put(c, ch, "\n");
        }
    }
    if (cmd_chkloop(line) == 0) {
        m.takedata++;
        if (m.takedata == selfrcvd) cmd_alertloop(c);
    }
    return drop;
}

// --- the end of the data ------------------------------------------------------------

void received_records(int c, const CChan& ch, long long size) {
    OnelineMsg r;
    r.revpath = ch.txn.revpath;
    r.size = size;
    r.msgid = ch.content.msgid;
    r.ipnum = tcp_chan_ipnum(c);
    if (authenticated(ch)) r.auth = ch.auth.authuser;
    oneline_chain(OL_RECEIVED, r, ch.txn.fwdfirst);
}

void finish_data(int c, CChan& ch, long long size) {
    ChanContent& m = ch.content;
    if (!m.gothdr && msg_open(ch)) {
        put(c, ch, "\n[This message had no body]\n");
        XMSG(1, " in=%02d: Got a message with no body. Giving it one", c);
    }
    if (qn::qnc_true(qn::M_ONELINE_STATS))
        received_records(c, ch, size);
    else if (size > 2048)
        XMSG(5, " in=%02d: Received incoming message (%d kbytes)", c,
             static_cast<int>(size / 1024));
    else if (size >= 1)
        XMSG(5, " in=%02d: Received incoming message (%d bytes)", c, static_cast<int>(size));
    else
        XMSG(5, " in=%02d: Received incoming message (*error*... bad data file)", c);
    m.msgsize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    cmd_enddata(c);
}

// The size limit of the message in bytes.
long long size_limit(const CChan& ch) {
    long long limit =
        ch.txn.nomaxsize ? static_cast<long long>(kNoMaxMsgsizeKb) * 1024 : cmd_maxmsgsize();
    if (limit < 0 || limit > kDataHardMax) limit = kDataHardMax;
    return limit;
}

std::string loop_name(int n) {
    char name[32];
    snprintf(name, sizeof name, "loop%02d.ded", n);
    return std::string(qn::qnc_get(qn::M_WORK)) + name;
}

// The domain whose language a notice to address is written in: the text
// after '@' up to '>', or the primary domain.
std::string notice_domain(const std::string& address) {
    const size_t at = address.find('@');
    if (at == std::string::npos) return qn::lib_domainname();
    std::string d = address.substr(at + 1);
    const size_t gt = d.find('>');
    if (gt != std::string::npos) d.resize(gt);
    return d;
}

std::string translated(const char* text) { return qn::lang_get(text); }

// text with its one "%s" filled in by arg, however long.
std::string formatted(const char* text, const char* arg) {
    const int n = snprintf(nullptr, 0, text, arg);
    if (n <= 0) return "";
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), text, arg);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

bool cmd_putdata(int c, std::string_view text) {
    CChan* ch = chan_get(c);
    return ch && put(c, *ch, text);
}

int cmd_openwork(const char* path, WorkFile& w) {
    // No moment in which another user could open the new file.
    const mode_t old = umask(077);
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    umask(old);
    if (fd < 0) return 0;
    // A file that was there already keeps its mode through the truncation.
    if (fchmod(fd, 0600) != 0)
        XMSG(4, "*** Warning *** Could not make %s private: %s", path, qn::filemsg());
    PIPEOPEN_M(fd);
    w.fd = fd;
    w.len = 0;
    return 1;
}

int cmd_reopenwork(const char* path, WorkFile& w) {
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    PIPEOPEN_M(fd);
    w.fd = fd;
    w.len = static_cast<long long>(st.st_size);
    return 1;
}

int cmd_reusefile(int c) {
    CChan& ch = chan_alloc(c);
    WorkFile& w = ch.work.msg;
    const std::string old = chan_oldfile(c);
    const std::string tmp = qn::file_tmp(c);
    // A file the channel kept by name only (its descriptor was given up)
    // is opened once more; a kept descriptor is written through as it is.
    if ((ch.workfiles & WF_OLD) && w.fd < 0 && !cmd_reopenwork(old.c_str(), w))
        ch.workfiles &= ~WF_OLD;
    if (!(ch.workfiles & WF_OLD)) {
        if (w.fd >= 0) PIPECLOSE_M(w.fd);
        w = WorkFile{};
        if (!cmd_openwork(old.c_str(), w)) return 0;
        chan_madefile(c, WF_OLD);
    }
    // The message's own name, a second link of the kept file: half the
    // cost of renaming it there and back.
    int r = link(old.c_str(), tmp.c_str());
    if (r != 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) r = link(old.c_str(), tmp.c_str());
    if (r != 0) return 0;
    chan_madefile(c, WF_TMP);
    ch.work.inuse = true;
    ch.work.writing = true;
    ch.work.off = 0;
    ch.work.out.clear();
    return 1;
}

int cmd_endmsgfile(int c) {
    CChan& ch = chan_alloc(c);
    ChanWork& w = ch.work;
    if (!w.writing) return 0;
    w.writing = false;
    if (ch.content.failed == 1 || !flush_msg(c, ch)) return 0;  // answered as a write failure
    // The text written ends where the last message's may have gone on: cut
    // there, before anyone reads the file.
    if (w.msg.len > w.off && ftruncate(w.msg.fd, static_cast<off_t>(w.off)) != 0) return -1;
    w.msg.len = w.off;
    w.intact = true;
    return 0;
}

int cmd_closeover(qn::MonFile& f) {
    if (!f) return 0;
    int bad = 0;
    if (fflush(f.get()) != 0) bad = -1;
    const off_t end = ftello(f.get());
    struct stat st {};
    if (end >= 0 && fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > end &&
        ftruncate(fileno(f.get()), end) != 0)
        bad = -1;
    const int r = f.reset();
    return bad ? bad : r;
}

int cmd_selfrcvd() {
    const int n = atoi(qn::qnc_get(qn::M_SELF_RCVD));
    return n < 2 ? 2 : n;
}

void cmd_data(int c) {
    // The files the channel's last connection left are still being emptied:
    // DATA runs once they are.
    if (chan_waitcut(c)) return;
    CChan& ch = chan_alloc(c);
    ChanTxn& t = ch.txn;
    ChanContent& m = ch.content;
    m.filterhit = 0;
    m.filterdat[0] = 0;
    m.failed = m.gothdr = m.gotxr = m.gotrbl = m.rcvd = 0;
    m.stored = m.databytes = 0;
    m.midline = false;
    m.toobig = m.msgsize = 0;
    t.f.reset();
    chan_retirefiles(c);

    if (t.mailaction == 1 || t.mailaction == 2 || t.rcptaction == 1 || t.rcptaction == 2)
        cmd_clearfwds(t.fwdfirst);
    if (t.revpath.empty()) {
        refuse(c, "Command rejected: DATA no valid from field",
               "503 Command DATA rejected: no valid from field\r\n");
        return;
    }
    if (t.fwdfirst.empty() && !t.hackchan && ch.sess.rblaction != 2 && t.mailaction != 2 &&
        t.rcptaction != 2) {
        refuse(c, "Command rejected: DATA no valid rcpt fields",
               "503 Command DATA rejected: no valid rcpt fields\r\n");
        return;
    }

    const std::string name = qn::file_tmp(c);
    const char* path = name.c_str();
    if (!cmd_reusefile(c)) {
        XMSG(4, " in=%02d: Cannot open file %s:%s", c, path, qn::filemsg());
        qn::fail_add("Command delayed: DATA couldn't open file");
        qn::tcp_printf(c, "452 Command DATA Cannot open output file (%s)\r\n", path);
        return;
    }
    ch.work.out.reserve(kFileBuffer);

    const int over = fromip_add(tcp_realname(c), tcp_chan_ipnum(c), 0, 1);
    if (over > 0) {
        ch.work.writing = false;
        chan_removefiles(c);
        XMSG(4, " in=%02d: Rejected message from %s: fromip_max%s limit reached", c,
             tcp_realname(c), over == 1 ? "" : "_remote");
        qn::fail_add("Command rejected: DATA fromip_max limit hit");
        qn::tcp_printf(c, "412 Command DATA Too many %smessages from your domain this hour\r\n",
                       over == 1 ? "" : "remote ");
        return;
    }

    if (!qn::qnc_true(qn::M_ONELINE_STATS)) {
        XMSG(5, " in=%02d: Incoming message from %s (%s)...", c, qn::printable(t.revpath).c_str(),
             tcp_chan_ipnum(c));
        if (ch.sess.rblaction == 2) XMSG(5, " in=%02d:                    RBL vanish active", c);
        int most = atoi(qn::qnc_get(qn::M_MAX_OTHERS));
        if (most < 1) most = 1;
        int i = 0;
        for (const fwddata& r : t.fwdfirst) {
            if (i >= most) break;
            XMSG(5, " in=%02d: (%02dth)            to %s%s", c, i, qn::printable(r.path).c_str(),
                 r.archive ? " (archiving)" : "");
            i++;
        }
    }

    if (!received_stripped()) put(c, ch, "Received: " + received_text(c, ch) + "\n");

    ch.state = C_DATA;
    m.takedata = 1;
    qn::tcp_write_s(c,
                    (t.bitflags & MAIL_BODY8BIT)
                        ? "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n"
                        : "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n");
}

void cmd_dodata(int c, const char* line) {
    CChan* p = chan_get(c);
    if (!p || !line) return;
    CChan& ch = *p;
    ChanContent& m = ch.content;
    const int selfrcvd = cmd_selfrcvd();
    const int ends = tcp_lineends(c);
    // A body line longer than the read cut comes in pieces, and the message
    // file keeps it one line: a piece that continues one is the middle of a
    // line, where a dot is no stuffing and "." no end of the data.
    const bool cont = m.midline;
    const bool cut = (ends & LE_THIS_CUT) != 0;
    const bool dot = !cont && line[0] == '.' && line[1] == 0;
    const bool end = dot && (ends & (LE_THIS_CRLF | LE_PREV_CRLF)) == (LE_THIS_CRLF | LE_PREV_CRLF);
    // A lone "." that did not come between two CR LF is content: kept in
    // the stored (dot-stuffed) form, so that no later reader ends there.
    if (dot && !end) line = "..";
    const size_t len = strlen(line);

    bool eoh = false;
    if (len == 0 && !m.gothdr && msg_open(ch)) {
        end_headers(c, ch);
        eoh = true;
    }
    const long long size = msg_open(ch) ? m.stored : 0;
    if (end) {
        finish_data(c, ch, size);
        return;
    }
    // A piece that is not stored still says whether the next one continues
    // its line, or the "." that ends the data would be taken for a middle.
    if (m.takedata == 0 || m.failed == 1) {
        m.midline = cut && m.gothdr;
        return;
    }
    const long long limit = size_limit(ch);
    const long long sent = static_cast<long long>(len) + (cut ? 0 : 2);
    if (m.databytes + sent > limit) {
        m.takedata = 0;
        m.toobig = 1;
        m.midline = cut && m.gothdr;
        XMSG(1, " in=%02d: Incoming message too big (%d)...ignoring subsequent lines", c,
             static_cast<int>(limit / 1024));
        return;
    }
    m.databytes += sent;

    bool drop = false;
    if (!m.gothdr && m.takedata > 0 && m.takedata < selfrcvd)
        drop = header_line(c, ch, line, selfrcvd);

    mime_linepiece(c, cont, cut);
    if (!m.gothdr || eoh) {
        mime_checkline(c, line, 0);
    } else {
        mime_checkline(c, line, 1);
        if (!m.mime.mimeinfo) {
            if (m.mime.mimewholedisp == 1)
                mime_dumpline(c, line);
            else
                uu_checkline(c, line);
        }
    }
    // A cut header line goes on as a folded continuation line of its own;
    // a cut body line goes on in the same line of the message file.
    const bool goes_on = cut && m.gothdr;
    if (!drop && put(c, ch, std::string_view(line, len)) && !goes_on) put(c, ch, "\n");
    m.midline = goes_on && !drop;
    if (dospam() && len > 2) cmd_filterline(c, line);
}

void cmd_findfooter(int c) {
    CChan& ch = chan_alloc(c);
    const int n = qn::qnc_n(qn::M_ADD_FOOTER);
    if (n == 0) return;
    std::string dom;
    const size_t at = ch.txn.revpath.find('@');
    if (at != std::string::npos) {
        dom = ch.txn.revpath.substr(at + 1);
        if (!dom.empty() && dom.back() == '>') dom.pop_back();
        qn::strlwr(dom);
    }
    std::string base = qn::qnc_get(qn::M_QUARNMTA_PATH);
    if (!base.empty() && base.back() != '/') base += '/';
    std::string deflt, found;
    for (int i = 0; i < n && found.empty(); i++) {
        const std::string v = qn::qnc_sgetn(qn::M_ADD_FOOTER, i);
        const size_t b = v.find(' ');
        if (b == std::string::npos || b == 0) continue;
        const std::string file = v.substr(0, b);
        const std::string path = file[0] == '/' || file[0] == '\\' ? file : base + file;
        std::string words = v.substr(b + 1);
        for (char& ch2 : words)
            if (ch2 == '\t' || ch2 == ',') ch2 = ' ';
        size_t pos = 0;
        while (pos < words.size()) {
            const size_t e = words.find(' ', pos);
            const std::string w = words.substr(pos, e == std::string::npos ? e : e - pos);
            pos = e == std::string::npos ? words.size() : e + 1;
            if (w.empty()) continue;
            if (strcasecmp(w.c_str(), "default") == 0) {
                if (deflt.empty()) deflt = path;
                if (dom.empty()) break;
                continue;
            }
            if (!dom.empty() && qn::lib_matchdom(w, dom)) {
                found = path;
                break;
            }
        }
        if (dom.empty() && !deflt.empty()) break;
    }
    const std::string shown = dom.empty() ? "(blank)" : qn::printable(dom);
    const std::string& chosen = found.empty() ? deflt : found;
    if (!chosen.empty()) {
        ch.txn.footer = chosen;
        XMSG(2, " in=%02d: New message with domain %s found footer %s", c, shown.c_str(),
             chosen.c_str());
    } else {
        XMSG(2, " in=%02d: New message with domain %s found no matching footers", c, shown.c_str());
    }
}

void cmd_addfooter(int c, int addbr) {
    CChan* p = chan_get(c);
    if (!p || !msg_open(*p) || p->txn.footer.empty()) return;
    FILE* in = FOPEN_M(p->txn.footer.c_str(), "r");
    if (!in) return;
    char buf[kFooterPiece + 1];
    while (fgets(buf, sizeof buf, in)) {
        std::string piece = buf;
        if (piece.empty()) continue;
        if (piece.back() == '\n') piece.pop_back();
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        // Stored lines are in their dot-stuffed form, as the client's are.
        if (!piece.empty() && piece[0] == '.') piece.insert(0, 1, '.');
        if (addbr) piece += "<BR>";
        piece += '\n';
        put(c, *p, piece);
    }
    FCLOSE_M(in);
}

int cmd_chkloop(const char* xline) {
    const std::string_view all(xline ? xline : "");
    const std::string_view line = all.substr(0, 4095);
    constexpr std::string_view head = "Received: from ";
    if (!line.starts_with(head)) return 1;
    size_t p = head.size();
    // Word A, up to the next blank.
    const size_t a_end = line.find(' ', p);
    if (a_end == std::string_view::npos || a_end == p) return 1;
    const std::string_view a = line.substr(p, a_end - p);
    p = line.find_first_not_of(' ', a_end);
    if (p == std::string_view::npos) return 1;
    // The next word is skipped.
    p = line.find(' ', p);
    if (p == std::string_view::npos) return 1;
    p = line.find_first_not_of(' ', p);
    if (p == std::string_view::npos) return 1;
    // Word C, which must be followed by a blank.
    const size_t c_end = line.find(' ', p);
    if (c_end == std::string_view::npos) return 1;
    const std::string_view cw = line.substr(p, c_end - p);
    return a == cw && a == std::string_view(qn::lib_domainname()) ? 0 : 1;
}

void cmd_alertloop(int c) {
    CChan& ch = chan_alloc(c);
    const NoticeAdmin admin = notice_admin();
    if (admin.addr.empty()) {
        XMSG(3, " in=%02d: Possible loop message found, but no sysadmin to contact", c);
        return;
    }
    NoticeFile f(kNoticeChan);
    if (!f.opened()) {
        XMSG(4, " in=%02d: Unable to open message file for messageloop warning!", c);
        return;
    }
    lang_set(notice_domain(admin.addr).c_str());
    NoticeHead head;
    head.from_domain = qn::lib_domainname();
    head.to = admin.addr;
    head.msgid = qn::get_msgid();
    head.subject_line = notice_subject(translated("Possible message loop"));
    f.text(notice_head(head));
    // The translation takes the same argument as the text (lang.h checks it
    // when the file is read).
    const char* text = qn::lang_get(
        "A possible message loop has been found.\nThe most likely cause of this is that "
        "DNS records for one of the following\naddresses points to this machine, but "
        "quarnmta has not been configured to recognise it as local\n\nIt is also "
        "possible that a robot has ended up talking to itself,\nvia misconfigured "
        "forwarding rules\n\nCheck the 'Received' headers of the attached message. If "
        "they seem to be in order\n\nyou should increase the max_rcvd setting in the "
        "config file. It is currently %s.\n\n");
    f.text(formatted(text, qn::qnc_get(qn::M_MAX_RCVD)));
    const std::string from = qn::printable(ch.txn.revpath);
    for (const fwddata& r : ch.txn.fwdfirst) {
        if (!r.rcpt.empty())
            f.text(qn::printable(r.path) + ": to = " + qn::printable(r.rcpt) + ", from = " + from +
                   "\n");
        else
            f.text(qn::printable(r.path) + ": no further info available\n");
    }
    f.text("\n");
    if (!f.close()) {
        XMSG(4, " in=%02d: Unable to write message file for messageloop warning!", c);
        return;
    }
    // The loop never waits for the disk: the pair is synced by the pool,
    // and the counters move once it is in the queue.
    if (f.queue({admin.addr, head.msgid, kNoticeChan}) != NoticeOutcome::QUEUED)
        XMSG(4, " in=%02d: Could not queue the messageloop warning", c);
}

void cmd_storeloop(const char* fname) {
    DUPREMOVE(loop_name(kLoopFiles).c_str());
    for (int n = kLoopFiles - 1; n >= 1; n--)
        rename(loop_name(n).c_str(), loop_name(n + 1).c_str());
    if (fname) rename(fname, loop_name(1).c_str());
}

}  // namespace mta
