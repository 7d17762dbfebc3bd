// folder.cpp - the folder extension RAVORUVID: FLIST lists the folders,
// FSET makes one current (STAT, LIST, RETR and the rest then work on it),
// FMOVE moves a message of the current folder into another, FDELE deletes
// an empty folder.
//
// All folders share the user's bins; each has its own message index in the
// bin directory ("msg.idx" for the inbox, "fldr%03d.idx" for folder n) and
// the folder list "fldrs.idx" names them.  A moved message's record is
// appended to the target's index at once (made durable before "+OK"); in
// the current folder it stays marked moved (deleted -1) until QUIT or FSET
// write the current index, and compaction leaves alone every bin another
// folder's index refers to, so a move never loses the text.  The folder
// list and the indexes are written through a new file, sync and rename:
// every command's writes form one batch of deferred commits that the sync
// workers make durable (commitjob.h), the session paused meanwhile and its
// answer kept back until the batch is in place.
#include "quarnbox/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarnbox/commitjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/tcp.h"
#include "shared/text.h"
#include "store/compact.h"
#include "store/folders.h"
#include "store/idxfile.h"
#include "store/strutil.h"

namespace pop {

using store::File;
using store::fldrec;
using store::kFolderNameMax;
using store::msghdr;
using store::msgrec;
using store::pop3chan;

namespace {

const char* err() { return std::strerror(errno); }

int folder_number(const std::string& cfolder) {
    if (cfolder == "msg.idx") return 0;
    return std::atoi(cfolder.c_str() + 4);
}

// The next word of text from pos on; pos moves past it.
std::string next_word(const std::string& text, std::size_t& pos) {
    const std::size_t b = text.find_first_not_of(" \t", pos);
    if (b == std::string::npos) {
        pos = text.size();
        return "";
    }
    const std::size_t e = text.find_first_of(" \t\r\n", b);
    pos = e == std::string::npos ? text.size() : e;
    return text.substr(b, pos - b);
}

// What a command's answer waits for: the batch of its writes on its way to
// the disk, and what its completion does to the session.
enum class Waits { nothing, move, fset, list };

struct Wait {
    Waits kind = Waits::nothing;
    int index = -1;   // FMOVE: the message moved
    std::string idx;  // FMOVE: the target's index file
};

std::array<Wait, MAX_CHANS>& waits() {
    static std::array<Wait, MAX_CHANS> w;
    return w;
}

// The batch of a folder command is durable and in place (err 0), or was
// abandoned: the answer the command queued goes, or an error in its place.
void written(int c, uint32_t gen, int err) {
    const Wait w = waits()[static_cast<std::size_t>(c)];
    waits()[static_cast<std::size_t>(c)] = Wait{};
    if (!tcp_isopen(c) || tcp_chan_gen(c) != gen) return;
    pop3chan& p = pchan(c);
    setchan(c);
    tcp_set_state(c, T_NEXTCMD);
    p.incmd = store::I_NONE;
    if (err) {
        tcp_drop_output(c);
        // The folder list is read again from the disk when next needed.
        p.fldrs.clear();
        p.fldrs_loaded = false;
        switch (w.kind) {
            case Waits::move:
                log_error("cmd_fmove: Could not write msgidx header to %s", w.idx.c_str());
                tcp_write_t(c, "-ERR cant write header to %s", w.idx.c_str());
                break;
            case Waits::fset:
                // The old folder's index is not in place: nothing the
                // session holds may be written from here on.
                p.msgs.clear();
                p.nmsgs = 0;
                p.msgs_loaded = false;
                listing_forget(c);
                tcp_write_t(c, "-ERR error saving current msg.idx");
                break;
            case Waits::list:
                tcp_write_t(c, "-ERR error opening/creating folder index");
                break;
            default:
                tcp_write_t(c, "-ERR error saving folder index");
                break;
        }
    } else if (w.kind == Waits::move && w.index >= 0 && w.index < static_cast<int>(p.msgs.size())) {
        p.msgs[static_cast<std::size_t>(w.index)].deleted = -1;
        listing_forget(c);
    }
    tcp_keep_output(c, false);
}

}  // namespace

int put_fidx(pop3chan& p) {
    const std::string path = store::store_path(p, "fldrs.idx");
    File f = store::write_new(path, p);
    if (!f) {
        log_error("Can't create folder index file {%s} for %s - %s", path.c_str(), p.user.c_str(),
                  err());
        return 0;
    }
    store::fldhdr h;
    std::strcpy(h.ffvrsn, store::kFldVersion);
    h.nfldrs = static_cast<std::int32_t>(p.fldrs.size());
    if (store::fldhdr_fwrite(h, f.get()) != 1) {
        log_error("get_fidx: Could not write fldrs.idx header to %s", path.c_str());
        f.close();
        std::remove((path + ".new").c_str());
        return 0;
    }
    if (!p.fldrs.empty() && store::fldrec_fwrite(p.fldrs.data(), h.nfldrs, f.get()) != h.nfldrs) {
        log_error("get_fidx: Could not write %d folder record to %s", h.nfldrs, path.c_str());
        f.close();
        std::remove((path + ".new").c_str());
        return 0;
    }
    if (!store::commit_new(f, path)) {
        log_error("Can't create folder index file {%s} for %s - %s", path.c_str(), p.user.c_str(),
                  err());
        return 0;
    }
    p.nfldrs = h.nfldrs;
    return 1;
}

int get_fldr_id(pop3chan& p, const std::string& name) {
    if (!store::get_fidx(p)) return -1;
    const std::string n = name.substr(0, kFolderNameMax);
    for (std::size_t i = 0; i < p.fldrs.size(); ++i)
        if (p.fldrs[i].name[0] && n == p.fldrs[i].name) return static_cast<int>(i);
    std::size_t slot = 1;
    while (slot < p.fldrs.size() && p.fldrs[slot].name[0]) ++slot;
    if (slot >= static_cast<std::size_t>(store::kMaxFolders)) {
        log_error("get_fldr_id: Cant allocate memory for fldrs.idx");
        return -1;
    }
    const std::vector<fldrec> keep = p.fldrs;
    if (slot == p.fldrs.size()) p.fldrs.emplace_back();
    fldrec& r = p.fldrs[slot];
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, n.data(), n.size());
    if (!put_fidx(p)) {
        p.fldrs = keep;
        return -1;
    }
    return static_cast<int>(slot);
}

