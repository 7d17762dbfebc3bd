// process.cpp - what becomes of an accepted message's recipients
// (cmd_process, see deliver.h).
//
// Each message in delivery is a job that keeps what it needs of its
// channel: a copy of the recipient chain, the envelope and header facts,
// and an open descriptor of the message file, so that neither a closed
// connection nor a new message on the same channel number can change what
// it delivers.  The queue writer reads the message through that descriptor
// (its /proc name) for the same reason.  A job moves through its phases
// from the loop's passes: the queue writes it waits for come back through
// their callbacks, its mailbox writers (drop.h) through the sync pool, its
// retries through the clock's wake-up marks.  Its end is told to the
// channel from the background pass, never from inside cmd_process.
//
// Owns the table of jobs, keyed by a serial number that is also their
// requester id at the queue.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/drop.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/delivery/program.h"
#include "quarnmta/engine/oneline.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
constexpr int kJobIdBase = 2000000;  // queue requester ids of jobs: this plus the serial

constexpr const char* kFailDrop = "500 Error while writing to dropfile";
constexpr const char* kFailSpecial = "450 Error while writing to dropfile";
constexpr const char* kFailDropMax = "500 Recipient exceeded dropfile size quota";
constexpr const char* kFailQuota = "500 Recipient exceeded email quota";
constexpr const char* kFailMaxmsg = "500 Message exceeded recipient's max message size";

enum class Kind { SKIP, BOMB, REMOTE, MAILBOX, PROGRAM, FILE_TARGET };
enum class Outcome { PENDING, QUEUED, DELIVERED, REFUSED, REQUEUE };
// EARLY: the client is answered while delivery programs still run.
enum class Phase { QUEUE, LOCAL, EARLY, REQUEUE, FINISH, COMPLETE };

struct Rcpt {
    fwddata f;
    Kind kind = Kind::SKIP;
    Outcome out = Outcome::PENDING;
    int code = DLV_OK;
    // a mailbox or file
    std::string drop, to, dest, address, target;
    std::string own;  // the address a requeue goes to
    int uid = 0, gid = 0;
    bool maildir = false;
    bool admin_file = false;  // a file target the administrator named
    int queue_rty = -1;       // the queue's attempts so far (its own connection), -1 none
    int attempts = 0;         // of a requeue: the attempt this one was
    bool requeued = false;    // its requeue pair is written (held)
    std::vector<int> prov;    // a running program's pair, written for the early answer
    std::unique_ptr<DropWrite> w;
    int tries = 0;
    long long first_ms = 0;
    long long retry_at = 0;
    int pid = 0;  // a program's, while it runs
};

struct Job {
    int serial = 0;
    int c = 0;
    uint32_t gen = 0;
    bool orphan = false;
    // The message file: the channel's kept descriptor, lent while the job
    // is the channel's, or one of the job's own (msg).
    int msgfd = -1;
    long long msglen = -1;  // its length when known
    Fd msg;
    std::string msgname;  // the channel's message file
    std::string qpath;    // what the queue writer opens: the same file
    std::string revpath, qrevpath, helo, envid, msgid, authuser, ipnum;
    int bitflags = 0, ctstate = 0, rblaction = 0, msgsize = 0;
    bool chain_empty = true;
    std::vector<Rcpt> r;
    Phase phase = Phase::QUEUE;
    bool issued = false;  // the phase's queue writes are made
    int qwaiting = 0;
    bool qfailed = false;
    std::vector<int> nums;
    size_t next = 0;
    int result = 1;
    int last_refusal = 0;
    // the queue's own connection handing mail for our domains back to us
    bool handback = false;
    int handback_out = -1;
    long long started_ms = 0;
    bool answered = false;      // the client has had its reply (programs still ran)
    bool early_failed = false;  // the pairs for an early answer could not be written
    bool prov_failed = false;
    int committed = 0;  // pairs that joined the queue before the end
};

struct ProcessUnit {
    std::map<int, std::unique_ptr<Job>> jobs;
    int serial = 0;
    int proc_fd = -1;  // whether /proc/self/fd names descriptors (-1 not known yet)
};

// Never destroyed: a delivery still under way when the process ends (its
// writers' table among them) must not be torn down in pieces by the exit.
ProcessUnit& P() {
    static ProcessUnit& p = *new ProcessUnit;
    return p;
}

bool list_matches(int id, const std::string& text) {
    for (int i = 0, n = qn::qnc_n(id); i < n; i++) {
        const char* v = qn::qnc_sgetn(id, i);
        if (v[0] && qn::lib_matchaddr(v, text)) return true;
    }
    return false;
}

OnelineMsg oneline_of(const Job& j) {
    OnelineMsg m;
    m.revpath = j.revpath;
    m.size = j.msgsize;
    m.msgid = j.msgid;
    m.ipnum = j.ipnum;
    m.auth = j.authuser;
    return m;
}

std::string stripped(std::string s) {
    qn::strip_brackets(s);
    return s;
}

