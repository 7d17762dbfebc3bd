// alias_internal.h - the tables of the alias engines and the pieces the two
// engines share, for alias.cpp, alias_old.cpp, their tests and the fuzz
// target.  The server goes through alias.h.
#pragma once

#include <array>
#include <cstdio>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnmta/commands/alias.h"

namespace mta {

// --- the first engine ---------------------------------------------------------------

// Where one entry's line starts in the combined copy.
struct hash_entry {
    std::string dom;  // domain wildcard of the entry's file; "" for the global entries
    long offset = 0;
};

// One alias_file value, or one whole alias_file_domain value, with the time
// it was loaded (-1: it could not be read).
struct file_record {
    std::string name;
    long lasttime = -1;
};

struct OldAliasState {
    std::array<std::forward_list<hash_entry>, ALIAS_BUCKETS> hash_table;
    std::vector<file_record> first_file;  // in the order of the build
    int founddl = 0;                      // lists.dat could be opened at the last build
    int built = 0;                        // the copy of the last build is in place
};

// --- the second engine --------------------------------------------------------------

struct alias_entry {
    std::string name;   // as written (blanks around it removed)
    std::string alias;  // the text, continuation lines joined with ", "
};

// One alias file (or one domain's list aliases) with the domains it serves.
struct alias_file {
    std::string filename;  // "" for a list-alias record
    long modtime = 0;
    std::vector<std::string> domains;  // kAliasHostDomains marks the global aliases
    std::array<std::forward_list<alias_entry>, ALIAS_BUCKETS> aliases;
    alias_entry* open = nullptr;  // the entry continuation lines extend while reading
};

struct NewAliasState {
    std::vector<std::unique_ptr<alias_file>> first_file;  // in the order they were read
    std::vector<std::unique_ptr<alias_file>> lists;       // one per list domain
};

struct AliasState {
    OldAliasState old;
    NewAliasState neu;
    int engine = 0;           // built last: 0 none, 1 the first engine, 2 the second
    std::string fingerprint;  // the settings the last build used
};
AliasState& alias_state();
// Frees both engines' tables (the copy on disk stays).
void alias_free_all();
void alias_reset_for_test();

// --- the list definitions -------------------------------------------------------------

struct ListDef {
    std::string name;     // the short name, without '@' and domain
    std::string domain;   // "" for a list without domain
    bool global = false;  // list_global: the drop file name has no domain prefix
};

struct ListsDat {
    std::vector<ListDef> lists;  // in the order of the file
    std::string drop_path;       // the last drop_path line, with its final '/'
};

// Reads lists.dat the way the list server does (option words without regard
// to case, comments, bounded lines).  Lists whose name or domain could not
// safely stand in a drop file's path are left out with a log line.
void lists_parse(FILE* f, const char* fname, ListsDat& out);
// The directory the list drop files go below.
std::string lists_dropdir(const ListsDat& l);
// The alias text of one address of a list (the list name, or it followed
// by "-request" or "-bounce"): the drop directory, the hash directories of
// that address name, the list domain unless the list is global, and the
// name.  "" when hashing refuses the name.
std::string lists_target(const std::string& dropdir, const ListDef& def,
                         const std::string& address);

// --- shared helpers ---------------------------------------------------------------

// The settings a build depends on, as one text: a configuration reload
// rebuilds when it changed.
std::string alias_fingerprint();
// The path of a file of the work directory.
std::string alias_workfile(const char* name);
// The path of lists.dat, "" when quarncast_path is not set.
std::string alias_listsfile();
// The words of a value split at blanks and tabs.
std::vector<std::string> alias_words(std::string_view v);

// One line of an alias file as the second engine takes it.
void alias_process_line_new(alias_file& rec, const std::string& line);
// Closes the entry that continuation lines would extend.
inline void alias_close_entry(alias_file& rec) { rec.open = nullptr; }

// The combined copy while the first engine writes it: the offset of the
// next byte, and whether a write failed.
struct CopyWriter {
    FILE* f = nullptr;
    long pos = 0;
    bool bad = false;
    // Writes the text; the offset it starts at.
    long put(std::string_view text) {
        const long at = pos;
        if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) bad = true;
        pos += static_cast<long>(text.size());
        return at;
    }
};

// The first engine's reader of one alias file into the copy: 1 read, 0 it
// could not be opened (or no file is named).
int alias_readfile(const std::string& fname, const std::string& domain, CopyWriter& w);

// True when a list name (or the robot's name) or a domain can stand in a
// drop file's name: letters, digits, '.', '_', '-' and '+', not led by '.'.
bool lists_safe_word(std::string_view s);

}  // namespace mta
