// schan.h - the pool of mailbox slaves (quarnaide) and the expiry run.
//
// A login whose drop file is large is burst by a slave rather than in the
// server (S_SLVWAIT until the slave answers); the expiry run sends every
// user of the user index to the slaves, one request per pass, from the last
// user to the first, while no login burst waits.  The loop hands work out
// (schan_spawn) and polls the slaves' pipes (schan_poll) on every pass;
// nothing here waits for a slave.
//
// Slaves get an empty environment, so they are told where the settings
// file is ("-i" and the server's own settings path).  A user being expired
// is disabled for logins until the slave answers (single_disable in
// manager.h); before its expiry the user's drop file is burst by the same
// slave ("burst", then "expire"), so the loop never bursts for the run.
#pragma once

#include <sys/types.h>

namespace pop {

constexpr int kSlaveQueueMax = 1024;
constexpr int kSlaveBuf = 200;  // bytes of a slave's reply buffer

enum class SlaveSlotState { SLV_INVALID = 0, SLV_IDLE, SLV_BURST, SLV_EXPIRE, SLV_EXIT };
using enum SlaveSlotState;

// Settings (start-up and every reload): expire_size, expire_age,
// slave_number and slave_timeout; the table grows to slave_number slots.
void schan_init();
// Whether bursts go to slaves at all (slave_number above 0).
bool schan_enabled();
int schan_first();
// Queues the burst of the session's drop (incomplete command I_BURST): 1
// queued, 0 not (the queue is full).
int schan_que(int c);
// Queued bursts, or 1 while an expiry run has users left; ends a run whose
// last user was handed out.
int schan_test();
bool schan_queued();
void schan_spawn();
void schan_poll();
// Starts an expiry run over all users: 1, 0 when one is in progress.
int schan_expire(int size, int age);
bool schan_expiring();
void schan_kill(int slot);
void schan_exit_all();
// Slots started; the table size and the idle slaves.
int schan_stats(int& size, int& idle);
// Live slaves.
int get_chan_num();
// One line into slavelog.log (log_slaves).
void slavelog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests.
struct ExpireTotals {
    double msgs = 0, kbytes = 0;
    int users = 0, deleted_users = 0;
};
ExpireTotals schan_totals();
SlaveSlotState schan_slot_state(int slot);
pid_t schan_slot_pid(int slot);
void schan_reset_for_test();

}  // namespace pop
