// burstjob.cpp - the children that make the disk work of a login.
//
// Owns the running children, one per channel at most: the pipe each one
// answers on (in the poll set through spawn_watch), its process id (handed
// to the reaper once it answered), and what the login does with the
// answer.  The child is a copy of the server at the moment of the fork: it
// closes every client socket and the listener first (a connection the
// server closes must not stay open in it, nor the port), runs the store's
// own code on the session record it inherited, writes one line and leaves
// with _exit (the server's exit handlers belong to the server); it is
// killed when the server ends first.  Besides a login's disk work, any
// other work can be given to such a child (child_start): a conversion, the
// copies of a compaction, a manager command.
#include "quarnbox/burstjob.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/drop.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/paths.h"
#include "quarnbox/schan.h"
#include "quarnbox/spawn.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/binidx.h"
#include "store/bull.h"
#include "store/burst.h"
#include "store/compact.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/strutil.h"
#include "store/uinfo.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using store::pop3chan;
using namespace store;  // S_ and I_ values

constexpr std::size_t kAnswerMax = 1024;

struct Job {
    int chan = -1;
    uint32_t gen = 0;
    pid_t pid = -1;
    int fd = -1;
    BurstKind kind = BurstKind::login;
    std::string user;
    bool all_users = false;
    std::string line;
    // Work of another kind than a login's (no session waits for it in
    // S_SLVWAIT): what its child says for a client, and its answer.
    bool other = false;
    std::function<void(const std::string&)> said;
    std::function<void(const std::string&)> done;
};

// Work of other kinds is kept under keys of its own: its channel (if any)
// may serve a login meanwhile.
constexpr int kOtherKey = MAX_CHANS;
int other_serial = 0;

std::map<int, Job>& jobs() {
    static std::map<int, Job> j;
    return j;
}

bool to_slave(const pop3chan& p) {
    return schan_enabled() && (p.dropsize >= qn::qnc_bget(qn::C_SLAVE_BURST_SIZE) ||
                               (store::do_maildir() && p.maildir_msgs > 0));
}

// The child's part: the answer line.
std::string work(pop3chan& p, BurstKind kind, const BurstPrep& prep) {
    qn::qnc_set_did(p.did);
    if (prep.new_user) {
        const std::string inf = inf_path(p);
        log_debug("writing _inf file %s with hbna %d", inf.c_str(), prep.hbna);
        store::uinfo_set(inf, "hbna", std::to_string(prep.hbna));
        store::uinfo_owner(p.uid, p.gid, inf);
    }
    if (!prep.old_drop.empty()) {
        log_debug("concatenating old drop file {%s} onto {%s}", prep.old_drop.c_str(),
                  p.drop_dir.c_str());
        concatenate(p.drop_dir + qn::qnc_get(qn::C_DROP_EXT),
                    prep.old_drop + qn::qnc_get(qn::C_DROP_EXT));
    }
    if (kind == BurstKind::after_slave) {
        // The slave stored the drop: only a new bulletin needs a new check;
        // what arrived meanwhile waits for the next login.
        p.dropsize = 0;
        p.maildir_msgs = 0;
        if (store::bull_check(p)) store::mdrop_check(p, store::DropLock::wait);
    } else {
        const int dr = store::mdrop_check(p, store::DropLock::wait);
        if (dr == -2) return "locked";
        if (dr != 0) return "check";
        if (kind == BurstKind::login && to_slave(p)) {
            p.mf.close();
            return "slave " + std::to_string(p.dropsize) + " " + std::to_string(p.maildir_msgs);
        }
    }
    std::string reason;
    if (!store::mdrop_burst(p, &reason)) {
        for (char& ch : reason)
            if (ch == '\n' || ch == '\r') ch = ' ';
        return "fail " + reason;
    }
    if (qn::qnc_true(qn::M_QUOTA_FIX)) {
        log_info("Resetting user quota usage to 0 %s\n", p.user.c_str());
        store::uinfo_set(inf_path(p), "used", "0");
        store::uinfo_owner(p.uid, p.gid, inf_path(p));
    }
    std::ostringstream out;
    out << "ok " << (p.msgs_loaded ? 1 : 0) << " " << p.crlf_stored << " " << p.hbna << " "
        << p.mhbna << " " << p.clean << " " << p.dropsize;
    return out.str();
}

