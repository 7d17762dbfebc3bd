// version.cpp - build date and system name (see version.h).
#include "shared/version.h"

#include <sys/utsname.h>

#include <string>

namespace qn {

const char* build_date() { return __DATE__; }

const char* system_name() {
    static const std::string name = [] {
        struct utsname u {};
        if (uname(&u) != 0 || u.sysname[0] == '\0') return std::string("Unix");
        return std::string(u.sysname);
    }();
    return name.c_str();
}

}  // namespace qn
