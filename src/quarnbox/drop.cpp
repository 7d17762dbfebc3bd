// drop.cpp - converting a user's store back into his mbox drop file, and
// the manager commands built on it (DROP, DROPALL, REBUILD, BINS).
//
// cmd_drop writes the present messages of every folder of the store (not
// only the folder a session has loaded: all folders share the bins) to the
// end of the drop file, under the same flock and dot-lock local delivery
// takes, makes the file durable, and only then removes the bins and every
// index.  When any folder index cannot be read nothing is written and
// nothing removed; when a write fails the appended part is cut off again,
// so the drop file holds exactly what it held before.  The next login
// bursts the drop file afresh; the X-UIDL lines kept in the text give the
// messages their old identifiers back.
//
// Nothing here waits for a lock: the dot-lock is tried once, and a drop file
// busy with a delivery makes the conversion fail for now.
#include "quarnbox/drop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/paths.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lock.h"
#include "store/auth.h"
#include "store/binidx.h"
#include "store/burst.h"
#include "store/folders.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/session.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace pop {

using store::msghdr;
using store::msgrec;
using store::pop3chan;

namespace {

// Reads errno at the moment of the call, so it belongs directly after the call that failed, before
// anything else can overwrite the value.
const char* err() { return std::strerror(errno); }

// Accepts msg.idx and "fldr", digits, ".idx". The least length of 9 leaves room for one digit, as
// in fldr7.idx. fldrs.idx and bin.idx are turned down on purpose of the digit test: they hold no
// message records, and cmd_drop adds them later for removal only.
bool is_index_name(const std::string& n) {
    if (n == "msg.idx") return true;
    if (n.size() < 9 || n.compare(0, 4, "fldr") != 0 || n.compare(n.size() - 4, 4, ".idx") != 0)
        return false;
    for (std::size_t i = 4; i < n.size() - 4; ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return true;
}

// The shortest name is 8 characters, as in bin0.dat. Only digits may stand between the prefix and
// the ending, so other files in the directory are neither read nor removed.
bool is_bin_name(const std::string& n) {
    if (n.size() < 8 || n.compare(0, 3, "bin") != 0 || n.compare(n.size() - 4, 4, ".dat") != 0)
        return false;
    for (std::size_t i = 3; i < n.size() - 4; ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return true;
}

// The names in B that the conversion reads and then removes.
void store_names(const pop3chan& p, std::vector<std::string>& idx, std::vector<std::string>& bins) {
    // A directory that cannot be opened leaves both lists empty and is not reported.
    DIR* d = opendir(store::bin_dir(p).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (is_index_name(n)) idx.push_back(n);
        if (is_bin_name(n)) bins.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order, so sorting makes the result repeatable. The order is that of
    // text: the fldr indexes come before msg.idx, which is also the order their messages take in
    // the drop file, and bin10.dat comes before bin2.dat.
    std::sort(idx.begin(), idx.end());
    std::sort(bins.begin(), bins.end());
}

// Every record of one folder index; false when it is not a readable index.
bool read_folder(const std::string& path, std::vector<msgrec>& out) {
    // The header's count is held between 0 and kMaxMsgs before it sizes the vector, so a damaged
    // index cannot ask for a huge allocation. A folder with no messages is valid. Records reach
    // out only after all of them were read, so a short file adds nothing.
    store::File f = store::open_read(path);
    if (!f) return false;
    msghdr h;
    if (store::msghdr_fread(h, f.get()) != 1 || !store::idx_version_ok(h.ffvrsn) || h.nmsgs < 0 ||
        h.nmsgs > store::kMaxMsgs)
        return false;
    std::vector<msgrec> recs(static_cast<std::size_t>(h.nmsgs));
    if (h.nmsgs > 0 && store::msgrec_fread(recs.data(), h.nmsgs, f.get()) != h.nmsgs) return false;
    out.insert(out.end(), recs.begin(), recs.end());
    return true;
}

// asctime_r ends its text with a newline, which is taken off because write_message adds its own.
// If the time cannot be converted the result is empty.
std::string asctime_now() {
    const time_t now = qn::clock_now();
    struct tm tm;
    char buf[64] = "";
    if (localtime_r(&now, &tm)) asctime_r(&tm, buf);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Skips leading '>' signs before looking for "From ", so text that was quoted already gets one
// more sign and can be restored by taking one away: ">From x" becomes ">>From x". A line of just
// "From" is too short to match. Since i never passes len, the subtraction cannot wrap.
bool quoted_from(const char* s, std::size_t len) {
    std::size_t i = 0;
    while (i < len && s[i] == '>') ++i;
    return len - i >= 5 && std::memcmp(s + i, "From ", 5) == 0;
}

bool put(int fd, const std::string& s) { return qn::write_all(fd, s); }

// One message's mbox text: separator, From line, status, quoted body.
bool write_message(pop3chan& p, int fd, const msgrec& m, bool first, int i) {
    // The empty line divides this message from the text before it. Only a message at the very
    // start of an empty drop file goes without.
    if (!first && !put(fd, "\n")) {
        log_error("cmd_drop: Write error on msg separator msg %d bin %d:%s\n", i, m.bin, err());
        return false;
    }
    // The date is the time of the conversion, not the one the message came with.
    if (!put(fd, "From QUARNBOX " + asctime_now() + "\n")) {
        log_error("cmd_drop: Write error on fromline msg %d bin %d:%s\n", i, m.bin, err());
        return false;
    }
    if (qn::qnc_true(qn::M_ADD_STATUS) && !put(fd, m.read ? "Status: RO\n" : "Status: U\n")) {
        log_error("cmd_drop: Write error for status line msg %d bin %d\n", i, m.bin);
        return false;
    }
    if (!store::openbin(p, m.offset, m.bin)) return true;  // no text, the next one follows
    // fgets returns at most 4999 characters, so a longer line arrives in pieces. at_start is true
    // only after a newline, which keeps a "From " that happens to begin a later piece from being
    // quoted.
    std::vector<char> line(5000);
    long left = m.size;
    bool at_start = true;
    std::string out;
    while (left > 0 && std::fgets(line.data(), static_cast<int>(line.size()), p.binf.get())) {
        std::size_t len = std::strlen(line.data());
        // m.size, not the end of the bin, ends the message, since a bin can hold other messages
        // behind it. With 10 bytes left and a line of 40, only the first 10 are taken.
        if (static_cast<long>(len) > left) len = static_cast<std::size_t>(left);
        if (at_start && quoted_from(line.data(), len)) out += '>';
        out.append(line.data(), len);
        at_start = len > 0 && line[len - 1] == '\n';
        left -= static_cast<long>(len);
    }
    // A last line without a newline gets one, so that the next separator makes a truly empty line
    // and the From line after it starts a line of its own.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!put(fd, out)) {
        log_error("cmd_drop: Write error for msg %d bin %d:%s\n", i, m.bin, err());
        return false;
    }
    return true;
}

void close_store_files(pop3chan& p) {
    p.binf.close();
    p.midxf.close();
    p.bidxf.close();
    p.mf.close();
}

}  // namespace

// The order matters: cmd_init_pchan resets the record, the name is put in, and set_user_store and
// set_drop_dir then work from it. The drop path is tested again after encode_last, because
// cmd_drop would add its extension even to an empty one. On 0 the record may be half filled, so
// callers release it in that case too.
int prepare_record(pop3chan& p, const std::string& user) {
    store::cmd_init_pchan(p);
    p.user = user.substr(0, store::kUserMax);
    store::set_user_store(p);
    if (!set_drop_dir(p, "block", 0)) return 0;
    qn::encode_last(p.drop_dir, qn::qnc_get(qn::M_INVALID_CHARS));
    return p.drop_dir.empty() ? 0 : 1;
}

// The files are closed before the record is reset, while their handles are still in it.
void release_record(pop3chan& p) {
    close_store_files(p);
    store::cmd_init_pchan(p);
}

// Returns 1 only when the messages are in the drop file, synced, and the indexes are gone. With
// check at 0 the test for a connected user is left out, so the caller has to know that no other
// session uses the store.
int cmd_drop(pop3chan& p, int check) {
    if (check && cur_user(p.user.c_str())) {
        log_info("Cant convert %s bins to dropfile as currently attached", p.user.c_str());
        return 0;
    }
    close_store_files(p);

    // Gather every folder's present messages first: an unreadable folder
    // index stops the conversion before anything is touched.
    std::vector<std::string> idx, bins;
    store_names(p, idx, bins);
    // The session's own records count even before their index is written.
    if (p.msgs_loaded && std::find(idx.begin(), idx.end(), p.cfolder) == idx.end())
        idx.push_back(p.cfolder);
    const std::string dir = store::bin_dir(p);
    std::vector<msgrec> todo;
    for (const std::string& name : idx) {
        std::vector<msgrec> recs;
        // The records in memory win over the index on disk: a message marked deleted in this
        // session, but not yet written back, must not return to the drop file.
        if (p.msgs_loaded && name == p.cfolder) {
            recs = p.msgs;
        } else if (!read_folder(dir + "/" + name, recs)) {
            log_error("cmd_drop: cannot read folder index %s of %s, nothing converted",
                      name.c_str(), p.user.c_str());
            return 0;
        }
        // Deleted messages are left out here, and their text goes with the bins.
        for (const msgrec& m : recs)
            if (m.deleted == 0) todo.push_back(m);
    }

    const std::string P = p.drop_dir + qn::qnc_get(qn::C_DROP_EXT);
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The file is created only
    // when it was missing, and with O_EXCL, so one that appears between the two calls makes the
    // conversion fail instead of being taken for a new file.
    int fd = open(P.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(P.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd < 0) {
            log_error("cmd_drop: Can't open/create drop file {%s}:%s\n", P.c_str(), err());
            return 0;
        }
        if (!store::umowner_fd(p, fd, P)) {
            close(fd);
            return 0;
        }
    } else if (fd < 0) {
        log_error("cmd_drop: Can't open drop file %s:%s\n", P.c_str(), err());
        return 0;
    }
    struct stat st;
    // Going back after a failed write depends on cutting the file to its old length, which works
    // only for a regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("cmd_drop: Cant append or create mdrop file %s:%s", P.c_str(), "not a file");
        close(fd);
        return 0;
    }
    const bool use_flock = qn::qnc_true(qn::M_USE_FLOCK);
    if (use_flock && qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock) != 0) {
        log_error("cmd_drop: Can't lock drop file {%s}\n", P.c_str());
        close(fd);
        return 0;
    }
    qn::DotlockTry dl;
    // Both locks must be held before the size is read. When the dot-lock is not obtained, the
    // flock taken just before has to be given back along with the descriptor.
    if (qn::dotlock_try(P.c_str(), 1, store::kDropStale, dl) != qn::DL_HELD) {
        qn::dotlock_abandon(dl);
        log_error("cmd_drop: Can't lock (dotlock) drop file {%s}\n", P.c_str());
        if (use_flock && qn::myflock(fd, qn::kLockUnlock) != 0)
            log_error("cmd_drop: Cant unlock mdrop file {%s}:%s", P.c_str(), err());
        close(fd);
        return 0;
    }
    // The size after the locks: what a delivery wrote before is kept.
    const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    // The end of the file must be where fstat said it is. A difference means the size cannot serve
    // as the point to cut back to, so nothing is written.
    bool ok = before >= 0 && lseek(fd, 0, SEEK_END) == before;
    // With three messages and an empty drop file, separators go before the second and third. If
    // the file already held 1200 bytes, all three get one. The loop stops at the first failed
    // write.
    for (std::size_t i = 0; ok && i < todo.size(); ++i)
        ok = write_message(p, fd, todo[i], i == 0 && before == 0, static_cast<int>(i));
    p.binf.close();
    // Until this succeeds the bins hold the only durable copy, so it has to come before any
    // unlink.
    if (ok && fsync(fd) != 0) {
        log_error("cmd_drop: Write error for msg %d bin %d:%s\n", static_cast<int>(todo.size()), 0,
                  err());
        ok = false;
    }
    // If 5000 bytes went onto a file of 1200 before the failure, it is cut to 1200 again and
    // synced while both locks are still held. Without a known old size there is nothing to cut to,
    // and nothing was written either.
    if (!ok && before >= 0) {
        // The drop file goes back to exactly what it held.
        if (ftruncate(fd, before) != 0 || fsync(fd) != 0)
            log_error("cmd_drop: could not cut %s back to %lld bytes:%s", P.c_str(),
                      static_cast<long long>(before), err());
    }

    int result = ok ? 1 : 0;
    if (ok) {
        if (!todo.empty() || !bins.empty())
            log_info("Deleting bin and index files for %s", p.user.c_str());
        // The indexes go first: a crash between the two never leaves an
        // index that maps its records onto the bytes of bins made later.
        log_debug("Deleting index files for user %s", p.user.c_str());
        // These two were kept out of the gathering because they are not folder indexes, yet they
        // describe the same bins and have to go with them.
        idx.push_back("fldrs.idx");
        idx.push_back("bin.idx");
        for (const std::string& n : idx) {
            const std::string path = dir + "/" + n;
            // A missing file is no failure: the session's folder may never have been written, and
            // the two names just added may not exist. Any other error clears result, which keeps
            // every bin, since the index left behind still refers to them.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                log_error("drop_one: Cant delete index file %s aborting bin removal:%s",
                          path.c_str(), err());
                result = 0;
            }
        }
        // Makes the removal of the indexes durable before the first bin is unlinked. Without it, a
        // crash could leave the removals on disk in the other order.
        store::sync_dir_of(dir + "/bin.idx");
        for (const std::string& b : bins) {
            if (!result) break;
            const std::string path = dir + "/" + b;
            log_debug("deleting bin %s", path.c_str());
            // A bin that cannot be removed is only logged and does not change the result: its
            // messages are already in the drop file.
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                log_error("drop_one: Cant delete bin %s aborting bin removal:%s", path.c_str(),
                          err());
        }
        store::sync_dir_of(dir + "/bin.idx");
        // The record in memory is emptied to match the disk, so that later use of it does not
        // reach for records of removed bins. The current folder returns to msg.idx.
        p.nmsgs = 0;
        p.msgs.clear();
        p.msgs_loaded = false;
        p.nbins = 0;
        p.bins.clear();
        p.bins_loaded = false;
        p.fldrs.clear();
        p.fldrs_loaded = false;
        p.cfolder = "msg.idx";
    }
    store::umowner_fd(p, fd, P);
    // The locks are released in the reverse order of taking, and the descriptor is closed last
    // because the flock belongs to it.
    qn::dotlock_free_nowrite(P.c_str());
    if (use_flock && qn::myflock(fd, qn::kLockUnlock) != 0)
        log_error("cmd_drop: Cant unlock mdrop file {%s}:%s", P.c_str(), err());
    close(fd);
    return result;
}

