// compact.cpp - store close, compaction and disk usage.
//
// A compacted bin is copied message by message into a bin of a number of
// its own (one past the last bin), made durable under a temporary name and
// renamed into that new name, which no index of the old store uses; the
// records then name the new bin and their new offsets, and the old bin is
// removed only after the message index that no longer names it (in a batch
// of deferred commits removals come last).  Any failure before the new bin
// is in place leaves the old bin and the old offsets as they were.
#include "store/compact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "store/binidx.h"
#include "store/folders.h"
#include "store/idxfile.h"
#include "store/storelog.h"
#include "store/uinfo.h"

namespace store {

namespace {

const char* err() { return std::strerror(errno); }

void record_usage(pop3chan& p, long long total) {
    const std::string inf = inf_path(p);
    uinfo_set(inf, "used", std::to_string(total));
    uinfo_owner(p.uid, p.gid, inf);
}

// Copies the messages of bin n (records of the current index) into bin t;
// 1 with the records moved to t at their new offsets and the new size in
// newsize, 0 when nothing was changed.
// The records of bin n name bin t and their offsets there from now on.
void move_records(pop3chan& p, int n, int t, const std::vector<std::int32_t>& offsets) {
    for (std::size_t i = 0; i < p.msgs.size(); ++i)
        if (p.msgs[i].bin == n) {
            p.msgs[i].offset = offsets[i];
            p.msgs[i].bin = t;
        }
}

// In a batch of deferred commits the copy itself is not made here: the new
// bin's file is created empty and queued with the spans to copy into it
// (commit_queue_copy), whose layout, and so the records' new offsets, is
// known from the sizes alone.  The program that commits the batch makes the
// copy (the POP3 server in a child, so its loop never copies a bin).
int compact_deferred(pop3chan& p, int n, int t, long long& newsize) {
    log_info("Compacting bin %d", n);
    log_debug("Compacting bin %d", n);
    const std::string src = bin_fname(p, n);
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
        log_error("compact_bins: Error opening binfile for compacting.");
        return -1;
    }
    std::vector<CopySpan> spans;
    std::vector<std::int32_t> offsets(p.msgs.size());
    long long total = 0;
    for (std::size_t i = 0; i < p.msgs.size(); ++i) {
        const msgrec& m = p.msgs[i];
        offsets[i] = m.offset;
        if (m.bin != n) continue;
        // Records of a damaged index may name the same bytes many times
        // over: the copy never grows past the bin it replaces.
        if (total + m.size + kFrame > st.st_size) {
            log_error("compact_bins: messages of bin %d hold more than its %lld bytes", n,
                      static_cast<long long>(st.st_size));
            return -2;
        }
        if (m.size < 0 || m.size > kMsgSizeMax || m.offset < kFrameHead ||
            m.offset + static_cast<long long>(m.size) > st.st_size) {
            log_error("compact_bins: Seek error for offset %d in bin %d:%s", m.offset, n,
                      "beyond the bin");
            return -2;
        }
        spans.push_back(CopySpan{m.offset, m.size});
        offsets[i] = static_cast<std::int32_t>(total + kFrameHead);
        total += static_cast<long long>(m.size) + kFrame;
    }
    const std::string name = bin_fname(p, t);
    const std::string tmp = name.substr(0, name.size() - 4) + ".new";
    File out = create_store_file(tmp, p, true);
    const int fd = out ? fcntl(fileno(out.get()), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        log_error("compact_bins: Can't open bin file {%s} for %s:%s", tmp.c_str(), p.user.c_str(),
                  err());
        if (out) {
            out.close();
            unlink(tmp.c_str());
        }
        return -2;
    }
    out.close();
    commit_queue_copy(fd, tmp, name, src, std::move(spans));
    move_records(p, n, t, offsets);
    newsize = total;
    return 1;
}

int compact_one(pop3chan& p, int n, int t, long long& newsize) {
    if (commit_deferring()) return compact_deferred(p, n, t, newsize);
    log_info("Compacting bin %d", n);
    log_debug("Compacting bin %d", n);
    if (!openbin(p, 0, n)) {
        log_error("compact_bins: Error opening binfile for compacting.");
        return -1;
    }
    const std::string name = bin_fname(p, t);
    const std::string tmp = name.substr(0, name.size() - 4) + ".new";
    File out = create_store_file(tmp, p, true);
    if (!out) {
        log_error("compact_bins: Can't open bin file {%s} for %s:%s", tmp.c_str(), p.user.c_str(),
                  err());
        return -2;
    }
    std::vector<std::int32_t> offsets(p.msgs.size());
    std::vector<char> buf(kCopyChunk);
    long long total = 0;
    bool ok = true;
    std::FILE* in = p.binf.get();
    // Records of a damaged index may name the same bytes many times over: the
    // copy never grows past the bin it replaces.
    struct stat st;
    const long long limit = fstat(fileno(in), &st) == 0 ? st.st_size : 0;
    for (std::size_t i = 0; ok && i < p.msgs.size(); ++i) {
        const msgrec& m = p.msgs[i];
        offsets[i] = m.offset;
        if (m.bin != n) continue;
        if (total + m.size + kFrame > limit) {
            log_error("compact_bins: messages of bin %d hold more than its %lld bytes", n, limit);
            ok = false;
            break;
        }
        if (m.size < 0 || m.size > kMsgSizeMax || m.offset < kFrameHead ||
            std::fseek(in, m.offset, SEEK_SET) != 0) {
            log_error("compact_bins: Seek error for offset %d in bin %d:%s", m.offset, n, err());
            ok = false;
            break;
        }
        if (std::fprintf(out.get(), "<< %8ld\n", static_cast<long>(m.size)) != kFrameHead) {
            log_error("compact: Error writing msglength %s\n", err());
            ok = false;
            break;
        }
        offsets[i] = static_cast<std::int32_t>(std::ftell(out.get()));
        long left = m.size;
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(left < kCopyChunk ? left : kCopyChunk);
            const std::size_t got = std::fread(buf.data(), 1, want, in);
            if (got != want) {
                log_error("compact_bins: Read error for size %d msg %d bin %d:%s", m.size,
                          static_cast<int>(i) + 1, n, err());
                ok = false;
                break;
            }
            if (std::fwrite(buf.data(), 1, got, out.get()) != got) {
                log_error("compact_bins: Write error for size %d msg %d bin %d:%s", m.size,
                          static_cast<int>(i) + 1, n, err());
                ok = false;
                break;
            }
            left -= static_cast<long>(got);
        }
        if (ok && std::fwrite(">>\r\n", 1, kFrameTail, out.get()) !=
                      static_cast<std::size_t>(kFrameTail)) {
            log_error("compact: Error writing msglength END %s\n", err());
            ok = false;
        }
        total += static_cast<long long>(m.size) + kFrame;
    }
    p.binf.close();
    if (!ok) {
        out.close();
        unlink(tmp.c_str());
        return -2;
    }
    if (!commit_file(out, tmp, name) || out.close() != 0) {
        filemsg("compact_bins: Cant rename %s as %s:%s", tmp.c_str(), name.c_str(), err());
        return -2;
    }
    move_records(p, n, t, offsets);
    newsize = total;
    return 1;
}

}  // namespace