// The name under which the queue writer opens the job's message file:
// its descriptor's, which stays this message whatever happens to the name.
bool proc_names() {
    ProcessUnit& p = P();
    if (p.proc_fd < 0) p.proc_fd = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return p.proc_fd == 1;
}

std::string queue_name(const Job& j) {
    if (proc_names() && j.msgfd >= 0) return "/proc/self/fd/" + std::to_string(j.msgfd);
    return j.msgname;
}

// tag 0: a write of the message's own pairs; k + 1: the pair written in
// advance for recipient k (a delivery program still running).
void on_queued(int id, uint32_t tag, int result, const std::vector<int>& numbers) {
    auto& jobs = P().jobs;
    auto it = jobs.find(id - kJobIdBase);
    if (it == jobs.end()) return;
    Job& j = *it->second;
    if (j.qwaiting > 0) j.qwaiting--;
    qn::wake_now();
    if (tag > 0 && tag <= j.r.size()) {
        if (result < 0)
            j.prov_failed = true;
        else
            j.r[tag - 1].prov.insert(j.r[tag - 1].prov.end(), numbers.begin(), numbers.end());
        return;
    }
    if (result < 0)
        j.qfailed = true;
    else
        j.nums.insert(j.nums.end(), numbers.begin(), numbers.end());
}

// One queue write of the job, held until the message is settled.
void queue_batch(Job& j, fwdchain& batch, uint32_t tag = 0) {
    QueAddRequest q;
    const std::string tmp = queue_name(j);
    q.tmpfile = tmp.c_str();
    q.fd = j.msgfd;
    q.domain = j.helo.c_str();
    q.revpath = j.qrevpath.c_str();
    q.flags = j.bitflags;
    q.envid = j.envid.empty() ? nullptr : j.envid.c_str();
    q.xmsgid = j.msgid.empty() ? nullptr : j.msgid.c_str();
    q.hold = true;
    q.fn = on_queued;
    q.id = kJobIdBase + j.serial;
    q.gen = tag;
    const int n = que_add_async(q, batch);
    if (n > 0)
        j.qwaiting++;
    else if (n == -1 && tag == 0)
        j.qfailed = true;
    else if (n == -1)
        j.prov_failed = true;
}

fwddata queue_record(const fwddata& f, const std::string& path) {
    fwddata q;
    q.path = path;
    q.orcpt = f.orcpt;
    q.flags = f.flags;
    q.uinfo = "None";
    return q;
}

// The attempt a delivery that failed for now was: the first, or on the
// queue's own connection the one after those the queue made.
int attempt_of(const Rcpt& x) { return (x.queue_rty > 0 ? x.queue_rty : 0) + 1; }

// A delivery that failed for now, as the queue keeps it: under the
// recipient's own address, with the attempt it was, due a retry interval
// after now.
fwddata requeue_record(const Rcpt& x) {
    fwddata q = queue_record(x.f, "<" + x.own + ">");
    q.rty = x.attempts > 0 ? x.attempts : attempt_of(x);
    q.time = static_cast<int>(qn::clock_now());
    return q;
}

// The recipient's own address for a requeue: the name the resolution
// recorded when it holds a domain; a bare name stands for the RCPT address
// when that names it (a user of a virtual domain stays one), else for the
// primary domain's user.
std::string own_address(std::string name, const std::string& rcpt) {
    qn::strip_brackets(name);
    if (name.find('@') != std::string::npos) return name;
    std::string r = rcpt;
    qn::strip_brackets(r);
    const size_t at = r.rfind('@');
    if (!name.empty() && at == name.size() && strncasecmp(r.c_str(), name.c_str(), at) == 0)
        return r;
    if (name.empty()) return r;
    return name + "@" + qn::lib_domainname();
}

// The remote recipients: one batch for every domain that is not suspended,
// then one per suspended domain.  An empty batch is not written.
void issue_remote(Job& j) {
    std::vector<Rcpt*> rest;
    fwdchain first;
    for (Rcpt& x : j.r) {
        if (x.kind != Kind::REMOTE) continue;
        if (cmd_suspended(qn::path_next(x.f.path.c_str())))
            rest.push_back(&x);
        else
            first.push_front(queue_record(x.f, x.f.path));
    }
    if (!first.empty()) queue_batch(j, first);
    while (!rest.empty() && !j.qfailed) {
        const std::string dom = qn::path_next(rest.front()->f.path.c_str());
        fwdchain batch;
        std::vector<Rcpt*> left;
        for (Rcpt* x : rest) {
            if (strcasecmp(qn::path_next(x->f.path.c_str()), dom.c_str()) == 0)
                batch.push_front(queue_record(x->f, x->f.path));
            else
                left.push_back(x);
        }
        queue_batch(j, batch);
        rest.swap(left);
    }
    for (Rcpt& x : j.r)
        if (x.kind == Kind::REMOTE) x.out = Outcome::QUEUED;
}

