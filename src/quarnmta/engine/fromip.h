// fromip.h - per-client hourly recipient limits.
//
// Limits how many recipients one sending client may get delivered per hour,
// separately for local and for remote recipients.  Each client is counted
// under its reverse-DNS name (or its IP text when no name is known); the end
// of each message adds its local and remote recipients (fromip_add with n > 0),
// and connection time (with fromip_drop) and DATA ask whether the client is
// over its limit (fromip_add with n = 0, or fromip_check).  The housekeeping
// calls fromip_age at its first pass and then every 900 seconds; once an hour
// that lowers every count by the hourly allowance, so the counts behave like
// leaking buckets.
//
// Limits: fromip_max and fromip_max_remote (a first value's number, 10000 when
// it reads as 0; a value "N pattern" gives clients whose IP matches the
// pattern the limit N); exemptions: fromip_nolimit and fromip_nolimit_remote
// (wildcards matched against the name and the IP text).
#pragma once

#include <array>
#include <ctime>
#include <forward_list>
#include <string>

namespace mta {

constexpr int FROMIP_BUCKETS = 100;
constexpr int FROMIP_PRUNE_ABOVE = 5000;  // a new entry beyond this prunes the table
constexpr int FROMIP_PRUNE_TO = 4000;     // pruning stops below this
constexpr int FROMIP_DEFAULT_MAX = 10000;
constexpr int FROMIP_START_MAX = 100000;  // limits until the first refresh
constexpr int FROMIP_AGE_EVERY = 3600;
constexpr int FROMIP_GUARD = 1024;

// Results of the tests.
constexpr int FROMIP_WITHIN = 0;
constexpr int FROMIP_OVER_LOCAL = 1;
constexpr int FROMIP_OVER_REMOTE = 2;

struct Entry {
    std::string address;
    int n = 0;     // local recipients counted
    int nrem = 0;  // remote recipients counted
};
using entry = Entry;

struct FromipState {
    // The guard areas sit on either side of the table so that a stray write
    // from other code over the table is noticed and logged.
    char guard1[FROMIP_GUARD];
    std::array<std::forward_list<Entry>, FROMIP_BUCKETS> fromtable;
    char guard2[FROMIP_GUARD];
    int fromtot = 0;
    int maxip = FROMIP_START_MAX;
    int maxiprem = FROMIP_START_MAX;
    int prune_pos = 0;  // next bucket to empty
    time_t last_age = 0;
};
FromipState& fromip_state();

void fromip_init();
// n = 0: the test (0 within or unknown, 1 over the local limit, 2 over the
// remote limit only); n > 0: adds n to the remote count (remote != 0) or the
// local count, result 0.
int fromip_add(const char* address, const char* ip, int n, int remote);
int fromip_check(const char* address, const char* ip, int loc, int rem);
void fromip_age();
void fromip_prune();
int fromip_bucket(const char* key);
const Entry* fromip_find(const char* address);  // for the control listing and tests

}  // namespace mta
