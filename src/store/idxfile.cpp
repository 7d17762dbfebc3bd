// idxfile.cpp - record I/O of the store's index files in either byte order.
//
// Records are read and written whole (fixed layouts of 32-bit fields, see
// store/qbtypes.h) and converted in a copy, so a write never changes the
// caller's memory and a short read never leaves a half-converted record
// counted as read.
#include "store/idxfile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "conf/qnconf.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "store/auth.h"
#include "store/storelog.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace store {

namespace {

// htonl is its own inverse, so this one function converts in both directions, for reading and for
// writing; on a big-endian host it changes nothing.
void swap32(std::int32_t& v) {
    v = static_cast<std::int32_t>(htonl(static_cast<std::uint32_t>(v)));
}

// Network order when the header at offset 0 begins with 'N'; the setting
// when no header can be read.  The stream's position is kept.
int probe(std::FILE* f) {
    // The record functions read and write at the stream's current position, so it is saved here
    // and restored below. A caller can therefore read a header and go straight on to the records
    // behind it.
    const long pos = std::ftell(f);
    char text[8];
    int nbo = -1;
    if (pos >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        if (std::fread(text, sizeof text, 1, f) == 1) nbo = text[0] == 'N';
    }
    // A file shorter than 8 bytes leaves the end-of-file flag set, which would make a caller's
    // later check of the stream look like an error. The seek that follows also lets an update
    // stream change between reading and writing.
    std::clearerr(f);
    if (pos >= 0) std::fseek(f, pos, SEEK_SET);
    if (nbo < 0) nbo = qn::qnc_true(qn::M_NETWORK_BYTE_ORDER_IDX) ? 1 : 0;
    return nbo;
}

// Keeps the leading 'N' and the byte order in step. Text that already agrees with nbo is left as
// it is; otherwise it is rebuilt from version with zero padding, so the last byte stays 0.
void set_version(char (&ffvrsn)[8], bool nbo, const char* version) {
    const bool has_n = ffvrsn[0] == 'N';
    if (nbo && !has_n) {
        std::memset(ffvrsn, 0, sizeof ffvrsn);
        ffvrsn[0] = 'N';
        std::strncpy(ffvrsn + 1, version, sizeof ffvrsn - 2);
    } else if (!nbo && has_n) {
        std::memset(ffvrsn, 0, sizeof ffvrsn);
        std::strncpy(ffvrsn, version, sizeof ffvrsn - 1);
    }
}

template <class H, void (*Swap)(H&)>
int hdr_read(H& h, std::FILE* f) {
    if (std::fseek(f, 0, SEEK_SET) != 0) return 0;
    H tmp;
    if (std::fread(&tmp, sizeof tmp, 1, f) != 1) return 0;
    // The mark is a single character and reads the same in both byte orders, so it can be tested
    // before the counts are converted. The version text is not checked here; callers do that with
    // idx_version_ok or fld_version_ok.
    if (tmp.ffvrsn[0] == 'N') Swap(tmp);
    h = tmp;
    return 1;
}

template <class H, void (*Swap)(H&)>
int hdr_write(H& h, std::FILE* f, const char* version) {
    // An existing file keeps the order its old header shows, so records already in it stay
    // readable; a new, empty file takes the configured order. The caller's h may get a new version
    // text, but its counts stay in host order because the swap is done on out.
    const bool nbo = probe(f) == 1;
    set_version(h.ffvrsn, nbo, version);
    H out = h;
    if (nbo) Swap(out);
    if (std::fseek(f, 0, SEEK_SET) != 0) return 0;
    return static_cast<int>(std::fwrite(&out, sizeof out, 1, f));
}

// Reads from the current position and returns how many whole records arrived, which may be fewer
// than count. Entries of r past that number are untouched, so callers must compare the result with
// what they asked for.
template <class R, void (*Swap)(R&)>
int rec_read(R* r, int count, std::FILE* f) {
    if (count <= 0) return 0;
    const bool nbo = probe(f) == 1;
    std::vector<R> tmp(static_cast<std::size_t>(count));
    const std::size_t n = std::fread(tmp.data(), sizeof(R), tmp.size(), f);
    for (std::size_t i = 0; i < n; ++i) {
        if (nbo) Swap(tmp[i]);
        r[i] = tmp[i];
    }
    return static_cast<int>(n);
}

template <class R, void (*Swap)(R&)>
int rec_write(const R* r, int count, std::FILE* f) {
    if (count <= 0) return 0;
    // The order comes from the header already in the file, so the header is written before the
    // records. The return value counts records accepted by the stream; a disk error may show up
    // only at the later flush.
    const bool nbo = probe(f) == 1;
    std::vector<R> tmp(r, r + count);
    if (nbo)
        for (R& x : tmp) Swap(x);
    return static_cast<int>(std::fwrite(tmp.data(), sizeof(R), tmp.size(), f));
}

}  // namespace

