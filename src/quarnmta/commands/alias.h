// alias.h - the alias engines.
//
// Local names resolve through the alias files, by one of two engines: the
// first keeps a combined copy "aliases.qnl" and rebuilds it when a file
// changes, the second rebuilds in memory on every reload.
//
// Not built yet: noalias.cpp stands in (there are no aliases).
#pragma once

#include <ctime>
#include <string>

namespace mta {

// Builds the selected engine; reload 1 frees the previous tables first.
void alias_init(int reload);
// Rebuilds the aliases whose files changed since the previous check (force
// 1: the configuration changed).
void alias_reload(time_t since, int force);
// The alias text of name (which may be rewritten) into out: in the domain,
// in the global aliases (domain nullptr) or in any domain ("nocare").  1
// when one was found (out not empty), else 0.
int get_alias(std::string& name, std::string& out, const char* domain);

}  // namespace mta
