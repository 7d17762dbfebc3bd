// maillib.h - small mail services of the SMTP server.
//
// The names of a channel's work files, the primary domain, new message
// identifiers, the date and time texts of log lines, Received headers, mbox
// separators and daily file names, the gateway table, the next hop of a
// source-routed address, the n-th host of an MX list, and the consistency
// checks that start-up and reload run on the settings (lib_checkvarious)
// before the domain tables are built.
//
// Text results live in a static buffer of the operation that returns them
// and stay valid until that operation is called again (single-threaded).
// The time comes from the suite's clock, shared/clock.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qn {

constexpr size_t kMsgidMax = 600;      // room for "%d%02d@%s" with a long domain
constexpr size_t kDatestringMax = 16;  // "%04d%s%02d" and its terminator
constexpr size_t kAddrCopyMax = 4095;  // path_next and mx_get work on copies this long
constexpr int kSplitSlots = 32;        // route elements the RCPT code keeps
constexpr size_t kSplitSlotLen = 511;  // characters per route element

// --- work files and names ----------------------------------------------------
const char* file_tmp(int chan);  // "%sm_%d.tmp" in work_path
const char* file_env(int chan);  // "%sm_%d.env" in work_path
const char* lib_domainname();    // the first host_domain value

// Writes a new message identifier "%d%02d@%s" (seconds, counter within the
// second, msgid_suffix or the primary domain) into buf and returns buf.
const char* get_msgid(char* buf, size_t size);
std::string get_msgid();

// --- date texts (local time) --------------------------------------------------
const char* log_date();   // "dd/mm hh:mm:ss" (".mmm" with log_milliseconds)
const char* dlog_date();  // "DDMM"
const char* from_date();  // asctime form, ending in "\n"
const char* rcvd_date();  // "Www, dd Mmm yyyy hh:mm:ss +zzzz" (or timezone)
// "%04d%s%02d": year, English month name, day; "YYYYMMMDD" when the time
// cannot be broken down.  Returns buf.
char* lib_datestring(char* buf, size_t size);
int lib_millitime();  // milliseconds within the current second

// --- addresses and routes -----------------------------------------------------
// Gateway lookup.  With an empty host (find mode) the matching line's host
// part is copied into host; otherwise (check mode) the host is compared with
// it.  0 no match, 1 match, 2 the last matching line is the catch-all "*".
int lib_gateget(std::string& host, const char* domain);
// The next hop of a bracketed address (static), or "".
const char* path_next(const char* addr);
// Splits a source route '<@a,@b:user@c>' into '<@a>', '<@b>', '<user@c>';
// any other address is the single element.  At most nslots elements are
// kept (further ones are dropped) and each is cut to kSplitSlotLen
// characters.  Returns the number of elements in out.
int split_path(const char* addr, std::vector<std::string>& out, int nslots = kSplitSlots);
// The n-th host of a blank-separated list (static), "" past its end.
const char* mx_get(const char* list, int n);

// --- start-up checks ----------------------------------------------------------
// 0 usable, 1 bad drop_path, 2 vdomain equal to a host_domain entry (with
// die_on_host_vdomain true).
[[nodiscard]] int lib_checkvarious();
int lib_removehostvdom();
void lib_checkgateways();

// The clock behind the date texts and message ids, in seconds: the suite's
// clock (shared/clock.h), which tests fix and advance.
long long maillib_time();
// Empties the static state (message id counter, warning guards); for tests.
void maillib_reset_for_test();

}  // namespace qn