namespace {

// "user@domain" into the store's name of the user; the converted name.
std::string convert_name(const std::string& word, bool& had_domain) {
    const std::size_t at = word.find('@');
    had_domain = at != std::string::npos;
    if (!had_domain) return word;
    std::string local = word.substr(0, at);
    store::add_vprefix(local, word.substr(at + 1));
    return local;
}

// For "  bob extra" the word starts at 2 and is 3 long, giving "bob". When no blank follows, the
// length comes out far too large and substr stops at the end of the text. Null or blank text gives
// an empty word, and long names are cut to kUserMax.
std::string first_word(const char* text) {
    std::string s = text ? text : "";
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_first_of(" \t\r\n", b) - b).substr(0, store::kUserMax);
}

// Check and burst the drop so new mail is included; "" or the failure reply.
int check_and_burst(pop3chan& p, std::string& reason) {
    // Returns -1 when the check fails, having given up the drop lock itself, and -2 when the burst
    // fails. Only the second fills reason, so after -1 callers have an empty text.
    if (store::mdrop_check(p, store::DropLock::loop) != 0) {
        qn::dotlock_abandon(p.droplock);
        return -1;
    }
    if (!store::mdrop_burst(p, &reason)) return -2;
    return 0;
}

}  // namespace

// Settles the name, refuses a connected user, then brings the mail waiting in the drop file into
// the store and writes the whole store out again. The reply is a single line in each case.
void cmd_drop_one(int c, const char* text) {
    bool dom = false;
    std::string name = convert_name(first_word(text), dom);
    if (name.empty() || !store::user_name_ok(name)) {
        mgr_write_t(c, "-ERR %s error converting", name.c_str());
        return;
    }
    if (qn::qnc_true(qn::C_QUARNBOXCTL_KEEP_DOMAIN) && store::auth_method_id() == 4) {
        name = first_word(text);
        log_debug("cmd_drop_one: keeping domain on username, so dropping %s instead of %s",
                  name.c_str(), name.c_str());
        log_debug("cmd_drop_one: locking look up for %s", name.c_str());
        std::string drop;
        int uid = -1;
        // With the domain kept, the external authentication has to know the name. A failed lookup
        // ends the command, whereas a name missing from the user index on the other branch is used
        // as typed.
        if (!achan_lookup(name, drop, uid)) {
            log_info("cmd_drop_one: lookup failed for user, so preventing drop");
            mgr_write_t(c,
                        "-ERR tried to drop, but %s not found in external authentication database",
                        name.c_str());
            return;
        }
    } else if (const usrrec* r = find_user(name.c_str())) {
        log_debug("User %s found", name.c_str());
        name = r->name;
    } else {
        log_info("User %s not found in user index, so using %s", name.c_str(), name.c_str());
    }
    // A connected user's store is loaded by his session: not even the
    // burst may touch it.
    if (cur_user(name.c_str())) {
        log_info("Cant convert %s bins to dropfile as currently attached", name.c_str());
        mgr_write_t(c, "-ERR %s error converting", name.c_str());
        return;
    }
    // A record of its own, outside the channel table, so no session is disturbed. Each way out
    // from here on passes through release_record, which closes the files that the check, burst or
    // conversion opened in it.
    pop3chan p;
    if (!prepare_record(p, name)) {
        mgr_write_t(c, "-ERR problem determining drop path");
        release_record(p);
        return;
    }
    std::string reason;
    const int b = check_and_burst(p, reason);
    if (b == -1) {
        mgr_write_t(c, "-ERR %s drop check error converting", name.c_str());
    } else if (b == -2) {
        log_error("drop_one: burst error converting: %s", reason.c_str());
        mgr_write_t(c, "-ERR %s burst error converting", name.c_str());
    } else if (cmd_drop(p, 1)) {
        mgr_write_t(c, "+OK %s converted ok", name.c_str());
    } else {
        mgr_write_t(c, "-ERR %s error converting", name.c_str());
    }
    release_record(p);
}