// The delivery information of one local recipient, decoded.
void decode_local(Job& j, Rcpt& x) {
    const std::string& u = x.f.uinfo;
    XMSG(1, " in=%02d: cmd_deliver uinfo=(%s)", j.c, u.c_str());
    if (strncasecmp(u.c_str(), "xspecial", 8) != 0) {
        std::string fwdfile;
        user_decode(u, x.to, x.drop, fwdfile, x.uid, x.gid);
        XMSG(1, " in=%02d: drop file (%s)", j.c, x.drop.c_str());
        if (x.drop.find('/') == std::string::npos) {
            std::string base = qn::qnc_sgetn(qn::M_DROP_PATH, 0);
            if (!base.empty() && base.back() != '/') base += '/';
            x.drop = base + x.drop;
        }
        x.dest = x.to.find('@') != std::string::npos ? x.to : x.to + "@" + qn::lib_domainname();
        if ((qn::qnc_true(qn::M_LOWERCASE_USERNAME) || qn::qnc_true(qn::M_LOWERCASE_DROPFILE)) &&
            x.drop.find_first_of("/\\") != std::string::npos) {
            size_t from = x.drop.find_last_of('/');
            size_t bs = x.drop.find('\\', from == std::string::npos ? 0 : from);
            if (bs != std::string::npos) from = bs;
            for (size_t i = from + 1; i < x.drop.size(); i++)
                x.drop[i] = qn::ascii_lower(x.drop[i]);
        }
        x.maildir = qn::qnc_true(qn::M_USE_MAILDIR) != 0;
        x.own = own_address(x.f.path, x.f.rcpt);
        x.kind = Kind::MAILBOX;
        return;
    }
    XMSG(1, " in=%02d: found special delivery", j.c);
    // "xspecial <address> <uid>/<gid> <target>|<domain>"
    std::string rest = u.size() > 9 ? u.substr(9) : "";
    size_t b = rest.find(' ');
    std::string addr = rest.substr(0, b);
    if (!addr.empty() && addr.front() == '<') addr.erase(0, 1);
    if (!addr.empty() && addr.back() == '>') addr.pop_back();
    x.address = addr;
    rest = b == std::string::npos ? "" : rest.substr(b + 1);
    b = rest.find(' ');
    std::string ids = rest.substr(0, b);
    x.uid = atoi(ids.c_str());
    size_t slash = ids.find('/');
    x.gid = slash == std::string::npos ? x.uid : atoi(ids.c_str() + slash + 1);
    rest = b == std::string::npos ? "" : rest.substr(b + 1);
    if (!rest.empty() && rest.front() == '|') {
        x.target = rest.substr(1);
        x.kind = Kind::PROGRAM;
        // Where a program asks for the message again, the queue brings it
        // back to the address the program stands for.
        x.dest = own_address(addr, x.f.rcpt);
        x.own = x.dest;
    } else {
        size_t bar = rest.rfind('|');
        x.target = bar == std::string::npos ? rest : rest.substr(0, bar);
        x.kind = Kind::FILE_TARGET;
        // A target of the administrator's own files carries no user of its
        // own (the alias files'); a user's forward file names its user.
        x.admin_file = x.uid == 0;
        // A file is written as the user the resolution named, never as root.
        cmd_unprivileged(x.uid, x.gid);
    }
}

// Sorts the recipients and makes the mail-bomb check.
void classify(Job& j) {
    const std::string rev = stripped(j.revpath);
    for (Rcpt& x : j.r) {
        if (x.f.cur == 1) {
            x.kind = Kind::SKIP;
            continue;
        }
        x.f.rty = 0;
        const std::string path = stripped(x.f.path);
        if (path.empty() || path[0] != '/') {
            const bool exempt = list_matches(qn::M_BOMB_EXCEPTION_FROM, rev) ||
                                list_matches(qn::M_BOMB_EXCEPTION_TO, path) ||
                                list_matches(qn::M_BOMB_EXCEPTION_IP, j.ipnum);
            if (!exempt && bomb_cacheadd(path.c_str(), rev.c_str()) == 0) {
                XMSG(4, " in=%02d: Detected possible mailbomb from %s to %s", j.c, rev.c_str(),
                     path.c_str());
                bomb_hit(j.c, rev.c_str(), path.c_str(), j.msgfd);
                x.kind = Kind::BOMB;
                continue;
            }
        }
        if (x.f.uinfo.empty())
            x.kind = Kind::REMOTE;
        else
            decode_local(j, x);
    }
}

void refuse(Job& j, Rcpt& x, int code, const char* text) {
    x.out = Outcome::REFUSED;
    x.code = code;
    x.f.rty = 1;
    x.f.uinfo = text;
    j.last_refusal = code;
    oneline_write(code == DLV_FAIL ? OL_FILEERR : OL_QUOTAHIT, oneline_of(j), x.f.path, x.f.rcpt);
}

void delivered(Job& j, Rcpt& x) {
    x.out = Outcome::DELIVERED;
    x.f.rty = 0;
    if (!oneline_write(OL_DELIVER, oneline_of(j), x.f.path, x.f.rcpt))
        XMSG(5, " in=%02d: Local delivery from %s to %s", j.c, stripped(j.revpath).c_str(),
             stripped(x.f.path).c_str());
}

