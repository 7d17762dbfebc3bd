// profile.cpp - the SMTP server's profiling slots: their names, and the
// set-up that ties the shared slots to this server's channels and settings.
#include "common/profile.h"

#include <string_view>

#include "common/strings.h"
#include "conf/qnconf.h"

namespace qn {

const char* const kMtaPfNames[kPfSlots] = {
    "poll loop",     "idle",        "drop",       "que",         "send",       "cmd",
    "lookup",        "robot",       "auth resp",  "address",     "dropcalc",   "lib_isme",
    "select",        "tcp misc",    "tcp cmd",    "tcp read",    "tcp write",  "tcp_send",
    "lookup_next",   "que add",     "que remove", "select only", "tcp new",    "cache callback",
    "read callback", "cmd connect", "cmd close",  "cmd backgnd", "cmd do",     "cmd data",
    "send callback", "mx bkgnd",    "mx success", "mx failed",   "mx callback"};

namespace {
void write_to_channel(int chan, const char* text) { tcp_write_s(chan, text); }
}  // namespace

void pf_mta_setup() {
    if (pf_count() != kPfSlots) pf_names(kMtaPfNames, kPfSlots);
    pf_set_writer(write_to_channel);
    pf_report(qnc_true(M_PROFILING) != 0);
}

}  // namespace qn
