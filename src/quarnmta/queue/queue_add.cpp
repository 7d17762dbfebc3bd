// queue_add.cpp - writing queue pairs: que_add and que_add_async.
//
// A message is written once, into as many pairs as its recipients need
// (qfile_split recipients per pair), each pair under temporary names: the
// spares of sent pairs written over (queue_internal.h), or new files.  The
// files are synced, closed and renamed into place, message file first and
// never over an existing file; then each directory that got a new name is
// synced, and only then is the caller told, so that what it promises its
// client is on disk.  A write that fails anywhere removes everything it
// made.  que_add runs these steps one after the other and waits for the
// disk; que_add_async hands each round of syncs to the sync pool and runs
// the next step when the last of them comes back.
//
// Owns the table of writes under way, keyed by a serial number that is
// the sync requests' requester id.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/sched_internal.h"
#include "quarnmta/queue/send.h"
#include "shared/fdio.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr int kPlaceTries = 100;  // numbers tried when strangers hold the first ones
constexpr const char* kMsgidHead = "Message-ID: ";
constexpr size_t kMsgidHeadLen = 12;

struct Part {
    int num = 0;
    int nrcpt = 0;
    std::string tmp_itm, tmp_idx;                 // the names written under: temporaries or spares
    bool reused_itm = false, reused_idx = false;  // spares written over
    long had_itm = -1, had_idx = -1;              // their lengths before (-1: not known)
    long itm_bytes = 0;                           // written to the message file
    std::string envtext;                          // the envelope as written
    std::vector<std::string> paths;               // its recipients' paths
    qn::MonFile itm, idx;
    std::unique_ptr<char[]> itm_buf, idx_buf;
    std::string placed_itm, placed_idx;  // final names this write made
};

enum class Stage { FILES, DIRS };

struct Write {
    int serial = 0;
    que_donefn fn = nullptr;
    int id = 0;
    uint32_t gen = 0;
    bool hold = false;
    bool withdrawn = false;
    std::vector<std::unique_ptr<Part>> parts;
    std::vector<int> dirs;              // of que_dirfd: open for the life of the process
    std::vector<uint64_t> dir_tickets;  // their syncs (que_dir_sync_asked)
    Stage stage = Stage::FILES;
    int waiting = 0;
    int err = 0;
};

struct Writes {
    std::map<int, std::unique_ptr<Write>> table;
    int serial = 0;
};

Writes& W() {
    static Writes w;
    return w;
}

// --- what goes into the envelope --------------------------------------------------

// A value on one envelope line: a line end of its own would start another.
std::string one_line(const char* s) {
    std::string t = s ? s : "";
    for (char& c : t)
        if (c == '\r' || c == '\n') c = ' ';
    return t;
}

// The ORCPT field is one word; it is xtext, which spells a blank "+20".
std::string orcpt_field(const std::string& s) {
    if (s.empty()) return "?";
    std::string t;
    for (char c : s) {
        if (c == ' ')
            t += "+20";
        else if (c == '\r')
            t += "+0D";
        else if (c == '\n')
            t += "+0A";
        else
            t += c;
    }
    return t;
}

// The recipient path as the envelope holds it: in angle brackets, and an
// address without '@' (a spooled "To: <bob>") at the primary domain rather
// than nowhere.
std::string queued_path(const std::string& path) {
    std::string p = one_line(path.c_str());
    if (p.empty() || p.front() != '<') p.insert(0, "<");
    if (p.back() != '>') p += '>';
    if (p.find('@') == std::string::npos && p.size() > 2)
        p.insert(p.size() - 1, std::string("@") + qn::lib_domainname());
    return p;
}

bool at_null(const std::string& p) {
    size_t at = p.find('@');
    return at != std::string::npos && p.compare(at + 1, std::string::npos, "null>") == 0;
}

int split_size() {
    const char* v = qn::qnc_get(qn::M_QFILE_SPLIT);
    int n = v[0] ? qn::qnc_bget(qn::M_QFILE_SPLIT) : QUE_SPLIT_DEFAULT;
    if (n > QUE_SPLIT_MAX) n = QUE_SPLIT_MAX;
    if (n <= 4) n = QUE_SPLIT_MIN;
    return n;
}

