// alias.h - the alias engines.
//
// Tells what a local name stands for in a domain: the recipient resolution,
// the control extension and VRFY ask get_alias.  The names come from the
// alias files (alias_file for the host domains, alias_file_domain "<domain
// wildcard> <file> [<suffix>]" for others) and from the list definitions
// lists.dat of the list server, which give every list its three addresses
// (the list, "-request", "-bounce") and the list server's robot a name, each
// standing for the drop file the list server reads.
//
// Alias file lines: "name: targets" (targets as the resolution expands
// them: addresses separated by ',' or ';', ":include:" files, "|program",
// "/file"); a line beginning with a blank or tab continues the previous
// entry; a line beginning with '#' is a comment.
//
// Two interchangeable engines, chosen by use_old_alias at each build:
// - the first ("true", the default) joins every entry into one line of the
//   combined copy "aliases.qnl" in work_path and keeps only file offsets in
//   1024 buckets; it rebuilds when a file changed.  The copy is rewritten
//   through a temporary file, fsync and rename, so a reader never meets a
//   half-written copy.  Its built-in entry "Postmaster" stands for the
//   first sysadmin value.
// - the second ("false") holds every file in memory and rebuilds at every
//   reload; it answers from the first file, in the configured order, that
//   holds the name.
// The files are administrators' and users' text: lines are read whole up to
// kAliasLineMax characters, a longer line is skipped and logged.
//
// Start-up calls alias_init(0); housekeeping calls alias_reload every 300
// seconds and the settings reload calls it with force 1.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace mta {

constexpr int ALIAS_BUCKETS = 1024;               // buckets of either engine
constexpr std::size_t kAliasLineMax = 64 * 1024;  // characters of a line, an entry, an answer
constexpr std::size_t kListsLineMax = 999;        // characters of a lists.dat line
constexpr const char* kAliasCopy = "aliases.qnl";
constexpr const char* kAliasCopyTmp = "aliases.qnl.tmp";
constexpr const char* kListsFile = "lists.dat";
constexpr const char* kAliasAnyDomain = "nocare";         // get_alias: look in every domain
constexpr const char* kAliasHostDomains = "hostdomains";  // the second engine's global mark

// Builds the selected engine; reload 1 frees the previous tables first.
void alias_init(int reload);
// Rebuilds the aliases whose files changed since the previous check (since:
// its time; force 1: the configuration changed).  The second engine always
// rebuilds.
void alias_reload(time_t since, int force);
// The alias text of name (which may be rewritten) into out: in the domain,
// in the global aliases (domain nullptr) or in any domain ("nocare").  1
// when one was found (out not empty), else 0.
int get_alias(std::string& name, std::string& out, const char* domain);

// The alias text of name in domain (nullptr: the global aliases of the host
// domains; kAliasAnyDomain: any domain).  1 when the text found is not
// empty, else 0.  The first engine rewrites a name spelled "postmaster" in
// any case to "Postmaster".
int get_alias(std::string& name, std::string& out, const char* domain);

// The engines one by one (alias_init, alias_reload and get_alias choose).
void alias_init_old(int reload);
void alias_init_new(int reload);
void alias_reload_old(time_t since, int force);
void alias_reload_new(time_t since, int force);
int get_alias_old(std::string& name, std::string& out, const char* domain);
int get_alias_new(std::string& name, std::string& out, const char* domain);

// Bucket of a name in the first engine (all of it) and the second (its
// first three characters), both lower-cased, 0 .. ALIAS_BUCKETS - 1.
int hash_number(const std::string& name);
int alias_hash_new(const std::string& name);

}  // namespace mta