void bin_msghdr(msghdr& h) {
    swap32(h.nmsgs);
    swap32(h.hna);
}

// The fields to convert are listed by hand. A 32-bit field missing from this list would be stored
// in host order in a file marked 'N' and be misread on a host of the other order.
void bin_msgrec(msgrec& r) {
    for (std::int32_t* v : {&r.offset, &r.uidl, &r.size, &r.nlines, &r.hdrlines, &r.read,
                            &r.deleted, &r.s_read, &r.s_deleted, &r.hdrsize, &r.bin})
        swap32(*v);
}

void bin_binhdr(binhdr& h) { swap32(h.nbins); }

void bin_binrec(binrec& r) {
    swap32(r.nmsgs);
    swap32(r.fsize);
    swap32(r.used);
}

void bin_fldhdr(fldhdr& h) { swap32(h.nfldrs); }
void bin_fldrec(fldrec& r) { swap32(r.whatsit); }

// The three queries share one probe because each kind of header begins with its version text. The
// answer is 1 or 0, never -1, since the setting decides when no header can be read.
int bin_msgnbo(std::FILE* f) { return probe(f); }
int bin_binnbo(std::FILE* f) { return probe(f); }
int bin_fldnbo(std::FILE* f) { return probe(f); }

int msghdr_fread(msghdr& h, std::FILE* f) { return hdr_read<msghdr, bin_msghdr>(h, f); }
int msghdr_fwrite(msghdr& h, std::FILE* f) {
    return hdr_write<msghdr, bin_msghdr>(h, f, kIdxVersion);
}
int binhdr_fread(binhdr& h, std::FILE* f) { return hdr_read<binhdr, bin_binhdr>(h, f); }
int binhdr_fwrite(binhdr& h, std::FILE* f) {
    return hdr_write<binhdr, bin_binhdr>(h, f, kIdxVersion);
}
int fldhdr_fread(fldhdr& h, std::FILE* f) { return hdr_read<fldhdr, bin_fldhdr>(h, f); }
int fldhdr_fwrite(fldhdr& h, std::FILE* f) {
    return hdr_write<fldhdr, bin_fldhdr>(h, f, kFldVersion);
}

int msgrec_fread(msgrec* r, int count, std::FILE* f) {
    return rec_read<msgrec, bin_msgrec>(r, count, f);
}
int msgrec_fwrite(const msgrec* r, int count, std::FILE* f) {
    return rec_write<msgrec, bin_msgrec>(r, count, f);
}
int binrec_fread(binrec* r, int count, std::FILE* f) {
    return rec_read<binrec, bin_binrec>(r, count, f);
}
int binrec_fwrite(const binrec* r, int count, std::FILE* f) {
    return rec_write<binrec, bin_binrec>(r, count, f);
}
int fldrec_fread(fldrec* r, int count, std::FILE* f) {
    const int n = rec_read<fldrec, bin_fldrec>(r, count, f);
    // A name read from disk is a text of at most 63 characters.
    for (int i = 0; i < n; ++i) r[i].name[sizeof r[i].name - 1] = 0;
    return n;
}
int fldrec_fwrite(const fldrec* r, int count, std::FILE* f) {
    return rec_write<fldrec, bin_fldrec>(r, count, f);
}

