// novirt.cpp - virtual users while they are not built: no table is loaded.
// A domain-user file counts as unchanged, so housekeeping logs no failure.
#include "quarnmta/commands/virt.h"

namespace mta {

void virt_init() {}
void virt_reread() {}
int domuser_reload(const char*, std::string&) { return 1; }
int virt_search(const char*, std::string&, int) { return 0; }
void virt_apply(const char*, std::string& addrout, const char* rule) { addrout = rule ? rule : ""; }

}  // namespace mta
