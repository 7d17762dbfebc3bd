// mxcache.h - the resolver's memory cache (the MX cache) and the DNS disk
// cache dns_disk.dat.
//
// Both caches are keyed by the name as queued (with its final "."), both hold
// the result text exactly as it was given to the requester:
//   - the memory cache is consulted before any query is sent: it answers
//     repeated lookups at once and turns repeated failures into quick
//     failures for a short time (MXC_FAIL_WINDOW seconds);
//   - the disk cache is consulted only when a lookup has failed: it answers
//     with the last good result ever seen for the name, so mail keeps flowing
//     through a DNS outage, and it survives restarts.
// The disk cache file is "dns_disk.dat" in work_path: lines of the name, "|"
// and the result.  Neither field ever holds a '|', CR or LF (only name bytes
// and blanks are stored); lines are appended as answers arrive and the whole
// file is rewritten through a temporary file and rename at start-up and after
// more than MXD_REWRITE_AFTER changed results.  The loop never waits for
// that rewrite: the temporary file is synced by the sync pool and renamed
// over the file when the sync comes back (lines appended to the old file
// meanwhile are added to the new one first).
//
// The resolver (mx.cpp) is the only user; the control command
// "clear_dns_cache" and a full reload call mxc_age(1).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "common/monitor.h"

namespace mta {

constexpr int MXC_SIZE = 1000;         // memory cache entries
constexpr int MXC_FAIL_WINDOW = 100;   // a failure entry answers this long after its creation
constexpr int MXC_FAILS_TO_USE = 2;    // ... once this many failures are recorded
constexpr int MXC_CLEAR_EVERY = 7200;  // seconds between clearings
constexpr int MXD_MAX_ENTRIES = 1000;  // beyond this the oldest entry is dropped
constexpr int MXD_NAME_MIN = 2;
constexpr int MXD_NAME_MAX = 100;
constexpr int MXD_RESULT_MAX = 3996;
constexpr int MXD_LOOKUP_MAX = 4095;    // result copied out by dns_disk_lookup
constexpr int MXD_LINE_MAX = 4094;      // longest line read from the file
constexpr int MXD_REWRITE_AFTER = 100;  // changed results before a rewrite
constexpr const char* MXD_FILE = "dns_disk.dat";

struct Dcache {
    std::string name;
    std::string result;
};
using DCACHE = Dcache;

struct MxcState {
    // memory cache: parallel arrays and the next position to fill
    std::array<std::string, MXC_SIZE> mxc_name;    // empty = no entry
    std::array<std::string, MXC_SIZE> mxc_result;  // empty = a failure entry
    std::array<time_t, MXC_SIZE> mxc_time{};
    std::array<int, MXC_SIZE> mxc_nfail{};
    // 1 when the failures recorded mean that the name does not exist; a quick
    // failure then answers "invalid_domain", otherwise "".
    std::array<int, MXC_SIZE> mxc_invalid{};
    int mxc_next = 0;
    time_t last_clear = 0;
    // disk cache, newest first
    std::deque<Dcache> dcache;
    int ndisk = 0;
    int nfix = 0;
    std::string fname;  // dns_file's buffer
    // a rewrite waiting for its sync: the temporary file, the lines appended
    // to the old file since it was made, and whether another is wanted
    qn::MonFile rewrite;
    uint32_t rewrite_gen = 0;
    std::deque<std::string> appended;
    bool rewrite_again = false;
};
MxcState& mxc_state();

// --- memory cache -------------------------------------------------------
int mxc_find(const char* name);      // usable entry or -1
int mxc_find_raw(const char* name);  // any entry of that name or -1
int mxc_add(const char* name, const char* result);
void mxc_addok(const char* name, const char* result);
// invalid: the failure means the name does not exist.
void mxc_addfail(const char* name, int invalid = 0);
void mxc_age(int force);
const char* mxc_result(int index);  // "" for a bad index
int mxc_invalid(int index);

// --- disk cache ---------------------------------------------------------
int dns_disk_add(const char* name, const char* result, int dodisk);
int dns_disk_lookup(const char* name, std::string& result);
int dns_disk_init();
// Writes the list into the temporary file and hands its sync to the pool:
// 1 when that was done (the rename follows the sync; a failure then is
// logged), 0 when the temporary file could not be written.
int dns_disk_write();
// 1 while a rewrite waits for its sync.
int dns_disk_rewriting();
// work_path followed directly by fname; valid until the next call.
const char* dns_file(const char* fname);

// Another process writing the same file (a loop of the server after the
// first) rewrites it through a temporary name of its own: tag is put after
// the temporary's name ("" none).
void mxc_set_tmp_tag(const std::string& tag);

// Empties both caches in memory (the file is left alone); for tests.
void mxc_reset();

}  // namespace mta
