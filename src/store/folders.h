// folders.h - the folder list, folder message counts, and the conversion of
// a whole store back into a drop file.
//
// get_fidx loads "fldrs.idx" (creating it with the inbox record "IN BOX"
// when missing); get_nmsgs reads the count of one folder's index.
// drop_bins appends every framed message of every bin to D.old, which the
// next drop check adopts and the next burst stores again, then removes the
// indexes and the bins.  It makes D.old durable before it removes anything,
// so an interruption leaves at worst messages both in D.old and in the bins,
// never in neither.
//
// other_folder_records gathers the records of every message index of the
// store except the session's current one: compaction, bin removal and the
// bin index repair keep every bin those records refer to.
#pragma once

#include <string>
#include <vector>

#include "store/qbtypes.h"

namespace store {

constexpr std::size_t kBinLineMax = 4999;  // characters of one bin line read back
constexpr int kThrowLog = 100;             // stray bin lines logged

// 1 when fldrs is loaded (at once when it already is), 0 on failure.
int get_fidx(pop3chan& p);
// The nmsgs of B/name, or -1.
int get_nmsgs(pop3chan& p, const std::string& name);
// 1 when the bins were converted into D.old, 0 when nothing was done.
int drop_bins(pop3chan& p);

// The records (moved-away ones left out) of every message index in B other
// than the current one (p.cfolder): msg.idx and every "fldrNNN.idx".
void other_folder_records(const pop3chan& p, std::vector<msgrec>& out);

}  // namespace store
