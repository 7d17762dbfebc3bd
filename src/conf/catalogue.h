// catalogue.h - the static rows of the settings table.
//
// One row per setting: its key in quarn.conf, default text, fallback setting
// and marks.  The rows never change at run time; the values read from the
// settings file live in the store (conf/store.cpp).  Also the synonym table
// (alternative keys) and the path-macro table applied at the end of a read.
#pragma once

#include <cstdint>

#include "conf/ini_ids.h"

namespace qn {

// Marks of a row.  Only the first group changes behaviour; the rest record
// which programs read the setting.
constexpr uint32_t F_COMMA_SEP = 0x1;        // value is split at commas
constexpr uint32_t F_MULTI = 0x2;            // each line appends a value
constexpr uint32_t F_DIR = 0x10;             // directory: stored with a trailing '/'
constexpr uint32_t F_NEWLINE = 0x20;         // reader appends a newline (no row has it)
constexpr uint32_t F_INTERNAL = 0x80;        // qnc_help says "brindle-internal"
constexpr uint32_t F_THOUSANDS = 0x2000;     // plain number means times 1000
constexpr uint32_t F_MILLIONS = 0x4000;      // plain number means times 1000000
constexpr uint32_t F_INT = 0x8000;           // value must be an integer text
constexpr uint32_t F_UNIQUE = 0x20000;       // first word must not begin another value
constexpr uint32_t F_KEEPBLANKS = 0x40000;   // runs of blanks are kept
constexpr uint32_t F_REQUIRED = 0x100000;    // read fails without a global value
constexpr uint32_t F_REQ_DOMAIN = 0x200000;  // required in every domain block

constexpr uint32_t F_X4 = 0x4;
constexpr uint32_t F_X8 = 0x8;
constexpr uint32_t F_X40 = 0x40;
constexpr uint32_t F_SMTP = 0x100;
constexpr uint32_t F_POP = 0x200;
constexpr uint32_t F_LIST = 0x400;
constexpr uint32_t F_X800 = 0x800;
constexpr uint32_t F_X1000 = 0x1000;
constexpr uint32_t F_IMAP = 0x10000;

// One row of the table.  `dflt` is nullptr when the setting has no default
// (which differs from an empty default: qnc_n counts an empty default).
struct INI {
    uint16_t id;
    const char* name;
    const char* dflt;
    uint16_t fid;  // fallback setting, 0 for none
    uint32_t flags;
    const char* help;
};

struct SYN {
    uint16_t id;
    const char* name;
};

struct TRAN {
    const char* t;  // key of the setting used as a macro
    uint16_t tid;   // setting whose value may contain it
};

extern const INI ini[INI_NROWS];
extern const SYN syn[];    // 7 rows and an empty terminator
extern const TRAN tran[];  // 7 rows and an empty terminator
constexpr int NSYN = 7;
constexpr int NTRAN = 7;

}  // namespace qn
