// ctlpass.h - the administration password file and the challenge answer.
//
// One administration password guards the manager and control commands of
// the suite's servers.  It is kept in "ctlpass.dat" in the work directory:
// one line of lower-case hexadecimal, the password and its terminating byte
// hidden by a scrambler keyed by the host's name (so a password of n
// characters gives 2n + 2 digits, and the file reads back only on a host of
// the same name).  Clients never send the password: a server hands out a
// challenge number and the client answers lib_hash(password, challenge).
//
// Every program of the suite (both mail servers, the slave, the tools, the
// setup program) uses these same functions, with the same results:
//
//     std::string pw;
//     if (qn::get_pass(pw, work_dir) == qn::kPassOk) ...
//     qn::save_pass("secret", work_dir);        // 0600, new file, fsync, rename
//     int answer = qn::lib_hash("secret", 4711);
//
// The password itself is never logged and lives only in the caller's memory.
#pragma once

#include <cstddef>
#include <string>

namespace qn {

constexpr int kPassOk = 0;          // get_pass: read; save_pass: written
constexpr int kPassNoFile = 1;      // cannot be opened (or created)
constexpr int kPassUnreadable = 2;  // no line (or the write failed)
constexpr std::size_t kPassLineMax = 4095;

// Reads and reveals the password of dir/ctlpass.dat (dir "" is the current
// directory); pass is left unchanged on failure.
int get_pass(std::string& pass, const char* dir);
// Hides pass and writes dir/ctlpass.dat anew, mode 0600.
int save_pass(const char* pass, const char* dir);
// The challenge answer: 0 to 16777215.
int lib_hash(const char* password, int challenge);

// The key of the scrambler: the host's name (tests set another).
void ctlpass_set_host_for_test(const char* host);

}  // namespace qn
