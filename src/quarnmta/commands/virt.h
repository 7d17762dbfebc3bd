// virt.h - virtual-user tables and domain users.
//
// Addresses are rewritten by the virtual-user tables (before and after the
// other resolution steps) and the domain-user file maps addresses of
// virtual domains to real users and their drop names.
//
// Not built yet: novirt.cpp stands in (no table is loaded, nothing is
// rewritten: virt_search finds nothing and virt_apply gives the rule back
// unchanged).
#pragma once

#include <string>

namespace mta {

void virt_init();    // start-up: loads every table
void virt_reread();  // after a settings reload: frees and loads again
// Loads the domain-user file fname when it changed: 1 loaded or unchanged,
// 0 failed with the reason set.
int domuser_reload(const char* fname, std::string& reason);

// Looks an address up in the pre tables (ispre 1) or the post tables (0): 1
// and the rewritten address in xaddrout when a rule applied, else 0.
int virt_search(const char* xaddrin, std::string& xaddrout, int ispre);
// Applies one table value (rule) to an address, the result in addrout.
void virt_apply(const char* addrin, std::string& addrout, const char* rule);

}  // namespace mta