bool idx_version_ok(const char* v) {
    const std::string t = version_text(v);
    return t == kIdxVersion || (t.size() > 1 && t[0] == 'N' && t.substr(1) == kIdxVersion);
}

bool fld_version_ok(const char* v) {
    const std::string t = version_text(v);
    return t == kFldVersion || (t.size() > 1 && t[0] == 'N' && t.substr(1) == kFldVersion);
}

std::string version_text(const char* ffvrsn) {
    // The 8 bytes on disk need not end in a zero, hence strnlen. Unprintable bytes become '?', so
    // the text can go into a log line as well as into the version comparison.
    std::string t(ffvrsn, strnlen(ffvrsn, 8));
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return t;
}

// Needs drop_dir, or else bindir_dir and user_encoded, to be filled in beforehand. Trailing
// slashes are dropped: "/var/qb//" and user "joe" give "/var/qb/joe.bin".
std::string bin_dir(const pop3chan& p) {
    if (qn::qnc_true(qn::C_USE_DROP_DIR)) return p.drop_dir + ".bin";
    std::string d = p.bindir_dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d + "/" + p.user_encoded + ".bin";
}

std::string store_path(const pop3chan& p, const std::string& name) {
    return bin_dir(p) + "/" + name;
}

// The number is padded to five digits, so bin 7 is "bin00007.dat".
std::string bin_fname(const pop3chan& p, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "bin%.5d.dat", n);
    return store_path(p, name);
}

// Folder 0 is the inbox index; folder 12 gives "fldr012.idx". The width of three is a minimum, so
// folder 1000 gives "fldr1000.idx", which the digit check in index_files also accepts.
std::string idx_name(int n) {
    if (n == 0) return "msg.idx";
    char name[32];
    std::snprintf(name, sizeof name, "fldr%03d.idx", n);
    return name;
}

bool fill_user_encoded(pop3chan& p) {
    std::string e = qn::encode_invalid(p.user, qn::qnc_get(qn::M_INVALID_CHARS));
    // An empty or overlong name is refused before p is touched, so user_encoded keeps its former
    // value on failure.
    if (e.empty() || e.size() > kUserMax) return false;
    p.user_encoded = std::move(e);
    return true;
}

namespace {

constexpr std::size_t kBinPathCut = 125;  // characters of bin_path or a home directory taken

}  // namespace

std::string user_bin_parent(const pop3chan& p) {
    const std::string bin = qn::ini_get(qn::C_BIN_PATH);
    // Only the first character is looked at. A setting that begins with '~' is replaced as a whole
    // by the home directory, and the text after the '~' is not appended.
    if (bin.empty() || bin[0] != '~') return bin.substr(0, kBinPathCut);
    vpasswd pw;
    std::string home;
    if (vgetpwnam(p.user, pw))
        home = pw.pw_dir.substr(0, kHomeMax);
    else
        log_debug("get_user_homedir(): account doesn't exist (%s)", p.user.c_str());
    log_debug("set_user_bindir(): using {%s} instead of {%s}", home.substr(0, kBinPathCut).c_str(),
              bin.c_str());
    return home.substr(0, kBinPathCut);
}

// Sets the two parts bin_dir joins when the drop directory is not used. A false result does not
// undo them: an overlong hashed path is cut to kPathMax and stored, so callers must look at the
// result before using the paths.
bool set_user_store(pop3chan& p) {
    bool ok = true;
    p.bindir_dir = user_bin_parent(p);
    p.user_encoded = p.user;
    if (qn::qnc_true(qn::M_HASH_BINDIR)) {
        std::string dir = p.bindir_dir;
        qn::hash_new(dir, vdm(p.user), qn::qnc_get(qn::M_INVALID_CHARS),
                     std::atoi(qn::qnc_get(qn::M_HASH_SPOOL)), 0);
        if (dir.empty() || dir.size() > kPathMax) ok = false;
        if (!dir.empty()) p.bindir_dir = dir.substr(0, kPathMax);
        p.user_encoded =
            qn::encode_invalid(p.user, qn::qnc_get(qn::M_INVALID_CHARS)).substr(0, kUserMax);
    }
    // Done last so that it covers both the plain name and the encoded one from the hashing branch.
    if (qn::qnc_true(qn::M_LOWERCASE_DROPFILE)) p.user_encoded = lower(p.user_encoded);
    return ok && !p.user_encoded.empty();
}

