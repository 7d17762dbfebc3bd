// tpl.h - template variables, template mails (join.tpl, leave.tpl), the
// reply to a command mail, footers and their file cache, and the mail to a
// single recipient.
//
// A variable's name between two "%%" markers (or, in footers, two "||"
// markers) stands for its value.  The variables of a list are its addresses
// and name, and list_member and h_user, the sender of the message being
// handled (or, while a copy is sent, its recipient).  Values never carry a
// line break or another control byte into a mail.
//
// A template file's leading lines that begin with '-' are header lines of
// the mail (the '-' removed); the first other line ends the header part.
// The mail gets "Subject: QUARNCAST: Response" unless the template gave a
// subject, the list's request address as From unless it gave one, and the
// recipient as To.
//
//     cast::respond_file(list, member, "join.tpl");   // the list's own, else the master copy
//     cast::rmsg("Your post bounced as it was too large %d>%d", size, limit);
//     cast::rmsg_send(list, sender);
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "quarncast/util.h"

namespace cast {

struct LIST;

constexpr std::size_t kTplLineMax = 999;        // characters of one template line
constexpr std::size_t kTplLineRoom = 1000;      // a template line after replacement
constexpr std::size_t kRmsgMax = 15999;         // characters of one reply line
constexpr std::size_t kCacheFileMax = 1 << 20;  // bytes of a cached footer file

void tpl_var_add(std::string_view name, std::string_view value);
const std::string& tpl_var_find(std::string_view name);
void tpl_var_free();
// The sender of the message being handled, for list_member and h_user.
void tpl_set_sender(std::string_view sender);
void set_template_variables(const LIST* list);
// Replaces each "%%name%%" of line in place; the line never grows beyond
// room characters (what would not fit is cut).  Inserted values are not
// looked at again.
void tpl_replace_vars(std::string& line, std::size_t room = kTplLineRoom);
// A copy of text with "%%name%%" and "||name||" replaced; a value that no
// longer fits in room is left out and the copy stops when room is used up.
std::string tpl_var_replace(std::string_view text, std::size_t room);

// The footer file's text as it goes into a copy: variables replaced, and
// quoted-printable encoded when the part is.  False (logged) when there is
// no such file.
bool tpl_footer(const std::string& path, bool quoted_printable, std::string& out);
// The file's contents from the cache (read again when its times changed);
// nullptr when it cannot be read.
const std::string* cache_get(const std::string& path);
void cache_init();
void cache_free();
std::size_t cache_count();

// The reply lines of the message being handled.  rmsg prints through the
// translation of fmt (shared/lang.h gives only one with the same
// arguments); rmsg_data is for data lines, which stay as they are.
void rmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rmsg_data(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A reply line that holds a secret (a cookie): logged as shown instead.
void rmsg_hidden(const std::string& line, const std::string& shown);
void rmsg_free();
const WordList& rmsg_lines();
void rmsg_set_subject(std::string_view subject);
// Mails the reply lines to sender from the request address (response.txt,
// removed again once the mail is handed on: it may hold a cookie); the SMTP
// client's result, 1 when nothing was sent.
int rmsg_send(LIST* list, const std::string& sender);
// The mail of a template: header lines from its '-' lines, Subject, From
// and To as above, every line with its variables replaced; "\n" line ends.
std::string tpl_compose(std::string_view tpl_text, const std::string& request,
                        const std::string& recipient);
// Mails template name (the list's own, else quarncast_path's) to recipient
// (send.tmp); 1 when nothing was sent.
int respond_file(LIST* list, const std::string& recipient, const std::string& name);
// Sends a prepared mail file to one recipient (the text up to its first
// ',' or blank, cut to 200) with envelope sender from; 1 when nothing was
// sent.
int email_file(const std::string& file, const std::string& recipient, const std::string& from,
               LIST* list);

// The boundary of the multipart mails the list server makes (a forward to
// the moderator, requested files): "--QUARNCAST-BOUNDARY-<time>--".
std::string mixed_boundary();
// Their MIME header lines, the empty line that ends the header and the
// preamble line.
void mixed_head(FILE* f, const std::string& boundary);

void tpl_reset_for_test();

}  // namespace cast
