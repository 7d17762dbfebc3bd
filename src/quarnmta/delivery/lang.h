// lang.h - the settings and translations a notice is written in.
//
// A notice of the server (delivery and disk-full notices, the loop alert,
// the virus warning, the mail-bomb notice) is written in the language of
// the domain it concerns: lang_set makes that domain's settings current
// and reads its translation file (language_file_quarnmta), then leaves the
// domain block so that no other reader sees it.
#pragma once

namespace mta {

void lang_set(const char* domain);

}  // namespace mta