int& child_fd() {
    static int fd = -1;
    return fd;
}

// The child's log lines go to the server, which writes them into its own
// log (the files, their rotation and the log echo stay the server's).
void child_sink(int level, const char* text) {
    std::string line = "L" + std::to_string(level) + " ";
    for (const char* q = text; *q && line.size() < kAnswerMax - 2; ++q)
        line += (*q == '\n' || *q == '\r') ? ' ' : *q;
    line += '\n';
    if (write(child_fd(), line.data(), line.size()) < 0) {
        // The server is gone: nobody reads the line.
    }
}

[[noreturn]] void child(int fd, const std::function<std::string()>& work) {
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    child_fd() = fd;
    store::log_set_sink(child_sink);
    // Nothing of the server's connections stays open in here.
    for (int i = 0; i < tcp_nchan(); ++i) {
        PopChan& ch = tcp_chan(i);
        if (ch.sock >= 0) close(ch.sock);
    }
    if (tcp_listener() >= 0) close(tcp_listener());
    const std::string did = work();
    const std::string answer = "= " + did.substr(0, kAnswerMax - 4) + "\n";
    const ssize_t w = write(fd, answer.data(), answer.size());
    _exit(w == static_cast<ssize_t>(answer.size()) ? 0 : 1);
}

// The end of a login whose mailbox is loaded.
void logged_in(int c, BurstKind kind) {
    pop3chan& p = pchan(c);
    listing_forget(c);
    if (kind == BurstKind::after_slave) {
        tcp_write_t(c, "+OK burst ok %s has %d msgs", store::vdm(p.user).c_str(), p.nmsgs);
        log_debug("slave burst: for %s ok", p.user.c_str());
    } else {
        tcp_write_t(c, "+OK %s has %d mail messages", store::vdm(p.user).c_str(), p.nmsgs);
    }
    access_add(c);
    p.state = S_TRANS;
    p.incmd = I_NONE;
    tcp_set_state(c, T_NEXTCMD);
    inc_gcons();
}

void refuse(int c, pop3chan& p) {
    p.state = S_AUTH2;
    p.incmd = I_NONE;
    tcp_set_state(c, T_NEXTCMD);
}

// The answer of a child, for the session still waiting for it.
void finish(Job& j) {
    const int c = j.chan;
    pop3chan& p = pchan(c);
    setchan(c);
    std::istringstream in(j.line);
    std::string word;
    in >> word;
    if (word == "locked") {
        // The delivery side holds the drop file: the login tries again.
        p.state = S_LCKWAIT;
        p.incmd = I_PASS;
        tcp_set_state(c, T_INCMD);
        tcp_retry_at(c, qn::clock_ms() + kLockRetrySeconds * 1000);
        return;
    }
    if (word == "check") {
        const char* msg =
            "-ERR problem with open or lock of your mail file - maildrop failed check";
        tcp_write_s(c, "%s", store::lang_reply(msg).c_str());
        log_info("Failed maildrop check for user %s, problem was not due to locking.",
                 p.user.c_str());
        log_info("Informed user: '%s'", store::lang_reply(msg).c_str());
        inc_bcons(BadCon::maildrop);
        refuse(c, p);
        return;
    }
    if (word == "slave") {
        in >> p.dropsize >> p.maildir_msgs;
        if (schan_que(c)) {
            p.state = S_SLVWAIT;
            tcp_set_state(c, T_INCMD);
            return;
        }
        if (!burst_start(c, BurstKind::login_here)) {
            tcp_write_t(c, "-ERR error bursting mail file: %s", "no process for the burst");
            inc_bcons(BadCon::burst);
            refuse(c, p);
        }
        return;
    }
    int loaded = 0;
    if (word == "ok") {
        in >> loaded >> p.crlf_stored >> p.hbna >> p.mhbna >> p.clean >> p.dropsize;
        store::fill_user_encoded(p);
        if (loaded && !store::load_store(p)) {
            word = "fail";
            j.line = "fail failed to load indexes into memory for user " + p.user;
        }
    }
    if (word != "ok") {
        std::string reason = j.line.size() > 5 ? j.line.substr(5) : "burst process ended";
        if (j.kind == BurstKind::after_slave) {
            tcp_write_t(c, "-ERR external burst error: %s", reason.c_str());
            // The slave whose work did not hold is stopped, unless it has
            // taken another request meanwhile.
            if (schan_slot_state(p.slavechan) == SLV_IDLE) schan_kill(p.slavechan);
        } else
            tcp_write_t(c, "-ERR error bursting mail file: %s", reason.c_str());
        inc_bcons(BadCon::burst);
        refuse(c, p);
        return;
    }
    logged_in(c, j.kind);
}

}  // namespace

