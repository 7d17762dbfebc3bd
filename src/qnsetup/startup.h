// startup.h - what starts and stops the servers: start scripts, watch
// files, the init script with its run-level links, start lines in
// rc.local, and the edits of inetd.conf.
//
// Start scripts ("quarnbox_start.sh", "qn_start.sh", "qc_start.sh",
// "qg_start.sh") change into the program's directory, allow core files,
// set QUARN_ETC (and QUARN_ROOT under a root prefix) for what they start,
// and run the program.  With the watchdog, one watch file per server tells
// it how to start and watch that server.  Every path written into a script
// is quoted for the shell when it holds anything but plain path
// characters.
//
// The edits of files that are not the suite's own are marked and undone
// exactly: an inetd.conf line qnsetup comments out gets kInetdMark in
// front, and its restore takes exactly that mark away again (a line the
// administrator commented out himself is never touched); a line qnsetup
// adds goes at the top of the file, after the line kInetdAdded.  The start lines it puts into
// rc.local end with kRcMark, go before a final "exit 0", and the removal takes out exactly those
// lines.  Each edited file is replaced whole (files.h), with its owner and mode; inetd.conf keeps
// its old text as "inetd.conf_old".
//
//     bool changed;
//     std::string text = inetd_comment(old, services, notes, changed);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qnsetup/setup.h"

namespace qnsetup {

constexpr const char* kInetdMark = "#qnsetup# ";
constexpr const char* kInetdAdded = "#qnsetup# the next line was added by qnsetup";
constexpr const char* kRcMark = "  # qnsetup";
constexpr int kWatchTime = 20;
constexpr int kWatchRest = 5;

// The shell's form of a word: itself when it holds only letters, digits
// and "/._-+,:@%=", else in single quotes.
std::string shq(const std::string& word);

// Where the init system keeps its scripts on this host (under the root
// prefix): /etc/rc.d/init.d with /etc/rc.d/rcN.d and /etc/rc.d/rc.local,
// or, with /etc/init.d and no /etc/rc.d/init.d (Debian), /etc/init.d with
// /etc/rcN.d, an LSB header and /etc/rc.local.
struct InitLayout {
    std::string init_dir;
    std::string rc_base;  // the rcN.d directories are rc_base + "rcN.d"
    std::string rc_local;
    bool lsb = false;
};
InitLayout init_layout();
// The init script's path, from the identity file's name_lower.
std::string init_script_path(const InitLayout& l);
// The run-level links: (link path, its target).
std::vector<std::pair<std::string, std::string>> init_links(const InitLayout& l);

// The paths of the start scripts and the pid-removal command.
void build_script_paths(Setup& s);
// A start script's text.
std::string start_script_text(const std::string& dir, const std::string& program);
// Writes and installs the start scripts; 1 when all were written.
int make_start(Setup& s);
// One watch file's text.
std::string watch_file_text(const Setup& s, const std::string& script, const std::string& name);
// Writes the watch files into the watchdog directory; 1 when all were.
int make_dot_wats(Setup& s);
// The init script's text.
std::string init_script_text(const Setup& s, bool lsb);
// Writes the init script and its links; 1 when the script was written.
int make_quarn_init(Setup& s);

// --- inetd.conf --------------------------------------------------------
struct Services {
    bool smtp = false;
    bool imap = false;
    std::string imap_line;  // the line that serves IMAP by the outside server
};
Services services_of(const Setup& s);
// Comments out the lines of the services the suite takes over and, with
// the IMAP server, adds its line (once); notes gets the messages to print.
std::string inetd_comment(std::string_view text, const Services& sv,
                          std::vector<std::string>& notes, bool& changed);
// Undoes exactly what inetd_comment did.
std::string inetd_restore(std::string_view text, std::vector<std::string>& notes, bool& changed);
void fix_inetd(Setup& s);
void restore_inetd(Setup& s);

// --- rc.local ----------------------------------------------------------
// The start lines this setup would append (unmarked), after the ones found
// present in text were left out; the messages about those go into notes.
std::vector<std::string> rclocal_lines(std::string_view text, const Setup& s,
                                       std::vector<std::string>& notes);
// text with the lines added, each marked, before a final "exit 0".
std::string rclocal_add(std::string_view text, const std::vector<std::string>& lines);
// text without the marked lines; removed counts them.
std::string rclocal_remove(std::string_view text, std::vector<std::string>& removed);
// Appends the start lines to rc.local (do_startup) and takes them out
// again (undo_startup).
void do_startup(Setup& s);
void undo_startup(Setup& s);

}  // namespace qnsetup
