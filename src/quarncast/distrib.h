// distrib.h - post distribution and the archive.
//
// An accepted post is rewritten once into the distribution copy cur.tmp in
// quarncast_path: Received, Return-Path (and, unless reply_to_user is
// true, Reply-To) lines are kept as "X-" lines, the X-QUARNCAST-Approved
// header and an approval line at the top of the body are left out (and
// with the right password every "approve <password>" in it blanked), the
// subject gets subject_prefix once, and X-Mailing-List and a Reply-To of
// the list are added before the header ends.  The copy then goes to every
// member that receives single posts (smtp.h adds the per-member headers and
// the footers), into the archive (archive/<n>.msg in the list's directory,
// numbered by info.dat's "upto"), and into the digest (digest.h).
//
//     cast::list_send(list, post, m);           // post read from m.start
//     std::string f = cast::file_archive(list, "3.msg");
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "quarncast/lists.h"
#include "quarncast/message.h"

namespace cast {

// Rewrites the post into cur.tmp and sends, archives and digests it; false
// when the copy could not be written (nothing was sent then).
bool list_send(LIST* list, FILE* post, const Msg& m);
// The distribution copy of a post, as list_send writes it into cur.tmp.
std::string rewrite_post(const LIST* list, FILE* post, const Msg& m);
// Stores the copy (a file) as the next archived post when archive is true.
void archive_save(LIST* list, const std::string& copy);
// The path of a file in the list's archive or files directory.
std::string file_archive(const LIST* list, std::string_view name);
std::string file_files(const LIST* list, std::string_view name);

}  // namespace cast