int close1_midx(pop3chan& p) {
    if (!p.msgs_loaded || !p.bins_loaded) {
        log_debug("close1: msg or bin idx not loaded so skip tidyup");
        return 0;
    }
    const int n = std::min(p.nmsgs, static_cast<int>(p.msgs.size()));
    std::vector<bool> keep(static_cast<std::size_t>(n), true);
    p.dead.clear();
    for (int i = 0; i < n; ++i) {
        const msgrec& m = p.msgs[static_cast<std::size_t>(i)];
        if (m.deleted == 0) continue;
        keep[static_cast<std::size_t>(i)] = false;
        if (m.deleted == 1) p.dead.push_back(m);
        if (m.deleted == 1 && m.bin >= 0 && m.bin < static_cast<int>(p.bins.size())) {
            binrec& b = p.bins[static_cast<std::size_t>(m.bin)];
            add_i32(b.nmsgs, -1);
            add_i32(b.used, -(static_cast<long long>(m.size) + kFrame));
        }
    }
    int hna = p.hna;
    if (hna >= 1 && hna <= n && !keep[static_cast<std::size_t>(hna - 1)]) {
        int h = 0;
        for (int i = hna - 2; i >= 0; --i)
            if (keep[static_cast<std::size_t>(i)] && p.msgs[static_cast<std::size_t>(i)].read) {
                h = i + 1;
                break;
            }
        hna = h;
    }
    std::vector<msgrec> kept;
    kept.reserve(static_cast<std::size_t>(n));
    int new_hna = hna;
    for (int i = 0; i < n; ++i) {
        if (!keep[static_cast<std::size_t>(i)]) continue;
        kept.push_back(p.msgs[static_cast<std::size_t>(i)]);
        if (i + 1 == hna) new_hna = static_cast<int>(kept.size());
    }
    p.msgs = std::move(kept);
    p.nmsgs = static_cast<int>(p.msgs.size());
    p.hna = new_hna;
    if (p.hna > p.nmsgs) {
        log_error("cmd_quit: hna for %s too high %d setting to 0", p.user.c_str(), p.hna);
        p.hna = 0;
    }
    return 1;
}

