// pending.h - the calls the engine makes into units that are not built yet.
//
// Each function here stands where a later unit of the server plugs in (the
// outbound sender, authentication processes, delivery programs, message
// processors, the queue, aliases, virtual users, locks, translations, the
// statistics files, the mail-bomb detector).  Until its unit arrives each
// one does nothing (or answers "none"); when the unit lands, its own header
// takes over the declaration and the stub here is removed.
#pragma once

#include <poll.h>

#include <vector>

namespace mta {

struct fwddata;

// Outbound sending.
void send_init();
void send_background();

// Authentication processes and the user-lookup protocol.
int lookup_idle();  // 1 when it found work
void lookup_setfd(std::vector<pollfd>& fds);
void lookup_probe_bad();
void lookup_flush(int c);
void lookup_init();
void lookup_killall();
void lookup_cacheinit();
void lookup_cacheclear();

// Delivery programs, message processors, virus scanners.
void robot_init();
void robot_tryemall();
void robot_genocide();
void process_init();
// Starts a message processor for requester c; 0 when it cannot be started
// (the caller then completes at once).
int process_start(int c, const char* command, void (*done)(int c, int code));
void process_checkall();
void process_scrub(int c);
void virus_init();
void virus_scrub(int c);

// Command processor parts still to come.
void cmd_tarpit();
void cmd_dodata(int c, const char* line);
void badip_add(const char* ip);

// Recipient chains.
void cmd_clearfwds(fwddata*& chain);

// Queue and spool.
void que_init(int reload);
void que_scan(const char* domain);
void que_scanspool();
int que_filecount();

// Aliases and virtual users.
void alias_init(int reload);
void alias_reload(long since, int force);
void virt_init();
void virt_reread();
int domuser_reload();

// Locks and translations.
void dotlock_exit();
void dotlock_idle();
void dotlock_setid(const char* id);
void myflock_set_fcntl(int on);
const char* myflock_style();
void lang_init();
void lang_read(const char* file);

// Statistics and the mail-bomb detector.
void stats_ping();
void write_stats(const char* ddmm, int mode);
void bomb_init();
void bomb_crunch();

}  // namespace mta