File fmidx_open(pop3chan& p, int n, msghdr& h) {
    const std::string path = store::store_path(p, store::idx_name(n));
    File f = store::open_update(path);
    if (f) {
        if (store::msghdr_fread(h, f.get()) != 1) {
            log_error("fmidx_open: Could not read msgidx header from %s", path.c_str());
            return File();
        }
        if (!store::idx_version_ok(h.ffvrsn) || h.nmsgs < 0 || h.nmsgs > store::kMaxMsgs) {
            if (h.ffvrsn[0] == 'N')
                log_error("fmidx_open: Wrong msgidx format %s vs N%s for %s",
                          store::version_text(h.ffvrsn).c_str(), store::kIdxVersion,
                          p.user.c_str());
            else
                log_error("fmidx_open: Wrong msgidx format %s vs %s for %s",
                          store::version_text(h.ffvrsn).c_str(), store::kIdxVersion,
                          p.user.c_str());
            return File();
        }
        return f;
    }
    if (errno != ENOENT) {
        log_error("fmidx_open: Can't open index file {%s} for %s - %s\n", path.c_str(),
                  p.user.c_str(), err());
        return File();
    }
    log_info("mdrop: Creating %s for %s\n", path.c_str(), p.user.c_str());
    f = store::write_new(path, p);
    if (!f) {
        log_error("fmidx_open: Can't create index file {%s} for %s\n", path.c_str(),
                  p.user.c_str());
        return File();
    }
    h = msghdr{};
    std::strcpy(h.ffvrsn, store::kIdxVersion);
    if (store::msghdr_fwrite(h, f.get()) != 1 || !store::commit_new(f, path)) {
        log_error("fmidx_open: Could not write msgidx header to %s", path.c_str());
        f.close();
        std::remove((path + ".new").c_str());
        return File();
    }
    return f;
}

void cmd_flist(int c) {
    pop3chan& p = pchan(c);
    if (!store::get_fidx(p)) {
        tcp_write_t(c, "-ERR error opening/creating folder index");
        return;
    }
    tcp_write_s(c, "+OK %d", static_cast<int>(p.fldrs.size()));
    for (std::size_t i = 0; i < p.fldrs.size(); ++i) {
        if (!p.fldrs[i].name[0]) continue;
        std::string name(p.fldrs[i].name, strnlen(p.fldrs[i].name, kFolderNameMax));
        for (char& ch : name)
            if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
        // The tab is the line's own separator, which the line writer would hide.
        const std::string line =
            name + "\t" +
            std::to_string(store::get_nmsgs(p, store::idx_name(static_cast<int>(i)))) + "\r\n";
        if (tcp_write(c, line.data(), static_cast<int>(line.size())) == 0)
            tcp_write_s(c, "%s", line.substr(0, line.size() - 2).c_str());
    }
    tcp_write_s(c, ".");
}

