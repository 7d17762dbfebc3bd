// burst.h - storing the drop file's messages: the mbox burst and the
// maildir burst.
//
// mdrop_burst reads D.old (left open in mf by the drop check) up to the
// size the check took under the delivery side's locks, splits it into
// messages, cleans up each header block ("Status:" and "deleted" marks
// become the record's read and deleted flags, the product header and an
// X-UIDL header are added), frames each message into the current bin,
// appends one record per message to the current index, adds pending
// bulletins, and loads the indexes into the record.  D.old is removed only
// after the index count is raised and the progress is recorded (see
// store/burst_internal.h), so no message is lost and none is stored twice.
// A damaged message index sends the whole store back into D.old first
// (drop_bins), and the burst then reads D.old to its new end.
//
// maildir_burst does the same for a maildir: one file, one message, in
// passes of at most 1000 files.
//
// The drop file is outside input: the reader's buffer is bounded (a line
// longer than it is read in pieces and stored whole, as it came), the
// reader never reads past the size it was given, and no sender's header
// decides more than the marks named above.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "store/qbtypes.h"

namespace store {

constexpr std::size_t kLineBufSize = 5000;   // the line buffer of a burst
constexpr std::size_t kLineCut = 4998;       // characters before a cut
constexpr std::size_t kReadBufSize = 32768;  // the read buffer of a burst
constexpr std::size_t kReasonMax = 511;
constexpr int kMaildirPass = 1000;  // files of one maildir pass
constexpr int kMaildirAgain = 901;  // a pass storing this many runs another
constexpr int kUidlValueMax = 70;   // characters of a usable X-UIDL value

// The line reader of a burst: hands out the data of f line by line from
// its own buffer, reading at most size - consumed more bytes.  A line longer
// than the line buffer comes out in pieces, none of them changed: tail tells
// that the piece just handed out continues a line begun before (so it is
// stored as it is, never taken for a line of its own).
struct LineReader {
    std::FILE* f = nullptr;
    long long size = 0;      // bytes that may be read in all
    long long consumed = 0;  // bytes handed out so far
    std::vector<char> buf = std::vector<char>(kReadBufSize);
    std::size_t pos = 0, len = 0;
    int wraps = 0;      // long lines logged
    bool open = false;  // the last piece did not end its line
    bool tail = false;  // the last piece continues a line
};

// The next line, or piece of a long line, into out (which holds outsize
// bytes, at least 5000): its length (line feed included; the data ending
// in the middle of a line gets one); -1 at the end of the data; 0 when a
// read fails.
int myfgets(LineReader& r, char* out, std::size_t outsize);
// True when the line is a message separator under from_test / from_guess.
int fromline(std::string_view line);
// True when the line begins with "From ".
int isfromline(std::string_view line);
// The product header line to insert, or "" with ravoruvid_header_hide.
const char* ravoruvid();

// 1: the indexes are loaded (or there was nothing to load); 0: failure,
// with the reason (at most 511 characters) in *reason when given.
int mdrop_burst(pop3chan& p, std::string* reason);
// 1 loaded (or nothing to load), 0 failure.
int maildir_burst(pop3chan& p);
// The drop check and burst of a login at which nothing arrived, made by
// looking only (stats and reads, no lock taken, nothing written): 1 when
// mdrop_check and mdrop_burst would store nothing and write nothing (the
// drop file there, empty, alone and private, nothing left over from an
// earlier burst, no bulletin waiting, the indexes sound, the octet count of
// every message and the usage figure of D_inf already kept), with the
// indexes loaded as the burst would load them (nothing loaded for an empty
// store); 0 when the real ones must run, with nothing loaded.  Mail that a
// delivery appends meanwhile waits for the next login, as it would after a
// drop check.
int mdrop_quiet(pop3chan& p);

// The listing of one maildir pass and the file being read.
struct MaildirList {
    std::vector<std::string> names;
    std::size_t next = 0;
    File cur;
    std::string cur_name;
    long long cur_size = 0;
};
// Opens the next listed file after its checks (owner, group, one link,
// regular file, no symbolic link): 1, or 0 when none can be used (the
// file refused stays where it is).
int maildir_next(pop3chan& p, MaildirList& list);

}  // namespace store