bool put(FILE* f, std::string_view s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

// Copies the message, giving a header without "Message-ID: " one just
// before the empty line that ends it.  Only the first bytes of each header
// line are looked at, so lines of any length pass unchanged.
class MsgidInserter {
  public:
    explicit MsgidInserter(std::string id) : id_(std::move(id)) {}
    void feed(const char* p, size_t n, std::string& out) {
        for (size_t i = 0; i < n; i++) {
            if (st_ == St::BODY) {
                out.append(p + i, n - i);
                return;
            }
            if (st_ == St::LINE) {
                const void* lf = memchr(p + i, '\n', n - i);
                if (!lf) {
                    out.append(p + i, n - i);
                    return;
                }
                size_t j = static_cast<const char*>(lf) - p;
                out.append(p + i, j - i + 1);
                i = j;
                st_ = St::START;
                continue;
            }
            pending_ += p[i];
            if (p[i] == '\n') {
                if (pending_ == "\n" || pending_ == "\r\n") {
                    if (!have_) {
                        out += "Message-ID: <" + id_ + ">" + pending_;
                        inserted_ = true;
                    }
                    out += pending_;
                    st_ = St::BODY;
                } else {
                    out += pending_;
                }
                pending_.clear();
            } else if (pending_.size() == kMsgidHeadLen) {
                if (strncasecmp(pending_.c_str(), kMsgidHead, kMsgidHeadLen) == 0) have_ = true;
                out += pending_;
                pending_.clear();
                st_ = St::LINE;
            }
        }
    }
    void end(std::string& out) {
        out += pending_;
        pending_.clear();
    }
    bool inserted() const { return inserted_; }
    const std::string& id() const { return id_; }

  private:
    enum class St { START, LINE, BODY };
    std::string id_;
    St st_ = St::START;
    std::string pending_;
    bool have_ = false;
    bool inserted_ = false;
};

// --- the steps ------------------------------------------------------------------

// A file of pair n about want bytes long (-1: not known): a spare of its
// directory written over from its start (name gets the spare's path, reused
// is set, had its length), else a new temporary at fresh.
qn::MonFile take_file(int n, long want, const std::string& fresh, std::string& name, bool& reused,
                      long& had, std::unique_ptr<char[]>& buf) {
    for (std::string spare; !(spare = que_take_spare(n, want, had)).empty();) {
        qn::MonFile f(FOPEN_M(spare.c_str(), "r+be"));
        if (!f) continue;  // gone meanwhile: the next one
        name = spare;
        reused = true;
        buf = std::make_unique<char[]>(QUE_BUFFER);
        setvbuf(f.get(), buf.get(), _IOFBF, QUE_BUFFER);
        return f;
    }
    name = fresh;
    reused = false;
    had = -1;
    return que_create(fresh, buf);
}

// A file written, bytes long: flushed, and a spare written over cut to its
// new length.
bool finish_file(FILE* f, bool reused, long bytes, long had) {
    return fflush(f) == 0 && (!reused || que_cut_to(f, bytes, had));
}

// The message file: the caller's descriptor when it gives one, else the
// file it names, opened here.  Read with pread from its start, so that the
// caller's position stays.
class Input {
  public:
    bool open(const QueAddRequest& r) {
        if (r.fd >= 0) {
            fd_ = r.fd;
            return true;
        }
        const char* path = r.tmpfile ? r.tmpfile : "";
        file_.reset(FOPEN_M(path, "rbe"));
        if (!file_) return false;
        fd_ = fileno(file_.get());
        return true;
    }
    // Fills buf as far as the file goes: the bytes read, -1 on an error.
    long read(char* buf, size_t size) {
        const ssize_t got = qn::pread_full(fd_, buf, size, off_);
        if (got > 0) off_ += got;
        return static_cast<long>(got);
    }
    long length() const { return static_cast<long>(off_); }

  private:
    int fd_ = -1;
    off_t off_ = 0;
    qn::MonFile file_;
};

// Removes everything the write made and gives its numbers back.
void cleanup(Write& w) {
    QueFiles& q = que_files();
    for (auto& p : w.parts) {
        p->itm.reset();
        p->idx.reset();
        for (const std::string* s : {&p->placed_idx, &p->placed_itm, &p->tmp_idx, &p->tmp_itm}) {
            struct stat st;
            if (!s->empty() && lstat(s->c_str(), &st) == 0) DUPREMOVE(s->c_str());
        }
        if (p->num > 0) q.busy[p->num] = false;
    }
    w.dirs.clear();
}

// Writes the pairs under their temporary names: the number of pairs, -1 on
// a file error (nothing left behind), -2 when no recipient can be sent to.
int prepare(Write& w, const QueAddRequest& r, fwdchain& fwds) {
    QueFiles& q = que_files();
    int n = 0;
    bool any = false;
    for (const fwddata& f : fwds) {
        n++;
        std::string p = queued_path(f.path);
        if (p.find('@') != std::string::npos && !at_null(p)) any = true;
    }
    if (!any) {
        XMSG(1, "** All recipients to domain 'null'. Bit-bucketed message");
        return -2;
    }
    const int split = split_size();
    const int nparts = n / split + (n % split ? 1 : 0);

    Input in;
    if (!in.open(r)) {
        XMSG(4, "*** Error *** Error opening tmpfile %s: %s", r.tmpfile ? r.tmpfile : "",
             strerror(errno));
        return -1;
    }
    if (nparts > 1)
        XMSG(1, "** Splitting message with %d recipients into %d parts with %d each", n, nparts,
             split);

    // The message's first piece, read before the files are chosen: a
    // message that fits gives the length the files will have.
    MsgidInserter ins(qn::get_msgid());
    std::vector<char> chunk(QUE_BUFFER);
    std::string out;
    long got = in.read(chunk.data(), chunk.size());
    bool ok = got >= 0;
    bool last = got < static_cast<long>(chunk.size());
    if (got > 0) ins.feed(chunk.data(), static_cast<size_t>(got), out);
    if (last) ins.end(out);
    const long want = last ? static_cast<long>(out.size()) : -1;

    for (int i = 0; i < nparts; i++) {
        auto p = std::make_unique<Part>();
        p->num = que_next_free(0);
        if (p->num < 0) {
            XMSG(4, "*** Error *** No free queue number: every one is in use");
            cleanup(w);
            return -1;
        }
        q.busy[p->num] = true;
        p->itm = take_file(p->num, want, que_path(p->num, ".itm.tmp"), p->tmp_itm, p->reused_itm,
                           p->had_itm, p->itm_buf);
        Part& part = *p;
        w.parts.push_back(std::move(p));
        if (!part.itm) {
            XMSG(4, "*** Error *** Error opening q file %s: %s", part.tmp_itm.c_str(),
                 strerror(errno));
            cleanup(w);
            return -1;
        }
    }

    // The message, read once and written to every part.
    long written = 0;
    while (ok) {
        written += static_cast<long>(out.size());
        for (auto& p : w.parts) ok = put(p->itm.get(), out) && ok;
        if (last) break;
        out.clear();
        got = in.read(chunk.data(), chunk.size());
        if (got < 0) {
            ok = false;
            break;
        }
        last = got < static_cast<long>(chunk.size());
        if (got > 0) ins.feed(chunk.data(), static_cast<size_t>(got), out);
        if (last) ins.end(out);
    }
    const long itmsize = in.length();
    for (auto& p : w.parts) {
        p->itm_bytes = written;
        ok = ok && finish_file(p->itm.get(), p->reused_itm, written, p->had_itm);
    }
    if (!ok) {
        XMSG(4, "*** Error *** Cannot write to que entry %s", w.parts[0]->tmp_itm.c_str());
        cleanup(w);
        return -1;
    }

    const std::string msgid = r.xmsgid && r.xmsgid[0] ? one_line(r.xmsgid)
                              : ins.inserted()        ? ins.id()
                                                      : std::string("(unknown)");
    const long now = qn::lib_gmtime();
    char head[2048];
    auto it = fwds.begin();
    for (auto& p : w.parts) {
        std::string hdr;
        snprintf(head, sizeof head,
                 server().hideself ? "comment: SMTP v%s que entry\n"
                                   : "comment: QUARNMTA v%s que entry\n",
                 kVersion);
        hdr += head;
        hdr += "format: 1.0\n";
        hdr += "archive: 0\n";
        hdr += "itmsize: " + std::to_string(itmsize) + "\n";
        hdr += "msgid: " + msgid + "\n";
        hdr += "domain: " + one_line(r.domain) + "\n";
        hdr += "lastdate: " + std::to_string(now) + "\n";
        hdr += "lasttime: " + one_line(qn::log_date()) + "\n";
        hdr += "arrived: " + std::to_string(now) + "\n";
        hdr += "revpath: " + one_line(r.revpath) + "\n";
        hdr += "flags: " + std::to_string(r.flags) + "\n";
        hdr += "envid: " + (r.envid && r.envid[0] ? one_line(r.envid) : std::string("?")) + "\n";
        p->envtext = std::move(hdr);
        for (int k = 0; k < split && it != fwds.end(); k++, ++it) {
            fwddata& rec = *it;
            std::string path = queued_path(rec.path);
            const char* status = "None";
            if (at_null(path)) {
                rec.rty = 1;
                rec.time = static_cast<int>(now);
                rec.uinfo = QUE_BITBUCKET;
                status = QUE_BITBUCKET;
            }
            std::string line = "fwd: " + path + " " + std::to_string(rec.rty) + " " +
                               std::to_string(rec.time) + " " + orcpt_field(rec.orcpt) + " " +
                               std::to_string(rec.flags) + " " + status + "\n";
            p->envtext += line;
            p->paths.push_back(std::move(path));
            p->nrcpt++;
        }
    }

    // The envelopes' files, chosen for their lengths, are made before any is
    // written.
    for (auto& p : w.parts) {
        p->idx =
            take_file(p->num, static_cast<long>(p->envtext.size()), que_path(p->num, ".idx.tmp"),
                      p->tmp_idx, p->reused_idx, p->had_idx, p->idx_buf);
        if (!p->idx) {
            XMSG(4, "*** Error *** Error creating %s", p->tmp_idx.c_str());
            cleanup(w);
            return -1;
        }
    }
    for (auto& p : w.parts) {
        for (const std::string& path : p->paths)
            XMSG(1, "** Forwarding to %s in qfile %d", path.c_str(), p->num);
        p->paths.clear();
        const long len = static_cast<long>(p->envtext.size());
        ok = put(p->idx.get(), p->envtext) &&
             finish_file(p->idx.get(), p->reused_idx, len, p->had_idx);
        if (!ok) {
            XMSG(4, "*** Error *** Cannot write to que entry %s", p->tmp_itm.c_str());
            cleanup(w);
            return -1;
        }
    }
    return nparts;
}

bool renumber(Part& p) {
    QueFiles& q = que_files();
    int n = que_next_free(0);
    if (n < 0) {
        XMSG(4, "*** Error *** No free queue number: every one is in use");
        return false;
    }
    XMSG(4, "*** Warning *** A file of qfile %d exists already; the message goes to qfile %d",
         p.num, n);
    q.busy[p.num] = false;
    q.busy[n] = true;
    p.num = n;
    return true;
}

// Renames a part's files into place, never over a file that exists: a
// number whose name is taken (by someone else's file) is given up for the
// next free one.
bool place(Part& p) {
    QueFiles& q = que_files();
    for (int tries = 0; tries < kPlaceTries; tries++) {
        std::string itm = que_path(p.num, ".itm"), idx = que_path(p.num, ".idx");
        q.absent[p.num] = false;
        if (que_rename_noreplace(p.tmp_itm.c_str(), itm.c_str()) != 0) {
            if (errno != EEXIST) {
                XMSG(4, "*** Error *** Cannot move q file %s into place: %s", itm.c_str(),
                     strerror(errno));
                return false;
            }
            if (!renumber(p)) return false;
            continue;
        }
        p.placed_itm = itm;
        if (que_rename_noreplace(p.tmp_idx.c_str(), idx.c_str()) != 0) {
            int e = errno;
            if (rename(itm.c_str(), p.tmp_itm.c_str()) == 0) p.placed_itm.clear();
            if (e != EEXIST) {
                XMSG(4, "*** Error *** Cannot move q file %s into place: %s", idx.c_str(),
                     strerror(e));
                return false;
            }
            if (!p.placed_itm.empty() || !renumber(p)) return false;
            continue;
        }
        p.placed_idx = idx;
        q.itm_len[p.num] = p.itm_bytes;
        q.idx_len[p.num] = static_cast<long>(p.envtext.size());
        return true;
    }
    XMSG(4, "*** Error *** Cannot find a free name for q file %s", p.tmp_idx.c_str());
    return false;
}

// The synced files closed and renamed into place; the directories that
// got the new names found for their syncs.  False after a failure.
bool place_all(Write& w) {
    for (auto& p : w.parts) {
        bool ok = p->itm.reset() == 0;
        ok = p->idx.reset() == 0 && ok;
        if (!ok) {
            XMSG(4, "*** Error *** Cannot write to que entry %s", p->tmp_itm.c_str());
            return false;
        }
        if (!place(*p)) return false;
    }
    for (auto& p : w.parts) {
        const int fd = que_dirfd(p->num);
        if (fd < 0) return false;
        bool seen = false;
        for (int d : w.dirs) seen = seen || d == fd;
        if (!seen) w.dirs.push_back(fd);
    }
    return true;
}

// Pair n joins the queue; its lines are loaded from the envelope's text as
// it was written (read back from the file when the text is not at hand).
void commit_one(int n, const std::string& envtext) {
    QueFiles& q = que_files();
    q.held[n] = false;
    q.busy[n] = false;
    if (que_handover()) {
        if (!que_worker_sends()) {
            // The first loop's queue: it is told once the batch is done.
            que_handover_note(n);
            return;
        }
        // This worker makes the first attempt and then hands the pair on.
        que_worker_keep(n);
    }
    const int tolerance = que_retry_seconds() + 300;
    // The number is in the set whatever the load says: its files exist.
    if ((envtext.empty() ? que_readin(n, tolerance, nullptr)
                         : que_readin_text(n, envtext, tolerance)) < 0)
        XMSG(4, "*** Warning *** qfile %d is written but could not be loaded", n);
    que_remember(n);
    send_queued(n);
}

// The pairs are on disk: into the queue (or held), the caller told.
std::vector<int> succeed(Write& w) {
    QueFiles& q = que_files();
    std::vector<int> nums;
    w.dirs.clear();
    for (auto& p : w.parts) {
        nums.push_back(p->num);
        if (w.hold) {
            q.busy[p->num] = false;
            q.held[p->num] = true;
            q.held_text[p->num] = std::move(p->envtext);
        } else {
            commit_one(p->num, p->envtext);
        }
    }
    que_handover_flush();
    stats_add(ST_QUEUEFILE, 0, static_cast<int>(w.parts.size()));
    return nums;
}

void on_synced(int id, uint32_t, int err);

std::unique_ptr<Write> take(int serial) {
    auto& t = W().table;
    auto it = t.find(serial);
    if (it == t.end()) return nullptr;
    std::unique_ptr<Write> w = std::move(it->second);
    t.erase(it);
    return w;
}

void fail_async(int serial) {
    std::unique_ptr<Write> w = take(serial);
    cleanup(*w);
    if (!w->withdrawn && w->fn) w->fn(w->id, w->gen, -1, {});
}

// The last sync of a round came back.
void step(Write& w) {
    if (w.err && !w.withdrawn)
        XMSG(4, "*** Error *** Cannot sync q file %s: %s",
             w.stage == Stage::FILES ? w.parts[0]->tmp_itm.c_str()
                                     : que_dir(w.parts[0]->num).c_str(),
             strerror(w.err));
    if (w.withdrawn || w.err) {
        fail_async(w.serial);
        return;
    }
    if (w.stage == Stage::FILES) {
        if (!place_all(w)) {
            fail_async(w.serial);
            return;
        }
        w.stage = Stage::DIRS;
        w.waiting = static_cast<int>(w.dirs.size());
        for (int d : w.dirs) {
            w.dir_tickets.push_back(que_dir_sync_asked(d));
            que_dir_sync(d, on_synced, w.serial, 1);
        }
        return;
    }
    for (size_t i = 0; i < w.dirs.size(); i++) que_dir_synced(w.dirs[i], w.dir_tickets[i]);
    std::vector<int> nums = succeed(w);
    std::unique_ptr<Write> done = take(w.serial);
    if (done->fn) done->fn(done->id, done->gen, static_cast<int>(nums.size()), nums);
}

void on_synced(int id, uint32_t, int err) {
    auto& t = W().table;
    auto it = t.find(id);
    if (it == t.end()) return;
    Write& w = *it->second;
    if (err && !w.err) w.err = err;
    if (--w.waiting > 0) return;
    step(w);
}

}  // namespace

