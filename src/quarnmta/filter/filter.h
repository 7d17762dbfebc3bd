// filter.h - what the SMTP server calls of its content filter.
//
// The MIME scanner, the filter file, the rule language, the external
// checkers and the virus robot.  Until the content filter is built, these
// calls go to nofilter.cpp, which filters nothing: every message passes
// straight on to delivery, nothing is extracted, no checker runs.
#pragma once

#include <memory>

namespace mta {

struct mimeinfo;
void mime_free(mimeinfo* tree);

// Owns the MIME tree of a message: freed with mime_free when it is reset,
// assigned over or destroyed.
struct mime_deleter {
    void operator()(mimeinfo* tree) const { mime_free(tree); }
};
using mimetree = std::unique_ptr<mimeinfo, mime_deleter>;

// Start-up, reload and exit.
int filter_init(const char* path, int reload);
void cmd_vrobot_start();
void cmd_vrobot_kill();
void cmd_clear_fp(int force);

// The switch dospam: 1 when the filter file holds rules (the result of the
// last filter_init), so that data lines go to cmd_filterline.
int dospam();

// Per message, called by DATA for every data line before it is stored (body
// 0 for header lines and the empty line that ends them, 1 for body lines):
// the MIME tracker, which may place the footer inside a text part through
// cmd_addfooter; its result is not used.
int mime_checkline(int c, const char* line, int body);
// Decodes one body line of a message that is one attachment as a whole;
// with no line (nullptr) it closes and records the extracted file.
void mime_dumpline(int c, const char* line);
// The uuencode detector of body lines of messages without MIME structure.
void uu_checkline(int c, const char* line);
// Checks one data line (more than 2 characters) against the filter file and
// keeps the strongest hit in the channel's filterhit and filterdat.
void cmd_filterline(int c, const char* line);
// The description of an attachment rule, "(unknown)" for a number that
// names none; valid until the next call.
const char* cmd_attrulestring(int rule);
// Starts the content pipeline of an accepted message whose channel is
// paused (message processor, spam checker, virus checkers as configured,
// each asynchronous).  A step that refuses the message answers the client
// itself; when the message passes, the last step hands it on with
// cmd_msgdeliver (commands/data.h), which gives the final reply.
int cmd_msgprocess_throw(int c);

// Per connection.
void cmd_externcheck();
int cmd_externscrub(int c);
void cmd_vrobot_background();
void cmd_vrobot_scrub(int c);
// The directory an extracted attachment of that name is stored in (ending
// with '/'); 0 when no extraction rule applies.
int mime_createpref(char* dir, const char* name);

// The control listing of the filter file's rules on channel c: which is a
// rule number or a text the rules shown must contain ("" all).
void show_filters(int c, const char* which);

}  // namespace mta
