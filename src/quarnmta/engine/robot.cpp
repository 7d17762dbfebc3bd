// robot.cpp - delivery programs: the starter of piped children, the message
// file given to a program, and the list of running programs fed and reaped
// from the loop.
//
// Owns the robot list and the line readers of robot_readln.  A program's
// input is streamed: each pass writes what the pipe takes without waiting
// and keeps the rest of the current line for a later pass, which the loop
// wakes for (the pipe sits in its poll set).  What a program writes is read
// and dropped, so that a talkative program cannot stall on a full pipe.
//
// The message file keeps the SMTP transparency dots of the received lines.
// A program gets the message itself, with one leading dot removed from each
// line as local delivery does, unless dotstuff_robot asks for the SMTP form:
// the dots kept and a line "." at the end.
#include "quarnmta/engine/robot.h"

#include <errno.h>
#include <pwd.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/robot_internal.h"
#include "quarnmta/engine/server.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_ROBOT;
constexpr long kFeedPerPass = 256 * 1024;  // bytes written to one program per pass
constexpr int kDrainPerPass = 16;          // reads of a program's output per pass

struct RobotUnit {
    std::list<robots> list;
    std::map<int, qn::LineReader> readers;  // robot_readln, by descriptor
};

RobotUnit& R() {
    static RobotUnit u;
    return u;
}

// The fork mark: the server's exit handling does nothing in the child.
void mark_child() {
    server().schizo = 1;
    server().realexit = 2;
}

const char* pipe_reason(int err) {
    if (err == EMFILE) return "No more handles";
    if (err == ENFILE) return "table overflow";
    return "unknown error";
}

void close_fd(int& fd) {
    if (fd < 0) return;
    R().readers.erase(fd);
    PIPECLOSE_M(fd);
    fd = -1;
}

void closehandles(robots& r) { robot_closehandles(r); }

// Whether the program runs; the first look that finds it ended keeps its
// wait status for its owner.
bool alive(robots& r) {
    int st = -1;
    if (qn::child_alive(r.pid, &st)) return true;
    if (!r.reaped) {
        r.reaped = true;
        r.status = st;
    }
    return false;
}

// Feeding is over: its input is closed (the program sees the end of it)
// and, unless the file is still wanted, the file goes.  Its output stays
// open and drained until it ends, so that it never writes into a closed pipe.
void end_feeding(robots& r, bool remove_file) {
    r.f.reset();
    r.out.clear();
    close_fd(r.robwrite);
    r.fpos = -1;
    if (remove_file) {
        std::string name = robot_file(static_cast<int>(r.pid));
        DUPREMOVE(name.c_str());
    }
}

bool starts_from(std::string_view s) {
    size_t i = s.find_first_not_of('>');
    return i != std::string_view::npos && s.substr(i).starts_with("From ");
}

// The next piece of the message as the program gets it, into r.out; false at
// the end of the file.
bool next_piece(robots& r) {
    char buf[ROBOT_LINE_MAX + 1];
    long at = ftell(r.f.get());
    if (!fgets(buf, sizeof buf, r.f.get())) return false;
    std::string piece(buf);
    const bool line_start = r.at_start;
    r.at_start = !piece.empty() && piece.back() == '\n';
    r.fpos = ftell(r.f.get());
    if (line_start) {
        if (!qn::qnc_true(qn::M_DOTSTUFF_ROBOT) && !piece.empty() && piece[0] == '.')
            piece.erase(0, 1);
        // The first line of the file (the server's Received line) is never
        // quoted.
        if (qn::qnc_true(qn::M_FROMSTUFF_ROBOT) && at != 0 && starts_from(piece))
            piece.insert(0, 1, '>');
    }
    r.out = std::move(piece);
    return true;
}