void cmd_fset(int c, const std::string& arg) {
    pop3chan& p = pchan(c);
    const std::string name = arg.substr(0, kFolderNameMax);
    if (name.empty()) {
        tcp_write_t(c, "-ERR invalid folder name");
        return;
    }
    const int id = get_fldr_id(p, name);
    if (id < 0) {
        tcp_write_t(c, "-ERR invalid folder name {%s}", name.c_str());
        return;
    }
    if (id == folder_number(p.cfolder)) {
        tcp_write_t(c, "-ERR that is the current folder");
        return;
    }
    msghdr h;
    File f = fmidx_open(p, id, h);
    if (!f) {
        tcp_write_t(c, "-ERR error openning index for folder {%s}", name.c_str());
        return;
    }
    if (!store::close1_midx(p)) {
        tcp_write_t(c, "-ERR error updating current msg.idx");
        return;
    }
    if (!store::close2_midx(p)) {
        tcp_write_t(c, "-ERR error saving current msg.idx");
        return;
    }
    listing_forget(c);
    std::vector<msgrec> recs(static_cast<std::size_t>(h.nmsgs));
    p.msgs.clear();
    p.nmsgs = 0;
    if (std::fseek(f.get(), sizeof(msghdr), SEEK_SET) != 0 ||
        (h.nmsgs > 0 && store::msgrec_fread(recs.data(), h.nmsgs, f.get()) != h.nmsgs)) {
        log_error("mdrop: Error reading in msgidx %s for %s", store::idx_name(id).c_str(),
                  p.user.c_str());
        tcp_write_t(c, "-ERR loading new msg.idx");
        return;
    }
    p.msgs = std::move(recs);
    p.nmsgs = h.nmsgs;
    p.hna = h.hna;
    p.cfolder = store::idx_name(id);
    p.msgs_loaded = true;
    waits()[static_cast<std::size_t>(c)].kind = Waits::fset;
    tcp_write_t(c, "+OK current folder is {%s}", name.c_str());
}

void cmd_fmove(int c, const std::string& num, const std::string& name) {
    pop3chan& p = pchan(c);
    if (name.size() > kFolderNameMax) {
        tcp_write_t(c, "-ERR foldername too long truncated max = %d",
                    static_cast<int>(kFolderNameMax));
        return;
    }
    if (name.empty()) {
        tcp_write_t(c, "-ERR invalid folder name");
        return;
    }
    const int i = db_lookup(store::parse_count(num));
    if (i < 0 || i >= static_cast<int>(p.msgs.size()) ||
        p.msgs[static_cast<std::size_t>(i)].deleted != 0) {
        tcp_write_t(c, "-ERR invalid message number");
        return;
    }
    const int id = get_fldr_id(p, name);
    if (id < 0) {
        tcp_write_t(c, "-ERR invalid folder name {%s}", name.c_str());
        return;
    }
    if (id == folder_number(p.cfolder)) {
        tcp_write_t(c, "-ERR that is the current folder");
        return;
    }
    msghdr h;
    File f = fmidx_open(p, id, h);
    const std::string idx = store::idx_name(id);
    if (!f) {
        tcp_write_t(c, "-ERR cant open index for folder {%s}", name.c_str());
        return;
    }
    msgrec m = p.msgs[static_cast<std::size_t>(i)];
    m.deleted = 0;
    m.s_deleted = 0;
    const long at = static_cast<long>(sizeof(msghdr)) + static_cast<long>(sizeof(msgrec)) * h.nmsgs;
    if (std::fseek(f.get(), at, SEEK_SET) != 0) {
        log_error("cmd_fmove: Could not seek to msg %d in %s", h.nmsgs, idx.c_str());
        tcp_write_t(c, "-ERR cant read header from %s", idx.c_str());
        return;
    }
    if (store::msgrec_fwrite(&m, 1, f.get()) != 1) {
        log_error("cmd_fmove: Error writing msgrec for msg %d", i + 1);
        tcp_write_t(c, "-ERR cant write msg rec to %s", idx.c_str());
        return;
    }
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
        log_error("cmd_fmove: Could not seek to 0 in %s", idx.c_str());
        tcp_write_t(c, "-ERR cant seek to 0 in %s", idx.c_str());
        return;
    }
    ++h.nmsgs;
    // The record lands before the count that makes it visible; both are on
    // the disk (synced with the command's batch, the session waiting
    // meanwhile) before the message leaves the current folder.
    const int fd = std::fflush(f.get()) == 0 && store::msghdr_fwrite(h, f.get()) == 1 &&
                           std::fflush(f.get()) == 0
                       ? fcntl(fileno(f.get()), F_DUPFD_CLOEXEC, 0)
                       : -1;
    if (f.close() != 0 || fd < 0) {
        if (fd >= 0) close(fd);
        log_error("cmd_fmove: Could not write msgidx header to %s", idx.c_str());
        tcp_write_t(c, "-ERR cant write header to %s", idx.c_str());
        return;
    }
    store::commit_queue_inplace(fd, store::store_path(p, idx));
    Wait& w = waits()[static_cast<std::size_t>(c)];
    w.kind = Waits::move;
    w.index = i;
    w.idx = idx;
    tcp_write_t(c, "+OK msg %d moved to folder {%s}", i + 1, name.c_str());
}