namespace {

// Forks the child of a job: the pipe's read end, or -1.
int fork_child(const std::string& user, const std::function<std::string()>& work, pid_t& pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_error("burst_start: can't make a pipe for %s: %s", user.c_str(), std::strerror(errno));
        return -1;
    }
    flush_log();
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
        log_error("burst_start: can't fork for %s: %s", user.c_str(), std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // A child does not outlive the server: a server started again must
        // not find one still at work on a store (its end is a crash, which
        // every step of the store is made to survive).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        child(fds[1], work);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    spawn_watch(fds[0], true);
    return fds[0];
}

}  // namespace

int child_start(ChildWork w) {
    pid_t pid = -1;
    const int fd = fork_child(w.user.empty() ? "the server" : w.user, w.work, pid);
    if (fd < 0) return 0;
    Job j;
    j.pid = pid;
    j.fd = fd;
    j.user = w.user;
    j.all_users = w.all_users;
    j.other = true;
    j.said = std::move(w.said);
    j.done = std::move(w.done);
    other_serial = (other_serial + 1) % 1000000;
    jobs()[kOtherKey + other_serial] = std::move(j);
    return 1;
}

void child_say(const std::string& line) {
    std::string out = "S ";
    for (const char ch : line) {
        if (out.size() >= kAnswerMax - 2) break;
        out += (ch == '\n' || ch == '\r') ? ' ' : ch;
    }
    out += '\n';
    if (write(child_fd(), out.data(), out.size()) < 0) {
        // The server is gone: nobody reads the line.
    }
}

int burst_quick(int c, const BurstPrep& prep) {
    pop3chan& p = pchan(c);
    if (prep.new_user || !prep.old_drop.empty() || qn::qnc_true(qn::M_QUOTA_FIX)) return 0;
    qn::qnc_set_did(p.did);
    if (!store::mdrop_quiet(p)) return 0;
    if (std::strstr(qn::qnc_get_list(qn::M_POP_EVENT_LOG), "burst"))
        log_info("%s Noburst of %d msgs", p.user.c_str(), p.nmsgs);
    else
        log_debug("%s Noburst of %d msgs", p.user.c_str(), p.nmsgs);
    logged_in(c, BurstKind::login);
    return 1;
}

int burst_start(int c, BurstKind kind, const BurstPrep& prep) {
    pop3chan& p = pchan(c);
    pid_t pid = -1;
    const int fd = fork_child(
        p.user,
        [c, kind, prep]() {
            qn::qnc_set_did(pchan(c).did);
            return work(pchan(c), kind, prep);
        },
        pid);
    if (fd < 0) return 0;
    // The child has the drop file now; the session's copy is not used.
    p.mf.close();
    Job j;
    j.chan = c;
    j.gen = tcp_chan_gen(c);
    j.pid = pid;
    j.fd = fd;
    j.kind = kind;
    j.user = p.user;
    jobs()[c] = std::move(j);
    p.state = S_SLVWAIT;
    p.incmd = I_BURST;
    tcp_set_state(c, T_INCMD);
    return 1;
}

