// bull.h - bulletins: messages the administrator writes once for every user.
//
// A bulletin is a file "n.txt" (n a positive number, digits only) in
// bulletin_path; optionally its first line is "X-QUARNBOX-Domainlist: "
// and domain wildcards (only users of a matching domain get it), then
// header lines ("name: value") and the body.  Each user's progress is one
// number, hbna, the highest bulletin delivered; a burst stores every
// bulletin above it.  A welcome bulletin (welcome_bull) is delivered once.
//
// The process keeps the sorted numbers of the bulletin files.  bull_init
// (start-up and every settings reload) scans the directory at once, so a
// reload never leaves the table empty and never makes a user's hbna look
// too high: hbna is lowered to the highest bulletin only after a scan that
// read the directory (a directory that cannot be read keeps the last
// table).
#pragma once

#include <cstddef>

#include "store/qbtypes.h"

namespace store {

constexpr int kBullDefaultMax = 233;
constexpr int kBullMaxMax = 10000;
constexpr std::size_t kBullLineMax = 4999;
constexpr char kDomainListHeader[] = "X-QUARNBOX-Domainlist: ";

// Sizes the table from bulletin_max and scans bulletin_path; 1, or 0.
int bull_init();
// Rescans bulletin_path: the number of bulletins kept.
int bull_find();
// The highest bulletin number.
int bull_hbn();
// 1 when the user has a bulletin waiting (reads D_inf for hbna and
// welcome_done).
int bull_check(pop3chan& p);
// The next bulletin to deliver, open, positioned where do_bull starts; or
// no stream.  Raises hbna (and mhbna) past every bulletin it looks at.
File bull_next(pop3chan& p);
// Stores the bulletin as a message in the current bin (binf at its end)
// and index (midxf at its end of records); 1 or 0.  The stream is closed.
int do_bull(File f, pop3chan& p, binrec& br, msgrec& mr);

// The table's numbers, for tests and the administration tool.
const int* bull_table(int& n);

}  // namespace store
