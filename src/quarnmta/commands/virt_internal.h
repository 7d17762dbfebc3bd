// virt_internal.h - the tables of the virtual-user unit, for its tests and
// fuzz target.  Nothing else reads them: the server goes through virt.h.
#pragma once

#include <array>
#include <ctime>
#include <forward_list>
#include <string>
#include <vector>

#include "quarnmta/commands/virt.h"

namespace mta {

// One line of a virtual-user table.
struct virt_entry {
    std::string src;   // the key as written
    std::string dest;  // the value
};

// One bucket array; a new entry goes to the head of its bucket, so later
// lines of a file come first.
struct VirtTable {
    std::array<std::forward_list<virt_entry>, VIRT_BUCKETS> b;
};

struct VirtState {
    VirtTable utable_pre, dtable_pre, utable_post, dtable_post;
    int precount = 0;   // entries loaded into the pre tables
    int postcount = 0;  // entries loaded into the post tables
    int virt_nocase = 0;
};
VirtState& virt_state();

// One line of the domain-user file, both fields lower-cased.
struct DOMUSER {
    std::string wild;
    std::string user;
};

struct DomuserState {
    std::vector<std::forward_list<DOMUSER>> table =
        std::vector<std::forward_list<DOMUSER>>(DOMUSER_BUCKETS);
    time_t lastf = 0;  // modification time of the file at the last load
    int count = 0;     // entries loaded
};
DomuserState& domuser_state();

// Empties both units (tables, counts, the remembered file time).
void virt_reset_for_test();

}  // namespace mta
