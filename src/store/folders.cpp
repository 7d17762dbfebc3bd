// folders.cpp - folder list, folder counts, other folders' records and the
// conversion of the bins back into a drop file.
//
// Reading a bin back: a length line "<< n" starts a message, whose n bytes
// are copied line by line; the lines up to the end marker ">>" that follow
// them (the empty separator line an mbox burst leaves there) are not part of
// the message and are not copied, so a message comes back from a round trip
// through the drop file exactly as it was stored.  Lines are read in pieces
// of at most 4999 characters; only the first piece of a line counts as a
// line start for the markers and the "From " quoting.
#include "store/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "shared/clock.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/storelog.h"
#include "store/strutil.h"

namespace store {

namespace {

const char* err() { return std::strerror(errno); }

// The message index file names present in B: "msg.idx" and "fldr%03d.idx".
std::vector<std::string> index_files(const pop3chan& p) {
    std::vector<std::string> names;
    DIR* d = opendir(bin_dir(p).c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "msg.idx") {
            names.push_back(n);
            continue;
        }
        if (n.size() < 9 || n.compare(0, 4, "fldr") != 0 || n.compare(n.size() - 4, 4, ".idx") != 0)
            continue;
        const std::string digits = n.substr(4, n.size() - 8);
        if (!digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// All records of one index file; false when it is not a readable index.
// *whole tells whether it held every record its count says.
bool read_index(const std::string& path, std::vector<msgrec>& out, bool* whole = nullptr) {
    if (whole) *whole = false;
    File f = open_read(path);
    if (!f) return false;
    msghdr h;
    if (msghdr_fread(h, f.get()) != 1 || !idx_version_ok(h.ffvrsn) || h.nmsgs < 0 ||
        h.nmsgs > kMaxMsgs)
        return false;
    std::vector<msgrec> recs(static_cast<std::size_t>(h.nmsgs));
    const int n = msgrec_fread(recs.data(), h.nmsgs, f.get());
    recs.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    out.insert(out.end(), recs.begin(), recs.end());
    if (whole) *whole = n == h.nmsgs;
    return true;
}

std::string asctime_now() {
    const time_t now = qn::clock_now();
    struct tm tm;
    char buf[64] = "";
    if (localtime_r(&now, &tm)) asctime_r(&tm, buf);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool starts(const char* s, std::size_t len, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(s, prefix, n) == 0;
}

// Where a length line "<< %8ld\n" stands at the end of a piece that did not
// begin with it (a failed burst can leave a line unfinished, and the next
// burst's frame then starts on the same line); npos when none does.
std::size_t frame_inside(const char* s, std::size_t len) {
    if (len < static_cast<std::size_t>(kFrameHead) + 1 || s[len - 1] != '\n')
        return std::string::npos;
    const std::size_t k = len - kFrameHead;
    if (s[k] != '<' || s[k + 1] != '<' || s[k + 2] != ' ') return std::string::npos;
    for (std::size_t i = k + 3; i < len - 1; ++i)
        if (s[i] != ' ' && s[i] != '-' && (s[i] < '0' || s[i] > '9')) return std::string::npos;
    return k;
}

// "From " after any run of '>' at the start of a line.
bool quoted_from(const char* s, std::size_t len) {
    std::size_t i = 0;
    while (i < len && s[i] == '>') ++i;
    return starts(s + i, len - i, "From ");
}

}  // namespace

void other_folder_records(const pop3chan& p, std::vector<msgrec>& out) {
    const std::string dir = bin_dir(p);
    for (const std::string& name : index_files(p)) {
        if (name == p.cfolder) continue;
        std::vector<msgrec> recs;
        if (!read_index(dir + "/" + name, recs)) continue;
        for (const msgrec& m : recs)
            if (m.deleted != -1) out.push_back(m);
    }
}

int get_fidx(pop3chan& p) {
    if (p.fldrs_loaded) return 1;
    const std::string path = store_path(p, "fldrs.idx");
    File f = open_update(path);
    if (!f) {
        if (errno != ENOENT) {
            filemsg("Can't create folder index file {%s} for %s - %s", path.c_str(), p.user.c_str(),
                    err());
            return 0;
        }
        log_info("get_fidx: Creating %s for %s\n", path.c_str(), p.user.c_str());
        f = write_new(path, p);
        if (!f) {
            filemsg("Can't create folder index file {%s} for %s - %s", path.c_str(), p.user.c_str(),
                    err());
            return 0;
        }
        fldhdr h;
        std::strcpy(h.ffvrsn, kFldVersion);
        h.nfldrs = 1;
        if (fldhdr_fwrite(h, f.get()) != 1) {
            filemsg("get_fidx: Could not write fldrs.idx header to %s", path.c_str());
            f.close();
            unlink((path + ".new").c_str());
            return 0;
        }
        fldrec inbox;
        std::strcpy(inbox.name, "IN BOX");
        if (fldrec_fwrite(&inbox, 1, f.get()) != 1 || !commit_new(f, path)) {
            filemsg("get_fidx: Could not write IN BOX record to %s", path.c_str());
            f.close();
            unlink((path + ".new").c_str());
            return 0;
        }
        std::rewind(f.get());
    }
    fldhdr h;
    if (fldhdr_fread(h, f.get()) != 1) {
        filemsg("get_fidx: Could not read msgidx header from %s\n", path.c_str());
        return 0;
    }
    if (!fld_version_ok(h.ffvrsn)) {
        filemsg("get_fidx: wrong file format. %s cf %s", version_text(h.ffvrsn).c_str(),
                kFldVersion);
        return 0;
    }
    int n = h.nfldrs;
    if (n < 1 || n > kMaxFolders) {
        log_error("get_fidx: Impossible number for nfldrs %d fixing", n);
        n = 1;
    }
    const std::size_t bytes = sizeof(fldrec) * static_cast<std::size_t>(n);
    if (bytes > 100000)
        log_info("get_fidx: allocating %d bytes for fldrs.idx", static_cast<int>(bytes));
    std::vector<fldrec> recs(static_cast<std::size_t>(n));
    if (std::fseek(f.get(), sizeof(fldhdr), SEEK_SET) != 0 ||
        fldrec_fread(recs.data(), n, f.get()) != n) {
        filemsg("get_fidx: Error reading in fldrs.idx for %s\n", p.user.c_str());
        return 0;
    }
    p.fldrs = std::move(recs);
    p.nfldrs = n;
    p.fldrs_loaded = true;
    return 1;
}

int get_nmsgs(pop3chan& p, const std::string& name) {
    if (!fill_user_encoded(p)) return -1;
    const std::string path = store_path(p, name);
    File f = open_update(path);
    if (!f) {
        filemsg("get_nmsgs: cant open msgidx %s for %s - %s", path.c_str(), p.user.c_str(), err());
        return -1;
    }
    msghdr h;
    if (msghdr_fread(h, f.get()) != 1) {
        log_error("mdrop-1: Could not read msgidx header from %s Error: %s\n", path.c_str(), err());
        return -1;
    }
    if (h.nmsgs > kMaxMsgs || h.nmsgs < 0) {
        log_error("mdrop-2: Could not read msgidx header from %s contained bad values %d\n",
                  path.c_str(), h.nmsgs);
        return -1;
    }
    if (!idx_version_ok(h.ffvrsn)) {
        if (h.ffvrsn[0] == 'N')
            log_error("mdrop: wrong file format. %s cf N%s\n", version_text(h.ffvrsn).c_str(),
                      kIdxVersion);
        else
            log_error("mdrop: wrong file format. %s cf %s\n", version_text(h.ffvrsn).c_str(),
                      kIdxVersion);
        return -1;
    }
    return h.nmsgs;
}

int drop_bins(pop3chan& p) {
    if (!fill_user_encoded(p)) return 0;
    const std::string old = p.drop_dir + ".old";
    const int fd = open(old.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    File out(fd >= 0 ? fdopen(fd, "a") : nullptr);
    if (!out) {
        if (fd >= 0) close(fd);
        filemsg("Could not append to %s - %s", old.c_str(), err());
        return 0;
    }
    log_info("Appending all bin files for %s onto %s", p.user.c_str(), old.c_str());
    if (!get_fidx(p)) {
        log_error("drop_bins: error opening/creating folder index");
        return 0;
    }

    // Every bin an index or the bin index names, and at least 0..999.  With
    // every index intact, only the messages they hold are converted: a frame
    // no record names was deleted by an update (or stored by a burst that
    // never counted it, whose drop file was kept).  With an index damaged,
    // every frame not marked dead is.
    int maxbin = kFixBins - 1;
    bool intact = true;
    std::set<std::pair<int, long>> live;
    {
        std::vector<msgrec> all;
        const std::string dir = bin_dir(p);
        const std::vector<std::string> names = index_files(p);
        if (std::find(names.begin(), names.end(), "msg.idx") == names.end()) intact = false;
        for (const std::string& name : names) {
            bool whole = false;
            if (!read_index(dir + "/" + name, all, &whole) || !whole) intact = false;
        }
        for (const msgrec& m : all) {
            if (m.bin > maxbin && m.bin < kMaxBins) maxbin = m.bin;
            live.insert({m.bin, static_cast<long>(m.offset)});
        }
        File bi = open_read(store_path(p, "bin.idx"));
        binhdr bh;
        if (bi && binhdr_fread(bh, bi.get()) == 1 && idx_version_ok(bh.ffvrsn) &&
            bh.nbins - 1 > maxbin && bh.nbins <= kMaxBins)
            maxbin = bh.nbins - 1;
    }

    std::vector<std::string> converted;
    int thrown = 0;
    std::vector<char> line(kBinLineMax + 1);
    for (int n = 0; n <= maxbin; ++n) {
        const std::string name = bin_fname(p, n);
        File bin = open_read(name);
        if (!bin) continue;
        log_info("Appending bin %d", n);
        // Outside a frame, copying a message's bytes, past them awaiting the
        // end marker, or inside a frame that a burst never completed (its
        // length still -1: those bytes were never stored, and the drop file
        // they came from was kept).
        // A frame marked dead holds a message an update deleted: its bytes
        // are skipped, not copied.
        enum class At { outside, copy, tail, dead } at = At::outside;
        bool skipping = false;
        bool at_start = true;  // the next piece begins a line
        long length = 0, copied = 0;
        bool write_failed = false;
        long next = 0;  // where the line read next starts in the bin
        while (std::fgets(line.data(), static_cast<int>(line.size()), bin.get())) {
            std::size_t len = std::strlen(line.data());
            const char* s = line.data();
            long here = next;
            next += static_cast<long>(len);
            bool line_start = at_start;
            at_start = len > 0 && s[len - 1] == '\n';
            if (at == At::copy) {
                if (!skipping) {
                    if (line_start && quoted_from(s, len)) std::fputc('>', out.get());
                    if (std::fwrite(s, 1, len, out.get()) != len) write_failed = true;
                }
                copied += static_cast<long>(len);
                if (copied >= length && at_start) at = At::tail;
                continue;
            }
            if (line_start && at != At::outside && starts(s, len, ">>")) {
                if (at == At::tail && !skipping) {
                    if (std::fputs("\n", out.get()) == EOF) write_failed = true;
                    log_info("Wrote end of message\n");
                }
                at = At::outside;
                continue;
            }
            if (at != At::tail) {
                // A frame behind an unfinished line: start there.
                const std::size_t k = frame_inside(s, len);
                if (k != std::string::npos && (!line_start || k > 0)) {
                    s += k;
                    len -= k;
                    here += static_cast<long>(k);
                    line_start = true;
                }
            }
            if (line_start && starts(s, len, "<<")) {
                if (at == At::tail && !skipping && std::fputs("\n", out.get()) == EOF)
                    write_failed = true;
                length = len > 3 ? std::strtol(s + 3, nullptr, 10) : 0;
                log_info("Found Messages length %ld\n", length);
                copied = 0;
                if (length < 0) {
                    at = At::dead;
                    continue;
                }
                at = length > 0 ? At::copy : At::tail;
                skipping = (len > 2 && s[2] == kDeadMark) ||
                           (intact && !live.count({n, here + static_cast<long>(len)}));
                if (skipping) {
                    log_info("Skipping deleted message of length %ld", length);
                    continue;
                }
                const std::string from = "From QUARNBOX " + asctime_now() + "\n";
                if (std::fputs(from.c_str(), out.get()) == EOF) {
                    filemsg("drop_bins: Write error on fromline");
                    return 0;
                }
                continue;
            }
            if (at == At::outside && line_start && len > 2 && !starts(s, len, ">>")) {
                if (thrown < kThrowLog) log_info("Throwing line %s", s);
                ++thrown;
            }
        }
        if ((at == At::copy || at == At::tail) && !skipping) {
            filemsg("drop_bins: Error reading bin");
            if (std::fputs("\n", out.get()) == EOF) write_failed = true;
        }
        if (write_failed) {
            filemsg("drop_bins: Write error on fromline");
            return 0;
        }
        converted.push_back(name);
    }
    if (thrown) log_error("drop_bins: While converting bins to drop file lost %d lines", thrown);
    if (!sync_file(out.get()) || out.close() != 0) {
        filemsg("drop_bins: Write error on fromline");
        return 0;
    }
    sync_dir_of(old);

    // Only now that every message is safely in D.old do the store's files go.
    const std::string dir = bin_dir(p);
    for (const std::string& name : index_files(p)) {
        log_debug("deleting %s", name.c_str());
        unlink((dir + "/" + name).c_str());
    }
    unlink((dir + "/bin.idx").c_str());
    for (const std::string& name : converted) unlink(name.c_str());
    sync_dir_of(dir + "/bin.idx");
    umowner(p, old);
    return 1;
}

}  // namespace store