int que_add(const char* tmpfile, const char* domain, const char* revpath, fwdchain& fwds, int,
            int flags, const char* envid, const char* xmsgid) {
    qn::pf_start(qn::PF_QUE_ADD);
    QueAddRequest r;
    r.tmpfile = tmpfile;
    r.domain = domain;
    r.revpath = revpath;
    r.flags = flags;
    r.envid = envid;
    r.xmsgid = xmsgid;
    Write w;
    int n = prepare(w, r, fwds);
    if (n <= 0) {
        qn::pf_end(qn::PF_QUE_ADD);
        return n;
    }
    auto fail = [&](const std::string& what, int e) {
        XMSG(4, "*** Error *** Cannot sync q file %s: %s", what.c_str(), strerror(e));
        cleanup(w);
        qn::pf_end(qn::PF_QUE_ADD);
        return -1;
    };
    for (auto& p : w.parts) {
        if (fdatasync(fileno(p->itm.get())) != 0) return fail(p->tmp_itm, errno);
        if (fdatasync(fileno(p->idx.get())) != 0) return fail(p->tmp_idx, errno);
    }
    if (!place_all(w)) {
        cleanup(w);
        qn::pf_end(qn::PF_QUE_ADD);
        return -1;
    }
    for (int d : w.dirs) {
        const uint64_t ticket = que_dir_sync_asked(d);
        if (fsync(d) != 0) return fail(que_dir(w.parts[0]->num), errno);
        que_dir_synced(d, ticket);
    }
    succeed(w);
    qn::pf_end(qn::PF_QUE_ADD);
    return n;
}

