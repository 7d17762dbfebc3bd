// strings.h - the SMTP server's small text helpers.
//
// Bounded copying, case changes, the splitting of command lines and
// addresses, the stripping of brackets, blanks and paths, a string hash, the
// formatted write of a reply to a channel and the system error text.  The
// command processor, the alias and forward handling and the delivery code
// call these on every message, so none of them allocates: they work in place
// on the caller's buffer, or in a static buffer of this unit where a result
// says so (such a result stays valid until the next call of the same
// function).  ncpy, strcmpnc and strncmpnc live with the settings store
// (conf/qnconf.h) and are reachable through this header as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "conf/qnconf.h"

namespace qn {

// Limits of the fixed buffers behind these helpers.
constexpr std::size_t kStrRemoveMax = 4095;    // characters of str_remove's copy
constexpr std::size_t kSplitDomainMax = 4095;  // characters of the address split
constexpr int kTcpPrintfBuffer = 2000;         // tcp_printf's output buffer
constexpr int kTcpPrintfCut = 1998;            // characters kept of a longer output

// Upper- and lower-case the ASCII letters in place; other bytes unchanged.
char* strupr(char* text);
char* strlwr(char* text);
std::string& strupr(std::string& text);
std::string& strlwr(std::string& text);

// When text (its first 4095 characters) begins with head, compared without
// regard to letter case (head is given in lower case), the rest of the text
// as written; otherwise "".  Static result.  MAIL and RCPT use the heads
// "from:" and "to:".
const char* str_remove(const char* text, const char* head);

// Splits a command line in place into blank-separated tokens.  Blanks, CR
// and LF before a token are skipped; a double-quoted part (up to a quote not
// preceded by '\') and a part from '<' to '>' do not end at a blank.  At most
// size - 1 tokens are recorded, tokens[result] is set to nullptr.  When the
// array fills up before the line ends, "*** Warning *** Too many tokens in
// this header line" is logged and the rest of the line is left unsplit.
int cmd_split(char* line, char** tokens, int size);

// How the double quotes of an address read, under the one rule that every
// reader of an address in the SMTP server uses (RCPT, MAIL, split_domain
// and the resolution of recipients): a double quote opens a quoted stretch
// that the next double quote closes, and inside a stretch a backslash
// takes the character after it as it is, so \" does not close it.  Outside
// quotes a backslash is an ordinary character.  An address that two readers
// could split in two places is one that this rule finds unbalanced, or
// with a quote after its separator; such an address is refused.
struct AddrScan {
    bool balanced = true;                      // every quoted stretch is closed
    std::size_t first_at = std::string::npos;  // the first '@' outside quotes
    std::size_t last_at = std::string::npos;   // the last '@' outside quotes (the separator)
    int ats = 0;                               // '@' outside quotes
    bool quoted_at = false;                    // an '@' inside quotes
    bool quote_after = false;                  // a double quote after last_at
    // The address splits the same way for every reader: balanced, and no
    // quote in the domain.
    bool sound() const { return balanced && !quote_after; }
};
AddrScan addr_scan(std::string_view address);
// The first ch outside quotes under the same rule, or npos.
std::size_t addr_find(std::string_view address, char ch);

// Splits an address at its first '@' outside double quotes (the rule of
// addr_scan) into the local part (without one leading '<' and without the
// quotes of a quoted local part) and the domain (without a trailing '>').
// Without an '@' the local part is empty and the domain is the whole
// address without one leading '<'.  1 when an '@' was found, else 0.
// Addresses are cut at 4095 characters.
int split_domain(std::string_view address, std::string& local, std::string& domain);

// Removes a leading '[' or '<' and then the matching ']' or '>' when the text
// ends with it; a text beginning with anything else is unchanged.  The char*
// form works in place and returns the end of the text.
char* strip_brackets(char* text);
std::string& strip_brackets(std::string& text);

// Drops the blanks and tabs outside double-quoted parts, and the quotes that
// open and close the outermost level, in place (alias and forward lines).
// A double quote followed by a blank, a tab or a comma closes a level; any
// other opens one.  Returns the end of the text.
char* strip_spaces(char* text);
std::string& strip_spaces(std::string& text);

// Keeps only what follows the last '/' or '\', in place.
char* lib_strippath(char* path);
std::string& lib_strippath(std::string& path);

// h = h * 8 + c over the characters (signed bytes, 32-bit wrap-around);
// the result is |h| modulo modulus, always in 0 .. modulus - 1 (0 for a
// modulus below 1).
int lib_str_hash(std::string_view text, int modulus);

// Client text as a reply may quote it: every byte outside printable ASCII
// (control bytes, DEL, 8-bit bytes) becomes '?'.  A new string.
std::string printable(std::string_view text);

// The system's error text for the last failed call (errno).
const char* filemsg();

// Writes the whole text to a channel of the SMTP server (tcp_write with the
// data log allowed).  Returns 1.
int tcp_write_s(int chan, std::string_view text);

// Formats into a 2000-byte buffer and writes the result with tcp_write_s.  An
// output of 2000 characters or more is cut to its first 1998 characters
// followed by CR LF, and "tcp=%02d: tcp_printf past end of buffer" is logged.
// The format must be the program's own text, never outside input.  Returns 1.
int tcp_printf(int chan, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qn
