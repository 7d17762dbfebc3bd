// schan.h - the pool of mailbox slaves (quarnaide) and the expiry run.
//
// A login whose drop file is large is burst by a slave rather than in the
// server (S_SLVWAIT until the slave answers); the expiry run sends every
// user's store to the slaves.  The loop hands work out (schan_spawn) and
// polls the slaves' pipes (schan_poll) on every pass.
#pragma once

namespace pop {

// Whether bursts go to slaves at all (slave_number above 0 and a slave
// program available).
bool schan_enabled();
int schan_first();
// Queues the burst of the session's drop: 1 queued.
int schan_que(int c);
void schan_spawn();
void schan_poll();
void schan_expire(int size, int age);
void schan_exit_all();
bool schan_queued();

}  // namespace pop