// Follows the naming rules of cmd_drop_one without replying: the whole word when domains are kept,
// otherwise the spelling in the user index, or the converted name if the index lacks it. An empty
// word stays empty and is not looked up.
std::string store_user_of(const std::string& word) {
    if (qn::qnc_true(qn::C_QUARNBOXCTL_KEEP_DOMAIN) && store::auth_method_id() == 4)
        return first_word(word.c_str());
    bool dom = false;
    const std::string name = convert_name(first_word(word.c_str()), dom);
    if (const usrrec* r = name.empty() ? nullptr : find_user(name.c_str())) return r->name;
    return name;
}

void cmd_drop_all(int c, const char*) {
    // Run with the server offline (manager.cpp takes it offline around it).
    const int n = users_count();
    // The count goes out before any work and the closing "." after the last user. It can be higher
    // than the number of lines between them, because a user whose drop path fails is only logged.
    mgr_write_s(c, "+OK %d", n);
    if (c >= 0) tcp_timeout(c);
    for (int i = 0; i < n; ++i) {
        const char* u = user_name(i);
        if (!u) continue;
        // Copied so that the calls below cannot change the name while it is still needed for
        // replies and logs.
        const std::string user = u;
        pop3chan p;
        p.user = user;
        if (cur_user(user.c_str())) {
            log_info("Cant convert %s bins to dropfile as currently attached", user.c_str());
            mgr_write_t(c, "%d %s **** error converting", i, user.c_str());
        } else if (!prepare_record(p, user)) {
            log_info("%d %s **** set_drop_dir() failed so aborting drop for user", i, user.c_str());
        } else if (store::get_nmsgs(p, "msg.idx") <= 0) {
            mgr_write_t(c, "%d %s **** no valid %s can't convert", i, user.c_str(), "msg.idx");
            log_info("%d %s **** no valid %s can't convert", i, user.c_str(), "msg.idx");
        } else {
            std::string reason;
            const int b = check_and_burst(p, reason);
            if (b == -1) {
                mgr_write_s(c, "%d %s **** drop check error while converting", i, user.c_str());
                log_info("%d %s **** drop check error while converting", i, user.c_str());
            } else if (b == -2) {
                mgr_write_t(c, "%d %s **** burst error while converting", i, user.c_str());
                log_info("%d %s **** burst error while converting: %s", i, user.c_str(),
                         reason.c_str());
            } else if (cmd_drop(p, 1)) {
                mgr_write_t(c, "%d %s converted ok", i, user.c_str());
            } else {
                mgr_write_t(c, "%d %s **** error converting", i, user.c_str());
                log_info("%d %s **** error converting - view log files for details", i,
                         user.c_str());
            }
        }
        // Runs for each user, whichever branch was taken, so that open files do not pile up over a
        // long list.
        release_record(p);
    }
    mgr_write_s(c, ".");
}

