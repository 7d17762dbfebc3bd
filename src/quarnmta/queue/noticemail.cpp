// noticemail.cpp - the builder of the server's own notices (noticemail.h).
//
// The scratch file is made exclusively and private (it holds mail), after
// whatever an earlier run left under its name is removed; the queue writer
// copies it before que_add_async returns, so the file never outlives the
// call that queues it.
#include "quarnmta/queue/noticemail.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/stats.h"

namespace mta {

std::string notice_subject(std::string_view text) { return "Subject: " + std::string(text) + "\n"; }

std::string notice_head(const NoticeHead& h) {
    std::string s;
    s += "From: POSTMASTER@" + h.from_domain + "\n";
    s += "To: " + h.to + "\n";
    s += std::string("Date: ") + qn::rcvd_date() + "\n";
    s += "Message-ID: <" + h.msgid + ">\n";
    s += "X-AutoResponder: mailer-daemon\n";
    s += h.subject_line;
    s += h.more;
    s += "\n";
    return s;
}

std::string dot_stuff(std::string_view text) {
    std::string out;
    // The start of the text counts as a line start, so ".a\n.b" becomes "..a\n..b".
    bool start = true;
    for (char c : text) {
        if (start && c == '.') out += '.';
        out += c;
        start = c == '\n';
    }
    return out;
}

NoticeAdmin notice_admin() {
    NoticeAdmin a;
    if (qn::qnc_n(qn::M_SYSADMIN) == 0) return a;
    a.value = qn::qnc_sgetn(qn::M_SYSADMIN, 0);
    if (a.value.empty()) return a;
    a.addr = a.value;
    // Each bracket is checked separately, so a value already in brackets passes unchanged; the
    // empty value has returned above, since front() and back() need a character.
    if (a.addr.front() != '<') a.addr.insert(0, 1, '<');
    if (a.addr.back() != '>') a.addr += '>';
    return a;
}

bool notice_addr_ok(const std::string& addr) {
    std::string local, domain;
    qn::split_domain(addr, local, domain);
    return !local.empty();
}

bool notice_counted(int result) {
    // Zero and negative results leave both counters alone; a positive one is the number of queue
    // pairs written.
    if (result <= 0) return false;
    msg_counters().totgen += result;
    msg_counters().totque += result;
    return true;
}

void notice_queued_counted(int, uint32_t, int result, const std::vector<int>&) {
    notice_counted(result);
}

// The reserved number names each loop's own scratch file (que_scratch):
// loops write their notices at the same time.
NoticeFile::NoticeFile(int scratch)
    : path_(qn::file_tmp(scratch == QUE_RESERVED ? que_scratch() : scratch)) {
    // The exclusive open below fails on an existing name, so a leftover must go first. If the open
    // still fails, the state stays GONE: writes are ignored, queue() returns UNWRITTEN and no file
    // is removed.
    unlink(path_.c_str());
    const mode_t old = umask(077);
    f_.reset(FOPEN_M(path_.c_str(), "wxe"));
    umask(old);
    if (f_) st_ = St::OPEN;
}

NoticeFile::~NoticeFile() { discard(); }

// line_start_ outlives the call: after text("a\n"), text(".b") writes "..b", while after text("a")
// the dot stays single.
void NoticeFile::text(std::string_view own) {
    std::string out;
    out.reserve(own.size());
    for (char c : own) {
        if (line_start_ && c == '.') out += '.';
        out += c;
        line_start_ = c == '\n';
    }
    raw(out);
}

void NoticeFile::raw(std::string_view stored) {
    if (st_ != St::OPEN || stored.empty()) return;
    // A short write only clears ok_; later writes still go ahead, and close() reports the failure.
    if (fwrite(stored.data(), 1, stored.size(), f_.get()) != stored.size()) ok_ = false;
    line_start_ = stored.back() == '\n';
}

bool NoticeFile::close() {
    if (st_ != St::OPEN) return st_ == St::CLOSED && ok_;
    // ok_ stands last here and below so that the flush and the close run even after an earlier
    // write failed.
    ok_ = fflush(f_.get()) == 0 && !ferror(f_.get()) && ok_;
    ok_ = f_.reset() == 0 && ok_;
    st_ = St::CLOSED;
    return ok_;
}

NoticeOutcome NoticeFile::queue(const NoticeQueue& q) {
    if (!close()) {
        discard();
        return NoticeOutcome::UNWRITTEN;
    }
    fwdchain one;
    fwddata r;
    r.path = q.to;
    r.uinfo = "None";
    one.push_front(r);
    QueAddRequest a;
    a.tmpfile = path_.c_str();
    a.domain = qn::lib_domainname();
    a.revpath = "<>";
    a.xmsgid = q.msgid.c_str();
    a.fn = q.fn;
    a.id = q.id;
    a.gen = q.gen;
    const int k = que_add_async(a, one);
    discard();
    // -2 must be tested before the general negative case, or a null-domain recipient would be
    // reported as REFUSED.
    if (k == -2) return NoticeOutcome::NOWHERE;
    return k < 0 ? NoticeOutcome::REFUSED : NoticeOutcome::QUEUED;
}

void NoticeFile::discard() {
    // The destructor comes here again after queue(); without this check it could delete a file
    // that a later NoticeFile made under the same name.
    if (st_ == St::GONE) return;
    f_.reset();
    st_ = St::GONE;
    DUPREMOVE(path_.c_str());
}

}  // namespace mta