int convert_start(int c, bool close_first) {
    pop3chan& p = pchan(c);
    const bool hbna = close_first && p.mhbna;
    auto locks = std::make_shared<SessionLocks>();
    ChildWork w;
    w.user = p.user;
    w.work = [c, close_first, hbna]() -> std::string {
        pop3chan& q = pchan(c);
        qn::qnc_set_did(q.did);
        if (close_first) {
            // What the quiet close of USER writes, then the conversion.
            int n = 0;
            const bool moved = std::any_of(q.msgs.begin(), q.msgs.end(),
                                           [](const store::msgrec& m) { return m.deleted == -1; });
            if (!q.clean && moved && q.msgs_loaded && q.bins_loaded) store::write_back(q, &n);
            if (n) log_info("%d bins compacted\n", n);
            if (hbna) {
                const std::string inf = inf_path(q);
                store::uinfo_set(inf, "hbna", std::to_string(q.hbna));
                store::uinfo_owner(q.uid, q.gid, inf);
            }
        }
        return cmd_drop(q, 0) ? "ok" : "fail conversion";
    };
    const std::string user = p.user;
    w.done = [locks, user](const std::string& answer) {
        if (answer != "ok")
            log_error("conversion of %s back to its drop file failed", user.c_str());
        login_release_taken(*locks);
    };
    if (!child_start(std::move(w))) return 0;
    *locks = login_take_locks(c, p.drop_dir);
    return 1;
}

bool burst_running(int c) { return c >= 0 && c < MAX_CHANS && jobs().count(c) != 0; }

bool burst_user_busy(const std::string& user) {
    for (const auto& [c, j] : jobs())
        if (j.all_users || (!j.user.empty() && j.user == user)) return true;
    return false;
}

int burst_jobs() { return static_cast<int>(jobs().size()); }

void burst_poll() {
    for (auto it = jobs().begin(); it != jobs().end();) {
        Job& j = it->second;
        bool done = false;
        char buf[4096];
        bool answered = false;
        // A bounded share of the child's output per pass: the loop goes on.
        for (int reads = 0; reads < 16 && !answered; ++reads) {
            const ssize_t n = read(j.fd, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    done = true;
                break;
            }
            j.line.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while (!answered && (nl = j.line.find('\n')) != std::string::npos) {
                std::string one = j.line.substr(0, nl);
                j.line.erase(0, nl + 1);
                if (one.compare(0, 2, "= ") == 0) {
                    j.line = one.substr(2);
                    answered = true;
                } else if (one.size() >= 2 && one[0] == 'S' && one[1] == ' ') {
                    if (j.said) {
                        setchan(j.chan);
                        j.said(one.substr(2));
                    }
                } else if (one.size() > 3 && one[0] == 'L') {
                    setchan(j.chan);
                    const std::string text = one.substr(3);
                    switch (one[1]) {
                        case '0':
                            log_error("%s", text.c_str());
                            break;
                        case '1':
                            log_info("%s", text.c_str());
                            break;
                        default:
                            log_debug("%s", text.c_str());
                            break;
                    }
                }
            }
            if (!answered && j.line.size() > kAnswerMax) j.line.clear();
        }
        const std::size_t nl = answered ? 0 : std::string::npos;
        if (answered)
            done = true;
        else if (done)
            j.line.clear();
        if (!done) {
            ++it;
            continue;
        }
        spawn_watch(j.fd, false);
        close(j.fd);
        spawn_forget(j.pid);
        (void)nl;
        Job mine = std::move(j);
        it = jobs().erase(it);
        if (mine.other) {
            if (mine.done) mine.done(mine.line);
            setchan(-3);
            continue;
        }
        if (!tcp_isopen(mine.chan) || tcp_chan_gen(mine.chan) != mine.gen) {
            log_error("burst of %s done for a client that has gone", mine.user.c_str());
            continue;
        }
        finish(mine);
        setchan(-3);
    }
}

void burst_drain(int ms) {
    const long long end = qn::clock_ms() + ms;
    while (!jobs().empty() && qn::clock_ms() < end) {
        std::vector<pollfd> fds;
        for (const auto& [c, j] : jobs()) fds.push_back({j.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 50);
        burst_poll();
    }
}

}  // namespace pop