// Unlike a single drop, this needs the user to be in the index. When a domain was given, the
// refusal shows both the typed word and the converted name.
void cmd_rebuild(int c, const char* text) {
    const std::string word = first_word(text);
    bool dom = false;
    const std::string name = convert_name(word, dom);
    const usrrec* r = name.empty() ? nullptr : find_user(name.c_str());
    if (!r) {
        if (dom)
            mgr_write_t(c, "-ERR %s (%s) is not a valid user", word.c_str(), name.c_str());
        else
            mgr_write_t(c, "-ERR %s is not a valid user", word.c_str());
        return;
    }
    const std::string user = r->name;
    if (cur_user(user.c_str())) {
        mgr_write_t(c, "-ERR %s currently connected", user.c_str());
        return;
    }
    pop3chan p;
    if (!prepare_record(p, user)) {
        mgr_write_t(c, "-ERR %s rebuild failed", user.c_str());
        log_info("set_drop_dir() failed during rebuild in cmd_rebuild()");
    } else if (store::drop_bins(p)) {
        mgr_write_t(c, "+OK %s rebuild suceeded", user.c_str());
    } else {
        mgr_write_t(c, "-ERR %s rebuild failed", user.c_str());
    }
    release_record(p);
}

// The word is looked up as typed, without the domain conversion the other commands make. The drop
// file is burst first, so the figures include mail that was still waiting in it.
void cmd_bins(int c, const char* text) {
    const std::string word = first_word(text);
    const usrrec* r = word.empty() ? nullptr : find_user(word.c_str());
    if (!r) {
        mgr_write_t(c, "-ERR %s is not a valid user", word.c_str());
        return;
    }
    const std::string user = r->name;
    if (cur_user(user.c_str())) {
        mgr_write_t(c, "-ERR %s currently connected", user.c_str());
        log_info("%s bins is currently attached", user.c_str());
        return;
    }
    pop3chan p;
    if (!prepare_record(p, user)) {
        mgr_write_t(c, "-ERR problem determining drop path");
        log_info("%s prevented from logging in at cmd_bins() due to set_drop_dir() failure",
                 user.c_str());
        release_record(p);
        return;
    }
    std::string reason;
    const int b = check_and_burst(p, reason);
    if (b != 0) {
        if (b == -1)
            mgr_write_t(c, "-ERR %s drop check error", user.c_str());
        else
            mgr_write_t(c, "-ERR %s drop burst error", user.c_str());
        // The reason follows as a second line. After a failed drop check it is empty, since only
        // the burst supplies one.
        mgr_write_t(c, "mdrop_burst failure reason: %s", reason.c_str());
        release_record(p);
        return;
    }
    mgr_write_s(c, "+OK %d %d", static_cast<int>(p.bins.size()), p.hbna);
    for (std::size_t i = 0; i < p.bins.size(); ++i) {
        std::string list;
        int k = 0;
        // Lists the messages of this bin by their POP3 numbers, the index plus one. Records 0 and
        // 2 give " 1,3", which is printed as "( 1,3 )", and a bin without any gives "( )". Only
        // the records loaded in p.msgs are looked at.
        for (std::size_t m = 0; m < p.msgs.size(); ++m)
            if (p.msgs[m].bin == static_cast<int>(i))
                list += (k++ ? "," : " ") + std::to_string(m + 1);
        const store::binrec& br = p.bins[i];
        mgr_write_s(c, "%d %d %d %d (%s )", static_cast<int>(i), br.fsize, br.used, br.nmsgs,
                    list.c_str());
    }
    mgr_write_s(c, ".");
    release_record(p);
}

}  // namespace pop
