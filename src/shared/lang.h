// lang.h - translation files.
//
// Texts the programs send to people (delivery notices, POP3 replies, list
// server mails) can be translated per program or per domain.  Code passes
// its built-in text to lang_get and uses what comes back.  A translation
// file holds pairs of lines: a text exactly as the code has it, then its
// translation.  In both, the sequences backslash-n and backslash-r stand for
// a line feed and a carriage return (and, with tab escapes, backslash-t for
// a tab); any other backslash stays.  A '#' line where a text is expected is
// a comment, an empty line there ends the file, and a file that ends after a
// text gives it an empty translation (the text is then used itself).
//
// The unit keeps the two most recently loaded files, so a server can switch
// between the languages of two domains without reading again:
//
//     lang_init();                  // at start-up (and after a reload)
//     lang_read(file_of_domain);    // selects; loads when not cached
//     fmt = lang_get("Your message to %s could not be delivered\n");
//
// Translation files come from administrators, so they are read with bounds:
// at most kLangPairs pairs, lines of at most line_max characters (a longer
// line drops its pair whole, so nothing of it reaches another pair).  The
// translation of a text is used only when it takes the same printf
// arguments in the same order (and no %n), because callers print through
// translated texts; a pair that does not is dropped when the file loads.
// The unit itself never uses a text or a translation as a format.
//
// Messages go to the printf-style callback of LangOptions (none by default).
// The state (both cache entries, the selection, the options) is per process.
// Linked by every program of the suite.
#pragma once

#include <cstddef>

namespace qn {

constexpr int kLangPairs = 1000;                 // pairs loaded from one file
constexpr std::size_t kLangLineMax = 510;        // characters of one line
constexpr std::size_t kLangListLineMax = 15998;  // the list server's lines

// printf-style message output.  Only this unit's own texts are passed as
// the format.
using lang_msgfn = int (*)(const char* fmt, ...);

struct LangOptions {
    std::size_t line_max = kLangLineMax;  // the list server: kLangListLineMax
    bool tab_escapes = false;             // the list server: backslash-t is a tab
    lang_msgfn msg = nullptr;             // the cache and lookup lines
};

// Empties both cache entries and turns translation off; required before the
// other calls.  Without options the ones given last are kept.
void lang_init();
void lang_init(const LangOptions& options);
// Selects the file at path for translation: 1 when it was loaded or found
// cached; 0 when the path is empty or the file cannot be opened as a regular
// file (translation is then off).
int lang_read(const char* path);
// The translation of text in the selected file, or text itself (translation
// off, no such text, an empty translation).  A translation stays valid until
// lang_init or the lang_read that reloads its cache entry.
const char* lang_get(const char* text);
// Turns translation off until the next successful lang_read.
void lang_english();

}  // namespace qn
