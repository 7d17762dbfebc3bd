// norcpt.cpp - RCPT while it is not built: answered as a verb the server does
// not know; nothing is ever tarpitted.  Records are added plainly, so that
// the user lookups that finish a resolution leave their records; there are
// no fallbacks, relay rules or forward files.
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/rcpt.h"

namespace mta {

namespace {
void add_record(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore) {
    ChanTxn& t = chan_alloc(c).txn;
    fwddata f;
    f.path = path ? path : "";
    f.uinfo = std::string(uinfo ? uinfo : "").substr(0, kUinfoMax);
    f.orcpt = t.e_rcpt.orcpt;
    f.rcpt = t.e_rcpt.crcpt;
    f.quota = quota;
    f.maxmsg = maxmsg;
    f.cur = ignore;
    f.rty = ignore ? 1 : 0;
    t.fwdfirst.push_front(std::move(f));
}
}  // namespace

void cmd_rcpt(int c, const char*, const char*, const char*, const char*) {
    cmd_notrecognised(c, "rcpt");
}

void cmd_tarpit() {}

int add_fwd(int c, const char* path) {
    for (const fwddata& f : chan_alloc(c).txn.fwdfirst)
        if (f.path == path) return 0;
    add_record(c, path, nullptr, 0, 0, 0);
    return 0;
}

void add_fwd_u(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore) {
    add_record(c, path, uinfo, quota, maxmsg, ignore);
}

void add_fwd_u_log(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore) {
    add_record(c, path, uinfo, quota, maxmsg, ignore);
}

void add_fallbacks(int) {}
void cmd_rcpt_remote(int, const char*, const char*, int) {}
int process_userfwds(int, const char*, int, int, const char*, const char*) { return 0; }

}  // namespace mta