// A delivery that cannot be made for now: the queue retries it.  On the
// queue's own connection the attempts count on from the queue's, and one
// that reaches the attempt limit is refused (final, the sender hears of it).
void requeue(Job& j, Rcpt& x, const char* final_text) {
    const int attempts = attempt_of(x);
    if (x.queue_rty >= 0 && attempts >= que_attempt_limit()) {
        XMSG(4, " in=%02d: Delivery to %s failed for now at attempt %d: given up", j.c,
             x.own.c_str(), attempts);
        refuse(j, x, DLV_FAIL, final_text);
        return;
    }
    x.out = Outcome::REQUEUE;
    x.attempts = attempts;
    x.f.state = FwdState::RETRY;
    oneline_write(OL_FILEERR, oneline_of(j), x.f.path, x.f.rcpt);
    XMSG(4, " in=%02d: Delivery to %s failed for now (attempt %d); queued for another try", j.c,
         x.own.c_str(), attempts);
}

DropRequest drop_request(const Job& j, const Rcpt& x) {
    DropRequest q;
    q.revpath = j.revpath.empty() ? "<>" : j.revpath;
    q.rcpt = x.f.rcpt;
    q.msgfd = j.msgfd;
    q.msglen = j.msglen;
    q.msgname = j.msgname;
    q.uid = x.uid;
    q.gid = x.gid;
    if (x.kind == Kind::FILE_TARGET) {
        q.mailpath = x.target;
        q.isdrop = false;
    } else {
        q.mailpath = x.drop;
        q.to = x.to;
        q.actual_dest = x.dest;
        q.aquota = x.f.quota;
        q.amaxmsg = x.f.maxmsg;
        q.doarchive = x.f.archive != 0;
    }
    q.admin_file = x.admin_file;
    q.lock_until = x.first_ms + static_cast<long long>(kDeliverTries - 1) * kDeliverRetryMs;
    return q;
}

// What a finished writer says of its recipient.  False when it is to be
// tried again.
bool writer_done(Job& j, Rcpt& x, const DropStep& s) {
    x.w.reset();
    const bool special = x.kind == Kind::FILE_TARGET;
    const std::string& where = special ? x.target : x.drop;
    switch (s.result) {
        case DLV_OK:
            if (x.tries > 1)
                XMSG(1, " in=%02d: Delivery attempt %d to %s succeeded", j.c, x.tries - 1,
                     where.c_str());
            delivered(j, x);
            return true;
        case DLV_DROPMAX:
            refuse(j, x, s.result, kFailDropMax);
            return true;
        case DLV_QUOTA:
            refuse(j, x, s.result, kFailQuota);
            return true;
        case DLV_MAXMSG:
            refuse(j, x, s.result, kFailMaxmsg);
            return true;
        default:
            break;
    }
    if (s.retry && !x.maildir && x.tries < kDeliverTries) {
        x.retry_at = qn::clock_ms() + kDeliverRetryMs;
        return false;
    }
    if (s.permanent || special)
        refuse(j, x, DLV_FAIL, special ? kFailSpecial : kFailDrop);
    else
        requeue(j, x, kFailDrop);
    return true;
}

void robot_failed(Job& j, Rcpt& x, int pid, int result);

Rcpt* robot_rcpt(Job& j, int pid) {
    for (Rcpt& x : j.r)
        if (x.kind == Kind::PROGRAM && x.pid == pid && x.out == Outcome::PENDING) return &x;
    return nullptr;
}

// How a program that had the message ended: 0 is a delivery, the
// temporary-failure code asks for the queue, anything else is a failure
// the sender hears of.
void on_robot(int id, int pid, int result) {
    auto it = P().jobs.find(id);
    if (it == P().jobs.end()) return;
    Job& j = *it->second;
    Rcpt* x = robot_rcpt(j, pid);
    if (!x) return;
    x->pid = 0;
    qn::wake_now();
    if (result == 0) {
        XMSG(2, " in=%02d: Robot pid=%d for %s ended well", j.c, pid, x->target.c_str());
        delivered(j, *x);
    } else if (result == kRobotTempFail) {
        XMSG(4, " in=%02d: Robot pid=%d for %s failed for now (status %d)", j.c, pid,
             x->target.c_str(), result);
        requeue(j, *x, "500 Delivery program failed for now too often (status 75)");
    } else if (result == ROBOT_NOSTART) {
        XMSG(4, " in=%02d: Robot pid=%d for %s could not be started", j.c, pid, x->target.c_str());
        refuse(j, *x, DLV_FAIL, kFailSpecial);
    } else {
        robot_failed(j, *x, pid, result);
    }
    // A pair written for it in advance (the client was answered while it
    // ran) is its requeue, or goes.
    if (x->out == Outcome::REQUEUE && !x->prov.empty()) {
        j.nums.insert(j.nums.end(), x->prov.begin(), x->prov.end());
        x->requeued = true;
    } else {
        que_discard(x->prov);
    }
    x->prov.clear();
}