// One pass of feeding a robot: writes until the pipe is full, the budget
// of the pass is spent or the message is written.
void feed(robots& r) {
    const int pid = static_cast<int>(r.pid);
    if (!alive(r)) {
        XMSG(1, "** cannot feed dead robot %d", pid);
        end_feeding(r, true);
        return;
    }
    if (!r.f) {
        XMSG(1, "** feeding robot %d, file %d", pid, pid);
        std::string name = robot_file(pid);
        r.f.reset(FOPEN_M(name.c_str(), "r"));
        if (!r.f) {
            XMSG(4, "*** Error *** cannot open file %s for robot: %s", name.c_str(),
                 strerror(errno));
            r.unfed = true;
            end_feeding(r, false);
            return;
        }
        if (r.fpos > 0) fseek(r.f.get(), r.fpos, SEEK_SET);
    }
    long budget = kFeedPerPass;
    while (budget > 0) {
        if (r.out.empty()) {
            if (!next_piece(r)) {
                if (qn::qnc_true(qn::M_DOTSTUFF_ROBOT) && !r.dot_sent) {
                    XMSG(1, "** Sent dot to robot %d\n", pid);
                    r.out = ".\n";
                    r.dot_sent = true;
                } else {
                    XMSG(1, "** Done writing %ld bytes to robot %d\n", r.written, pid);
                    end_feeding(r, true);
                    return;
                }
            }
        }
        ssize_t n = write(r.robwrite, r.out.data(), r.out.size());
        if (n > 0) {
            r.lastrite = qn::clock_now();
            r.written += n;
            budget -= n;
            r.out.erase(0, static_cast<size_t>(n));
            if (!r.out.empty()) return;  // the pipe is full: the rest later
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The program no longer reads its input: nothing more can reach it.
        XMSG(1, "*** Warning *** robot %d choked on %d bytes (%s):%s", pid,
             static_cast<int>(r.out.size()), r.out.c_str(), strerror(errno));
        end_feeding(r, true);
        return;
    }
    qn::wake_now();  // the pass's share is written; go on at once
}

// Reads and drops what the program wrote; its end of file closes the pipe.
void drain(robots& r) {
    for (int i = 0; i < kDrainPerPass && r.robread >= 0; i++) {
        char buf[4096];
        ssize_t n = read(r.robread, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        close_fd(r.robread);
    }
}

}  // namespace

std::list<robots>& robot_list() { return R().list; }
int robot_count() { return static_cast<int>(R().list.size()); }

void robot_reset_for_test() {
    for (robots& r : R().list) closehandles(r);
    R().list.clear();
    R().readers.clear();
}

// --- the starter ------------------------------------------------------------------

int robot_split(std::string_view cmd, std::vector<std::string>& words, std::string& rest) {
    words.clear();
    rest.clear();
    std::string word;
    char quote = 0;
    size_t opened = 0;
    for (size_t i = 0; i < cmd.size(); i++) {
        const char c = cmd[i];
        if (quote) {
            word += c;
            if (quote == '"' && c == '\\' && i + 1 < cmd.size()) {
                word += cmd[++i];
                continue;
            }
            if (c == quote) quote = 0;
        } else if (c == ' ') {
            words.push_back(std::move(word));
            word.clear();
        } else {
            if (c == '"' || c == '\'' || c == '`') {
                quote = c;
                opened = i;
            }
            word += c;
        }
    }
    if (quote) {
        rest = std::string(cmd.substr(opened));
        words.clear();
        return 0;
    }
    words.push_back(std::move(word));
    if (words.size() > static_cast<size_t>(ROBOT_WORDS)) words.resize(ROBOT_WORDS);
    for (std::string& w : words)
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
    return 1;
}

int robot_spawn(const char* cmdorg, int* robwrite, int* robread, int isrobot, const char* rootpath,
                int uid, int gid, const char* from, const char* rcpt, const char* addr,
                const char* msgsz, const char* ip) {
    if (robwrite) *robwrite = -1;
    if (robread) *robread = -1;
    const char* kind = isrobot ? "robot" : "authent";
    const std::string cmd = cmdorg ? cmdorg : "";
    if (cmd.size() > static_cast<size_t>(ROBOT_CMD_MAX)) {
        XMSG(4, "*** Error *** %s command longer than %d characters, not started: %s", kind,
             ROBOT_CMD_MAX, cmd.c_str());
        return 0;
    }
    std::vector<std::string> words;
    std::string rest;
    if (!robot_split(cmd, words, rest)) {
        XMSG(4, "*** Unbalanced quotes in robot %s", rest.c_str());
        return 0;
    }
    return robot_spawn_argv(words, cmd.c_str(), robwrite, robread, isrobot, rootpath, uid, gid,
                            from, rcpt, addr, msgsz, ip);
}

int robot_spawn_argv(const std::vector<std::string>& words, const char* shown, int* robwrite,
                     int* robread, int isrobot, const char* rootpath, int uid, int gid,
                     const char* from, const char* rcpt, const char* addr, const char* msgsz,
                     const char* ip) {
    if (robwrite) *robwrite = -1;
    if (robread) *robread = -1;
    const char* kind = isrobot ? "robot" : "authent";
    const std::string cmd = shown ? shown : "";

    qn::log_close_on_exec();
    qn::ChildSpec launch;
    launch.argv.assign(words.begin(),
                       words.begin() + std::min<size_t>(words.size(), ROBOT_ARGS + 1));
    launch.root = rootpath ? rootpath : "";
    launch.kind = isrobot ? qn::CHILD_ROBOT : qn::CHILD_AUTHENT;
    launch.in_child = mark_child;
    if (isrobot) {
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        launch.env.push_back("MAILFROM=" + text(from));
        launch.env.push_back("RCPTTO=" + text(rcpt));
        launch.env.push_back("ADDRESS=" + text(addr));
        launch.env.push_back("MSGSIZE=" + text(msgsz));
        launch.env.push_back("FROMIP=" + text(ip));
        const passwd* pw = getpwuid(static_cast<uid_t>(uid));
        if (!pw) pw = getpwuid(0);
        launch.env.push_back("HOME=" + std::string(pw && pw->pw_dir ? pw->pw_dir : ""));
        launch.env.push_back("USER=" + std::string(pw && pw->pw_name ? pw->pw_name : ""));
        launch.set_identity = true;
        launch.uid = static_cast<uid_t>(uid);
        launch.gid = static_cast<gid_t>(gid);
    }

    const qn::ChildStart st = qn::child_start(launch);
    const char* path = launch.argv.empty() ? "" : launch.argv[0].c_str();
    switch (st.failed) {
        case qn::ChildStep::none:
            break;
        case qn::ChildStep::pipe_in:
        case qn::ChildStep::pipe_out:
        case qn::ChildStep::pipe_err:
            XMSG(4, "*** Error *** couldn't create pipe %d for %s %s (%s)",
                 st.failed == qn::ChildStep::pipe_in ? 1 : 2, kind, cmd.c_str(),
                 pipe_reason(st.err));
            return 0;
        case qn::ChildStep::fork:
        case qn::ChildStep::table:
            XMSG(4, "*** Error *** fork failed on %s %s", kind, cmd.c_str());
            return 0;
        case qn::ChildStep::exec:
            XMSG(4, "*** Error *** Could not create child process %s %s (couldnt execl)\n", path,
                 strerror(st.err));
            return 0;
        default:
            XMSG(4, "*** Error *** Could not create child process %s %s (couldnt %s)", path,
                 strerror(st.err), qn::child_step_name(st.failed));
            return 0;
    }
    auto arg = [&](size_t i) { return i < launch.argv.size() ? launch.argv[i].c_str() : ""; };
    XMSG(1, "** Created %s %s, arg1 %s, arg2 %s, arg3 %s, arg4 %s, pid %d\n", kind, path, arg(1),
         arg(2), arg(3), arg(4), static_cast<int>(st.pid));
    if (robwrite) *robwrite = st.to_child;
    if (robread) *robread = st.from_child;
    return static_cast<int>(st.pid);
}

// --- the message file -----------------------------------------------------------

std::string robot_file(int r) {
    // The file before its robot runs is named by no pid: one per loop.
    const std::string name =
        std::string(qn::qnc_get(qn::M_WORK)) + "q_" + std::to_string(r) + ".rbt";
    return r == 0 ? loops_own_name(name) : name;
}

std::string robot_turn(const std::string& line, const std::string& primary,
                       const std::string& dom) {
    const std::string needle = " " + primary + " ";
    auto it = std::search(line.begin(), line.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return qn::ascii_lower(a) == qn::ascii_lower(b); });
    if (it == line.end()) return line;
    size_t pos = static_cast<size_t>(it - line.begin());
    return line.substr(0, pos) + " " + dom + " " + line.substr(pos + needle.size());
}