int get_msgidx(pop3chan& p) {
    const std::string path = store_path(p, "msg.idx");
    File f = open_update(path);
    if (!f) {
        log_error("get_nmsgs: can't open msgidx %s for %s - %s", path.c_str(), p.user.c_str(),
                  std::strerror(errno));
        return 0;
    }
    msghdr h;
    if (msghdr_fread(h, f.get()) != 1) {
        log_error("mdrop: Could not read msgidx header from %s", path.c_str());
        return 0;
    }
    // The count comes from disk and sizes the allocation below, so it is bounded first.
    if (h.nmsgs > kMaxMsgs || h.nmsgs < 0) {
        log_error("mdrop: Could not read msgidx header from %s contained bad values2",
                  path.c_str());
        return 0;
    }
    if (!idx_version_ok(h.ffvrsn)) {
        log_error("mdrop: wrong file format. %s cf %s", version_text(h.ffvrsn).c_str(),
                  kIdxVersion);
        return 0;
    }
    std::vector<msgrec> recs;
    try {
        recs.assign(static_cast<std::size_t>(h.nmsgs), msgrec{});
    } catch (const std::bad_alloc&) {
        log_error("Can't allocate memory for msgidx %d msgs", h.nmsgs);
        return 0;
    }
    if (std::fseek(f.get(), static_cast<long>(sizeof(msghdr)), SEEK_SET) != 0 ||
        (h.nmsgs > 0 && msgrec_fread(recs.data(), h.nmsgs, f.get()) != h.nmsgs)) {
        log_error("mdrop: Error reading in msgidx %s for %s", path.c_str(), p.user.c_str());
        return 0;
    }
    // p is changed only after the whole index has been read into recs. A failed load thus leaves
    // the session's previous messages, count and folder name together as they were.
    p.msgs = std::move(recs);
    p.nmsgs = h.nmsgs;
    p.hna = h.hna;
    p.cfolder = "msg.idx";
    p.msgs_loaded = true;
    return 1;
}

namespace {

File fdopen_file(int fd, const char* mode) {
    if (fd < 0) return File();
    std::FILE* f = fdopen(fd, mode);
    // A failed fdopen does not take over the descriptor, so it is closed here. errno is kept
    // across the close because callers report it.
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return File(f);
}

}  // namespace

File open_update(const std::string& path) {
    // There is no O_CREAT: a missing file fails with ENOENT, which get_fidx relies on to decide
    // that it must create the folder list. O_NOFOLLOW refuses a symbolic link as the last part of
    // the path.
    return fdopen_file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW), "r+");
}

File open_read(const std::string& path) {
    return fdopen_file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW), "r");
}

void store_file_owner(const std::string& path, const pop3chan& p) {
    // The mode given to open applies only to a file it creates, so a file that already existed is
    // brought to 0600 here.
    chmod(path.c_str(), 0600);
    if (qn::qnc_true(qn::M_SET_USER_OWNED)) {
        if (chown(path.c_str(), static_cast<uid_t>(p.uid), static_cast<gid_t>(p.gid)) != 0) {
            // The owner stays the process's; the mode keeps the file private.
        }
    }
}

File create_store_file(const std::string& path, const pop3chan& p, bool trunc) {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (trunc ? O_TRUNC : 0);
    File f = fdopen_file(open(path.c_str(), flags, 0600), "r+");
    if (f) store_file_owner(path, p);
    return f;
}

File write_new(const std::string& path, const pop3chan& p) {
    // Truncation matters because an interrupted write may have left a longer ".new" file behind,
    // whose old tail would otherwise follow the new data.
    return create_store_file(path + ".new", p, true);
}

bool commit_new(File& f, const std::string& path) { return commit_file(f, path + ".new", path); }

