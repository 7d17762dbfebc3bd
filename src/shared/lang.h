// lang.h - translation files.
//
// Texts the programs generate themselves (notices, reports, templates) can
// be translated per program or per domain: a translation file holds pairs
// of lines, a text and its translation.  Two files are cached; lang_read
// selects one, lang_get translates through it.  Linked by every program of
// the suite.
//
// Not built yet: nolang.cpp stands in (translation stays off: every text is
// its own translation).
#pragma once

namespace qn {

// Empties the cache; required before the other calls.
void lang_init();
// Selects the file at path for translation: 1 loaded or cached, 0 when the
// path is empty or the file cannot be opened (translation is then off).
int lang_read(const char* path);
// The translation of text, or text itself.
const char* lang_get(const char* text);

}  // namespace qn
