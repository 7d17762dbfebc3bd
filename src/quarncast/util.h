// util.h - the list server's small library: strings, addresses, word lists,
// directories and files.
//
// Every unit of quarncast uses these.  They are plain functions over texts;
// results are values of their own (the callers keep them as long as they
// like), and each applies the cut the list server's file formats and headers
// rely on (a fixed name is cut to 999 characters, an address to 200, ...).
//
//     cast::fix_email("\"Ann\" <ann@x.test>")        // "ann@x.test"
//     cast::fix_from("Ann Smith <ann@x.test>")       // "Ann Smith"
//     cast::rough_match("ann@mail.x.test", "ann@x.test")   // true
//     cast::match_list("*@x.test,!bob@x.test", "bob@x.test") // false
//
// Wildcards are those of the POP side's matcher ('*', '?', [sets], '\').
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/text.h"

namespace cast {

constexpr std::size_t kNameCut = 999;     // texts compared, fixed and matched
constexpr std::size_t kAddressCut = 200;  // an address taken from a text
constexpr std::size_t kPatternCut = 100;  // one pattern of a pattern list
constexpr std::size_t kMatchCut = 990;    // an address matched against patterns
constexpr std::size_t kDirCut = 991;      // a path whose directories are made
constexpr std::size_t kHeaderCut = 200;   // a header line read by get_fromsubj

// --- strings ---------------------------------------------------------------
// The list server's older name of qn::lower.
inline std::string lowered(std::string_view text) { return qn::lower(text); }
// Case-insensitive comparison of both texts cut to 999 (strcmpnc) or n
// (strncmpnc) characters: 0 when equal, else the sign of the difference.
int strcmpnc(std::string_view a, std::string_view b);
int strncmpnc(std::string_view a, std::string_view b, std::size_t n);
// Where pattern first stands in text, ignoring case; npos when absent.
std::size_t strstrnc(std::string_view text, std::string_view pattern);
// The name cut to 999 with every '.' made '_' (a list's directory name).
std::string fixdots(std::string_view name);
// The line without its "<...>" runs; an unclosed '<' takes the rest.
std::string wash_html(std::string_view line);
// A parameter's value: inside a leading pair of double quotes, or up to the
// first blank, CR or LF.
std::string get_quoted(std::string_view text);
// Quoted-printable style without soft breaks: printable characters but '='
// and CR and LF are kept, every other byte becomes "=XX"; stops when out has
// grown to within 4 bytes of out_size.  The length of out.
std::size_t encode_quoted(std::string_view text, std::string& out, std::size_t out_size);
// The words of line between runs of the separators, at most max - 5 of them
// ("Too many tokens in this header line" at debug level when more stand).
std::vector<std::string> token_split(std::string_view line, std::string_view separators, int max);
// The text with every byte below 32 (tabs too when no_tabs), and 127, made
// '?': for outside text that goes into a log line or a reply.
std::string printable(std::string_view text, bool no_tabs = false);

// --- addresses -------------------------------------------------------------
// The first word (blanks, tabs, LF, '<', '>' separate) holding an '@', cut
// to 200; a word beginning with '"' gives what stands between that quote and
// the next one.  No such word: the text itself.
std::string fix_email(std::string_view text);
// The words (blanks, tabs, LF, '"', '\'' separate) with neither '@' nor '<',
// joined by single blanks.
std::string fix_from(std::string_view text);
// The address without the first label of its domain ("a@mail.x.test" gives
// "a@x.test"); without '@' cut to 100; a one-label domain unchanged.
std::string email_shorten(std::string_view address);
// Equal ignoring case, or one is the other shortened by email_shorten.
bool rough_match(std::string_view a, std::string_view b);
// A comma list of wildcard patterns ('!' before one negates it) against an
// address, ignoring case: the last pattern that matches decides; none: false.
bool match_list(std::string_view patterns, std::string_view address);
// True when the text holds no byte that could end or break a line or a
// header (NUL, CR, LF, other control bytes) and none of '<' '>'.
bool address_safe(std::string_view address);

// --- word lists and directories ----------------------------------------------
using WordList = std::list<std::string>;
void word_add(WordList& list, std::string_view text);     // at the head
void word_addend(WordList& list, std::string_view text);  // at the tail
void word_free(WordList& list);
// The entries of the pattern's directory (the path up to its last '/' or
// '\') whose names match the pattern after it, but "." and "..", as
// "dir/name", each inserted at the head.  A directory that cannot be read
// gives an empty list.
WordList dir_scan(std::string_view pattern_path);
void dir_free(WordList& list);

// --- files -----------------------------------------------------------------
// Splits at the last '/' or '\': dir "" and the whole path as name without one.
void file_split(std::string_view path, std::string& dir, std::string& name);
// Makes (mode 0700) every directory named by a prefix of path that ends
// before a '/' or '\'; the last component is not made.
void create_dir(std::string_view path);
bool file_exists(const std::string& path);
long long file_size(const std::string& path);
long long lib_length(FILE* f);
long long lib_file_osize(FILE* f);
time_t lib_file_mod(const std::string& path);
// The last "From: " and "Subject: " values of the file's header (each cut
// to 200); false only when it cannot be opened.
bool get_fromsubj(const std::string& path, std::string& from, std::string& subject);
// Closes the stream and clears the reference; a null stream is a fault of
// the caller: "Attempted to close null file handle" is logged and the
// process aborts.
void myfclosep(FILE*& f);

// What tells that a file was changed or replaced: its identity and times,
// to the nanosecond.  exists is false when it cannot be looked at.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::string& path);

// Work files (replies, forwards, the distribution copy, the message being
// split): written whole, readable by the list server alone (0600), never
// through a link.  False on failure, with errno set.
bool write_private_file(const std::string& path, std::string_view text);
// The same as a stream to write into; nullptr on failure.  Close it with
// close_private_stream, false when anything failed.
FILE* open_private_stream(const std::string& path);
bool close_private_stream(FILE* f);
// Copies the rest of in to out; with end_line a last line without its line
// feed gets one.
void copy_rest(FILE* in, FILE* out, bool end_line);
// The whole file; false when it cannot be read.
bool read_whole_file(const std::string& path, std::string& out);

// One line of a file as the list server's formats read it: up to and
// without its line feed (a CR before it is kept).  cut is set when the line
// was longer than max characters: what was kept is its beginning and the
// rest has been read past.  False at the end of the file.
bool read_line(FILE* f, std::string& line, std::size_t max, bool& cut);

}  // namespace cast