void robot_failed(Job& j, Rcpt& xr, int pid, int result) {
    Rcpt* x = &xr;
    char why[100];
    if (result == ROBOT_KILLED)
        snprintf(why, sizeof why, "500 Delivery program was stopped");
    else if (result == ROBOT_UNFED)
        snprintf(why, sizeof why, "500 Delivery program did not take the message");
    else if (result == ROBOT_LOST)
        snprintf(why, sizeof why, "500 Delivery program ended unseen");
    else
        snprintf(why, sizeof why, "500 Delivery program failed with status %d", result);
    XMSG(4, " in=%02d: Robot pid=%d for %s failed: %s", j.c, pid, x->target.c_str(), why + 4);
    refuse(j, *x, DLV_FAIL, why);
}

// Starts a program recipient; it stays pending until the program ends.
void start_robot(Job& j, Rcpt& x) {
    const std::string name = queue_name(j);
    RobotWatch w;
    w.msgfile = name.c_str();
    w.ip = j.ipnum.c_str();
    w.done = on_robot;
    w.id = j.serial;
    if (cmd_deliver_robot(j.c, x.target.c_str(), x.uid, x.gid, j.revpath.c_str(), x.f.rcpt.c_str(),
                          x.address.c_str(), &w) == 0 &&
        w.pid > 0)
        x.pid = w.pid;
    else
        refuse(j, x, DLV_FAIL, kFailSpecial);
}

// Runs the local deliveries as far as they go; true when all are done.
bool run_local(Job& j) {
    const long long now = qn::clock_ms();
    for (; j.next < j.r.size(); j.next++) {
        Rcpt& x = j.r[j.next];
        if (x.out != Outcome::PENDING) continue;
        if (x.kind == Kind::PROGRAM) {
            if (x.pid == 0) start_robot(j, x);
            continue;
        }
        if (x.kind == Kind::FILE_TARGET && !cmd_file_targets()) {
            refuse(j, x, DLV_FAIL, kFailSpecial);
            continue;
        }
        // A negative id would leave the writer with the server's own
        // identity.
        if (x.kind == Kind::FILE_TARGET && (x.uid < 0 || x.gid < 0)) {
            XMSG(4, " in=%02d: Not writing %s as user %d group %d", j.c, x.target.c_str(), x.uid,
                 x.gid);
            refuse(j, x, DLV_FAIL, kFailSpecial);
            continue;
        }
        if (x.kind != Kind::MAILBOX && x.kind != Kind::FILE_TARGET) continue;
        if (!x.w) {
            if (x.tries > 0 && now < x.retry_at) {
                qn::wake_at(x.retry_at);
                return false;
            }
            if (x.tries == 0) x.first_ms = now;
            if (x.tries > 0)
                XMSG(1, " in=%02d: Delivery attempt %d to %s", j.c, x.tries,
                     (x.kind == Kind::FILE_TARGET ? x.target : x.drop).c_str());
            x.tries++;
            DropRequest q = drop_request(j, x);
            x.w =
                x.maildir && x.kind == Kind::MAILBOX ? cmd_deliver_maildir(q) : cmd_deliver_mail(q);
        }
        if (x.w->syncing()) continue;  // written: the next one may go on
        if (!x.w->ready(now)) {
            if (x.w->due() != qn::kWakeNever) qn::wake_at(x.w->due());
            return false;
        }
        DropStep s = x.w->step();
        if (!s.done) {
            if (x.w->syncing()) continue;
            return false;
        }
        if (!writer_done(j, x, s)) {
            qn::wake_at(x.retry_at);
            return false;
        }
    }
    // Every copy is written; those still syncing, and the programs still
    // running, are waited for.
    bool all = true;
    for (Rcpt& x : j.r) {
        if (x.kind == Kind::PROGRAM && x.out == Outcome::PENDING) all = false;
        if (!x.w) continue;
        if (!x.w->ready(now)) {
            all = false;
            continue;
        }
        DropStep s = x.w->step();
        if (!s.done) {
            all = false;
            continue;
        }
        if (!writer_done(j, x, s)) {
            // Only a copy that was never written is tried again.
            j.next = static_cast<size_t>(&x - j.r.data());
            qn::wake_at(x.retry_at);
            all = false;
        }
    }
    return all;
}

void count(Job& j) {
    MsgCounters& m = msg_counters();
    int ndeliv = 0, nfail = 0;
    for (const Rcpt& x : j.r) {
        if (x.kind != Kind::MAILBOX && x.kind != Kind::PROGRAM && x.kind != Kind::FILE_TARGET)
            continue;
        if (x.out == Outcome::DELIVERED) ndeliv++;
        if (x.out == Outcome::REFUSED) nfail++;
    }
    bool counted = false;
    if (ndeliv > 0) {
        if (j.ctstate > 0) {
            m.totdlv++;
            counted = true;
        }
    } else if (nfail > 0) {
        if (j.ctstate > 0) {
            m.totfail++;
            counted = true;
        }
    }
    if (ndeliv + nfail > 0) j.ctstate = 0;
    const int total = static_cast<int>(j.nums.size()) + j.committed;
    if (total > 0 && (j.ctstate > 0 || counted)) {
        m.totque += total;
        m.totdbl += counted ? total : total - 1;
        j.ctstate = 0;
    }
}

