// burstjob.h - the drop check and burst of a login, made in a child of the
// server so that the loop never waits for the disk.
//
// A burst writes the store and makes it durable: a dozen and more syncs for
// a few messages, and a drop file of many messages takes its time besides.
// None of that may hold up the other clients, so the login's disk work (the
// new user's information file, the old drop file's concatenation, the drop
// check with its renames, the burst itself and the quota reset) runs in a
// process forked for it, exactly as the server would run it; the session
// waits (S_SLVWAIT, not read) meanwhile.  The child answers with one line
// on a pipe that sits in the loop's poll set and ends; the server then
// loads the indexes the child made durable, without writing anything, and
// completes the login.  A drop file large enough for a slave goes on to the
// slave pool from there.
#pragma once

#include <string>

namespace pop {

// What the child does before the drop check.
struct BurstPrep {
    bool new_user = false;  // write the bulletin mark into a new _inf file
    int hbna = 0;
    std::string old_drop;  // an old-scheme drop file to append first
};

// How the login ends once the child is done.
enum class BurstKind {
    login,       // "+OK %s has %d mail messages"; a large drop goes to a slave
    login_here,  // the same, but never to a slave (none can be had)
    after_slave  // the slave burst the drop: "+OK burst ok %s has %d msgs"
};

// Starts the child for channel c's session: 1, the session waiting for it;
// 0 when no child could be made (the caller refuses the login).
int burst_start(int c, BurstKind kind, const BurstPrep& prep = {});
// The conversion of channel c's store back into its drop file at QUIT (a
// drop_users user, a corrupt store) in such a child, which takes the
// session's locks along (released when it has answered): 1, or 0 when no
// child could be made (the locks stay with the channel).
int convert_start(int c);
// Whether channel c waits for such a child.
bool burst_running(int c);
// Whether a child works on the user's store (its session may be gone).
bool burst_user_busy(const std::string& user);
// Background work of every pass: the answers of children that are done.
void burst_poll();
// Children not yet answered.
int burst_jobs();
// Outside the loop (tests, fuzzing): waits until every child has answered
// and its login is done, or ms have passed.
void burst_drain(int ms);

}  // namespace pop
