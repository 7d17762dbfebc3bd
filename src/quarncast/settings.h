// settings.h - the list server's settings: the keys it reads from the
// suite's settings file, their defaults and the paths that depend on them.
//
// quarncast reads the shared quarn.conf (or the file of -ini) with the
// suite's reader, so includes, domain blocks, fallbacks and path macros work
// as for every other program, and names each key by its catalogue id.  A
// reload that fails keeps every value of the last good read (and says why),
// so a settings file caught half-written never leaves the server without
// its directories.
//
//     cast::set_conf_name(path);       // -ini, else the identity file's
//     if (!cast::ini_read(cast::quarn_conf())) ...
//     std::string lists = cast::file_list("lists.dat");
//     cast::check_lists();             // every loop pass: reload on a change
//
// The keys the list server takes, with what it makes of them:
//   quarncast_log_level (quarncast_loglvl when it is not set), _rotate,
//   _domain (else host_domain), _path, log_path (else work_path, else
//   quarncast_path), quarnguard_path, drop_path and quarncast_drop_path
//   (through shared/listdrop.h), work_path, quarncast_smtp_host, hash_spool,
//   _backup_size, _accept_from_request, lock_fcntl, invalid_chars,
//   _log_data, _separate_logs, _port, _bind, _port_idle, _loop_wait (the
//   one-second waits of a pass, 10 unless it is shorter); quarncast_names,
//   _web_abs, _web_rel, quarn_path and quarncast_nolisten are accepted and
//   have no effect.
#pragma once

#include <string>
#include <string_view>

#include "conf/qnconf.h"

namespace cast {

constexpr int kDefaultPort = 7111;
constexpr int kPortFloor = 19;  // a port up to this one means kDefaultPort

void set_conf_name(std::string name);
// The settings file: the one set, else the identity file's.
const std::string& quarn_conf();

// Reads the settings file; false (with the reasons logged) when it cannot
// be read, in which case the values of the last good read stay.  Sets the
// log level afterwards.
bool ini_read(const std::string& file);
bool ini_reload(const std::string& file);
// Forgets every value.
void ini_free();
// The id of a key (ignoring case), -1 when it is none.
int ini_find(std::string_view name);
// The value without one trailing '/' or '\' ("" when unset).
std::string ini_get(qn::IniId id);
// Set and holding the text "true".
bool ini_true(qn::IniId id);
const char* ini_getname(qn::IniId id);
// Says what it makes of quarncast_rotate when it is set.
void ini_checks();

// quarncast_path '/' name; quarnguard_path '/' name (each part cut to 200).
std::string file_list(std::string_view name);
std::string file_quarnguard(std::string_view name);
// Once per loop pass: reloads the settings when the file changed since the
// last look (the first look always reloads).
void check_lists();

// --- what the keys give --------------------------------------------------
std::string log_level_setting();
int rotate_limit();         // quarncast_rotate, at least kLogMin
std::string list_domain();  // quarncast_domain, else host_domain
std::string log_dir();      // log_path, else work_path, else quarncast_path
int admin_port();           // quarncast_port; up to kPortFloor: kDefaultPort
int admin_idle_seconds();   // quarncast_port_idle (at least 1)
int loop_waits();           // quarncast_loop_wait, 1 to 10

void settings_reset_for_test();

}  // namespace cast
