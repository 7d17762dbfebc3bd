// drop.h - the mbox and maildir writers, and the drop-file format.
//
// One writer puts one message into one mailbox:
//
//   mbox     appended to a drop file: an empty line when the file is not
//            empty, the separator "From <reverse path>  <date>", the message
//            with the missing Message-ID, Return-Path, Date and X-Rcpt-To
//            headers added at the end of its header, one leading '.' of each
//            line removed and a line that then reads "From " (after any '>')
//            quoted with one more '>'.  The drop file is shared with the POP
//            side, which bursts it: the writer holds the dot-lock (lock_id
//            set) or an exclusive flock while it writes, never waiting for
//            either: a busy lock is tried again on a later pass.
//   maildir  a new file written in the maildir's "tmp", synced, and renamed
//            into "new" under the same name (never over another file).
//
// A writer is a small state machine driven by its owner from the loop:
// step() runs as far as it can without waiting and says whether the
// delivery is done or when it wants to run again.  The success it reports
// means the message is on disk: the file (and, for a new name, its
// directory) synced through the sync pool.  A write that fails leaves the
// drop file as it was (cut back to its old length).
//
// Files are opened without following a symbolic link in their last
// component and checked against their path after opening (a regular file,
// one link, the same file the path names), created 0600 and given to the
// user on the descriptor (umowner), never through the path.  A drop file
// replaced while the writer waited for its lock is opened again.
//
// The quota test reads the user's "_inf" file beside the mailbox, under
// the name the store gives it (qn::inf_path): its "used" and "quota"
// lines; a refused message may leave the user a notice instead, in the
// user's language.  Sizes are counted in 64 bits.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/monitor.h"
#include "quarnmta/delivery/deliver.h"
#include "shared/lock.h"

namespace mta {

constexpr long long kDropMaxDefaultK = 1048576;  // drop_max without a value, kilobytes
constexpr int kDotlockStale = 100;               // stale age given for drop files, seconds
// A busy flock is tried again after kFlockFirstRetryMs, then at twice the
// last gap each time, up to kFlockRetryMs: a lock another process holds for
// one copy is let go within a millisecond or two, while one held for long
// (a POP3 session's burst) costs a try every kFlockRetryMs.
constexpr int kFlockFirstRetryMs = 2;
constexpr int kFlockRetryMs = 50;
constexpr int kInfLineMax = 127;          // characters of an _inf line read
constexpr size_t kDateLineMax = 128;      // a longer Date: line is cut here
constexpr size_t kHeaderLineMax = 65536;  // header line kept whole for its checks
constexpr size_t kDropBuffer = 65536;     // bytes gathered per write
constexpr int kReopenMax = 5;             // drop file replaced under the writer
constexpr const char* kMaildirDirs[] = {"tmp", "cur", "new"};

// Owns one descriptor of open(2), recorded with the descriptor monitor, and
// closes it when reset, assigned over or destroyed.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) { reset(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Takes fd, already recorded with the monitor by its last owner.
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    // Closes the descriptor held (the close's result, 0 when none) and
    // takes fd.
    int reset(int fd = -1) {
        int r = 0;
        if (fd_ >= 0) r = PIPECLOSE_M(fd_);
        fd_ = fd;
        if (fd_ >= 0) PIPEOPEN_M(fd_);
        return r;
    }

  private:
    int fd_ = -1;
};

// What one delivery is about (the mbox writer's and the maildir writer's
// arguments).
struct DropRequest {
    std::string mailpath;     // the drop file, or the maildir directory
    std::string to;           // the user's address
    std::string revpath;      // reverse path with its brackets, "<>" the null sender
    std::string actual_dest;  // the full recipient address (log lines)
    std::string rcpt;         // the RCPT address (X-Rcpt-To, the notice's To:, language)
    int msgfd = -1;           // the message file, open for reading; the caller keeps it
    long long msglen = -1;    // its length when known (-1: read from the file)
    std::string msgname;      // its name, for log lines
    int uid = 0;
    int gid = 0;
    bool isdrop = true;  // false: a file named in an alias or forward file
    // A file named by the administrator (an alias file, a root's include
    // file; not a user's forward file): with check_regulardrop false it may
    // be something else than a regular file or have further links
    // ("/dev/null").  Never for a user's drop file.
    bool admin_file = false;
    long long aquota = 0;      // the recipient's quota in bytes, 0 none
    long long amaxmsg = 0;     // the recipient's largest message in bytes, 0 none
    bool doarchive = false;    // the recipient's archive flag
    long long lock_until = 0;  // ms: a busy flock is tried until then (0: one try)
};

// What a writer's step says.
struct DropStep {
    bool done = false;
    int result = DLV_OK;
    // With DLV_FAIL: true when the mailbox refused the message for good (not
    // a regular file, hard links, another file than the path names, cannot
    // act as the user), so that a retry cannot help.
    bool permanent = false;
    // With DLV_FAIL: false when the message may already be in the file (its
    // sync failed), so that it must not be written again in place.
    bool retry = true;
    // Not done: the time (clock ms) it wants to run again; kWakeNever when
    // it waits for an event (a sync, another writer's turn), which wakes the
    // loop itself.
    long long next_ms = 0;
};

class DropWrite {
  public:
    enum class Kind { MBOX, MAILDIR };
    DropWrite(Kind kind, DropRequest req);
    ~DropWrite();
    DropWrite(const DropWrite&) = delete;
    DropWrite& operator=(const DropWrite&) = delete;

