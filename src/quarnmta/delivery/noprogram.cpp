// noprogram.cpp - program and file targets while they are not built: no
// program is started and no file written, so each such delivery fails.
#include "common/log.h"
#include "quarnmta/delivery/program.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
}

int cmd_deliver_robot(int c, const char* robot, int, int, const char*, const char*, const char*) {
    XMSG(4, " in=%02d: Delivery to programs is not available (%s)", c, robot ? robot : "");
    return 1;
}

void cmd_getchroot(const char*, std::string& path) { path.clear(); }

int cmd_file_targets() { return 0; }

}  // namespace mta
