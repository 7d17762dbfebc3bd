// popini.h - the POP side's settings load, mail group, pid file and
// manager password.
//
// ini_readp reads quarn.conf with the shared reader and derives what the
// POP side needs: log level and flushing, the lock style and dot-lock id,
// the virtual-domain tables, the default authentication cache size, and the
// manager password (taken from ctlpass.dat in work_path; a manager_password
// line in the settings file is moved there once).  It runs at start-up and
// at every reload; the host is told through StoreHost::settings_changed.
//
// The manager password's file is read and written by shared/ctlpass.h,
// with the same results on both sides of the suite (0 success).
#pragma once

#include <string>

namespace store {

constexpr int kIniNoManagerPassword = 2;

// 0 loaded; 2 loaded but no manager password; any other value is the
// reader's failure code (nothing loaded).
int ini_readp(const char* path);
// Resolves check_gid (a group, else a user's primary group) into the mail
// group; 1 when resolved.
int quarnbox_ini();
// The mail group resolved by quarnbox_ini (resolving it on first use); -1
// when there is none.
int mail_gid();
// Writes the process id to quarnguard_path/quarnbox.pid: the pid, or 0.
int write_pidf();
// Removes it: 1, or 0.
int remove_pidf();
std::string file_work(const std::string& name);
std::string file_quarnguard(const std::string& name);
void lib_sleep(int seconds);

// Forgets that a load happened (the next one counts as the first).
void popini_reset_for_test();

}  // namespace store
