// ras.h - dial-up (remote access) connections.
//
// On platforms where the server dials out to reach its mail relay, these
// bring the line up when mail is waiting and down again.  This platform has
// no dial-up: noras.cpp does nothing, and a port that has one replaces it.
#pragma once

namespace mta {

// Checks the dial-up line; at start-up and at the end of each reload.
void ras_checkall();
// Hangs the line up; 0 when there was none.
int ras_hangup();

}  // namespace mta