// The message is settled: the held pairs join the queue, the sender hears
// of the refused recipients, the channel's files go.
void finish(Job& j) {
    que_commit(j.nums);
    count(j);
    if (j.rblaction != 2 && !j.chain_empty) {
        fwdchain chain;
        for (auto it = j.r.rbegin(); it != j.r.rend(); ++it) chain.push_front(it->f);
        int n = 0;
        for (auto it = chain.begin(); it != chain.end(); ++it) n++;
        if (n > 1 || j.result != 0) {
            DsnMessage m;
            m.chan = j.c;
            m.envid = j.envid;
            m.bitflags = j.bitflags;
            m.msgfd = j.msgfd;
            cmd_dsn(m, j.qrevpath, chain);
        }
    }
    if (j.last_refusal > 0) j.result = j.last_refusal;
}

// The message cannot be queued: nothing of it stays in the queue, and the
// client is to send it again.
void fail(Job& j) {
    que_discard(j.nums);
    j.nums.clear();
    for (Rcpt& x : j.r) {
        que_discard(x.prov);
        x.prov.clear();
    }
    bool any = false;
    for (const Rcpt& x : j.r) any = any || x.out == Outcome::DELIVERED;
    if (any)
        XMSG(4,
             " in=%02d: *** Error *** Message from %s could not be queued after local deliveries; "
             "the client is asked to send it again",
             j.c, j.revpath.c_str());
    j.result = 0;
}

bool channel_ours(const Job& j) {
    if (j.orphan || j.answered || tcp_chan_gen(j.c) != j.gen || !tcp_isopen(j.c)) return false;
    const CChan* ch = chan_get(j.c);
    return ch && ch->state != C_CLOSED;
}

// On the queue's own connection, when every local delivery failed for now
// (none made, none refused for good), the queue keeps the message: nothing
// of it stays here, and the temporary failure it gets counts the attempt,
// the retry interval and, at the limit, the report, as the queue's rules
// say.  With anything delivered or refused that would repeat it: the
// requeue then counts on from the queue's attempts instead.
bool handback_retry(const Job& j) {
    if (!j.handback || j.answered) return false;
    int later = 0;
    for (const Rcpt& x : j.r) {
        if (x.out == Outcome::DELIVERED || x.out == Outcome::REFUSED) return false;
        if (x.out == Outcome::REQUEUE) later++;
    }
    return later > 0;
}

void retry_later(Job& j) {
    que_discard(j.nums);
    j.nums.clear();
    for (Rcpt& x : j.r) {
        que_discard(x.prov);
        x.prov.clear();
    }
    XMSG(4, " in=%02d: Local delivery failed for now: the queue's own connection tries again", j.c);
    j.result = CP_RETRY;
}

// Only delivery programs are still running (every other recipient is
// settled), and the reply has waited for them as long as it may.
bool programs_overdue(const Job& j, long long now) {
    if (j.answered || j.early_failed || now - j.started_ms < kProgramReplyBoundMs) return false;
    bool any = false;
    for (const Rcpt& x : j.r) {
        if (x.w) return false;
        if (x.out != Outcome::PENDING) continue;
        if (x.kind != Kind::PROGRAM || x.pid == 0) return false;
        any = true;
    }
    return any;
}

// One pair for the deliveries that failed for now and are not queued yet.
void issue_requeues(Job& j) {
    fwdchain batch;
    for (Rcpt& x : j.r)
        if (x.out == Outcome::REQUEUE && !x.requeued) {
            batch.push_front(requeue_record(x));
            x.requeued = true;
        }
    if (!batch.empty()) queue_batch(j, batch);
}

// The reply may not wait for the programs any longer: what the message
// still needs if they ask for it again, and the requeues of the mailboxes
// that failed for now, go to disk first (held like every pair of the
// message), one pair per running program so that each one's end decides
// about its own.
void issue_early(Job& j) {
    issue_requeues(j);
    for (size_t k = 0; k < j.r.size(); k++) {
        Rcpt& x = j.r[k];
        if (x.kind != Kind::PROGRAM || x.out != Outcome::PENDING) continue;
        fwdchain one;
        one.push_front(requeue_record(x));
        queue_batch(j, one, static_cast<uint32_t>(k + 1));
    }
}

// The job goes on without its channel: the message file's descriptor it
// was lent becomes its own.
void adopt_msgfd(Job& j) {
    if (j.msgfd < 0 || j.msg) return;
    if (chan_takemsgfd(j.c, j.msgfd)) j.msg.adopt(j.msgfd);
}

