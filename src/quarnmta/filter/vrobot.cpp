// vrobot.cpp - the virus robot: one long-running scanner on two pipes that
// every accepted message is sent to.
//
// A request is one line "%d SCAN %s %s\r\n" (handle, message file, envelope
// file); the robot answers one line per request, "handle result [info]", in
// any order, and answers are matched by handle.  Requests wait in the job
// list, newest first, each with its channel's generation, so an answer for
// a connection that went away is only logged.
//
// Nothing waits for the robot: requests are written without blocking (what
// the pipe does not take is kept for later passes), answers are assembled
// into lines across passes, and both pipes sit in the loop's poll set.  The
// robot is watched from the background pass: one that died or has given no
// answer for virus_robot_timeout seconds while requests waited has its
// requests answered TEMPFAIL (the mail is tried again later, never passed
// unscanned); after five time-outs in a row it is restarted.  A robot that
// cannot be started again is tried every few seconds; meanwhile mail waits
// for it, at most the time-out, and then gets a temporary failure.
//
// Owns the robot record and its job list.  cmd_vrobot_kill is also the
// crash dump's: it only signals.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_VIRUS;

struct vrobotjob {
    long long time = 0;
    int channel = 0;
    uint32_t gen = 0;
    unsigned handle = 0;
    bool sent = false;
};

struct vrobotinfo {
    bool configured = false;
    bool started_once = false;
    std::string proc;
    unsigned tophandle = 1;
    int pid = 0;
    long long lastread = 0;  // the last answer, or the last time no job waited
    int timeouts = 0;
    int robread = -1, robwrite = -1;
    qn::LineReader reader{static_cast<size_t>(kRobotLineMax)};
    std::string out;  // request bytes the pipe has not taken yet
    std::list<vrobotjob> job1;
    long long lastspawn = 0;
};

vrobotinfo& V() {
    static vrobotinfo v;
    return v;
}

// The pid the crash dump may kill (no allocation, no locks there).
volatile sig_atomic_t g_robot_pid = 0;

long long robot_timeout() {
    const int t = atoi(qn::qnc_get(qn::M_VIRUS_ROBOT_TIMEOUT));
    return t > 0 ? t : 60;
}

void close_pipes(vrobotinfo& v) {
    if (v.robwrite >= 0 || v.robread >= 0) robot_closehandlesx(v.robwrite, v.robread);
    v.robwrite = v.robread = -1;
    v.reader.clear();
    v.out.clear();
}

// Stops the robot without waiting (SIGTERM, then SIGKILL from a later pass).
void stop_robot(vrobotinfo& v) {
    if (v.pid > 0) robot_kill(v.pid);
    close_pipes(v);
    v.pid = 0;
    g_robot_pid = 0;
    for (vrobotjob& j : v.job1) j.sent = false;
}

