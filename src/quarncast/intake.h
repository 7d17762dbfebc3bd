// intake.h - list mail intake: the drop files that the SMTP server's list
// aliases write (shared/listdrop.h finds them), the intake directories, and
// the pipeline every message runs through (process_file).
//
// The main loop scans each list's three addresses and the command robot's
// every pass: first the intake directory (quarncast_path/in/<address>@<the
// list's domain option>, or in/<robot> for the command robot; one whole
// message per "*.*" file, which may begin with the "From <sender>" line of
// its envelope), then the drop file.  A drop file is taken over under the
// locks its writer uses - the dot-lock when lock_id is set, flock
// otherwise; a writer checks after its lock that the file is still the one
// the path names - by renaming it to "<drop>.old", the working file, which
// is copied onto its backup "<drop>.old_b1" (moved to "_b2" once it passes
// quarncast_backup_size) and split into its messages at their "From "
// lines (LF or CR LF line ends), each run through the pipeline from
// scan.old in quarncast_path.  After each message the offset of the next is
// recorded in "<drop>.old.pos" (a new file, synced and renamed), so a run
// that ends early (a crash, a stop) goes on after the last message handled.
//
// The pipeline: the envelope line, header capture and the bounce tests
// (bounce.h), the sender's hourly limit, the commands of the body
// (command.h), and for a post the size test, the access test and then the
// distribution (distrib.h) or the forward to the moderator.  The message
// file is removed afterwards, whatever the outcome.
//
//     cast::list_scan(list, "news-request", cast::M_REQUEST);
//     cast::process_file(list, "/tmp/msg", cast::M_LIST);
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "quarncast/lists.h"

namespace cast {

constexpr long long kBackupDefault = 1000000;  // bytes of a drop file's backup before it moves on
constexpr std::size_t kDropPieceMax = 65536;   // bytes of a line handled at once
constexpr int kDropDotlockStale = 100;         // seconds: a dot-lock older is stale

// The intake directory, then the drop file, then the bounce removals
// collected for the list (list nullptr: the command robot).  Always true.
bool list_scan(LIST* list, const std::string& address, ScanMode mode);
void scan_flurr(LIST* list, const std::string& address, ScanMode mode);
void scan_drop(LIST* list, const std::string& address, ScanMode mode);
// The drop file of an address ("" when its name cannot make one).
std::string drop_file(const LIST* list, const std::string& address);
// The intake directory of an address ("" likewise).
std::string intake_dir(const LIST* list, const std::string& address);
// Takes the drop file over: the working file's path, or "" with the reason
// (none when there is simply nothing to take).
std::string drop_rename(const std::string& drop, std::string& reason);
// Appends the working file to its backup.
void file_backup(const std::string& working);
// Runs one message file through the pipeline and removes it; false only
// when it cannot be opened.
bool process_file(LIST* list, const std::string& file, ScanMode mode);

// The splitting of a drop file, from offset from of f, in bounded pieces
// (a line is handed on kDropPieceMax bytes at a time, so no line or
// message is ever held whole): text receives the current message piece by
// piece (its separator line first, one level of ">From " quoting removed,
// LF line ends), then end(start, stop) says it is whole, with the offsets
// of its separator line and of the byte after it; when end returns false
// the split stops after that message.  A "From " line ends a message once
// a blank line was seen in the file (counted as seen when from is not 0).
// The offset where the split ended.
struct DropSplit {
    std::function<void(std::string_view piece)> text;
    std::function<bool(long start, long stop)> end;
};
long split_drop(FILE* f, long from, const DropSplit& split);

void intake_reset_for_test();

}  // namespace cast
