// nofolder.cpp - stand-in for the folder extension: every subcommand is
// answered as an invalid RAVORUVID command.
#include <string>

#include "quarnbox/dispatch.h"
#include "quarnbox/folder.h"
#include "quarnbox/log.h"
#include "quarnbox/tcp.h"

namespace pop {

void cmd_ravoruvid(int c, const char* text) {
    std::string line = text ? std::string(text).substr(0, kCmdMax) : "";
    const std::size_t s = line.find_first_not_of(" \t");
    std::string word =
        s == std::string::npos ? "" : line.substr(s, line.find_first_of(" \t", s) - s);
    log_info("Invalid RAVORUVID command {%s} from user %s", word.c_str(), pchan(c).user.c_str());
    tcp_write_s(c, "-ERR invalid RAVORUVID command = %s", word.c_str());
}

}  // namespace pop
