// noalias.cpp - the alias engines while they are not built: there are no
// aliases to build or reload.
#include "quarnmta/commands/alias.h"

namespace mta {

void alias_init(int) {}
void alias_reload(time_t, int) {}
int get_alias(std::string&, std::string& out, const char*) {
    out.clear();
    return 0;
}

}  // namespace mta
