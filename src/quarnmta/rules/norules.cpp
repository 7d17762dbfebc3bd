// norules.cpp - the rule engine's calls while no rule engine is built: no
// program is ever active, so every message passes the rules untouched.
#include "quarnmta/rules/rules.h"

namespace mta {

int varaviz_reload(const char*) { return 0; }
int varaviz_reject(int, const char*, fwdchain&, std::string&, const char*, const char*) {
    return 0;
}
int varaviz_test(int, const char*, const char*) { return 1; }
void dfilter_emsg(dfilter_out) {}
void dfilter_imsg(dfilter_out) {}
void dfilter_trace(int) {}

}  // namespace mta
