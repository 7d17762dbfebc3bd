// qnconf.h - the settings store and the settings-file reader.
//
// Every program that reads quarn.conf links this unit.  Code reads a setting
// by its id (conf/ini_ids.h) through the getters below, at the moment it
// needs the value; the reader (qnc_read) fills the store from the file with
// its includes, domain blocks, fallbacks and path macros.  Block 0 holds the
// global values, blocks 1 upward the values of each domain block; the
// current block (qnc_set_did) decides whose values the getters return, with
// the global values and then the row's default behind it.
//
// Text results point into the store or into a static buffer of the unit and
// stay valid until the store changes or the same getter is called again.
// Single-threaded by design: no locks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "conf/catalogue.h"
#include "conf/ini_ids.h"

namespace qn {

// --- getters -------------------------------------------------------------
const char* qnc_sgetn(int id, int n);   // value n, "" when none
const char* qnc_getn(int id, int n);    // value n, nullptr past the end
const char* qnc_get(int id);            // first value, default, or ""
const char* ini_get(int id);            // as qnc_get, directory without its '/'
const char* qnc_get_nodefault(int id);  // first value of the current block only
int qnc_true(int id);                   // first value is "true" in any case
int qnc_n(int id);                      // number of values of the current block
const char* qnc_get_list(int id);       // values joined with ","
double qnc_nget(int id);                // number with its k/m/b suffix applied
int qnc_bget(int id);                   // qnc_nget as an int (clamped)
int qnc_kget(int id);
int qnc_mget(int id);

// --- domain blocks -------------------------------------------------------
int qnc_set_did(int d);
int qnc_get_did();
void qnc_set_domain(const char* name);
int qnc_find_did(int id, const char* text);
int qnc_findnc_did(int id, const char* text);
int qnc_match_did(int id, const char* text);

// --- rows ----------------------------------------------------------------
int qnc_find(const char* name);  // id of a key or synonym, -1 when none
const char* qnc_name(int id);
const char* qnc_default(int id);
int qnc_fallback(int id);
long qnc_flags(int id);
const char* qnc_help(int id);

// --- store operations ----------------------------------------------------
// Results of qnc_put / qnc_putn.
constexpr int QNC_OK = 0;
constexpr int QNC_BADID = -1;
constexpr int QNC_NOMEM = 1;
constexpr int QNC_NOTINT = 2;
constexpr int QNC_DUPLICATE = 3;

int qnc_put(int id, const char* text);
int qnc_putn(int id, const char* text);
int qnc_remove(int id);
int qnc_removen(int id, int n);
void qnc_clear();
const char* qnc_serrors();

using qnc_msgfn = void (*)(const char* text);
void qnc_emsg(qnc_msgfn error, qnc_msgfn info, qnc_msgfn debug);
int qnc_why(int id, std::string& word);

// --- reader --------------------------------------------------------------
[[nodiscard]] int qnc_read(const char* path);  // 0 ok, 1 failure, -1 too many domains
// A reload that keeps what it has: reads the file into an empty store as
// qnc_read does, and when that fails puts every value of the previous read
// back (qnc_serrors still tells why the read failed).
[[nodiscard]] int qnc_read_keep(const char* path);
[[nodiscard]] int qn_readn(const char* path, int depth);  // one file level
void qn_set_nocheck(int on);                              // stop each file after 2000 lines
[[nodiscard]] int qnc_combine(const char* outfile, const char* infile, int seconds);

// Forgets everything the reader keeps between calls (echo switch, fast
// start, a combine in progress) and empties the store; for tests.
void qnc_reset_for_test();

// --- support -------------------------------------------------------------
// Copies at most n characters of src and always writes dst[n] = 0, so dst
// needs n + 1 bytes.
void ncpy(char* dst, const char* src, size_t n);
int strcmpnc(const char* a, const char* b);
int strncmpnc(const char* a, const char* b, size_t n);
[[nodiscard]] FILE* myfopen(const char* path, const char* mode);  // close-on-exec
int close_on_exec(int fd);

}  // namespace qn
