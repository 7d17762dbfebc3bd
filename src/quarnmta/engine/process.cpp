// process.cpp - message processors and outside virus scanners: children
// without pipes, at most one of each kind per channel.
//
// The command line is split into words here (blanks separate, quotes keep
// blanks inside a word) and executed as an argument vector, never through a
// shell, so text inside a command cannot add arguments.  A scanner's file
// macros are whole words replaced by the path: a path with blanks or quotes
// stays one argument.
//
// Nothing waits: the background event reaps with a non-blocking waitpid
// (process_checkall, virus_checkall) and calls back.  The children of a
// channel that was reset are not waited for by anybody but here: they stay
// in the lists without a channel and are reaped silently when they end, so
// none is left a zombie.
//
// Every child runs at most process_timeout seconds: past it the background
// pass stops it (SIGTERM, then SIGKILL from a later pass), forgets it and
// reports it to its channel as ended by a signal, which the content checks
// answer with a temporary failure.  The server's stop kills every one that
// still runs (process_kill_now).
//
// Owns the two child lists.
#include "quarnmta/engine/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/process_internal.h"
#include "quarnmta/engine/server.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_PROCESS;
constexpr int kNoChan = -1;

struct processlist {
    int pid = 0;
    int chan = kNoChan;
    process_callback callback = nullptr;
    long long deadline = 0;  // milliseconds of the clock when it is stopped
};

struct ScanRecord {
    int pid = 0;
    int chan = kNoChan;
    std::string file;
    long long deadline = 0;
    virus_donefn done = nullptr;  // told of the end
};

struct ProcessUnit {
    std::list<processlist> plist;  // newest first
    std::list<ScanRecord> scanlist;
    int last_status = -1;
};

ProcessUnit& P() {
    static ProcessUnit u;
    return u;
}

// The wait status of a child ended by SIGKILL: what a child stopped for
// running too long is reported as.
constexpr int kKilledStatus = SIGKILL;

long long deadline_from_now() {
    int secs = atoi(qn::qnc_get(qn::M_PROCESS_TIMEOUT));
    if (secs <= 0) secs = kProcessTimeoutDefault;
    const long long at = qn::clock_ms() + secs * 1000LL;
    qn::wake_at(at);
    return at;
}

// Stops a child that ran past its deadline; the caller forgets it.
void stop_overdue(int chan, int pid, const char* what) {
    XMSG(4, " in=%02d: *** Warning *** %s pid %d ran longer than process_timeout: stopped", chan,
         what, pid);
    qn::child_stop(pid);
}

void mark_child() {
    server().schizo = 1;
    server().realexit = 2;
}

std::string joined(const std::vector<std::string>& w) {
    std::string s;
    for (const std::string& x : w) s += x + " ";
    return s;
}

pid_t start_child(const std::vector<std::string>& argv, std::vector<std::string> env,
                  qn::ChildStart& st) {
    qn::ChildSpec launch;
    launch.argv = argv;
    launch.env = std::move(env);
    launch.pipes = false;
    launch.kind = qn::CHILD_OTHER;
    launch.in_child = mark_child;
    st = qn::child_start(launch);
    return st.pid;
}

}  // namespace

int process_split(std::string_view cmd, size_t max, std::vector<std::string>& words) {
    words.clear();
    if (cmd.size() > max) cmd = cmd.substr(0, max);
    size_t i = 0;
    while (i < cmd.size() && words.size() < kProcessWords) {
        while (i < cmd.size() && cmd[i] == ' ') i++;
        if (i >= cmd.size()) break;
        std::string w;
        while (i < cmd.size() && cmd[i] != ' ') {
            const char q = cmd[i];
            if (q == '"' || q == '\'' || q == '`') {
                const size_t close = cmd.find(q, i + 1);
                if (close == std::string_view::npos) return -1;
                w.append(cmd.substr(i, close - i + 1));
                i = close + 1;
                continue;
            }
            w += cmd[i++];
        }
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
        words.push_back(std::move(w));
    }
    return static_cast<int>(words.size());
}

