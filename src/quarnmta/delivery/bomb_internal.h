// bomb_internal.h - the mail-bomb detector's table, for its tests.
#pragma once

#include <array>
#include <ctime>
#include <forward_list>
#include <string>
#include <string_view>

#include "quarnmta/delivery/bomb.h"

namespace mta {

struct bomb_entry {
    std::string to, from;
    int count = 0;
};

struct BombUnit {
    std::array<std::forward_list<bomb_entry>, kBombBuckets> bomb_table;
    int bomb_entries = 0;       // records in the table
    int bomb_upto = 0;          // number of the newest copy
    time_t last_bnag = 0;       // when the last notice went
    int (*random)() = nullptr;  // the eviction walk's start; rand() when unset
};
BombUnit& bomb_unit();

int bomb_hash(std::string_view text);
// The path of copy n in the bomb directory.
std::string bomb_copyname(int n);

}  // namespace mta
