// virt.h - virtual-user tables and domain users.
//
// Two administrator-maintained tables rewrite recipient addresses.  The
// virtual-user tables (each value of virtual_user_pre and virtual_user_post
// names one file) map a full address or a whole domain to another address:
// RCPT applies the "pre" tables before local resolution, the user lookup
// the "post" tables.  The domain-user file (domusers) maps wildcard
// addresses to real users and names the drop file of such a user.
//
// Virtual-user file: lines "key<TAB>value" (further blanks and tabs before
// the value are skipped).  A key with '@' not in first place is an address;
// "@domain" or a bare "domain" covers every user of the domain.  A value
// "%1@domain" keeps the local part, a bare user name keeps the domain, a
// full address replaces both:
//
//     joe@a.example	jsmith
//     @old.example	%1@new.example
//
// Domain-user file: lines "wildcard real-address" (blank-separated; '#'
// starts a comment line), e.g. "*@shop.example owner@host.example".
//
// Both files come from outside the server: lines are read within fixed
// bounds (a longer line is skipped whole and logged), and buckets come from
// unsigned arithmetic, so no text can pick a slot outside a table.  The
// tables live in memory; start-up loads them (virt_init, domuser_reload),
// a settings reload loads the virtual tables again (virt_reread) and
// housekeeping reloads the domain users when their file changed.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace mta {

constexpr int VIRT_BUCKETS = 1000;            // buckets of each virtual-user table
constexpr std::size_t kVirtLineMax = 999;     // characters of a virtual-user line
constexpr int DOMUSER_BUCKETS = 10000;        // buckets of the domain-user table
constexpr std::size_t kDomuserLineMax = 998;  // characters of a domain-user line
constexpr std::size_t kDomuserAddrMax = 999;  // characters of an address looked up
constexpr std::size_t kDomuserDropRoom = 30;  // room beyond the address for "__" and domain

struct VirtTable;  // one bucket array (virt_internal.h)

// --- virtual-user tables ----------------------------------------------------------
void virt_init();    // start-up: reads virtual_user_nocase, loads every table
void virt_reread();  // after a settings reload: frees every entry and loads again
void virt_clear();   // frees every entry and zeroes the counts
void virt_read();    // loads every file named by the two settings
void virt_readpre(const char* fname);
void virt_readpost(const char* fname);
// Loads one file into a user table and a domain table: 0, or the system
// error number when the file cannot be opened.
int virt_readaux(const char* fname, VirtTable& utable, VirtTable& dtable, int ispre);

// 1 when a rule of the pre (ispre 1) or post (0) tables applies to the
// address, with the rewritten address in xaddrout (in angle brackets when
// the input had them); 0 otherwise, xaddrout untouched.
int virt_search(std::string_view xaddrin, std::string& xaddrout, int ispre);
// Applies one table value to an address (one pair of angle brackets around
// the address is ignored): "%1@" and a domain keeps the local part, a value
// without '@' keeps the domain, any other value replaces the address.
void virt_apply(std::string_view addrin, std::string& addrout, std::string_view rule);
// The bucket of a key: its first three characters (lower-cased when the
// tables ignore case), always 0 .. VIRT_BUCKETS - 1.
int virt_hash(std::string_view key);

// --- domain users -------------------------------------------------------------------
// Loads the domain-user file fname when its modification time changed: 1
// loaded or unchanged (also for an empty name), 0 failed with the reason
// set (the entries already loaded stay).
int domuser_reload(const char* fname, std::string& reason);
// 1 when a wildcard of the address's domain matches the address (lower-
// cased, at most kDomuserAddrMax characters): realuserdom receives the real
// address and dropuser its drop name, each at most rsize - 1 characters.
int domuser_find(std::string_view userdom, std::string& realuserdom, std::string& dropuser,
                 std::size_t rsize);
// The drop name of a real address: its local part, with "__" and its domain
// when rsize leaves kDomuserDropRoom characters beyond the address; the
// whole address when it has no '@'.  At most rsize - 1 characters.
void domuser_dropuser(std::string& dropuser, std::size_t rsize, std::string_view ruser);
void domuser_add(std::string_view wild, std::string_view user);  // both lower-cased
void domuser_free();
// The bucket of a wildcard or address: its text from the first '@' (the
// whole text without one), lower-cased, through domuser_str_hash.
int domuser_hash(std::string_view wild);
// h = h * 8 + c over the bytes, in unsigned 32-bit arithmetic; h modulo max
// (0 for a max below 1).
int domuser_str_hash(std::string_view s, int max);
// The file's modification time, 0 when it cannot be examined.
time_t domuser_lib_mtime(const char* fname);
// A re-entrant strtok: with a start text the cursor starts there; the
// separators are skipped, the word ends at the next one, which becomes a
// terminator, and the cursor moves behind it.  nullptr when no word is left.
char* domuser_mystrtok(char* start, const char* toks, char** upto);

}  // namespace mta