void process_init() { P().plist.clear(); }
void virus_init() { P().scanlist.clear(); }

int process_start(int c, int, const char* cmdline, process_callback callback,
                  const datalist_head* env) {
    ProcessUnit& u = P();
    P().last_status = -1;
    for (const processlist& p : u.plist)
        if (p.chan == c) {
            XMSG(4, " in=%02d: *** Error *** Got a process request for busy channel", c);
            if (callback) callback(c, 0);
            return 0;
        }
    std::vector<std::string> words;
    const std::string cmd = cmdline ? cmdline : "";
    if (process_split(cmd, kProcessCmdMax, words) < 0) {
        XMSG(4, " in=%02d: Unbalanced quotes in process command %s", c, qn::printable(cmd).c_str());
        if (callback) callback(c, 0);
        return 0;
    }
    if (words.empty()) {
        if (callback) callback(c, 0);
        return 0;
    }
    if (words.size() > kProcessArgs + 1) words.resize(kProcessArgs + 1);
    std::vector<std::string> vars;
    if (env)
        for (const datalist& d : *env)
            if (!d.string1.empty()) vars.push_back(d.string1 + "=" + d.string2);
    qn::ChildStart st;
    const pid_t pid = start_child(words, vars, st);
    if (pid <= 0) {
        XMSG(4, " in=%02d: *** Error *** Could not create child process %s (%s: %s)", c,
             qn::printable(joined(words)).c_str(), qn::child_step_name(st.failed),
             strerror(st.err));
        if (callback) callback(c, 0);
        return 0;
    }
    u.plist.push_front(processlist{static_cast<int>(pid), c, callback, deadline_from_now()});
    XMSG(1, " in=%02d: Successfully spawned process pid %d, command %s", c, static_cast<int>(pid),
         qn::printable(joined(words)).c_str());
    return 1;
}

int process_isalive(int, int x, int* ecode) {
    int status = -1;
    const int alive = qn::child_alive(x, &status);
    if (!alive && ecode) *ecode = status;
    return alive;
}

void process_checkall() {
    ProcessUnit& u = P();
    // Scanners of channels that were reset end unseen, or are stopped when
    // their time is up.
    const long long at = qn::clock_ms();
    for (auto it = u.scanlist.begin(); it != u.scanlist.end();) {
        if (it->chan != kNoChan) {
            ++it;
        } else if (!qn::child_alive(it->pid)) {
            it = u.scanlist.erase(it);
        } else if (it->deadline <= at) {
            stop_overdue(kNoChan, it->pid, "virus scanner");
            it = u.scanlist.erase(it);
        } else {
            ++it;
        }
    }
    bool found = true;
    while (found) {
        found = false;
        for (auto it = u.plist.begin(); it != u.plist.end(); ++it) {
            int status = -1;
            if (process_isalive(it->chan, it->pid, &status)) continue;
            const processlist done = *it;
            u.plist.erase(it);
            found = true;
            if (done.chan == kNoChan) break;
            for (auto j = u.plist.begin(); j != u.plist.end();)
                j = j->chan == done.chan ? u.plist.erase(j) : std::next(j);
            // A process ended by a signal reports 0; process_last_status
            // tells the callback how it really ended.
            const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            u.last_status = status;
            if (done.callback) done.callback(done.chan, code);
            u.last_status = -1;
            break;
        }
    }
    // Children past their time: stopped, forgotten, and reported as ended
    // by a signal.  The callbacks may start children, so the list is walked
    // afresh after each.
    const long long now = qn::clock_ms();
    for (bool again = true; again;) {
        again = false;
        for (auto it = u.plist.begin(); it != u.plist.end(); ++it) {
            if (it->deadline > now) continue;
            const processlist done = *it;
            u.plist.erase(it);
            stop_overdue(done.chan, done.pid, "message process");
            again = true;
            if (done.chan == kNoChan) break;
            u.last_status = kKilledStatus;
            if (done.callback) done.callback(done.chan, 0);
            u.last_status = -1;
            break;
        }
    }
    for (const processlist& p : u.plist) qn::wake_at(p.deadline);
}

