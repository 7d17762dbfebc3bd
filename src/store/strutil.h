// strutil.h - the small string, wildcard, file and process routines that
// the store, the account code and the POP-side programs share.
//
// The in-place text routines (get_nextword, token_split, the strip and case
// helpers) work on a caller's NUL-terminated buffer and never write past its
// terminator.  Wildcard lists and directory listings are bounded (1000
// names).  Log lines go through store/storelog.h.
//
//     char line[] = "  \"two words\" rest";
//     char* rest;
//     char* w = store::get_nextword(line, &rest);   // "two words", rest " rest"
//     if (store::list_match("*,!*.bad", "x.bad")) ...   // 0: the exclusion came last
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "conf/qnconf.h"
#include "shared/text.h"
#include "store/qbtypes.h"

namespace store {

constexpr int kMaxWild = 1000;              // names of one listing
constexpr std::size_t kListEntryMax = 100;  // characters of one wildcard list entry
constexpr std::size_t kListTextMax = 511;   // characters of the text a list is matched with
constexpr std::size_t kLibMatchMax = 99;    // characters lib_match compares

// --- strings ------------------------------------------------------------------
using qn::ncpy;      // at most n characters, dst[n] and the end terminated
using qn::strcmpnc;  // 0 when equal ignoring ASCII case

// Appends src so that buf holds at most n characters; buf[n] terminated.
void ncat(char* buf, const char* src, std::size_t n);
// The next word of line (blanks, tabs, CR and LF skip; a word in double
// quotes runs to the closing quote or the end), terminated in place; *rest
// is set just after the terminator (or at the end).
char* get_nextword(char* line, char** rest);
// Splits line in place at runs of separator characters into array (which
// must hold max - 4 entries) and ends it with nullptr; takes at most max - 5
// tokens and logs "Too many tokens on line" when text is left over.  The
// number of tokens.
int token_split(char* line, char** array, const char* separators, int max);
void strip_spaces(char* s);  // removes every blank
void strip_(char* s);        // removes every underscore
void mystrlwr(char* s);      // ASCII capitals to lower case
using qn::lower;
// True for a text of digits, ',', '.' and '*' only.
int xisnumber(const char* s);
// A number a client gives (a message number, a count of lines): digits
// only, at most INT_MAX; -1 for anything else (empty, a sign, another
// character, a value that does not fit).
int parse_count(std::string_view word);
// True when text begins with prefix (at most 99 characters compared; an
// empty prefix matches).
int lib_match(const char* text, const char* prefix);

// A user name the store may build paths from: 1 to kUserMax characters,
// no '/', no "..", no leading '.', no NUL or control byte.
bool user_name_ok(std::string_view user);

// --- wildcards ------------------------------------------------------------------
// Shell-style match of the whole text: '*' any run, '?' one character,
// [set], [^set] with ranges (a ']' or '-' first is a member), '\' quotes.
// Case counts.  "*" matches everything, the empty text included.
int match_wild(const char* pattern, const char* text);
// A comma list of wildcards, matched ignoring case (entries cut to 100
// characters, the text to 511); "!" (or "!@") before an entry excludes;
// the last entry that matches decides; no match gives 0.
int list_match(const char* list, const char* text);
// The names of the current (or the given) directory matching pattern, but
// "." and ".."; at most kMaxWild ("MAXWILD exceeded" logged).  The count; 0
// with "Could not read directory file" when the directory cannot be read.
int wild_find(const char* pattern, std::vector<std::string>& names);
int wild_find2(const char* dir, const char* pattern, std::vector<std::string>& names);
// 1 as soon as one such name exists.
int wild_find_any(const char* dir, const char* pattern);
int dir_exists(const char* path);

// --- files and processes ----------------------------------------------------------
using qn::myfopen;  // fopen, descriptor close-on-exec
// Closes the stream and clears the holder; logs "attempted to close null file
// handle" when it holds none.
void myfclosep(File& f);
int file_exists(const char* path);
// With set_user_owned: mode_user and the owner uid/gid; else mode_other.
int set_permissions(const char* path, int uid, int gid, mode_t mode_user, mode_t mode_other);
// Creates the directory with exactly mode (the process's creation mask is
// left alone: the mode is set after the creation).  0 on success, -1 else.
int ux_mymkdir(const char* path, mode_t mode);
// Appends the hash directories of the user's lower-cased local part (after
// its virtual-domain prefix) to dir; logs "do_hash: no user set!!!" without a
// user.  1, or 0 when nothing was added.
int add_hash(std::string& dir, const char* user);
// Free space of the path's file system in kilobytes (reserved blocks
// included); -1 when it cannot be examined.
long long lib_freespace(const char* path);
// How many files this process can have open (256 to 4000 tried) by opening
// "xtest%d.tmp" files in work_path; they are all removed again.
int lib_test_files(int wanted);
// Detaches from the terminal: the parent ends with status 0, the child
// starts a new session with /dev/null on 0, 1 and 2.  0, or -1.
int lib_detach();
// Logs the file's owner, group, permissions and times at debug level.
void stat_to_log(const char* path);
// The reply translated by the language_file_quarnbox file, its leading
// "+OK ", "-ERR " or "-DEAD " kept untranslated.  Valid until the next call.
const char* my_lang_get(const char* reply);
// The same translation as a text of its own, so that a translated text can
// stand among the arguments of another translated reply.
std::string lang_reply(const char* reply);
// The current local time as an RFC 822 date with the timezone setting's
// text or the local offset ("+0100").  Valid until the next call.
const char* rcvd_date();

}  // namespace store
