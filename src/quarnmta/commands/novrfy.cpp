// novrfy.cpp - the VRFY lookup while it is not built: answered as not
// implemented.
#include "common/strings.h"
#include "quarnmta/commands/vrfy.h"

namespace mta {

void user_find(int c, const char*) { qn::tcp_write_s(c, "502 Command VRFY not implemented\r\n"); }
void user_find_ret(int, const char*) {}

}  // namespace mta
