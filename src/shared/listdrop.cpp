// listdrop.cpp - the list drop files' paths (see listdrop.h).
#include "shared/listdrop.h"

#include <cstdlib>

#include "conf/qnconf.h"
#include "shared/hashdir.h"

namespace qn {

namespace {

// An empty directory stays empty instead of becoming "/", so list_drop_file can still tell that no
// base is set.
std::string with_separator(std::string dir) {
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

}  // namespace

bool list_drop_word_ok(std::string_view s) {
    if (s.empty() || s[0] == '.') return false;
    for (char c : s) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // be refused as control bytes.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

ListDropName list_drop_name(std::string_view list_value, std::string_view domain_value,
                            std::string_view global_value) {
    ListDropName n;
    const size_t at = list_value.find('@');
    // With no '@', at is npos and substr takes the whole value; "news@" gives an empty domain, not
    // domain_value.
    n.name = std::string(list_value.substr(0, at));
    n.domain = at == std::string_view::npos ? std::string(domain_value)
                                            : std::string(list_value.substr(at + 1));
    n.global = global_value.find("true") != std::string_view::npos;
    return n;
}

std::string list_drop_base(std::string_view lists_dat_drop_path) {
    std::string dir = qnc_get(M_DROP_PATH);
    if (!lists_dat_drop_path.empty() &&
        lists_dat_drop_path.find_first_of(",;") == std::string::npos)
        dir = std::string(lists_dat_drop_path);
    const char* own = qnc_get(I_QUARNCAST_DROP_PATH);
    // Tested last, so a non-empty setting here overrides both earlier choices.
    if (*own) dir = own;
    return with_separator(dir);
}

std::string list_drop_file(std::string_view base, const ListDropName& list,
                           std::string_view address) {
    if (base.empty() || !list_drop_word_ok(address)) return "";
    // A global list's domain is dropped before the check below, so a bad domain cannot refuse its
    // file.
    const std::string prefix = list.global ? std::string() : list.domain;
    if (!prefix.empty() && !list_drop_word_ok(prefix)) return "";
    std::string dir(base);
    const int level = std::atoi(qnc_get(M_HASH_SPOOL));
    // Only the address is hashed, so same-named addresses of two domains share directories and
    // just the prefix separates their files.
    if (!hash_new(dir, address, qnc_get(M_INVALID_CHARS), level, 0)) return "";
    return with_separator(dir) + prefix + std::string(address);
}

std::string list_robot() {
    const char* r = qnc_get(I_QUARNCAST_ROBOT);
    return *r ? r : kListRobotDefault;
}

std::string list_robot_drop_file(std::string_view base) {
    const std::string robot = list_robot();
    // The robot's name still passes list_drop_word_ok, so one holding '/' yields "".
    return list_drop_file(base, ListDropName{robot, "", true}, robot);
}

}  // namespace qn