namespace {

// One batch for the whole process. While on is set, commit_file, mark_dead and remove_file queue
// their work here instead of doing it.
struct DeferState {
    bool on = false;
    std::vector<PendingCommit> queue;
};

DeferState& defer() {
    static DeferState d;
    return d;
}

}  // namespace

void commit_defer_begin() {
    DeferState& d = defer();
    // A batch nobody took is thrown away, its descriptors closed and its temporary files removed,
    // so opening a second batch loses the first.
    commit_abandon(d.queue);
    d.on = true;
}

bool commit_deferring() { return defer().on; }

// Ends deferring and hands the open descriptors to the caller, who must pass the batch on to
// commit_now, commit_finish, commit_abandon or commit_forget to have them closed.
std::vector<PendingCommit> commit_defer_take() {
    DeferState& d = defer();
    d.on = false;
    std::vector<PendingCommit> out;
    out.swap(d.queue);
    return out;
}

PendingCommit* commit_pending(const std::string& path) {
    DeferState& d = defer();
    if (!d.on) return nullptr;
    // Searched from the newest entry, which decides: if the path was last queued for removal, its
    // fd is -1 and the result is null even when an older entry has a file. The pointer holds only
    // until the queue next changes.
    for (auto it = d.queue.rbegin(); it != d.queue.rend(); ++it)
        if (it->path == path) return it->fd >= 0 ? &*it : nullptr;
    return nullptr;
}

void commit_queue(int fd, const std::string& tmp, const std::string& path, std::string text) {
    // A file written twice in one batch (the folder list made and then given
    // a new folder) takes the place of its first version in the queue.
    for (PendingCommit& q : defer().queue) {
        // Only a plain replacement by rename can be superseded. Removals, in-place writes and
        // pending bin copies keep their own entries.
        if (tmp.empty() || q.path != path || q.tmp.empty() || q.inplace || !q.copy.empty())
            continue;
        if (q.fd >= 0) close(q.fd);
        // With the same temporary name, the second write has already reused that file, and
        // unlinking it would destroy the new contents.
        if (q.tmp != tmp) unlink(q.tmp.c_str());
        q.fd = fd;
        q.tmp = tmp;
        q.text = std::move(text);
        return;
    }
    PendingCommit c;
    c.fd = fd;
    c.tmp = tmp;
    c.path = path;
    c.text = std::move(text);
    defer().queue.push_back(std::move(c));
}

void commit_queue_inplace(int fd, const std::string& path) {
    PendingCommit c;
    c.fd = fd;
    c.path = path;
    // With no tmp, this flag is what stops commit_finish from taking the entry for a removal and
    // unlinking the file.
    c.inplace = true;
    defer().queue.push_back(std::move(c));
}

// Only the plan is stored; the bytes are copied by commit_copies. The source is opened by name at
// that time, so it must still be in place, and commit_finish performs queued removals after its
// renames.
void commit_queue_copy(int fd, const std::string& tmp, const std::string& path,
                       const std::string& src, std::vector<CopySpan> spans) {
    PendingCommit c;
    c.fd = fd;
    c.tmp = tmp;
    c.path = path;
    c.src = src;
    c.copy = std::move(spans);
    defer().queue.push_back(std::move(c));
}

bool commit_has_copies(const std::vector<PendingCommit>& batch) {
    for (const PendingCommit& c : batch)
        if (!c.copy.empty()) return true;
    return false;
}

