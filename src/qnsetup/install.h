// install.h - the steps the installation shares with the upgrade.
#pragma once

#include "qnsetup/setup.h"

namespace qnsetup {

// The watchdog, POP, SMTP and list directories (root, 0755) and the work
// and log directories (the mail user's, 0770), as installed.
void make_server_dirs(const Setup& s);
// "bulletins" in work_path when no bulletin directory is known.
void make_bulletin_dir(Setup& s);
// The documentation and templates of the distribution, into the POP
// directory.
void copy_docs(const Setup& s);
// The watchdog when it is installed, else each server's start script.
void start_servers(const Setup& s);
// The installation-notes and support lines of the identity file.
void print_support();

}  // namespace qnsetup