long robot_preparefile(int c, const char* dom, const char* rcpt, const char* src) {
    if (!src || !src[0]) src = qn::file_tmp(c);
    qn::MonFile in(FOPEN_M(src, "r"));
    if (!in) {
        XMSG(4, "*** Error *** cannot open file %s to give to robot:%s", src, strerror(errno));
        return 0;
    }
    const std::string name = robot_file(0);
    qn::MonFile out(FOPEN_M(name.c_str(), "w"));
    if (!out) {
        XMSG(4, "*** Error *** cannot open file %s to give to robot", name.c_str());
        return 0;
    }
    fchmod(fileno(out.get()), 0600);

    const bool with_dom = dom && dom[0];
    const std::string primary = qn::lib_domainname();
    const bool substitute = with_dom && qn::qnc_true(qn::M_VDOMAIN_SUBSTITUTE) &&
                            strcasecmp(dom, primary.c_str()) != 0 && !primary.empty();
    // The recipient comes from the client: no byte of it may end the line.
    std::string to;
    for (const char* p = rcpt ? rcpt : ""; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) to += *p;

    bool header = with_dom;
    bool seen_rcpt = false;
    bool line_start = true;
    bool ok = true;
    char buf[ROBOT_LINE_MAX + 1];
    while (ok && fgets(buf, sizeof buf, in.get())) {
        std::string piece(buf);
        const bool starts = line_start;
        line_start = !piece.empty() && piece.back() == '\n';
        if (header && starts) {
            if (piece == "\n") {
                if (!seen_rcpt) ok = fprintf(out.get(), "X-Rcpt-To: %s\n", to.c_str()) > 0;
                header = false;
            } else {
                if (piece.starts_with("X-Rcpt-To")) seen_rcpt = true;
                if (substitute && piece.find(primary) != std::string::npos) {
                    std::string turned = robot_turn(piece, primary, dom);
                    if (turned != piece) {
                        XMSG(1, "** Robot turned: %s into %s", piece.c_str(), turned.c_str());
                        piece = std::move(turned);
                    }
                }
            }
        }
        ok = ok && fputs(piece.c_str(), out.get()) >= 0;
    }
    if (ferror(in.get())) ok = false;
    if (fflush(out.get()) != 0) ok = false;
    long size = ok ? qn::file_length(out.get()) : 0;
    out.reset();
    if (!ok) {
        XMSG(4, "*** Error *** cannot write file %s to give to robot: %s", name.c_str(),
             strerror(errno));
        DUPREMOVE(name.c_str());
        return 0;
    }
    if (size == 0) {
        XMSG(4, "File length zero (%s) %s\n", name.c_str(), strerror(errno));
        DUPREMOVE(name.c_str());
        return 0;
    }
    return size;
}

