// conffile.h - the settings file qnsetup writes and reads back.
//
// make_quarnbox_conf writes quarn.conf (root-owned, 0644: it holds no
// password, and the submission command, which any user runs, reads it):
// a heading, the block of generated settings in a fixed order, then the
// distribution's templates (POP, SMTP, list server) with the keys the block
// already gives left out.  The administration password goes to ctlpass.dat
// in work_path (shared/ctlpass.h), never into the settings file.  The file
// is written through a temporary file while the templates are read, and
// renamed over the old one only when it is whole.
//
// find_config reads what an upgrade, a new installation over an old one
// and the removal need back from an existing settings file, with the
// shared settings reader; a manager_password line found there is commented
// out (newconf), the file being replaced whole, and no copy stays behind.
//
//     std::string block = settings_block(setup());
//     std::string text = comment_out_key(old, "manager_password", n);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qnsetup/setup.h"

namespace qnsetup {

constexpr const char* kPopTemplate = "qb_conf.tpl";
constexpr const char* kSmtpTemplate = "qn_conf.tpl";
constexpr const char* kListTemplate = "qc_conf.tpl";
constexpr mode_t kConfMode = 0644;
constexpr std::size_t kTemplateLineMax = 64 * 1024;  // a longer template line is left out

// The heading comments and the generated block, as written.
std::string settings_heading();
std::string settings_block(const Setup& s);

// The keys each template leaves to the generated block.
const std::vector<std::string>& dropped_keys(const std::string& tpl);
// The first word of a line (separated by blanks, tabs and LF), lower-cased.
std::string first_word(std::string_view line);
// What a template line becomes in the settings file: itself with its line
// end, an empty line for a line without a word, or nothing (false) for a
// line whose key the template drops.
bool template_line(std::string_view line, const std::vector<std::string>& dropped,
                   std::string& out);

// Writes the settings file; 1 when it was written.
int make_quarnbox_conf(Setup& s);
// Reads values back from the settings file; 1 when it could be read.
int find_config(Setup& s);
// Comments out the manager_password lines of the settings file; 1 when one
// was found (and the file replaced), 0 when none, -1 on a failure.
int newconf(const std::string& conf);
// The text with '#' put in front of every line whose first word is key;
// count is the number of such lines.
std::string comment_out_key(std::string_view text, std::string_view key, int& count);

}  // namespace qnsetup
