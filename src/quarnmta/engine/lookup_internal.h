// lookup_internal.h - what the tests and the fuzz target read of the
// user-lookup service: the request queue, the process table, the answer
// cache and the pure functions of the line protocol.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/tcp.h"
#include "shared/codec.h"

namespace mta {

// Requests by their verb.
enum class ReqVerb { check, lookup, data };

// Who gets an answer, and the generations that must still hold for it.
struct Requester {
    int n = -1;
    lookup_fn fn = nullptr;
    std::string dom;
    uint32_t gen = 0;   // the channel's allocation
    uint32_t fgen = 0;  // the requester's flushes
};

// A queued request.
struct LookupReq {
    std::string name;  // the request line without its end (holds a password for checks)
    Requester who;
    time_t t1 = 0;                  // queued at
    const char* refused = nullptr;  // why it is never written
    bool nospare_logged = false;
};

// One authentication process.
struct Spawn {
    pid_t pid = 0;      // 0: no process
    int read = -1;      // its standard output
    int writeh = -1;    // its standard input
    time_t time = 0;    // 0 idle, else when the current request was written
    std::string out;    // request bytes not yet written
    std::string shown;  // the current request as it may be shown (no password)
    std::string user;   // its user
    ReqVerb verb = ReqVerb::lookup;
    qn::Md5Digest key{};  // its cache key
    Requester who;
    time_t t1 = 0;                  // when it was queued
    int timeouts = 0;               // in a row
    std::deque<std::string> stale;  // users of requests whose answers may come late, oldest first
    int lookups = 0;                // answers delivered since it started
    bool murder = false;
    int tkills = 0, tdead = 0, resur = 0, stilld = 0;
    qn::LineReader in;
    long long retry_at = 0;  // a failed start is not tried again before (ms)
};

struct CacheSlot {
    qn::Md5Digest ask{};  // keyed digest of the request line
    std::string ans;
    time_t time = 0;
};

struct LookupUnit {
    int method = 2;
    std::string command;
    int nspawn = 0;
    std::array<Spawn, LOOKUP_SPAWN_MAX> spawns;
    std::deque<LookupReq> que;
    std::vector<CacheSlot> cache;
    int ncache = 0;
    int upto = 0;
    std::string key;  // the cache's random key
    std::array<std::string, MAX_CHANS> chandoms;
    std::string spare;  // chandoms of a requester id outside the channels
    std::array<uint32_t, MAX_CHANS> flushgen{};
    long totauth = 0, totauthc = 0, totauthf = 0;
    int authcycle = 0;
    bool allfailed = false;
    time_t last_idle = 0;
    bool in_next = false;
};
LookupUnit& lookup_state();
// Stops every process (without waiting) and empties the unit; for tests.
void lookup_reset_for_test();
// Sets the method as lookup_init would, without starting a process; for
// tests of the requesters.
void lookup_set_method_for_test(int method);

// What an answer line does to the current request of a process.
enum class Verdict {
    bad,           // begins with neither "+" nor "-": ignored, the request stays open
    data_ignored,  // "+DA" on a check or lookup: ignored
    data_line,     // "+DA" on a data request: handed on, the request stays open
    lag,           // the late answer of the oldest stale request: both dropped
    lag_more,      // the same, the user matching the current request too
    sync,          // matches no request: the stale ones forgotten, the line ignored
    deliver,       // the answer of the current request
    deliver_top,   // the same, not cached: it was not the top stale entry
    confused,      // "+" of fewer than three words: LOOKUP_CONFUSED is delivered
};
struct Judgement {
    Verdict v = Verdict::bad;
    bool cache = false;          // the answer may be cached
    bool cleared_stale = false;  // stale requests were forgotten on the way
    std::string oldest;          // the stale user dropped (lag, lag_more)
    std::string user;            // the answer's user
};
// Judges line (as read, with its end) for the current request of verb and
// user; stale is updated as the verdict says.
Judgement lookup_judge(const std::string& line, ReqVerb verb, const std::string& user,
                       std::deque<std::string>& stale);

ReqVerb lookup_verb(std::string_view req);
// The user of a request (its first argument) and of an answer (its second word).
std::string lookup_request_user(std::string_view req);
std::string lookup_answer_user(std::string_view ans);
// Words of an answer, its line end left out.
int lookup_words(std::string_view ans);
// A request as logs and listings show it: a check or data request ends
// after its user.
std::string lookup_shown(std::string_view req);
// Why a request must not be written (nullptr when it may be).
const char* lookup_badtext(std::string_view req);

}  // namespace mta