int process_last_status() { return P().last_status; }

void process_scrub(int c) {
    for (processlist& p : P().plist)
        if (p.chan == c) {
            p.chan = kNoChan;
            p.callback = nullptr;
        }
}

int process_count() { return static_cast<int>(P().plist.size()); }

int virus_start(int c, const char* command, const char* vfile, const char* from, const char* rcpt,
                virus_donefn done) {
    ProcessUnit& u = P();
    for (const ScanRecord& s : u.scanlist)
        if (s.chan == c) {
            XMSG(4, " in=%02d: *** Error *** Got a virus scan request for busy channel", c);
            return 0;
        }
    std::vector<std::string> words;
    const std::string cmd = command ? command : "";
    if (process_split(cmd, kScannerCmdMax, words) < 0) {
        XMSG(4, " in=%02d: Unbalanced quotes in virus scanner command %s", c,
             qn::printable(cmd).c_str());
        return 0;
    }
    if (words.empty()) return 0;
    const std::string file = vfile ? vfile : "";
    bool macro = false;
    for (std::string& w : words) {
        if (w == "$FILE$" || w == "$FILE") {
            w = file;
            macro = true;
        } else if (w == "$MESSAGE$" || w == "$MESSAGE") {
            w = qn::file_tmp(c);
            macro = true;
        }
    }
    if (!macro && words.size() < kProcessWords) words.push_back(file);
    if (words.size() > kProcessArgs + 1) words.resize(kProcessArgs + 1);
    std::vector<std::string> env = {std::string("MAILFROM=") + (from ? from : ""),
                                    std::string("RCPTTO=") + (rcpt ? rcpt : "")};
    qn::ChildStart st;
    const pid_t pid = start_child(words, env, st);
    if (pid <= 0) {
        XMSG(4, " in=%02d: *** Error *** Could not create child process %s (%s: %s)", c,
             qn::printable(joined(words)).c_str(), qn::child_step_name(st.failed),
             strerror(st.err));
        return 0;
    }
    u.scanlist.push_front(ScanRecord{static_cast<int>(pid), c, file, deadline_from_now(), done});
    XMSG(1, " in=%02d: Successfully spawned virus scanner pid %d, command %s", c,
         static_cast<int>(pid), qn::printable(joined(words)).c_str());
    return 1;
}

int virus_isalive(int, int pid) { return qn::child_alive(pid) ? 1 : 0; }

void virus_checkall() {
    ProcessUnit& u = P();
    bool found = true;
    while (found) {
        found = false;
        for (auto it = u.scanlist.begin(); it != u.scanlist.end(); ++it) {
            int status = -1;
            if (qn::child_alive(it->pid, &status)) continue;
            const ScanRecord done = *it;
            u.scanlist.erase(it);
            found = true;
            if (done.chan == kNoChan) break;
            for (auto j = u.scanlist.begin(); j != u.scanlist.end();)
                j = j->chan == done.chan ? u.scanlist.erase(j) : std::next(j);
            if (done.done) done.done(done.chan, done.file, status);
            break;
        }
    }
    const long long now = qn::clock_ms();
    for (bool again = true; again;) {
        again = false;
        for (auto it = u.scanlist.begin(); it != u.scanlist.end(); ++it) {
            if (it->deadline > now) continue;
            const ScanRecord done = *it;
            u.scanlist.erase(it);
            stop_overdue(done.chan, done.pid, "virus scanner");
            again = true;
            if (done.chan != kNoChan && done.done) done.done(done.chan, done.file, kKilledStatus);
            break;
        }
    }
    for (const ScanRecord& r : u.scanlist) qn::wake_at(r.deadline);
}

void process_kill_now() { qn::child_kill_now(qn::CHILD_OTHER); }

void virus_scrub(int c) {
    for (ScanRecord& s : P().scanlist)
        if (s.chan == c) s.chan = kNoChan;
}

int virus_count() { return static_cast<int>(P().scanlist.size()); }

}  // namespace mta
