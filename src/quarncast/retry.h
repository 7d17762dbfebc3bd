// retry.h - copies kept for a retry: the recipients of a mail that the
// SMTP server refused for now (4xx), or that could not be served because
// the server was unreachable or the process was asked to stop, with the
// message itself, in a file of their own in quarncast_path.
//
// A copy file "retry_<time>_<pid>_<n>.rty" holds a header,
//     quarncast retry 1
//     first <time of the first failure>
//     list <list name, or nothing>
//     from <envelope sender, or nothing>
//     rcpt <address>            (one line per recipient)
//     members                   (a list's post or digest to its members)
//     data
// and then the message exactly as it was to be sent.  It is written through
// a temporary name, synced and renamed, so it survives a crash and a
// restart.  The main loop sends each copy when its time has come (at once
// after a start, then 60 seconds after a failure, doubling up to 600); a
// copy still not taken 28800 seconds after its first failure is given up.
//
//     cast::retry_keep(msg, start, list, from, kept, now);   // the client's kept recipients
//     cast::retry_load();                                    // at start
//     cast::retry_pass();                                    // every loop pass
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace cast {

struct LIST;

constexpr long kRetryGiveUpSeconds = 28800;
constexpr int kRetryFirstDelay = 60;
constexpr int kRetryMaxDelay = 600;
constexpr std::size_t kRetryLineMax = 1000;

struct RetryCopy {
    std::string path;
    time_t first = 0;
    std::string list;
    std::string from;
    std::vector<std::string> rcpts;
    bool members = false;  // send_copy's members (smtp.h)
    long data_offset = 0;  // where the message begins in the file
    int attempts = 0;
    time_t next = 0;
};

// Keeps msg (from start to its end) for rcpts in a new copy file; false
// (logged) when it cannot be written.
bool retry_keep(FILE* msg, long start, const LIST* list, const std::string& from,
                const std::vector<std::string>& rcpts, time_t first, bool members = false);
// Reads a copy file's header; false when it is not one.
bool retry_parse(FILE* f, RetryCopy& copy);
// Finds the copy files of quarncast_path (at start): each is due at once.
void retry_load();
// Sends the copies whose time has come.
void retry_pass();
const std::vector<RetryCopy>& retry_copies();
void retry_reset_for_test();

}  // namespace cast
