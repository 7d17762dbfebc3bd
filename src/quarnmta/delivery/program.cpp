// program.cpp - delivery to programs and files named in aliases and forward
// files (see program.h).
//
// A program is started through the robot starter with the message in a
// robot file: prepared under number 0, renamed to the program's pid once it
// runs, then fed from the loop by the robot step.  The identity it runs as
// comes from the delivery information, then from robot_defaultuser and
// robot_defaultgroup, and is never root.
#include "quarnmta/delivery/program.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
constexpr int kNobodyId = 65534;  // the usual id of nobody and nogroup

int nobody_uid() {
    const passwd* pw = getpwnam("nobody");
    return pw ? static_cast<int>(pw->pw_uid) : kNobodyId;
}

int nogroup_gid() {
    const group* gr = getgrnam("nogroup");
    if (!gr) gr = getgrnam("nobody");
    if (gr) return static_cast<int>(gr->gr_gid);
    const passwd* pw = getpwnam("nobody");
    return pw ? static_cast<int>(pw->pw_gid) : kNobodyId;
}

bool is_name(const char* v) { return isalpha(static_cast<unsigned char>(v[0])) != 0; }

// Would a program whose delivery information says uid 0 (gid 0) run as
// root (in the root group)?
bool default_is_root() {
    const char* u = qn::qnc_get(qn::M_ROBOT_DEFAULTUSER);
    if (!u[0]) return true;
    if (is_name(u)) {
        const passwd* pw = getpwnam(u);
        return pw && pw->pw_uid == 0;
    }
    return atoi(u) == 0;
}

bool default_is_root_group() {
    const char* g = qn::qnc_get(qn::M_ROBOT_DEFAULTGROUP);
    if (!g[0]) return true;
    if (is_name(g)) {
        const group* gr = getgrnam(g);
        return gr && gr->gr_gid == 0;
    }
    return atoi(g) <= 0;
}

}  // namespace

void cmd_unprivileged(int& uid, int& gid) {
    if (uid == 0) uid = nobody_uid();
    if (gid == 0) gid = nogroup_gid();
}

void cmd_program_init() {
    if (!default_is_root() && !default_is_root_group()) return;
    XMSG(4,
         "** Programs and files named in aliases and forward files that would run as root run "
         "as user nobody (%d) and group nogroup (%d); set robot_defaultuser and "
         "robot_defaultgroup to choose another user",
         nobody_uid(), nogroup_gid());
}

void cmd_getchroot(const char* domain, std::string& path) {
    path.clear();
    const std::string dom = domain ? domain : "";
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_DOMAIN_CHROOT, i); ++i) {
        const std::string s = v;
        const size_t b = s.find(' ');
        if (b == std::string::npos || s.compare(0, b, dom) != 0 || b != dom.size()) continue;
        const size_t p = s.find_first_not_of(' ', b);
        if (p != std::string::npos) path = s.substr(p);
        return;
    }
}

int cmd_file_targets() { return 1; }

