// netaddr.cpp - dotted-quad test and the last socket error of the suite's
// small SMTP clients (see netaddr.h).
#include "shared/netaddr.h"

#include <cstring>

namespace qn {

namespace {
int g_last_error = 0;
}

bool isip(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return false;
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    int dots = 0;
    char prev = 0;
    for (char ch : text) {
        if (ch == '.') {
            if (prev == '.') return false;
            ++dots;
        } else if (ch < '0' || ch > '9') {
            return false;
        }
        prev = ch;
    }
    return dots == 3;
}

void tcp_saveerror(int err) { g_last_error = err; }

const char* tcperror() { return std::strerror(g_last_error); }

}  // namespace qn