void flush_out(vrobotinfo& v) {
    while (!v.out.empty() && v.robwrite >= 0) {
        const ssize_t n = write(v.robwrite, v.out.data(), v.out.size());
        if (n > 0) {
            v.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: later; EPIPE: the robot has gone, which the next pass sees.
        break;
    }
}

void send_job(vrobotinfo& v, vrobotjob& j) {
    char line[2600];
    const std::string tmp = qn::file_tmp(j.channel);
    const std::string env = qn::file_env(j.channel);
    snprintf(line, sizeof line, "%u SCAN %s %s\r\n", j.handle, tmp.c_str(), env.c_str());
    v.out += line;
    j.sent = true;
    XMSG(1, " in=%02d: Sent virus robot check for %s, handle %u", j.channel, tmp.c_str(), j.handle);
}

// Starts the robot; false when it does not run.
bool spawn(vrobotinfo& v) {
    v.lastspawn = qn::clock_now();
    int w = -1, r = -1;
    const int pid = robot_spawn(v.proc.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", "");
    if (pid <= 0) return false;
    v.pid = pid;
    g_robot_pid = pid;
    v.robwrite = w;
    v.robread = r;
    v.reader.clear();
    v.out.clear();
    v.timeouts = 0;
    v.lastread = qn::clock_now();
    XMSG(4, "*** Spawned virus robot %s: pid is %d", qn::printable(v.proc).c_str(), pid);
    for (auto it = v.job1.rbegin(); it != v.job1.rend(); ++it)
        if (!it->sent) send_job(v, *it);
    flush_out(v);
    return true;
}

// Every waiting job gets result; its channels go on from there.
void flush_jobs(vrobotinfo& v, const char* result) {
    std::list<vrobotjob> jobs;
    jobs.swap(v.job1);
    for (const vrobotjob& j : jobs) {
        XMSG(4, " in=%02d: Flushing vrobot call", j.channel);
        if (tcp_chan_gen(j.channel) == j.gen) cmd_vrobot_catch(j.channel, result);
    }
}

// One answer line.
void answer(vrobotinfo& v, std::string line) {
    const size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    if (line.empty()) return;
    const unsigned handle = static_cast<unsigned>(strtoul(line.c_str(), nullptr, 10));
    const size_t blank = line.find(' ');
    const std::string result = blank == std::string::npos ? "OK" : line.substr(blank + 1);
    v.lastread = qn::clock_now();
    v.timeouts = 0;
    for (auto it = v.job1.begin(); it != v.job1.end(); ++it) {
        if (it->handle != handle) continue;
        const vrobotjob j = *it;
        v.job1.erase(it);
        XMSG(1, " in=%02d: Got virus response %s for handle %u", j.channel,
             qn::printable(result).c_str(), handle);
        if (tcp_chan_gen(j.channel) == j.gen) cmd_vrobot_catch(j.channel, result.c_str());
        return;
    }
    XMSG(1, "*** Got unexpected virus robot response %s for handle %u",
         qn::printable(result).c_str(), handle);
}

bool prefix(const char* s, const char* word) { return strncasecmp(s, word, strlen(word)) == 0; }

}  // namespace

VrobotView vrobot_view() {
    const vrobotinfo& v = V();
    VrobotView view;
    view.configured = v.configured;
    view.pid = v.pid;
    view.tophandle = v.tophandle;
    view.timeouts = v.timeouts;
    view.lastread = v.lastread;
    for (const vrobotjob& j : v.job1) {
        view.jobs++;
        if (!j.sent) view.unsent++;
    }
    return view;
}

void vrobot_reset_for_test() {
    vrobotinfo& v = V();
    stop_robot(v);
    v = vrobotinfo{};
}

void cmd_vrobot_start() {
    vrobotinfo& v = V();
    const std::string cmd = qn::qnc_sgetn(qn::M_VIRUS_ROBOT, 0);
    if (cmd.empty()) {
        if (v.configured) {
            stop_robot(v);
            v.configured = false;
            flush_jobs(v, "TEMPFAIL no virus robot any more");
        }
        return;
    }
    if (v.configured && v.pid > 0 && v.proc == cmd) return;
    stop_robot(v);
    v.proc = cmd;
    v.configured = true;
    const bool first = !v.started_once;
    v.started_once = true;
    if (spawn(v)) return;
    printf("*** FATAL *** Could not spawn virus robot %s\n", qn::printable(cmd).c_str());
    XMSG(4, "*** FATAL *** Could not spawn virus robot %s", qn::printable(cmd).c_str());
    // At start-up a robot that cannot run stops the server; later (a reload)
    // it is tried again from the background pass, and mail waits for it.
    if (first) do_die();
}

void cmd_vrobot_kill() {
    const int pid = g_robot_pid;
    if (pid > 0) kill(pid, SIGKILL);
    g_robot_pid = 0;
    // Every stop of the server passes here (and the crash dump): the
    // content checks' other children must not outlive it either.
    process_kill_now();
}

void cmd_vrobot_throw(int c) {
    vrobotinfo& v = V();
    CChan* ch = chan_get(c);
    if (!ch) return;
    if (!v.configured || (qn::qnc_true(qn::M_REQUIRE_USER_VSCAN) && !ch->txn.gotvscan) ||
        ch->txn.domvscanskip) {
        cmd_vrobot_catch(c, nullptr);
        return;
    }
    if (mime_unextracted(c)) {
        XMSG(4, " in=%02d: A part of the message could not be extracted for the virus checks", c);
        cmd_msgfinish(c, kTempUnscanned, "Command delayed: DATA Message could not be scanned",
                      false);
        return;
    }
    if (v.job1.empty()) v.lastread = qn::clock_now();
    vrobotjob j;
    j.time = qn::clock_now();
    j.channel = c;
    j.gen = tcp_chan_gen(c);
    j.handle = v.tophandle++;
    if (v.pid > 0) send_job(v, j);
    v.job1.push_front(j);
    flush_out(v);
}

void cmd_vrobot_scrub(int c) {
    V().job1.remove_if([c](const vrobotjob& j) { return j.channel == c; });
}

void cmd_vrobot_setfd(std::vector<pollfd>& fds) {
    const vrobotinfo& v = V();
    if (v.robread >= 0) fds.push_back({v.robread, POLLIN, 0});
    if (v.robwrite >= 0 && !v.out.empty()) fds.push_back({v.robwrite, POLLOUT, 0});
}

namespace {

// Requests the robot has not answered within its time-out fail on their
// own, even while it answers others; a wake-up mark for the next one due.
void expire_jobs(vrobotinfo& v, long long now) {
    const long long timeout = robot_timeout();
    std::list<vrobotjob> late;
    long long next = 0;
    for (auto it = v.job1.begin(); it != v.job1.end();) {
        if (now - it->time >= timeout) {
            late.push_back(*it);
            it = v.job1.erase(it);
            continue;
        }
        if (!next || it->time + timeout < next) next = it->time + timeout;
        ++it;
    }
    if (next) qn::wake_at(next * 1000);
    for (const vrobotjob& j : late) {
        XMSG(4, " in=%02d: virus robot gave no answer for handle %u in %lld seconds", j.channel,
             j.handle, timeout);
        if (tcp_chan_gen(j.channel) == j.gen)
            cmd_vrobot_catch(j.channel, "TEMPFAIL no answer in time");
    }
}

void background_pass(vrobotinfo& v, long long now) {
    if (v.pid > 0 && !robot_isalive(v.pid)) {
        XMSG(4, "*** Warning *** virus robot %d seems to have died. Flushing queue.", v.pid);
        const int old = v.pid;
        close_pipes(v);
        v.pid = 0;
        g_robot_pid = 0;
        flush_jobs(v, "TEMPFAIL virus robot died");
        XMSG(4, "*** Warning *** virus robot %d seems to have died. Attempting resurrection.", old);
        if (!spawn(v)) XMSG(4, "*** Error *** Could not spawn virus robot %s", v.proc.c_str());
    }
    if (v.pid <= 0) {
        if (now - v.lastspawn >= kRobotRespawnSecs && !spawn(v))
            XMSG(4, "*** Error *** Could not spawn virus robot %s", v.proc.c_str());
        if (v.pid <= 0) {
            // Mail waits for a robot at most the time-out.
            if (!v.job1.empty() && now - v.lastread >= robot_timeout())
                flush_jobs(v, "TEMPFAIL no virus robot running");
            if (v.job1.empty()) v.lastread = now;
            qn::wake_at((v.lastspawn + kRobotRespawnSecs) * 1000);
            return;
        }
    }
    if (v.job1.empty()) {
        v.lastread = now;
        // Drain what an idle robot writes, so it never blocks on its pipe.
        if (v.robread >= 0) {
            const int n = v.reader.fill(v.robread);
            std::string line;
            while (v.reader.next(line)) answer(v, line);
            if (n == 0) {
                robot_kill(v.pid);
                close_pipes(v);
            }
        }
        return;
    }
    flush_out(v);
    for (int i = 0; i < kRobotLinesPerPass && v.robread >= 0; i++) {
        std::string line;
        if (v.reader.next(line)) {
            answer(v, line);
            continue;
        }
        const int n = v.reader.fill(v.robread);
        if (n > 0) continue;
        if (n == 0 && !v.reader.has_line()) {
            // The robot closed its output: it is ending; a later pass finds
            // it gone and answers its jobs.
            robot_kill(v.pid);
            close_pipes(v);
        }
        break;
    }
    if (v.job1.empty() || v.pid <= 0) return;
    const long long timeout = robot_timeout();
    if (now - v.lastread >= timeout) {
        v.timeouts++;
        XMSG(4, "*** Warning *** virus robot %d seems to have timed out. Flushing queue.", v.pid);
        v.lastread = now;
        flush_jobs(v, "TEMPFAIL virus robot timed out");
        if (v.timeouts >= kRobotTimeouts) {
            XMSG(4,
                 "*** Warning *** virus robot %d has timed out 5 times. Putting it out of it's "
                 "misery.",
                 v.pid);
            XMSG(4, "*** BANG ***");
            stop_robot(v);
            XMSG(4, "*** Applying high voltage to the virus robot's neck-electrodes");
            if (spawn(v))
                XMSG(4, "*** It's aliiiiiive!");
            else
                XMSG(4, "*** Error *** Could not spawn virus robot %s", v.proc.c_str());
        }
        return;
    }
    qn::wake_at((v.lastread + timeout) * 1000);
}

}  // namespace

void cmd_vrobot_background() {
    vrobotinfo& v = V();
    if (!v.configured) return;
    const long long now = qn::clock_now();
    background_pass(v, now);
    expire_jobs(v, now);
}

void cmd_vrobot_catch(int c, const char* result) {
    if (!cmd_msgwaiting(c)) return;
    if (!result) {
        cmd_afterrobot(c);
        return;
    }
    auto info = [result](const char* word, const char* bare) {
        const size_t n = strlen(word);
        std::string s = strlen(result) > n + 1 ? std::string(result + n + 1) : std::string(bare);
        return qn::printable(s.substr(0, 200));
    };
    if (prefix(result, "MODIFIED")) {
        XMSG(1, " in=%02d: virus robot disinfected message: %s", c,
             info("MODIFIED", "(no info)").c_str());
        qn::fail_add("Command accepted: DATA Virus robot MODIFIED message");
        cmd_afterrobot(c);
        return;
    }
    if (prefix(result, "TEMPFAIL")) {
        XMSG(1, " in=%02d: virus robot failed: %s", c, info("TEMPFAIL", "(no info)").c_str());
        cmd_msgfinish(c, kTempRobot, "Command rejected: DATA Virus robot failed", true);
        return;
    }
    if (prefix(result, "DISCARD")) {
        XMSG(1, " in=%02d: virus robot discarded: %s", c, info("DISCARD", "(no info)").c_str());
        cmd_msgfinish(c, "250 Message successfully actioned\r\n",
                      "Command rejected: DATA Virus robot discarded message", true);
        return;
    }
    if (prefix(result, "REJECT")) {
        const std::string i = info("REJECT", "");
        XMSG(1, " in=%02d: virus robot rejected message: %s", c, i.c_str());
        cmd_msgfinish(c, "570 Message rejected due to possible virus " + i + "\r\n",
                      "Command rejected: DATA Virus robot rejected message", true);
        return;
    }
    if (prefix(result, "CLEAN")) {
        cmd_afterrobot(c);
        return;
    }
    // An answer that says none of the words is no verdict: the message
    // is not passed on it.
    XMSG(4, " in=%02d: virus robot gave an answer that is no verdict: %s", c,
         qn::printable(std::string(result).substr(0, 200)).c_str());
    cmd_msgfinish(c, kTempRobot, "Command rejected: DATA Virus robot failed", true);
}

}  // namespace mta
