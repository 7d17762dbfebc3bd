// nofilter.cpp - the content filter's calls while no filter is built: every
// message passes unfiltered straight on to delivery, and nothing is
// extracted.
#include "quarnmta/commands/data.h"
#include "quarnmta/filter/filter.h"

namespace mta {

int filter_init(const char*, int) { return 0; }
void cmd_vrobot_start() {}
void cmd_vrobot_kill() {}
void cmd_clear_fp(int) {}
int dospam() { return 0; }
int mime_checkline(int, const char*, int) { return 0; }
void mime_dumpline(int, const char*) {}
void uu_checkline(int, const char*) {}
void cmd_filterline(int, const char*) {}
const char* cmd_attrulestring(int) { return "(unknown)"; }
// No checker is configured: the message goes on to delivery at once.
int cmd_msgprocess_throw(int c) { return cmd_msgdeliver(c); }
void cmd_externcheck() {}
int cmd_externscrub(int) { return 1; }
void cmd_vrobot_background() {}
void cmd_vrobot_scrub(int) {}
void mime_free(mimeinfo*) {}
void show_filters(int, const char*) {}
int mime_createpref(char* dir, const char*) {
    dir[0] = 0;
    return 0;
}

}  // namespace mta
