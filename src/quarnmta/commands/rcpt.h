// rcpt.h - RCPT and the recipient records.
//
// RCPT TO checks a recipient under the relay rules, the recipient limits,
// the tarpit and the bad-recipient actions, resolves local recipients
// (aliases, forwards, virtual users, user lookups) and adds the records of
// the message's recipient chain (fwddata.h).  A tarpitted RCPT keeps its
// channel paused until the background event releases it.
//
// Not built yet: norcpt.cpp stands in.  RCPT is answered as a verb the
// server does not know, so no recipient is ever taken and nothing is
// tarpitted.
#pragma once

namespace mta {

// The RCPT verb: p1 "TO:" joined to the address, p2 to p4 the parameters.
void cmd_rcpt(int c, const char* p1, const char* p2, const char* p3, const char* p4);
// Releases the tarpitted RCPTs whose time has come (background event).
void cmd_tarpit();

}  // namespace mta