void cmd_fdele(int c, const std::string& name) {
    pop3chan& p = pchan(c);
    if (name.size() > kFolderNameMax) {
        tcp_write_t(c, "-ERR foldername too long truncated max = %d",
                    static_cast<int>(kFolderNameMax));
        return;
    }
    if (name.empty()) {
        tcp_write_t(c, "-ERR invalid folder name");
        return;
    }
    const int id = get_fldr_id(p, name);
    if (id < 0) {
        tcp_write_t(c, "-ERR invalid folder name {%s}", name.c_str());
        return;
    }
    if (id == folder_number(p.cfolder)) {
        tcp_write_t(c, "-ERR can't delete current folder");
        return;
    }
    if (id == 0) {
        tcp_write_t(c, "-ERR invalid folder name {%s}", name.c_str());
        return;
    }
    msghdr h;
    File f = fmidx_open(p, id, h);
    if (!f) {
        tcp_write_t(c, "-ERR error openning index for folder {%s}", name.c_str());
        return;
    }
    f.close();
    if (h.nmsgs > 0) {
        tcp_write_t(c, "-ERR Cannot delete {%s} it contains %d msgs", name.c_str(), h.nmsgs);
        return;
    }
    const std::string path = store::store_path(p, store::idx_name(id));
    // Removed once the list without it is in place.
    if (!store::remove_file(path)) log_error("cmd_fdele: Can't remove %s", path.c_str());
    std::memset(p.fldrs[static_cast<std::size_t>(id)].name, 0, sizeof(fldrec::name));
    if (!put_fidx(p)) {
        tcp_write_t(c, "-ERR error saving folder index");
        return;
    }
    tcp_write_t(c, "+OK folder {%s} deleted", name.c_str());
}

void cmd_ravoruvid(int c, const char* text) {
    const std::string line = text ? std::string(text).substr(0, kCmdMax) : "";
    std::size_t pos = 0;
    std::string word = next_word(line, pos);
    std::string cmd;
    for (char ch : word)
        if (ch != '_') cmd += qn::ascii_upper(ch);
    log_debug("xtra command = %s", cmd.c_str());
    // Whatever the command writes (a new folder, the current folder's
    // index, a moved record, a folder list without a deleted folder) is
    // written under temporary names and goes to the disk off the loop; the
    // answer leaves once it is there.
    store::commit_defer_begin();
    tcp_keep_output(c, true);
    waits()[static_cast<std::size_t>(c)] = Wait{};
    if (cmd == "FLIST") {
        waits()[static_cast<std::size_t>(c)].kind = Waits::list;
        cmd_flist(c);
    } else if (cmd == "FSET") {
        cmd_fset(c, next_word(line, pos));
    } else if (cmd == "FMOVE") {
        const std::string n = next_word(line, pos);
        cmd_fmove(c, n, next_word(line, pos));
    } else if (cmd == "FDELE") {
        cmd_fdele(c, next_word(line, pos));
    } else {
        log_info("Invalid RAVORUVID command {%s} from user %s", word.c_str(),
                 pchan(c).user.c_str());
        tcp_write_s(c, "-ERR invalid RAVORUVID command = %s", word.c_str());
    }
    std::vector<store::PendingCommit> batch = store::commit_defer_take();
    if (batch.empty()) {
        waits()[static_cast<std::size_t>(c)] = Wait{};
        tcp_keep_output(c, false);
        return;
    }
    pop3chan& p = pchan(c);
    tcp_set_state(c, T_INCMD);
    p.incmd = store::I_IDLE;
    const uint32_t gen = tcp_chan_gen(c);
    commit_start(p.user, std::move(batch), [c, gen](int err) { written(c, gen, err); });
}

}  // namespace pop
