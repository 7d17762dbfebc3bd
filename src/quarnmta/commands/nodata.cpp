// nodata.cpp - DATA while it is not built: answered as a verb the server
// does not know; no footer is chosen and no data line can arrive.
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/data.h"

namespace mta {

void cmd_data(int c) { cmd_notrecognised(c, "data"); }
void cmd_dodata(int, const char*) {}
void cmd_findfooter(int) {}

}  // namespace mta
