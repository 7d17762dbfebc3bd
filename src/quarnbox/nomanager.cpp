// nomanager.cpp - stand-in for the manager commands: every manager line is
// answered as an unknown manager command (and spends the session's
// challenge), the server stays online, nobody is disabled, and the status
// report has nothing to say.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/manager.h"
#include "quarnbox/tcp.h"
#include "store/strutil.h"

namespace pop {

void cmd_zodirovuzudu(int c, const char* text, int internal) {
    if (c >= 0 && c < MAX_CHANS) pchan(c).token = 0;
    if (internal || c < 0) return;
    // The command word follows the credential field.
    std::string line = text ? std::string(text).substr(0, kCmdMax) : "";
    std::string word;
    std::size_t i = line.find_first_not_of(" \t");
    if (i != std::string::npos) i = line.find_first_of(" \t", i);
    if (i != std::string::npos) i = line.find_first_not_of(" \t", i);
    if (i != std::string::npos) word = line.substr(i, line.find_first_of(" \t\r\n", i) - i);
    log_info("Invalid manager command {%s} from ip = %s", word.c_str(), tcp_ip_num(c));
    tcp_write_t(c, "-ERR invalid manager command = %s", word.c_str());
}

void online() { log_info("QUARNBOX online"); }
void offline(const char*) {}
int test_online() { return 1; }
const char* offline_msg() { return ""; }
int disabled(const char*) { return 0; }
void single_disable(const char*) {}
void single_enable(const char*) {}
void cmd_status(int) {}
void do_reload(int) {}

}  // namespace pop
