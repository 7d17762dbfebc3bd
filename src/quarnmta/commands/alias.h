// alias.h - the alias engines.
//
// Local names resolve through the alias files, by one of two engines: the
// first keeps a combined copy "aliases.qnl" and rebuilds it when a file
// changes, the second rebuilds in memory on every reload.
//
// Not built yet: noalias.cpp stands in (there are no aliases).
#pragma once

#include <ctime>

namespace mta {

// Builds the selected engine; reload 1 frees the previous tables first.
void alias_init(int reload);
// Rebuilds the aliases whose files changed since the previous check (force
// 1: the configuration changed).
void alias_reload(time_t since, int force);

}  // namespace mta
