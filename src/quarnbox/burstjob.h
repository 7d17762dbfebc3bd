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

#include <functional>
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

// A login at which nothing arrived and nothing needs writing is answered at
// once, without a child: store::mdrop_quiet looks at the drop file and the
// indexes (stats and reads, as RETR reads bins) and loads them.  1 when the
// login is done ("+OK" sent, S_TRANS), 0 when a child must make its disk
// work (a new user, an old drop file, quota_fix, mail or a bulletin to
// store, anything to repair or to record).
int burst_quick(int c, const BurstPrep& prep);
// Starts the child for channel c's session: 1, the session waiting for it;
// 0 when no child could be made (the caller refuses the login).
int burst_start(int c, BurstKind kind, const BurstPrep& prep = {});
// The conversion of channel c's store back into its drop file at QUIT (a
// drop_users user, a corrupt store) in such a child, which takes the
// session's locks along (released when it has answered): 1, or 0 when no
// child could be made (the locks stay with the channel).  With close_first
// the child first writes what the quiet close of USER writes (the moves of
// the session, the bulletin mark), from the session record as it is now.
int convert_start(int c, bool close_first = false);

// Disk work of any other kind in a child of the server (a copy of the server
// at the fork, which closes every client socket and the listener first):
// work runs there and returns its answer line; what it says for a client
// (child_say) comes up the same pipe before it, and its log lines go into
// the server's log.  In the loop, said(line) runs for each such line and
// done(answer) at the end ("" when the child ended without an answer).
// While it runs, user cannot log in and no manager command touches that
// store (with all_users: nobody's).
struct ChildWork {
    std::string user;
    bool all_users = false;
    std::function<std::string()> work;
    std::function<void(const std::string&)> said;
    std::function<void(const std::string&)> done;
};
// 1 started, 0 when no child could be made (nothing ran).
int child_start(ChildWork w);
// In such a child: one line for the client of the work.
void child_say(const std::string& line);
// Whether channel c waits for such a child.
bool burst_running(int c);
// Whether a child works on the user's store (its session may be gone), or
// on every store.
bool burst_user_busy(const std::string& user);
// Background work of every pass: the answers of children that are done.
void burst_poll();
// Children not yet answered.
int burst_jobs();
// Outside the loop (tests, fuzzing): waits until every child has answered
// and its login is done, or ms have passed.
void burst_drain(int ms);

}  // namespace pop
