// bomb.h - the mail-bomb detector.
//
// Local delivery counts each sender and recipient pair; a pair over
// bomb_max before its count decays is a mail bomb: the recipient gets
// nothing, the message is stored aside as "bomb%03d.ded" in bomb_dir and the
// administrator gets a notice, at most one per remind_timeout.  The counts
// live in memory only (a table of bomb_entries records at most) and
// housekeeping lowers every one by bomb_dec each kBombDecaySeconds.  The
// null sender (bounces) is never counted.
#pragma once

namespace mta {

constexpr int kBombBuckets = 1024;
constexpr int kBombDecaySeconds = 360;  // how often bomb_crunch runs
constexpr int kBombChan = 99999;        // message file of the notice

void bomb_init();    // start-up: empty table, no copies, no notice sent
void bomb_crunch();  // decays every counter by bomb_dec
// Counts one message from from to to: 0 when the pair is a mail bomb, 1
// otherwise.
int bomb_cacheadd(const char* to, const char* from);
// A mail bomb of channel c's message: the copy aside and the notice.  The
// message is read through msgfd, or from the channel's message file by
// name when it is -1.
void bomb_hit(int c, const char* from, const char* to, int msgfd = -1);
// Queues the notice to the administrator about the pair, naming the copy.
void nagadmin_bomb(const char* from, const char* to, const char* file);

}  // namespace mta