    // Runs until done or a wait; call again once next_ms has come or it is
    // ready().
    DropStep step();
    // True when a step would make progress now.
    bool ready(long long now_ms) const;
    // True once the copy is written and only its syncs are awaited (the
    // file's locks are given up then).
    bool syncing() const { return st_ == St::SYNC || st_ == St::RENAME || st_ == St::DIRSYNC; }
    // The time a waiting step wants to run again, kWakeNever for an event.
    long long due() const { return next_ms_; }
    const DropRequest& request() const { return req_; }
    Kind kind() const { return kind_; }

  private:
    friend struct DropInternals;
    enum class St {
        START,
        PATHLOCK,  // waiting for this process's other writers of the file
        DOTLOCK,
        OPEN,
        FLOCK,
        WRITE,
        SYNC,     // the file's (and a new name's directory's) syncs
        RENAME,   // maildir: into "new"
        DIRSYNC,  // maildir: "new" synced
        DONE,
    };
    DropStep run_mbox();
    DropStep write_mbox();
    void rollback();
    DropStep run_maildir();
    bool maildir_create();
    bool maildir_move();
    void maildir_notice(const std::string& text);
    DropStep finish(int result, bool permanent = false, bool retry = true);
    DropStep wait_until(long long ms);
    DropStep wait_event();
    void release_locks();
    void close_files();

    Kind kind_;
    DropRequest req_;
    St st_ = St::START;
    int serial_ = 0;
    long long next_ms_ = 0;
    // locks
    bool queued_ = false;  // in the path queue of this process
    qn::DotlockTry dl_;
    bool dotlocked_ = false;
    bool flocked_ = false;
    int flock_gap_ = 0;  // ms before the next try of a busy flock (0: none yet)
    int lockwait_ = 0;   // the lock waiter: 1 asked, 2 answered (lockerr_)
    int lockerr_ = 0;
    int reopens_ = 0;
    // files
    Fd fd_;
    Fd dirfd_;     // the directory to sync (mbox: a new drop file's)
    Fd tmpdirfd_;  // maildir: "tmp"
    Fd newdirfd_;  // maildir: "new"
    bool created_ = false;
    bool regular_ = true;  // the file opened is a regular file (else nothing is synced or owned)
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    long long oldsize_ = 0;  // the drop file's length when it was locked
    struct stat owner_ {};   // its status then (owner and mode for umowner)
    std::string tmpname_;    // maildir: the file's name in "tmp" (and "new")
    long long written_ = 0;
    // syncs under way
    int pending_ = 0;
    int syncerr_ = 0;
};

// The mbox writer and the maildir writer for one delivery (their results
// are DLV_ codes, deliver.h).
std::unique_ptr<DropWrite> cmd_deliver_mail(const DropRequest& req);
std::unique_ptr<DropWrite> cmd_deliver_maildir(const DropRequest& req);

// Gives the open file to the user: mode 0600 with gid, or 0660 with the
// group check_gid names when it exists.  1, or 0 with a log line.
// known: the file's status, already read under the lock (nullptr: read it).
int umowner(int fd, const char* path, int uid, int gid, const struct stat* known = nullptr);

// --- the drop-file format ---------------------------------------------------
// How one message is turned into the lines of a mailbox.  The writers take
// these from the settings (drop_format_options); tests set them directly.
struct DropFormatOptions {
    bool mbox = true;         // mbox header rules (maildir otherwise)
    std::string revpath;      // Return-Path value, with brackets
    std::string rcpt;         // X-Rcpt-To value ("": none added)
    bool add_msgid = true;    // add the header when the message lacks it
    bool add_retpath = true;  // (mbox only)
    bool add_date = true;
    bool add_xrcpt = true;
    std::string vdomain_host;  // "Received: from" lines: this domain ...
    std::string vdomain_rcpt;  // ... becomes this one ("": no rewrite)
};
DropFormatOptions drop_format_options(bool mbox, const std::string& revpath,
                                      const std::string& rcpt);

// The message, fed in pieces of any size, comes out as the mailbox holds
// it (after the separator line, which the writer adds).
class DropFormat {
  public:
    explicit DropFormat(DropFormatOptions o);
    void feed(const char* p, size_t n, std::string& out);
    // The end of the message (a last line without its line feed).
    void finish(std::string& out);

  private:
    void header_line(std::string_view line, bool whole, std::string& out);
    void added_headers(std::string& out);
    void body_byte(char ch, std::string& out);
    void flush_prefix(bool quote, std::string& out);

    enum class Mode { START, PASS, SKIP };
    DropFormatOptions o_;
    bool hdr_ = true;  // in the header section
    Mode mode_ = Mode::START;
    std::string line_;  // the header line being gathered
    // a body line's start: the dot, the run of '>', what follows (up to 5)
    bool sawfirst_ = false;
    long long gt_ = 0;
    std::string tail_;
    bool have_msgid_ = false, have_retpath_ = false, have_date_ = false, have_xrcpt_ = false;
};

// The separator line of an mbox: "From %s  %s" with the reverse path
// without brackets and from_date's text (which ends in its newline).
std::string drop_separator(const std::string& revpath);

// --- quota figures --------------------------------------------------------------
struct InfFigures {
    long long used = -1;   // "used": bytes held in the store (-1 none)
    long long quota = -1;  // "quota": the user's quota in bytes (-1 none)
};
// Reads the _inf file at path (a missing file gives no figures).
InfFigures inf_read(const std::string& path);
// The parser behind it: lines "key value" of at most kInfLineMax
// characters (outside input: the file is the user's).
InfFigures inf_parse(std::string_view text);

// The domain of an address whose language or sender a notice takes: the
// text after '@' up to any '>', or "" without '@'.
std::string rcpt_domain(const std::string& rcpt);

}  // namespace mta
