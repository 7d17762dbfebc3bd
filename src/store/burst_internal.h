// burst_internal.h - what the bursts and the bulletins share inside the
// library: message framing, the unique-id sequence, and the records of a
// burst's progress.
//
// Progress.  A burst stores messages from a file it must remove afterwards
// (D.old, or the files of a maildir).  Between the moment its index count is
// raised (the messages become part of the store) and the moment the source
// is gone, a crash or a failed removal would make the next burst store the
// same messages again.  So before it raises the count, a burst writes what it
// is about to commit into a progress file beside the drop file: for D.old
// (D + ".burst") the file's identity and the bytes consumed, for a maildir
// (D + ".mburst") the names of the files stored, each with the index count
// before and after.  The next burst that finds the count already raised
// skips what the progress file names; one that finds it not raised stores
// it all again (its bytes from the failed try are dead space).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "store/qbtypes.h"

namespace store {

// A line holding nothing but its line end ("\n" or "\r\n"): what ends a
// header block and stands before an mbox separator.  A line that merely
// begins with a CR is text.
bool empty_line(std::string_view l);

// The next value of the process's unique-id sequence (mbox messages and
// bulletins draw from the same one).
int next_uidl_seq();

// Writes the placeholder length line "<<       -1\n" at the bin's position.
bool write_placeholder(std::FILE* bin);
// The frame of a message whose bytes are written: end marker, real length,
// record appended to midxf, bin record counted.  0 done; 1 the end marker,
// 2 the length line, 3 the record could not be written.
int finish_frame(pop3chan& p, binrec& br, msgrec& m, long start, long size);

// Drop-file progress (D + ".burst").
struct DropProgress {
    unsigned long long dev = 0, ino = 0;
    long long consumed = 0;
    int before = 0, after = 0;
    std::string digest;  // of the first bytes of the file
};
std::string drop_progress_path(const pop3chan& p);
std::string drop_digest(int fd, long long size);
bool write_drop_progress(const pop3chan& p, const DropProgress& d);
bool read_drop_progress(const pop3chan& p, DropProgress& d);
// Removes D + ".burst" (the drop check, once D.old is gone).
void burst_progress_clear(const pop3chan& p);

// Maildir progress (D + ".mburst").
struct MaildirProgress {
    int before = 0, after = 0;
    std::vector<std::string> names;
};
bool write_maildir_progress(const pop3chan& p, const MaildirProgress& m);
// Marks the maildir progress record committed (the count is raised).
bool maildir_progress_commit(const pop3chan& p);
bool read_maildir_progress(const pop3chan& p, MaildirProgress& m);
void maildir_progress_clear(const pop3chan& p);

// Opens (or creates, with B) the current message index for a burst: 1 with
// midxf open at its header and mh read; 0 with the reason filled in.  A
// damaged index makes the store go back into D.old first (drop_bins); then
// *converted is set, so that the caller reads D.old to its new end.
int burst_open_index(pop3chan& p, msghdr& mh, std::string* reason, const char* who,
                     bool* converted);

// The settings a burst reads once at its start.
struct BurstOpts {
    char sep = 0;             // msg_separator's first character, 0 for "From " lines
    bool dotunstuff = false;  // msg_separator ends in a backslash and n
    bool no_ravoruvid = false;
    bool content_len = false;  // drop_content_len
    bool from_test = false, from_guess = false;
    std::string product;  // ravoruvid(), "" for none
};
BurstOpts burst_opts();

// One message being built into the current bin: its header block cleaned
// up and completed, its lines stored with the frame around them.
class MessageBuilder {
  public:
    MessageBuilder(pop3chan& p, binrec& br, const BurstOpts& o, const char* who,
                   std::string* reason)
        : p_(p), br_(br), o_(o), who_(who), reason_(reason) {}

    // A new message at the bin's end.
    void begin();
    // One header line (an empty one ends the block); false after a write failure.
    bool header_line(std::string_view line);
    // One body line; false after a write failure.
    bool body_line(std::string_view line);
    // Stores a line (the frame's placeholder first, '>From' unquoted).
    bool store(std::string_view line);
    // Stores the rest of a long line as it is (the part of a header line
    // that is not kept is dropped with it).
    bool line_tail(std::string_view piece);
    // The frame and record of the message; false after a failure.
    bool complete();
    // The empty line before an mbox separator is not part of the message.
    void drop_separator_line();
    // Fails the burst with a reason, logged with the burst's prefix.
    bool fail(const std::string& why);

    bool in_headers() const { return inhdr_; }
    bool prev_empty() const { return prev_empty_; }
    int hdrlines() const { return hdrlines_; }
    int nlines() const { return nlines_; }
    long size() const { return size_; }
    long clen() const { return clen_; }
    void sub_clen(long n) {
        if (clen_ > 0) clen_ -= n;
    }

  private:
    pop3chan& p_;
    binrec& br_;
    const BurstOpts& o_;
    const char* who_;
    std::string* reason_;
    msgrec m_{};
    long start_ = 0;
    long size_ = 0;
    int hdrlines_ = 0;
    int nlines_ = 0;
    bool started_ = false;
    bool inhdr_ = true;
    bool prev_empty_ = false;
    bool have_product_ = false;
    bool have_uidl_ = false;
    long clen_ = -1;
    long last_len_ = 0;
    bool drop_tail_ = false;  // the line being read is not stored
};

// Writes the current bin's record into bin.idx at record cbin.
bool write_binrec(pop3chan& p, const binrec& br);
// Makes the bin, the index and the bin index durable.
bool sync_store(pop3chan& p);
// Leaves a full bin (fsize above 4000000) for the next one.
bool switch_bin(pop3chan& p, binrec& br);

// Fills bindir_dir from bin_path (and the user's hash directories with
// hash_bindir) when it is empty.
void fill_bindir(pop3chan& p);

// Tests stop a burst where a crash could: 1 just before the index count is
// raised (the progress record pending), 2 just after it (before the source
// is removed); 0 runs bursts to their end.  The burst then returns 0 and
// leaves every file as the crash would.
constexpr int kCrashBeforeCommit = 1;
constexpr int kCrashAfterCommit = 2;
void burst_crash_for_test(int point);
int burst_crash_point();

void burst_reset_for_test();

}  // namespace store
