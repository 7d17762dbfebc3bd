// pending.cpp - stand-ins for the units of the server that are not built
// yet; see pending.h.  Each does nothing.
#include "quarnmta/engine/pending.h"

#include "quarnmta/commands/chan.h"

namespace mta {

void send_init() {}
void send_background() {}

int lookup_idle() { return 0; }
void lookup_setfd(std::vector<pollfd>&) {}
void lookup_probe_bad() {}
void lookup_flush(int) {}
void lookup_init() {}
void lookup_killall() {}
void lookup_cacheinit() {}
void lookup_cacheclear() {}

void robot_init() {}
void robot_tryemall() {}
void robot_genocide() {}
void process_init() {}
int process_start(int, const char*, void (*)(int, int)) { return 0; }
void process_checkall() {}
void process_scrub(int) {}
void virus_init() {}
void virus_scrub(int) {}

void cmd_tarpit() {}
void cmd_dodata(int, const char*) {}
void badip_add(const char*) {}

// No recipient chain is ever built yet.
void cmd_clearfwds(fwddata*& chain) { chain = nullptr; }

void que_init(int) {}
void que_scan(const char*) {}
void que_scanspool() {}
int que_filecount() { return 0; }

void alias_init(int) {}
void alias_reload(long, int) {}
void virt_init() {}
void virt_reread() {}
int domuser_reload() { return 1; }

void dotlock_exit() {}
void dotlock_idle() {}
void dotlock_setid(const char*) {}
void myflock_set_fcntl(int) {}
const char* myflock_style() { return "flock_fcntl_disabled"; }
void lang_init() {}
void lang_read(const char*) {}

void stats_ping() {}
void write_stats(const char*, int) {}
void bomb_init() {}
void bomb_crunch() {}

}  // namespace mta