// The client is answered now; the job goes on without its channel, whose
// files are left to it (the job keeps its own descriptor of the message).
void answer_early(Job& j) {
    const bool ours = channel_ours(j);
    j.answered = true;
    int running = 0;
    for (const Rcpt& x : j.r) running += x.kind == Kind::PROGRAM && x.out == Outcome::PENDING;
    XMSG(2, " in=%02d: Answering after %lld ms while %d delivery programs still run", j.c,
         qn::clock_ms() - j.started_ms, running);
    // Promised now: what is queued for the message joins the queue.
    que_commit(j.nums);
    j.committed += static_cast<int>(j.nums.size());
    j.nums.clear();
    if (!ours) return;
    adopt_msgfd(j);
    chan_removefiles(j.c);
    cmd_process_done(j.c, j.gen, j.last_refusal > 0 ? j.last_refusal : 1);
}

// Runs a job as far as it goes.
void run(Job& j) {
    for (;;) {
        switch (j.phase) {
            case Phase::QUEUE:
                if (!j.issued) {
                    j.issued = true;
                    issue_remote(j);
                }
                if (j.qwaiting > 0) return;
                if (j.qfailed) {
                    fail(j);
                    j.phase = Phase::COMPLETE;
                    qn::wake_now();
                    return;
                }
                j.phase = Phase::LOCAL;
                j.issued = false;
                break;
            case Phase::LOCAL: {
                if (run_local(j)) {
                    if (handback_retry(j)) {
                        retry_later(j);
                        j.phase = Phase::COMPLETE;
                        qn::wake_now();
                        return;
                    }
                    j.phase = Phase::REQUEUE;
                    break;
                }
                const long long now = qn::clock_ms();
                if (programs_overdue(j, now)) {
                    j.phase = Phase::EARLY;
                    j.issued = false;
                    break;
                }
                if (!j.answered && !j.early_failed)
                    qn::wake_at(j.started_ms + kProgramReplyBoundMs);
                return;
            }
            case Phase::EARLY:
                if (!j.issued) {
                    j.issued = true;
                    issue_early(j);
                }
                if (j.qwaiting > 0) return;
                j.issued = false;
                if (j.qfailed) {
                    fail(j);
                    j.phase = Phase::COMPLETE;
                    qn::wake_now();
                    return;
                }
                if (j.prov_failed) {
                    // Nothing may be promised that is not on disk: the reply
                    // waits for the programs after all.
                    XMSG(4,
                         " in=%02d: *** Error *** The pairs for an early reply could not be "
                         "queued; the reply waits for the delivery programs",
                         j.c);
                    for (Rcpt& x : j.r) {
                        que_discard(x.prov);
                        x.prov.clear();
                    }
                    j.early_failed = true;
                } else {
                    answer_early(j);
                }
                j.phase = Phase::LOCAL;
                break;
            case Phase::REQUEUE:
                if (!j.issued) {
                    j.issued = true;
                    issue_requeues(j);
                }
                if (j.qwaiting > 0) return;
                if (j.qfailed) {
                    fail(j);
                    j.phase = Phase::COMPLETE;
                    qn::wake_now();
                    return;
                }
                j.phase = Phase::FINISH;
                break;
            case Phase::FINISH:
                finish(j);
                j.phase = Phase::COMPLETE;
                qn::wake_now();
                return;
            case Phase::COMPLETE:
                return;
        }
    }
}

// Tells the channel, when it is still the connection that sent the
// message, and removes its files.
void complete(Job& j) {
    const bool ours = channel_ours(j);
    if (ours) {
        // Emptied, not removed: the connection's next message reuses them.
        XMSG(2, " in=%02d: Removing file %s", j.c, j.msgname.c_str());
        j.msg.reset();
        j.msgfd = -1;
        chan_retirefiles(j.c);
        if (CChan* ch = chan_get(j.c)) ch->txn.ctstate = j.ctstate;
    } else if (j.answered) {
        XMSG(1, " in=%02d: Delivery ended (%d) after its reply", j.c, j.result);
    } else {
        XMSG(1, " in=%02d: Delivery ended (%d) after its connection went", j.c, j.result);
    }
    j.msg.reset();
    if (ours) cmd_process_done(j.c, j.gen, j.result);
}

}  // namespace

void user_decode(const std::string& uinfo, std::string& to, std::string& drop, std::string& fwdfile,
                 int& uid, int& gid) {
    if (std::count(uinfo.begin(), uinfo.end(), '*') != 3) {
        XMSG(3, "*** Error in user_decode *** invalid uinfo\n-----\n%s\n-----", uinfo.c_str());
        to = "error@error";
        drop = "error.msg";
        fwdfile.clear();
        uid = gid = 0;
        return;
    }
    size_t a = uinfo.find('*'), b = uinfo.find('*', a + 1), c = uinfo.find('*', b + 1);
    to = uinfo.substr(0, a);
    drop = uinfo.substr(a + 1, b - a - 1);
    fwdfile = uinfo.substr(b + 1, c - b - 1);
    const std::string last = uinfo.substr(c + 1);
    uid = atoi(last.c_str());
    size_t slash = last.find('/');
    gid = slash == std::string::npos ? uid : atoi(last.c_str() + slash + 1);
}

