// dispatch.cpp - command lines of the command phase.
//
// For now every verb is answered as one the server does not recognise; the
// verbs themselves arrive with the command processor's dispatch table.
#include <cctype>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr int kMaxWords = 24;
}  // namespace

void cmd_addbadcom(int c) {
    CChan& ch = chan_alloc(c);
    ch.badcoms++;
    const char* v = qn::qnc_get(qn::M_BAD_COMMANDS);
    if (v[0] && ch.badcoms > atoi(v)) tcp_close(c);
}

void cmd_do(int c, const char* line) {
    char buf[4096];
    qn::ncpy(buf, line, sizeof buf - 1);
    char* words[kMaxWords + 1];
    int n = qn::cmd_split(buf, words, kMaxWords + 1);
    if (n == 0) return;
    std::string verb = words[0];
    for (auto& ch : verb) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    XMSG(4, " in=%02d: Command from domain %s: %s    ", c, tcp_chan_ipnum(c), verb.c_str());
    qn::tcp_printf(c, "500 Command %s not recognised\r\n", verb.c_str());
    cmd_addbadcom(c);
}

int cmd_recentpop(const char*) { return 0; }

}  // namespace mta
