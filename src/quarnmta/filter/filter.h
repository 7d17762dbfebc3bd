// filter.h - what the SMTP server calls of its content filter.
//
// The MIME scanner, the filter file, the rule language, the external
// checkers and the virus robot.  Until the content filter is built, these
// calls go to nofilter.cpp, which filters nothing: every message passes,
// nothing is extracted, no checker runs.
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
int varaviz_reload(const char* name);
void cmd_vrobot_start();
void cmd_vrobot_kill();
void cmd_clear_fp(int force);

// Per connection.
void cmd_externcheck();
int cmd_externscrub(int c);
void cmd_vrobot_background();
void cmd_vrobot_scrub(int c);
// The directory an extracted attachment of that name is stored in (ending
// with '/'); 0 when no extraction rule applies.
int mime_createpref(char* dir, const char* name);

}  // namespace mta
