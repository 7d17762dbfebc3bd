// control.h - the control extension.
//
// XTRAUTH sends a challenge token; XQUARNCTL with the password (or the
// answer to the challenge) runs one control subcommand of the control
// client quarnmtactl: status, queue and channel listings, reloads, stops.
//
// Not built yet: nocontrol.cpp stands in (both verbs are answered as verbs
// the server does not know).
#pragma once

namespace mta {

void cmd_xtrauth(int c);
// p1 the password or challenge answer, p2 the subcommand, p3 and p4 its
// arguments.
void cmd_quarnctl(int c, const char* p1, const char* p2, const char* p3, const char* p4);

}  // namespace mta