// --- the list -------------------------------------------------------------------

void robot_add(int robread, int robwrite, int pid, RobotDone done, int id) {
    robots r;
    r.pid = static_cast<pid_t>(pid);
    r.done = done;
    r.done_id = id;
    r.robread = robread;
    r.robwrite = robwrite;
    r.fpos = robwrite >= 0 ? 0 : -1;
    r.lastrite = qn::clock_now();
    R().list.push_front(std::move(r));
    qn::wake_now();
}

void robot_tryemall() {
    qn::child_step();
    const int robot_wait = qn::qnc_bget(qn::M_ROBOT_WAIT);
    const int robot_try = qn::qnc_bget(qn::M_ROBOT_TRY);
    const time_t now = qn::clock_now();
    auto& list = R().list;
    for (auto it = list.begin(); it != list.end();) {
        robots& r = *it;
        const int pid = static_cast<int>(r.pid);
        drain(r);
        if (r.fpos >= 0) {
            if (now - r.lastrite > robot_try) {
                XMSG(4, "** Gave up trying to feed robot %d", pid);
                r.unfed = true;
                end_feeding(r, true);
            } else {
                feed(r);
            }
        }
        if (r.fpos < 0 && (!alive(r) || now - r.lastrite >= robot_wait)) {
            if (!r.reaped) {
                r.killed = true;
                robot_kill(pid);
            }
            closehandles(r);
            const RobotDone done = r.done;
            const int id = r.done_id, result = robot_result(r);
            it = list.erase(it);
            if (done) {
                XMSG(1, "** Robot %d ended (%d)", pid, result);
                done(id, pid, result);
            }
            continue;
        }
        if (r.fpos >= 0)
            qn::wake_at((static_cast<long long>(r.lastrite) + robot_try + 1) * 1000);
        else
            qn::wake_at((static_cast<long long>(r.lastrite) + robot_wait) * 1000);
        ++it;
    }
}

