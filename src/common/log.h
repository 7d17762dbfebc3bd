// log.h - the SMTP server's log core.
//
// Every message the server writes about itself goes through xmsg.  The caller
// sets msglvl, lm_file and lm_line just before the call; the XMSG macro does
// that at each call site from the unit's own constant kLogModule, which every
// unit that logs defines once:
//
//     namespace { constexpr int kLogModule = qn::LM_TCP; }
//     XMSG(1, "tcp=%02d: accepted from %s", fd, addr);
//
// Levels: 0 or below answers on control channel -level; 1 info, 2 debug,
// 3 and 4 always, 5 statistics records (also into the daily file).
// The log core owns the main log and its rotation, the daily file, the
// live-log channel list, the log_copylines rules and the panic ring.
#pragma once

#include <string>

namespace qn {

// Module numbers of the callers (lm_file); each module has one below 50.
constexpr int LM_NONE = -1;
constexpr int LM_MAIN = 1;
constexpr int LM_DNS = 3;
constexpr int LM_FROMIP = 4;
constexpr int LM_OLDALIAS = 5;
constexpr int LM_LIB = 7;
constexpr int LM_AUTH = 8;
constexpr int LM_MAILLIB = 9;
constexpr int LM_MISC = 10;
constexpr int LM_QUEUE = 11;
constexpr int LM_ROBOT = 13;
constexpr int LM_SEND = 14;
constexpr int LM_STATS = 15;
constexpr int LM_TCP = 16;
constexpr int LM_VIRT = 17;
constexpr int LM_VIRUS = 18;
constexpr int LM_CMD = 19;
constexpr int LM_ALIAS = 21;
constexpr int LM_PROCESS = 22;
constexpr int LM_MONITOR = 23;
constexpr int LM_SYS = 24;
constexpr int LM_PIDFILE = 25;
constexpr int LM_PROFILE = 26;
constexpr int LM_RECENT = 27;
constexpr int LM_FILTER = 28;
constexpr int LM_DELIVER = 29;
constexpr int LM_CTL = 30;

extern int msglvl;
extern int lm_file;
extern int lm_line;

void xmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The message callback handed to library units without a logger: level 1,
// no module.  Returns 0.
int msgwrap(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define XMSG(level, ...)                                                        \
    (::qn::msglvl = (level), ::qn::lm_file = kLogModule, ::qn::lm_line = __LINE__, \
     ::qn::xmsg(__VA_ARGS__))

}  // namespace qn