namespace {
// The command as the shell gets it: one argument in which every '"', '$',
// '`' and '\\' is escaped, so that the shell reads it back as it stands.
std::string shell_escaped(const std::string& cmd) {
    std::string out;
    for (char ch : cmd) {
        if (ch == '"' || ch == '$' || ch == '`' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}
}  // namespace

std::string cmd_shell_line(const std::string& prefix, const std::string& cmd) {
    return prefix + " \"" + shell_escaped(cmd) + "\"";
}

int cmd_deliver_robot(int c, const char* robot, int uid, int gid, const char* from,
                      const char* rcpt, const char* xaddr, RobotWatch* watch) {
    const std::string primary = qn::lib_domainname();
    const std::string to = rcpt ? rcpt : "";
    std::string address = xaddr && xaddr[0] ? xaddr : to;
    if (xaddr && xaddr[0] && address.find('@') == std::string::npos) address += "@" + primary;

    const char* text = robot ? robot : "";
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text) {
        XMSG(4, " in=%02d: Blank robot", c);
        return 1;
    }

    const char* duser = qn::qnc_get(qn::M_ROBOT_DEFAULTUSER);
    if (uid == 0 && duser[0]) {
        if (is_name(duser)) {
            std::string name = duser;
            auto u = mygetpwnam(name, primary.c_str());
            if (!u) {
                XMSG(4, " in=%02d: Cannot get uid for robot_defaultuser %s", c, duser);
                return 1;
            }
            uid = u->uid;
        } else {
            uid = atoi(duser);
        }
        if (uid == 0)
            XMSG(1,
                 " in=%02d: robot_defaultuser has requested that this robot be run as root (%s).",
                 c, text);
        else if (uid > 0)
            XMSG(1, " in=%02d: Root-robot acquired uid of %d from robot_defaultuser", c, uid);
    }
    // A negative uid would leave the program with the server's own
    // identity: it is never run.
    if (uid < 0) {
        XMSG(1, " in=%02d: Robot has root's uid. Non-execution requested.", c);
        return 1;
    }
    const char* dgroup = qn::qnc_get(qn::M_ROBOT_DEFAULTGROUP);
    if (gid == 0 && dgroup[0]) {
        if (is_name(dgroup)) {
            const group* g = getgrnam(dgroup);
            if (!g) {
                XMSG(4, " in=%02d: Cannot get gid for robot_defaultuser %s", c, dgroup);
                return 1;
            }
            gid = static_cast<int>(g->gr_gid);
        } else {
            gid = atoi(dgroup);
            if (gid < 0) gid = 0;
        }
        if (gid == 0 && duser[0])
            XMSG(1,
                 " in=%02d: robot_defaultuser has requested that this robot be run as root (%s).",
                 c, text);
        else if (gid > 0)
            XMSG(1, " in=%02d: Root-robot acquired gid of %d from robot_defaultuser", c, gid);
    }
    if (gid < 0) gid = 0;
    if (uid == 0 || gid == 0) {
        cmd_unprivileged(uid, gid);
        XMSG(1, " in=%02d: Robot runs as uid %d, gid %d in place of root", c, uid, gid);
    }

    std::string cmd = text;
    std::string domain;
    const size_t bar = cmd.find('|');
    if (bar != std::string::npos) {
        domain = cmd.substr(bar + 1);
        cmd.erase(bar);
        if (!domain.empty() && domain.back() == '>') domain.pop_back();
    } else {
        domain = primary;
    }
    std::string root;
    cmd_getchroot(domain.c_str(), root);
    XMSG(1, " in=%02d: Looking up chroot for domain %s, got %s", c, domain.c_str(), root.c_str());

    // The limit is the command's as the alias names it: the shell prefix
    // and its escapes are ours, and the command goes to the shell as one
    // argument, never split again.
    if (cmd.size() > static_cast<size_t>(ROBOT_CMD_MAX)) {
        XMSG(4, " in=%02d: *** Error *** robot command longer than %d characters, not started: %s",
             c, ROBOT_CMD_MAX, cmd.c_str());
        return 1;
    }
    const char* prefix = qn::qnc_get(qn::M_SHELL_PREFIX);
    std::vector<std::string> words;
    if (prefix[0]) {
        std::string rest;
        if (!robot_split(prefix, words, rest) || words.size() > static_cast<size_t>(ROBOT_ARGS)) {
            XMSG(4, " in=%02d: *** Error *** shell_prefix (%s) cannot take the command", c, prefix);
            return 1;
        }
        words.push_back(shell_escaped(cmd));
        cmd = cmd_shell_line(prefix, cmd);
    }

    const long size =
        robot_preparefile(c, domain.c_str(), to.c_str(), watch ? watch->msgfile : nullptr);
    if (size == 0) {
        XMSG(4, " in=%02d: File system error. Cannot spawn robot", c);
        return 1;
    }
    XMSG(2, " in=%02d: Calling robot cmd=%s, uid=%d, gid=%d", c, cmd.c_str(), uid, gid);
    const char* ip = watch && watch->ip ? watch->ip : tcp_chan_ipnum(c);
    const std::string msgsz = std::to_string(size);
    int robwrite = -1, robread = -1;
    const int pid = words.empty()
                        ? robot_spawn(cmd.c_str(), &robwrite, &robread, 1, root.c_str(), uid, gid,
                                      from ? from : "", to.c_str(), address.c_str(), msgsz.c_str(),
                                      ip ? ip : "")
                        : robot_spawn_argv(words, cmd.c_str(), &robwrite, &robread, 1, root.c_str(),
                                           uid, gid, from ? from : "", to.c_str(), address.c_str(),
                                           msgsz.c_str(), ip ? ip : "");
    const std::string file0 = robot_file(0);
    if (pid == 0) {
        DUPREMOVE(file0.c_str());
        return 1;
    }
    const std::string file = robot_file(pid);
    if (rename(file0.c_str(), file.c_str()) != 0)
        XMSG(4, "*** Error *** cannot move %s to %s: %s", file0.c_str(), file.c_str(),
             strerror(errno));
    XMSG(2, " in=%02d: Successfully Spawned robot pid=%d", c, pid);
    if (watch) {
        watch->pid = pid;
        robot_add(robread, robwrite, pid, watch->done, watch->id);
    } else {
        robot_add(robread, robwrite, pid);
    }
    return 0;
}

}  // namespace mta
