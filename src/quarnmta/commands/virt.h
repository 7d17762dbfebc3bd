// virt.h - virtual-user tables and domain users.
//
// Addresses are rewritten by the virtual-user tables (before and after the
// other resolution steps) and the domain-user file maps addresses of
// virtual domains to real users and their drop names.
//
// Not built yet: novirt.cpp stands in (no table is loaded, nothing is
// rewritten).
#pragma once

#include <string>

namespace mta {

void virt_init();    // start-up: loads every table
void virt_reread();  // after a settings reload: frees and loads again
// Loads the domain-user file fname when it changed: 1 loaded or unchanged,
// 0 failed with the reason set.
int domuser_reload(const char* fname, std::string& reason);

}  // namespace mta
