// nofilter.cpp - the content filter's calls while no filter is built: every
// message passes unfiltered and nothing is extracted.
#include "quarnmta/filter/filter.h"

namespace mta {

int filter_init(const char*, int) { return 0; }
int varaviz_reload(const char*) { return 0; }
void cmd_vrobot_start() {}
void cmd_vrobot_kill() {}
void cmd_clear_fp(int) {}
void cmd_externcheck() {}
int cmd_externscrub(int) { return 1; }
void cmd_vrobot_background() {}
void cmd_vrobot_scrub(int) {}
void mime_free(mimeinfo*) {}
int mime_createpref(char* dir, const char*) {
    dir[0] = 0;
    return 0;
}

}  // namespace mta
