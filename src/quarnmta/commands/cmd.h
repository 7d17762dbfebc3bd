// cmd.h - the SMTP command processor's entry points for connections and
// command lines.
#pragma once

#include "quarnmta/datalist.h"

namespace mta {

// Connection acceptance and banner.
struct ConnectState {
    int ncon = 0;     // connections offered since start
    int offline = 0;  // refuse incoming connections but from 127.0.0.1
};
ConnectState& connect_state();

void cmd_newconnection(int c, const char* text, datalist_head* rblrules);
int cmd_rblaction(int c);
void cmd_relayprocess_throw(int c);
void cmd_relayprocess_catch(int c, int canrelay);
// The greeting host name: the first host_domain, or the virtual domain bound
// to the local address the peer connected to.
const char* cmd_servername(int c);

// Command dispatch.
void cmd_do(int c, const char* line);
void cmd_addbadcom(int c);

// 1 when the address logged in to the POP3 server within forward_window.
int cmd_recentpop(const char* ip);

}  // namespace mta
