// noticemail.h - the builder of the server's own notices.
//
// Every notice the server sends of its own (delivery status notices, the
// status reports of the sending side, the disk-full, mail-bomb and loop
// notices to the administrator, the virus warning, the quota notices left
// in a mailbox) opens with the same header block, and every one that goes
// by mail is written the same way: into a scratch message file made afresh
// and private, its own lines dot-stuffed as the queue stores messages, a
// copy of a message taken as its file holds it, every write checked, and
// the file handed to the queue writer from the null reverse path without
// waiting for the disk (a notice is never what a reply promises).  The
// queue writer reads the file at once, so the scratch file is removed as
// soon as it has been handed over, or as soon as anything failed: a notice
// that could not be written whole is never queued.  The caller keeps only
// its body text and the log lines that name its notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/monitor.h"
#include "quarnmta/queue/queue.h"

namespace mta {

// The header block of a notice.  The lines come in this order: From,
// To, Date (now), Message-ID, X-AutoResponder, Subject, then more, then the
// empty line that ends the block.
struct NoticeHead {
    std::string from_domain;   // From: POSTMASTER@from_domain
    std::string to;            // the To: line's address as it stands
    std::string msgid;         // without its brackets
    std::string subject_line;  // the whole Subject line with its LF (notice_subject)
    std::string more;          // further lines (MIME), each ended by LF
};
std::string notice_head(const NoticeHead& h);
// "Subject: " text LF.
std::string notice_subject(std::string_view text);

// SMTP's dot-stuffing as the queue stores lines: a line that begins with
// '.' gets one more.
std::string dot_stuff(std::string_view text);

// The administrator (the first sysadmin value) in angle brackets; empty
// when none is set.  value is the setting as it stands.
struct NoticeAdmin {
    std::string value;
    std::string addr;
};
NoticeAdmin notice_admin();
// Whether an address has a local part to send to.
bool notice_addr_ok(const std::string& addr);

// A queued notice is counted in totgen and totque; false when result says
// it did not reach the queue.
bool notice_counted(int result);
// The queue writer's callback of a notice that is only counted.
void notice_queued_counted(int id, uint32_t gen, int result, const std::vector<int>& numbers);

// Where a notice goes once written.
struct NoticeQueue {
    std::string to;                         // the one recipient
    std::string msgid;                      // the notice's Message-ID, for the envelope
    int id = 0;                             // requester id for fn
    que_donefn fn = notice_queued_counted;  // told once the notice is on disk
    uint32_t gen = 0;
};

enum class NoticeOutcome {
    QUEUED,     // handed to the queue writer; fn follows
    UNWRITTEN,  // the scratch file could not be made or written whole
    REFUSED,    // the queue writer refused it
    NOWHERE,    // the recipient is at the null domain
};

// One notice being written into scratch message file number scratch
// (QUE_RESERVED stands for this loop's own, que_scratch).
class NoticeFile {
  public:
    explicit NoticeFile(int scratch);
    ~NoticeFile();
    NoticeFile(const NoticeFile&) = delete;
    NoticeFile& operator=(const NoticeFile&) = delete;

    // Whether the scratch file could be made.
    bool opened() const { return st_ != St::GONE; }
    // The notice's own text, dot-stuffed (lines are followed across calls).
    void text(std::string_view own);
    // Text already in the stored form (the copy of a message), as it is.
    void raw(std::string_view stored);
    // Closes the file, checking every write: false when anything of the
    // notice failed to reach it (it is then never queued, and its file
    // goes with the NoticeFile or discard()).
    bool close();
    // Closes the file as close() does unless that was done, and queues
    // it; the scratch file is gone afterwards whatever happened.
    NoticeOutcome queue(const NoticeQueue& q);
    // Drops the notice unsent.
    void discard();

  private:
    enum class St { OPEN, CLOSED, GONE };  // CLOSED: whole on disk, not queued
    std::string path_;
    qn::MonFile f_;
    St st_ = St::GONE;
    bool ok_ = true;  // every write so far went through
    bool line_start_ = true;
};

}  // namespace mta