int compact_bins(pop3chan& p) {
    log_info("compact_bins called\n");
    if (!p.msgs_loaded || !p.bins_loaded) {
        log_error("compact_bins: msg or bin idx not loaded so can't compact");
        return 0;
    }
    p.binf.close();

    // Bins that another folder's messages live in are left as they are.
    std::set<int> others, mine;
    {
        std::vector<msgrec> recs;
        other_folder_records(p, recs);
        for (const msgrec& m : recs) others.insert(m.bin);
    }
    for (int i = 0; i < p.nmsgs && i < static_cast<int>(p.msgs.size()); ++i)
        mine.insert(p.msgs[static_cast<std::size_t>(i)].bin);

    int compacted = 0;
    long long total = 0;
    bool go = p.clean == 0 && p.nbins > 0;
    if (go && (p.nmsgs < 0 || p.nmsgs > kMaxMsgs)) {
        log_error("compact_bins: nmsgs silly value %d\n", p.nmsgs);
        go = false;
    }
    const double pfull = std::atof(qn::qnc_get(qn::C_BIN_PFULL));
    std::set<int> gone;        // bins whose files go once the new indexes are in place
    const int last = p.nbins;  // the bins a new one is added behind are not compacted again
    for (int n = 0; go && n < last && n < static_cast<int>(p.bins.size()); ++n) {
        binrec& b = p.bins[static_cast<std::size_t>(n)];
        const bool referenced = others.count(n) || mine.count(n);
        if ((b.nmsgs == 0 || p.nmsgs == 0) && !referenced) {
            log_debug("bin %d empty so deleting it", n);
            b.fsize = 0;
            b.used = 0;
            b.nmsgs = 0;
            if (n == p.nbins - 1) p.nbins--;
            const std::string name = bin_fname(p, n);
            errno = 0;
            gone.insert(n);
            if (!remove_file(name) && errno != ENOENT)
                log_error("compact_bins: Cant delete empty bin %s", name.c_str());
        } else if (!others.count(n) && b.fsize >= 1 && p.nbins < kMaxBins &&
                   static_cast<double>(b.used) / static_cast<double>(b.fsize) < pfull) {
            long long newsize = 0;
            const int t = p.nbins;
            const int r = compact_one(p, n, t, newsize);
            if (r == 1) {
                binrec nb;
                nb.nmsgs = b.nmsgs;
                nb.fsize = static_cast<std::int32_t>(newsize);
                nb.used = static_cast<std::int32_t>(newsize);
                b = binrec{};
                p.bins.resize(static_cast<std::size_t>(t));
                p.bins.push_back(nb);
                p.nbins = t + 1;
                mine.insert(t);
                mine.erase(n);
                gone.insert(n);
                remove_file(bin_fname(p, n));
                total += nb.fsize;
                ++compacted;
            } else if (r == -2) {
                compacted = 0;
                go = false;
            }
        }
        total += p.bins[static_cast<std::size_t>(n)].fsize;
    }
    // What a conversion back reads must not bring back what this update
    // deletes: the frames of deleted messages in bins that stay are marked.
    {
        std::map<int, std::vector<long>> marks;
        for (const msgrec& m : p.dead)
            if (!gone.count(m.bin) && m.bin >= 0) marks[m.bin].push_back(m.offset);
        for (const auto& [bin, offs] : marks) mark_dead(bin_fname(p, bin), offs);
    }
    if (!go) {
        // What was not looked at still counts.
        total = 0;
        for (int n = 0; n < p.nbins && n < static_cast<int>(p.bins.size()); ++n)
            total += p.bins[static_cast<std::size_t>(n)].fsize;
    }
    p.bins.resize(static_cast<std::size_t>(std::max(p.nbins, 0)));

    if (!qn::qnc_true(qn::C_CLEANOUT_DISABLE)) {
        for (int n = p.nbins; n < kCleanupBins; ++n) {
            if (others.count(n) || mine.count(n)) continue;
            const std::string name = bin_fname(p, n);
            if (remove_file(name)) {
                log_info("Cleaned up lost bin file %s\n", name.c_str());
            } else if (n > p.nbins + 2) {
                break;
            }
        }
    }
    if (p.nbins == 0) log_info("User disk now used is %d bytes\n", 0);
    const char* uq = qn::qnc_get(qn::M_USER_QUOTA);
    if (qn::qnc_true(qn::M_USER_QUOTA) || std::atof(uq) > 0) {
        log_info("User disk space now used %lld bytes", total);
        record_usage(p, total);
    }
    return compacted;
}