int robot_result(const robots& r) {
    if (r.reaped && r.status == qn::kChildStartFailed) return ROBOT_NOSTART;
    if (r.killed) return ROBOT_KILLED;
    if (!r.reaped || r.status == -1) return ROBOT_LOST;
    if (WIFSIGNALED(r.status)) return ROBOT_KILLED;
    if (!WIFEXITED(r.status)) return ROBOT_LOST;
    const int code = WEXITSTATUS(r.status);
    // A program that stopped reading on its own is judged by its exit code;
    // one that was given up on, or never fed, has not had the message.
    if (code == 0 && r.unfed) return ROBOT_UNFED;
    return code;
}

void robot_setfd(std::vector<pollfd>& fds) {
    // The exec checks of children started from the loop (robots, the
    // authentication processes, the virus robot) wake it when they come.
    qn::child_setfd(fds);
    for (const robots& r : R().list) {
        if (r.robwrite >= 0 && r.fpos >= 0 && !r.out.empty())
            fds.push_back({r.robwrite, POLLOUT, 0});
        if (r.robread >= 0) fds.push_back({r.robread, POLLIN, 0});
    }
}

void robot_init() {
    for (robots& r : R().list) closehandles(r);
    R().list.clear();
    // The files of an earlier run go at the first loop's start, before any
    // other loop runs: a later loop would take the live robots' files.
    if (!loops_first()) return;
    const std::string work = qn::qnc_get(qn::M_WORK);
    std::vector<std::string> old;
    qn::dir_start(work.c_str(), "*.rbt");
    while (const char* n = qn::dir_next()) old.emplace_back(n);
    qn::dir_close();
    for (const std::string& n : old) DUPREMOVE((work + n).c_str());
}

void robot_genocide() {
    for (robots& r : R().list) {
        if (r.fpos >= 0) end_feeding(r, true);
        robot_kill(static_cast<int>(r.pid));
        closehandles(r);
    }
    R().list.clear();
}

void robot_genocide_now() { qn::child_kill_now(qn::CHILD_ROBOT); }

// --- process functions ------------------------------------------------------------

int robot_isalive(int pid) { return qn::child_alive(static_cast<pid_t>(pid)); }

void robot_kill(int pid) {
    if (pid <= 0 || !robot_isalive(pid)) return;
    XMSG(2, "*** Warning *** Killing process, handle %d", pid);
    if (qn::child_stop(static_cast<pid_t>(pid)) != 0)
        XMSG(2, "*** Warning *** kill(%d) Failed, %s", pid, strerror(errno));
}

int robot_isready(int fd) {
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int robot_readln(int fd, char* buf, int len) {
    if (!buf || len <= 0) return -1;
    buf[0] = 0;
    if (fd < 0 || len < 2) return -1;
    qn::LineReader& rd = R().readers.try_emplace(fd, static_cast<size_t>(len - 1)).first->second;
    if (!rd.has_line()) rd.fill(fd);
    std::string line;
    if (!rd.next(line)) return rd.eof() ? -1 : 0;
    size_t n = std::min(line.size(), static_cast<size_t>(len - 1));
    memcpy(buf, line.data(), n);
    buf[n] = 0;
    return static_cast<int>(n);
}

void robot_closehandles(robots& r) {
    close_fd(r.robwrite);
    close_fd(r.robread);
}

void robot_closehandlesx(int robwrite, int robread) {
    close_fd(robwrite);
    close_fd(robread);
}

}  // namespace mta
