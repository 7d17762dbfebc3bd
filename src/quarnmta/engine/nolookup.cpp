// nolookup.cpp - the user-lookup service while it is not built.  Start-up
// chooses the method as authent_method says, refusing the ones this
// platform cannot have, but no authentication process runs: no request is
// ever queued, so nothing is answered, flushed or killed.
#include <strings.h>

#include <array>
#include <cstdio>

#include "common/log.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_AUTH;

struct LookupState {
    int method = 2;
    std::array<std::string, MAX_CHANS> chandoms;
    std::string spare;  // for a requester id outside the channel table
};
LookupState& L() {
    static LookupState s;
    return s;
}

[[noreturn]] void fatal(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
    XMSG(4, "%s", text);
    do_die();
}
}  // namespace

void lookup_init() {
    const char* how = qn::qnc_get(qn::M_AUTHENT_METHOD);
    if (strcasecmp(how, "brindle") == 0)
        L().method = 1;
    else if (strcasecmp(how, "unix_user") == 0)
        L().method = 2;
    else if (strcasecmp(how, "nt_user") == 0)
        fatal("*** FATAL *** nt_user lookups only work on NT platforms\n");
    else if (strcasecmp(how, "external") == 0)
        L().method = 4;
    else
        fatal("*** FATAL *** Unknown user lookup method\n");
}

void lookup_cacheinit() {}
void lookup_killall() {}
void lookup_cacheclear() {}
void lookup_setfd(std::vector<pollfd>&) {}
int lookup_idle() { return 0; }
void lookup_probe_bad() {}
void lookup_flush(int) {}
int lookup_method() { return L().method; }
int user_lookup_que(const char*, lookup_fn, int, const char*) { return 0; }

std::string& chandoms(int n) {
    if (n < 0 || n >= MAX_CHANS) return L().spare;
    return L().chandoms[static_cast<size_t>(n)];
}

}  // namespace mta