int close_bidx(pop3chan& p) {
    if (!p.bins_loaded) {
        log_error("close_bidx: bin idx not loaded so dont write it");
        return 0;
    }
    p.bidxf.close();
    const std::string path = store_path(p, "bin.idx");
    File f = write_new(path, p);
    if (!f) {
        log_error("quit: Cant save updated bin.idx for %s:%s", p.user.c_str(), err());
        return 0;
    }
    binhdr h;
    std::strcpy(h.ffvrsn, kIdxVersion);
    h.nbins = p.nbins;
    if (binhdr_fwrite(h, f.get()) != 1) {
        log_error("quit: Could not write new binidx header to %s:%s", path.c_str(), err());
        f.close();
        unlink((path + ".new").c_str());
        return 0;
    }
    const int n = std::min(p.nbins, static_cast<int>(p.bins.size()));
    if ((n > 0 && binrec_fwrite(p.bins.data(), n, f.get()) != n) || !commit_new(f, path)) {
        log_error("quit: Error writting binidx for %s:%s", p.user.c_str(), err());
        f.close();
        unlink((path + ".new").c_str());
        return 0;
    }
    p.bidxf = std::move(f);
    return 1;
}

int close2_midx(pop3chan& p) {
    if (!p.msgs_loaded) {
        log_debug("close2: msg idx not loaded so skip tidyup");
        return 1;
    }
    p.midxf.close();
    const std::string path = store_path(p, p.cfolder);
    File f = write_new(path, p);
    if (!f) {
        log_error("quit: Cant save updated %s for %s:%s", p.cfolder.c_str(), p.user.c_str(), err());
        return 0;
    }
    msghdr h;
    std::strcpy(h.ffvrsn, kIdxVersion);
    const int n = std::min(p.nmsgs, static_cast<int>(p.msgs.size()));
    h.nmsgs = n;
    h.hna = p.hna;
    if (msghdr_fwrite(h, f.get()) != 1) {
        log_error("quit: Could not write new msgidx header to %s:%s", path.c_str(), err());
        f.close();
        unlink((path + ".new").c_str());
        return 0;
    }
    if ((n > 0 && msgrec_fwrite(p.msgs.data(), n, f.get()) != n) || !commit_new(f, path)) {
        log_error("quit: Error writting msgidx for %s:%s", p.user.c_str(), err());
        f.close();
        unlink((path + ".new").c_str());
        return 0;
    }
    f.close();
    return 1;
}

long long quota_usage(const pop3chan& p) {
    long long sum = 0;
    if (!p.msgs_loaded || !p.bins_loaded || p.nmsgs <= 0) return 0;
    for (int n = 0; n < p.nbins && n < static_cast<int>(p.bins.size()); ++n) {
        const binrec& b = p.bins[static_cast<std::size_t>(n)];
        if (b.nmsgs > 0 && sum < kQuotaSumMax) sum += b.fsize;
    }
    return sum;
}

int save_quota(pop3chan& p) {
    long long sum = 0;
    if (!p.msgs_loaded || !p.bins_loaded) {
        log_error("calculate_bin_quota: msg or bin idx not loaded so can't calculate usage");
    } else if (p.nmsgs > 0) {
        sum = quota_usage(p);
        log_debug("calculate_bin_quota: quota usage by bin files is now %lld bytes\n", sum);
    }
    record_usage(p, sum);
    return 1;
}

int write_back(pop3chan& p, int* compacted) {
    const bool own = !commit_deferring();
    if (own) commit_defer_begin();
    close1_midx(p);
    const int n = compact_bins(p);
    if (compacted) *compacted = n;
    bool ok = close2_midx(p) != 0;
    ok = close_bidx(p) != 0 && ok;
    p.bidxf.close();
    if (!own) return ok ? 1 : 0;
    std::vector<PendingCommit> batch = commit_defer_take();
    if (!ok) {
        commit_abandon(batch);
        return 0;
    }
    return commit_now(batch) ? 1 : 0;
}

}  // namespace store