int que_add_async(const QueAddRequest& req, fwdchain& fwds) {
    qn::pf_start(qn::PF_QUE_ADD);
    auto w = std::make_unique<Write>();
    Writes& ws = W();
    do {
        ws.serial = ws.serial == INT_MAX ? 1 : ws.serial + 1;
    } while (ws.table.count(ws.serial));
    w->serial = ws.serial;
    w->fn = req.fn;
    w->id = req.id;
    w->gen = req.gen;
    w->hold = req.hold;
    int n = prepare(*w, req, fwds);
    if (n > 0) {
        w->waiting = 2 * n;
        for (auto& p : w->parts) {
            sync_request(fileno(p->itm.get()), true, on_synced, w->serial, 0);
            sync_request(fileno(p->idx.get()), true, on_synced, w->serial, 0);
        }
        ws.table[w->serial] = std::move(w);
    }
    qn::pf_end(qn::PF_QUE_ADD);
    return n;
}

void que_add_withdraw(int id) {
    for (auto& [serial, w] : W().table)
        if (w->id == id) w->withdrawn = true;
}

int que_add_inflight() { return static_cast<int>(W().table.size()); }

void que_commit(const std::vector<int>& numbers) {
    QueFiles& q = que_files();
    for (int n : numbers) {
        if (n < 1 || n > QUE_RESERVED || !q.held[n]) {
            XMSG(4, "*** Warning *** qfile %d is not waiting to join the queue", n);
            continue;
        }
        std::string text;
        if (auto it = q.held_text.find(n); it != q.held_text.end()) {
            text = std::move(it->second);
            q.held_text.erase(it);
        }
        commit_one(n, text);
    }
    que_handover_flush();
}

void que_discard(const std::vector<int>& numbers) {
    QueFiles& q = que_files();
    for (int n : numbers) {
        if (n < 1 || n > QUE_RESERVED) continue;
        q.held_text.erase(n);
        if (q.held[n]) {
            XMSG(2, "** Removing q%d", n);
            DUPREMOVE(que_path(n, ".idx").c_str());
            DUPREMOVE(que_path(n, ".itm").c_str());
            q.held[n] = false;
        } else if (q.inset[n]) {
            que_remove(n);
        }
    }
}

void que_reset_for_test() {
    W().table.clear();
    W().serial = 0;
    que_rewrite_reset_for_test();
    que_files() = QueFiles{};
    que_sched_reset_for_test();
    que_loops_reset_for_test();
}

}  // namespace mta