void path_remove(std::string& path) {
    size_t p = path.find(',');
    if (p == std::string::npos) p = path.find(':');
    if (p == std::string::npos || path.empty()) return;
    path = path.substr(0, 1) + path.substr(p + 1);
}

char* path_remove(char* path) {
    if (!path) return path;
    std::string s = path;
    path_remove(s);
    memcpy(path, s.c_str(), s.size() + 1);
    return path;
}

int cmd_suspended(const char* domain) {
    if (!domain) return 0;
    for (int i = 0, n = qn::qnc_n(qn::M_SUSPEND_DOMAIN); i < n; i++) {
        const char* v = qn::qnc_sgetn(qn::M_SUSPEND_DOMAIN, i);
        if (v[0] && qn::lib_matchdom(v, domain)) return 1;
    }
    return 0;
}

int cmd_process(int c) {
    CChan* ch = chan_get(c);
    if (!ch) {
        XMSG(4, " in=%02d: ***PANIC*** A message to deliver on a channel without a record", c);
        return 0;
    }
    ProcessUnit& p = P();
    auto job = std::make_unique<Job>();
    Job& j = *job;
    do {
        p.serial = p.serial >= 999999 ? 1 : p.serial + 1;
    } while (p.jobs.count(p.serial));
    j.serial = p.serial;
    j.c = c;
    j.gen = tcp_chan_gen(c);
    j.revpath = ch->txn.revpath;
    const bool retpath =
        qn::qnc_true(qn::M_BOUNCE_TO_RETURNPATH) && !ch->content.hdr_retpath.empty();
    j.qrevpath = retpath ? ch->content.hdr_retpath : ch->txn.revpath;
    j.helo = ch->sess.domain;
    j.envid = ch->txn.envid;
    j.msgid = ch->content.msgid;
    j.authuser = ch->auth.authuser;
    j.ipnum = tcp_chan_ipnum(c) ? tcp_chan_ipnum(c) : "";
    j.bitflags = ch->txn.bitflags;
    j.ctstate = ch->txn.ctstate;
    j.rblaction = ch->sess.rblaction;
    j.msgsize = ch->content.msgsize;
    j.chain_empty = ch->txn.fwdfirst.empty();
    for (const fwddata& f : ch->txn.fwdfirst) {
        Rcpt x;
        x.f = f;
        j.r.push_back(std::move(x));
    }
    j.started_ms = qn::clock_ms();
    // Mail the queue hands back to this server for its own domains: the
    // queue's attempts so far count on here.
    j.handback_out = tcp_selfpeer(c);
    j.handback = j.handback_out >= 0;
    if (j.handback) {
        for (Rcpt& x : j.r) x.queue_rty = std::max(0, send_attempts_on(j.handback_out, x.f.rcpt));
        XMSG(2, " in=%02d: Message from the queue's own connection", c);
    }
    j.msgname = qn::file_tmp(c);
    // The file as the end of data wrote it, through the channel's
    // descriptor; one that outside programs have had is opened by its name.
    const WorkFile kept = chan_msgfile(c);
    int fd = kept.fd;
    if (fd >= 0) {
        j.msglen = kept.len;
    } else {
        j.msgname = chan_msgpath(c);
        fd = open(j.msgname.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) j.msg.reset(fd);
    }
    // Without /proc the queue writer and the programs open it by its name.
    if (!proc_names()) j.msgname = chan_msgpath(c);
    p.jobs[j.serial] = std::move(job);
    if (fd < 0) {
        XMSG(3, "*** Error *** Cannot open file %s for reading:%s", j.msgname.c_str(),
             strerror(errno));
        j.result = 0;
        j.phase = Phase::COMPLETE;
        qn::wake_now();
        return CP_PENDING;
    }
    j.msgfd = fd;
    classify(j);
    // The work starts in this pass, so that the copies of the messages
    // that end in one pass share their syncs; the channel hears of the end
    // from a later background call, never from inside this one.
    run(j);
    return CP_PENDING;
}

void cmd_process_background() {
    ProcessUnit& p = P();
    if (p.jobs.empty()) return;
    std::vector<int> serials;
    serials.reserve(p.jobs.size());
    for (const auto& [s, j] : p.jobs) serials.push_back(s);
    for (int s : serials) {
        auto it = p.jobs.find(s);
        if (it == p.jobs.end()) continue;
        Job& j = *it->second;
        run(j);
        if (j.phase != Phase::COMPLETE) continue;
        std::unique_ptr<Job> done = std::move(it->second);
        p.jobs.erase(it);
        complete(*done);
    }
}

void cmd_process_withdraw(int c) {
    for (auto& [s, j] : P().jobs)
        if (j->c == c && !j->orphan) {
            j->orphan = true;
            if (!j->answered) adopt_msgfd(*j);
        }
}

int cmd_process_inflight() { return static_cast<int>(P().jobs.size()); }

void process_reset_for_test() {
    P().jobs.clear();
    P().serial = 0;
}

}  // namespace mta