namespace {

// One compacted bin: every span of src framed into fd from its start.
bool copy_spans(const PendingCommit& c) {
    const int in = open(c.src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    std::vector<char> buf(32768);
    off_t at = 0;
    bool ok = true;
    for (const CopySpan& s : c.copy) {
        char head[kFrameHead + 1];
        // The length is padded to eight places: a message of 1234 bytes gets "<<", five blanks,
        // "1234" and a newline, 12 bytes in all. The fixed width lets the head be found by
        // counting back from a message's offset.
        std::snprintf(head, sizeof head, "<< %8ld\n", s.size);
        if (!qn::pwrite_all(c.fd, {head, kFrameHead}, at)) {
            ok = false;
            break;
        }
        off_t from = s.from;
        long left = s.size;
        while (ok && left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<long>(left, static_cast<long>(buf.size())));
            const ssize_t got = pread(in, buf.data(), want, from);
            if (got < 0 && errno == EINTR) continue;
            // A read of 0 bytes means the source ends inside the span. That fails the whole copy,
            // since the frame head has already promised s.size bytes.
            if (got <= 0 ||
                !qn::pwrite_all(c.fd, {buf.data(), static_cast<std::size_t>(got)}, at)) {
                ok = false;
                break;
            }
            from += got;
            left -= static_cast<long>(got);
        }
        if (!ok || !qn::pwrite_all(c.fd, {">>\r\n", kFrameTail}, at)) {
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

}  // namespace

bool commit_copies(std::vector<PendingCommit>& batch) {
    for (PendingCommit& c : batch) {
        if (c.copy.empty()) continue;
        if (c.fd < 0 || !copy_spans(c)) return false;
        // An emptied list marks the copy as done, so a later call, such as the one in commit_now,
        // does not repeat it and the entry is handled like any other temporary file.
        c.copy.clear();
    }
    return true;
}

// Closes the descriptors but, unlike commit_abandon, leaves the temporary files on disk.
void commit_forget(std::vector<PendingCommit>& batch) {
    for (PendingCommit& c : batch)
        if (c.fd >= 0) close(c.fd);
    batch.clear();
}

namespace {

void note(std::vector<std::string>& dirs, const std::string& path) {
    for (const std::string& x : dirs)
        if (x == path) return;
    dirs.push_back(path);
}

bool write_marks(const std::string& path, const std::vector<long>& offsets, bool sync) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;  // the bin is gone: nothing to bring back
    bool ok = true;
    for (const long off : offsets) {
        // An offset names the first byte of a message, right behind its frame head. The mark
        // replaces the blank after "<<", the third byte of the head, which drop_bins tests as
        // s[2]. With a 12-byte head, offset 1000 puts it at 990. The length digits stay, so a
        // reader can still step over the message.
        const long at = off - kFrameHead + 2;
        if (at < 2) continue;
        // The write stands before "&& ok" so that the remaining offsets are still marked after one
        // fails; the fsync and close below are ordered the same way.
        ok = pwrite(fd, &kDeadMark, 1, at) == 1 && ok;
    }
    if (sync) ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    return ok;
}

}  // namespace

bool mark_dead(const std::string& path, const std::vector<long>& offsets) {
    // This return also protects the bin: an entry with neither tmp nor marks means removal to
    // commit_finish, which would unlink the file.
    if (offsets.empty()) return true;
    if (commit_deferring()) {
        PendingCommit c;
        c.path = path;
        // In a batch the marks wait until the renames have succeeded, so a message is not marked
        // dead while the old index still names it. Outside one they are written and synced at
        // once.
        c.marks = offsets;
        defer().queue.push_back(std::move(c));
        return true;
    }
    return write_marks(path, offsets, true);
}

// Works in three passes: renames, then dead marks, then removals, the last two only if all renames
// succeeded. The temporary files must already be synced. Paths the caller still has to fsync are
// added to dirs, which holds directories and also marked bins.
bool commit_finish(std::vector<PendingCommit>& batch, std::vector<std::string>& dirs) {
    bool ok = true;
    for (PendingCommit& c : batch) {
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
        if (c.tmp.empty()) continue;
        // After a failed rename the remaining temporary files are discarded, but renames already
        // made stay in force.
        if (!ok) {
            unlink(c.tmp.c_str());
            continue;
        }
        if (std::rename(c.tmp.c_str(), c.path.c_str()) != 0) {
            const int e = errno;
            unlink(c.tmp.c_str());
            errno = e;
            ok = false;
            continue;
        }
        note(dirs, dir_of(c.path));
    }
    if (ok)
        for (PendingCommit& c : batch)
            if (c.tmp.empty() && !c.marks.empty()) {
                // Made durable by the syncs after the renames.
                write_marks(c.path, c.marks, false);
                note(dirs, c.path);
            }
    if (ok)
        for (PendingCommit& c : batch) {
            // What is left, with no tmp, no marks and not in place, is a removal. It comes last
            // because the old indexes may still refer to the file until the new ones are in place.
            // A failed unlink does not change the result.
            if (!c.tmp.empty() || !c.marks.empty() || c.inplace) continue;
            if (unlink(c.path.c_str()) == 0) note(dirs, dir_of(c.path));
        }
    batch.clear();
    return ok;
}

bool commit_now(std::vector<PendingCommit>& batch) {
    // The order gives the crash safety: contents are copied and synced before a rename can expose
    // them, and the directories are synced afterwards. A failure up to the fsyncs abandons the
    // batch with no file renamed.
    bool ok = commit_copies(batch);
    for (PendingCommit& c : batch)
        if (c.fd >= 0 && fsync(c.fd) != 0) ok = false;
    if (!ok) {
        commit_abandon(batch);
        return false;
    }
    std::vector<std::string> after;
    ok = commit_finish(batch, after);
    for (const std::string& path : after) {
        // Opened without O_DIRECTORY because the list holds marked bins as well as directories. A
        // path that can't be opened, such as a bin removed in the same batch, is passed over.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (fsync(fd) != 0) ok = false;
        close(fd);
    }
    return ok;
}

void commit_abandon(std::vector<PendingCommit>& batch) {
    for (PendingCommit& c : batch) {
        if (c.fd >= 0) close(c.fd);
        // Only temporary files go; the files they were to replace stay, and so do files queued for
        // removal. Bytes already written in place are not taken back.
        if (!c.tmp.empty()) unlink(c.tmp.c_str());
    }
    batch.clear();
}

bool commit_file(File& f, const std::string& tmp, const std::string& path) {
    if (f && commit_deferring()) {
        // The buffered data must reach the kernel now, since the batch later syncs a bare
        // descriptor that knows nothing of the stream's buffer. ferror also catches a write that
        // failed earlier.
        if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
            const int e = errno;
            f.close();
            unlink(tmp.c_str());
            errno = e;
            return false;
        }
        // The queue needs a descriptor of its own because f stays open and belongs to the caller;
        // get_fidx, for one, goes on reading from it after the commit.
        const int fd = fcntl(fileno(f.get()), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            const int e = errno;
            f.close();
            unlink(tmp.c_str());
            errno = e;
            return false;
        }
        commit_queue(fd, tmp, path);
        return true;
    }
    // The short-circuit order matters: the rename happens only after the data is on disk, so path
    // holds either the old file or the complete new one.
    if (!f || !sync_file(f.get()) || std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        f.close();
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    sync_dir_of(path);
    return true;
}

bool remove_file(const std::string& path) {
    if (commit_deferring()) {
        struct stat st;
        // Checked now so that a missing file is reported at once, as unlink would do. lstat looks
        // at a symbolic link itself, which is also what unlink removes.
        if (lstat(path.c_str(), &st) != 0) return false;
        commit_queue(-1, "", path);
        return true;
    }
    return unlink(path.c_str()) == 0;
}

// Adds in 64 bits and clamps instead of wrapping: 2147483000 plus 1000 is stored as 2147483647.
void add_i32(std::int32_t& v, long long d) {
    long long r = static_cast<long long>(v) + d;
    if (r > 0x7fffffffLL) r = 0x7fffffffLL;
    if (r < -0x7fffffffLL - 1) r = -0x7fffffffLL - 1;
    v = static_cast<std::int32_t>(r);
}

bool sync_file(std::FILE* f) {
    if (!f) return false;
    // fsync covers only what the kernel already has, so the stream's buffer is flushed first.
    if (std::fflush(f) != 0) return false;
    return fsync(fileno(f)) == 0;
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b" and a bare "c" gives ".". For "/c" the slash is at 0, and one character
    // is kept so that the result is "/" and not empty.
    return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

void sync_dir_of(const std::string& path) {
    const std::string dir = dir_of(path);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A rename is durable only once its directory is synced. This is best effort: callers get no
    // result to check.
    fsync(fd);
    close(fd);
}

}  // namespace store
