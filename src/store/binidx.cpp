// binidx.cpp - bin index open, repair and load; bin selection and opening.
//
// The rebuilt bin index is written through a new file and a rename, like
// every rewrite of the store's indexes, so a crash during a repair leaves
// either the old index or the new one, never half of each.
#include "store/binidx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "store/folders.h"
#include "store/idxfile.h"
#include "store/storelog.h"

namespace store {

namespace {

const char* err() { return std::strerror(errno); }

long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

// The header of the open bin index checked; a letter naming what is wrong
// (B unreadable, C wrong network-order version, D wrong version, E bad
// count), or 0 when it is fine.
char check_binhdr(pop3chan& p, binhdr& bh, bool log) {
    if (binhdr_fread(bh, p.bidxf.get()) != 1) {
        if (log)
            log_error("open_bin_idx: Could not read binidx header from %s fixing...",
                      p.user.c_str());
        return 'B';
    }
    if (!idx_version_ok(bh.ffvrsn)) {
        const bool n = bh.ffvrsn[0] == 'N';
        if (log) {
            if (n)
                log_error("open_bin_idx: fixing wrong file format... %s cf N%s",
                          version_text(bh.ffvrsn).c_str(), kIdxVersion);
            else
                log_error("open_bin_idx: fixing wrong file format... %s cf %s",
                          version_text(bh.ffvrsn).c_str(), kIdxVersion);
        }
        return n ? 'C' : 'D';
    }
    if (bh.nbins < 0 || bh.nbins > kMaxBins) {
        if (log) log_error("open_bin_idx: fixing wrong nbins value... %d", bh.nbins);
        return 'E';
    }
    // A count beyond the records the file holds would fail every load.
    struct stat st;
    // Compares the file's length with the header plus nbins records; a shorter file gives the
    // letter F. When fstat itself fails, this test is left out.
    if (fstat(fileno(p.bidxf.get()), &st) == 0 &&
        st.st_size < static_cast<off_t>(sizeof(binhdr) +
                                        sizeof(binrec) * static_cast<std::size_t>(bh.nbins))) {
        if (log)
            log_error("open_bin_idx: fixing nbins %d beyond the %lld records held", bh.nbins,
                      static_cast<long long>((st.st_size - static_cast<off_t>(sizeof(binhdr))) /
                                             static_cast<off_t>(sizeof(binrec))));
        return 'F';
    }
    return 0;
}

// Adds one message record to the rebuilt table.
void count_rec(const msgrec& m, std::vector<binrec>& table, int& maxbin) {
    // kFixBins bounds the index into table, so a damaged record is logged and left out instead of
    // failing the rebuild.
    if (m.bin < 0 || m.bin >= kFixBins) {
        log_error("fix_bin_idx: message record names bin %d outside 0..%d, left out", m.bin,
                  kFixBins - 1);
        return;
    }
    binrec& b = table[static_cast<std::size_t>(m.bin)];
    // A message takes its size plus kFrame bytes in the bin, so one of 1000 adds 1000 + kFrame.
    // The fsize summed here is later replaced by the file's real length in fix_bin_idx.
    add_i32(b.nmsgs, 1);
    add_i32(b.used, static_cast<long long>(m.size) + kFrame);
    add_i32(b.fsize, static_cast<long long>(m.size) + kFrame);
    if (m.bin > maxbin) maxbin = m.bin;
}

}  // namespace

// Builds bin.idx anew from the message records, first those of the open folder, then those of the
// other folders, which share the bins. It needs p.midxf open and p.nmsgs set to the number of
// records to read from it. On success p.bidxf is the new file, but p.nbins is left alone, so the
// caller has to take the count from the header.
int fix_bin_idx(pop3chan& p) {
    if (!p.midxf) {
        log_error("fix_bin_idx failed as handle null");
        return 0;
    }
    const std::string bin0 = bin_fname(p, 0);
    { File f = create_store_file(bin0, p, false); }

    std::vector<binrec> table(kFixBins);
    int maxbin = -1;
    std::FILE* mi = p.midxf.get();
    for (int i = 0; i < p.nmsgs; ++i) {
        msgrec m;
        // Record i starts at sizeof(msghdr) + i * sizeof(msgrec). One unreadable record ends the
        // rebuild before anything is written to an index, since the totals would miss messages.
        if (std::fseek(mi, sizeof(msghdr) + static_cast<long>(sizeof(msgrec)) * i, SEEK_SET) != 0) {
            log_error("fix_bin_idx: Can't set to msg idx record %d:%s", i, err());
            log_error("Fix bin index for %s failed", p.user.c_str());
            return 0;
        }
        if (msgrec_fread(&m, 1, mi) != 1) {
            log_error("fix_bin_idx: Error reading msgrec %d:%s", i, err());
            log_error("Fix bin index for %s failed", p.user.c_str());
            return 0;
        }
        count_rec(m, table, maxbin);
    }
    std::vector<msgrec> others;
    other_folder_records(p, others);
    for (const msgrec& m : others) count_rec(m, table, maxbin);

    // A highest bin of 4 gives 5 records; with no messages maxbin is still -1 and one record, for
    // bin 0, is written. Bins in between get records too, so that a bin's number stays its
    // position.
    const int nbins = maxbin + 1 > 0 ? maxbin + 1 : 1;
    table.resize(static_cast<std::size_t>(nbins));
    for (int n = 0; n < nbins; ++n) {
        binrec& b = table[static_cast<std::size_t>(n)];
        const std::string name = bin_fname(p, n);
        const long long sz = file_size(name);
        if (sz < 0) {
            log_error("fix_bin_idx: Can't stat file %s:%s", name.c_str(), err());
            b.fsize = 0;
        } else {
            // Longer files are held at 2147483647, because a plain cast to 32 bits would turn
            // 3000000000 into a negative length.
            b.fsize = static_cast<std::int32_t>(sz > 0x7fffffff ? 0x7fffffff : sz);
        }
        if (b.fsize < b.used)
            log_error("fix_bin_idx: file size=%d < than used=%d for %s", b.fsize, b.used,
                      name.c_str());
        log_info("bn=%d, fsize=%d, used=%d", n, b.fsize, b.used);
    }

    const std::string path = store_path(p, "bin.idx");
    File f = write_new(path, p);
    bool ok = static_cast<bool>(f);
    if (!ok) log_error("fix_bin_idx: Can't set to start of bin.idx:%s", err());
    binhdr bh;
    std::strcpy(bh.ffvrsn, kIdxVersion);
    bh.nbins = nbins;
    if (ok && binhdr_fwrite(bh, f.get()) != 1) {
        log_error("fix_bin_idx: Could not write binidx header:%s", err());
        ok = false;
    }
    if (ok && binrec_fwrite(table.data(), nbins, f.get()) != nbins) {
        log_error("fix_bin_idx: Error writing %d binrecs:%s", nbins, err());
        ok = false;
    }
    if (ok && !commit_new(f, path)) {
        log_error("fix_bin_idx: Error writing %d binrecs:%s", nbins, err());
        ok = false;
    }
    if (!ok) {
        f.close();
        unlink((path + ".new").c_str());
        log_error("Fix bin index for %s failed", p.user.c_str());
        return 0;
    }
    // Leaves the new file at its start, ready for the header read with which the callers go on.
    std::fseek(f.get(), 0, SEEK_SET);
    p.bidxf = std::move(f);
    log_info("Fix bin index for %s suceeded", p.user.c_str());
    return 1;
}

// Opens bin.idx for update, creating or rebuilding it when needed, and gives its header in bh and
// its count in p.nbins. The message index must be open and p.nmsgs set beforehand, because
// fix_bin_idx works from them.
int open_bin_idx(pop3chan& p, binhdr& bh) {
    const std::string path = store_path(p, "bin.idx");
    p.bidxf.close();
    p.bidxf = open_update(path);
    if (!p.bidxf) {
        // A missing file is the one case in which a new one is created. Another error, such as a
        // refused permission, leaves the index alone rather than starting it over.
        if (errno != ENOENT) {
            log_error("open_bin_idx: Can't create bin index file {%s} for %s:%s", path.c_str(),
                      p.user.c_str(), err());
            return 0;
        }
        log_info("Creating bin.idx for %s", p.user.c_str());
        p.bidxf = create_store_file(path, p, true);
        if (!p.bidxf) {
            log_error("open_bin_idx: Can't create bin index file {%s} for %s:%s", path.c_str(),
                      p.user.c_str(), err());
            return 0;
        }
        if (!fix_bin_idx(p)) {
            log_error("open_bin_idx: fix_bin_idx failed A");
            return 0;
        }
    }
    const char why = check_binhdr(p, bh, true);
    // One repair is tried. The second check logs nothing itself, and if it still finds something
    // wrong the open fails.
    if (why) {
        if (!fix_bin_idx(p)) {
            log_error("open_bin_idx: fix_bin_idx failed %c", why);
            return 0;
        }
        if (check_binhdr(p, bh, false)) {
            log_error("open_bin_idx: Could not read binidx header from %s:%s", path.c_str(), err());
            return 0;
        }
    }
    p.nbins = bh.nbins;
    return 1;
}

// Picks a bin with room: the first from p.cbin on whose length is at most kBinFillMax, or else a
// new one after the last. Its record goes to br, and p.binf is left open at the end of the bin
// file for appending.
int nextbin(pop3chan& p, binrec& br) {
    p.binf.close();
    if (p.cbin < 0) p.cbin = 0;
    // Allows one rebuild per call, so an index that stays unreadable ends in 0 rather than in an
    // endless loop.
    bool fixed = false;
    int chosen = -1;
    while (chosen < 0) {
        if (!p.bidxf) return 0;
        // Fetched again in each round, since fix_bin_idx replaces p.bidxf and the earlier pointer
        // would belong to a closed file.
        std::FILE* bi = p.bidxf.get();
        // A cbin beyond the table is pulled back: 9 with 4 bins gives 4, the loop below then reads
        // nothing, and a new bin 4 is added.
        int start = p.cbin > p.nbins ? p.nbins : p.cbin;
        bool failed = false;
        if (std::fseek(bi, sizeof(binhdr) + static_cast<long>(sizeof(binrec)) * start, SEEK_SET) !=
            0) {
            log_error("bin: Can't set to record %d", start);
            failed = true;
        }
        for (int i = start; !failed && i < p.nbins; ++i) {
            binrec r;
            if (binrec_fread(&r, 1, bi) != 1) {
                log_error("bin: Could not read bin index record %d ", i);
                failed = true;
                break;
            }
            if (r.fsize <= kBinFillMax) {
                chosen = i;
                br = r;
                break;
            }
        }
        if (failed) {
            if (fixed) return 0;
            fixed = true;
            if (!fix_bin_idx(p)) return 0;
            binhdr bh;
            if (binhdr_fread(bh, p.bidxf.get()) != 1) return 0;
            p.nbins = bh.nbins;
            continue;
        }
        if (chosen < 0) {
            // The new record goes right after the last one, so its position is its bin number.
            // kMaxBins is tested first because check_binhdr refuses a larger count. The header's
            // count is not written here; read_bins writes it from p.nbins.
            binrec zero;
            const int n = p.nbins;
            if (n >= kMaxBins ||
                std::fseek(bi, sizeof(binhdr) + static_cast<long>(sizeof(binrec)) * n, SEEK_SET) !=
                    0 ||
                binrec_fwrite(&zero, 1, bi) != 1 || std::fflush(bi) != 0) {
                log_error("bin: Could not write bin index record %d ", n);
                return 0;
            }
            p.nbins = n + 1;
            chosen = n;
            br = zero;
        }
    }
    p.cbin = chosen;
    const std::string name = bin_fname(p, chosen);
    p.binf = create_store_file(name, p, false);
    if (!p.binf || std::fseek(p.binf.get(), 0, SEEK_END) != 0) {
        log_error("next_bin: Can't open bin file {%s} for %s - %s", name.c_str(), p.user.c_str(),
                  err());
        p.binf.close();
        return 0;
    }
    // Bytes a failed burst left at the end are there all the same.
    const long end = std::ftell(p.binf.get());
    // The length is raised but not lowered: a record of 1000 for a file that ends at 1400 becomes
    // 1400, so br agrees with the place where writing starts.
    if (end > br.fsize) br.fsize = static_cast<std::int32_t>(end);
    return 1;
}

// Places p.binf at offset in bin n. The open file is reused while n equals p.cbin, so reading
// several messages of one bin in a row opens it once.
int openbin(pop3chan& p, long offset, int n) {
    if (n < 0) {
        log_error("open_bin: Can't open bin file {bin %d} for %s:%s", n, p.user.c_str(),
                  "no such bin");
        return 0;
    }
    if (n != p.cbin || !p.binf) {
        p.binf.close();
        store_host().bin_opened();
        const std::string name = bin_fname(p, n);
        p.binf = open_update(name);
        if (!p.binf) {
            log_error("open_bin: Can't open bin file {%s} for %s:%s", name.c_str(), p.user.c_str(),
                      err());
            return 0;
        }
        log_debug("bin: Opened (%s) fileno %d", name.c_str(), fileno(p.binf.get()));
        p.cbin = n;
    }
    if (offset < 0 || std::fseek(p.binf.get(), offset, SEEK_SET) != 0) {
        log_error("bin: Can't set to offset %ld for bin %d (%s) fileno=%d", offset, n,
                  bin_fname(p, n).c_str(), fileno(p.binf.get()));
        return 0;
    }
    return 1;
}

// The end of a message must not pass 0x7fffffff. This is tested by subtracting the size from the
// limit, so the sum that might overflow is not formed, and size is known not to be negative by
// then. A size of 1000 allows offsets up to 2147482647.
bool record_possible(const msgrec& m) {
    return m.size >= 0 && m.size <= kMsgSizeMax && m.offset >= kFrameHead &&
           m.offset <= 0x7fffffff - m.size && m.bin >= 0 && m.bin < kMaxBins && m.nlines >= 0 &&
           m.hdrlines >= 0 && m.deleted >= -1 && m.deleted <= 1;
}

namespace {

// Whether the bin records can stand for the message records: every bin a
// message names is there, and counts at least the messages it holds.
bool bins_cover(const std::vector<msgrec>& msgs, const std::vector<binrec>& bins) {
    // A bin also holds messages of other folders, so a higher nmsgs is fine and a lower one is
    // not: three messages in bin 0 need an nmsgs of at least 3. Negative bin numbers must be
    // filtered out beforehand, which both loaders do with record_possible.
    std::vector<int> count(bins.size(), 0);
    for (const msgrec& m : msgs) {
        if (m.bin >= static_cast<int>(bins.size())) return false;
        ++count[static_cast<std::size_t>(m.bin)];
    }
    for (std::size_t b = 0; b < bins.size(); ++b)
        if (bins[b].nmsgs < count[b]) return false;
    return true;
}

// Writes the header when what it says differs from the file's (a header
// that says the same stays as it is: a load that changes nothing writes
// nothing).
template <class H, int (*Read)(H&, std::FILE*), int (*Write)(H&, std::FILE*)>
bool put_header(H& h, std::FILE* f, bool (*same)(const H&, const H&)) {
    // Read and Write are the pair of functions for the header type H, and same compares the fields
    // other than the version. The version text is taken up to 8 characters, in case no zero byte
    // ends it. A header that cannot be read counts as different and is written.
    H now;
    if (Read(now, f) == 1 && same(now, h) &&
        std::string(now.ffvrsn, strnlen(now.ffvrsn, 8)) ==
            std::string(h.ffvrsn, strnlen(h.ffvrsn, 8)))
        return true;
    return Write(h, f) == 1 && sync_file(f);
}

bool same_msghdr(const msghdr& a, const msghdr& b) { return a.nmsgs == b.nmsgs && a.hna == b.hna; }
bool same_binhdr(const binhdr& a, const binhdr& b) { return a.nbins == b.nbins; }

// Loads the bin table from the open p.bidxf. p.nbins is the count that holds: it is put in bh and,
// if the file says otherwise, in the file. It must be within its limits beforehand, as it sets the
// size of the table.
bool read_bins(pop3chan& p, binhdr& bh) {
    std::FILE* bi = p.bidxf.get();
    p.bins.assign(static_cast<std::size_t>(p.nbins), binrec{});
    bh.nbins = p.nbins;
    if (!put_header<binhdr, binhdr_fread, binhdr_fwrite>(bh, bi, same_binhdr)) {
        log_error("loadindexes: Could not write binidx header for %s:%s", p.user.c_str(), err());
        return false;
    }
    if (p.nbins > 0 && (std::fseek(bi, sizeof(binhdr), SEEK_SET) != 0 ||
                        binrec_fread(p.bins.data(), p.nbins, bi) != p.nbins)) {
        log_error("loadindexes: Error reading in binidx for %s:%s", p.user.c_str(), err());
        return false;
    }
    return true;
}

}  // namespace

// Brings both tables into memory from the open p.midxf and p.bidxf, with p.nmsgs and p.nbins set
// before. Messages come first, because the bin table is then judged against them. Both files are
// closed on success as on failure, and the tables end up either both loaded or both empty.
int loadindexes(pop3chan& p, binhdr& bh, msghdr& mh) {
    auto fail = [&p]() {
        p.midxf.close();
        p.bidxf.close();
        p.msgs.clear();
        p.bins.clear();
        p.msgs_loaded = false;
        p.bins_loaded = false;
        return 0;
    };
    if (!p.midxf) {
        log_error("p->midxf NULL");
        return fail();
    }
    if (p.nmsgs < 0 || p.nmsgs > kMaxMsgs || p.nbins < 0 || p.nbins > kMaxBins || !p.bidxf)
        return fail();

    std::FILE* mi = p.midxf.get();
    p.msgs.assign(static_cast<std::size_t>(p.nmsgs), msgrec{});
    mh.nmsgs = p.nmsgs;
    if (!put_header<msghdr, msghdr_fread, msghdr_fwrite>(mh, mi, same_msghdr)) {
        log_error("loadindexes: Could not write msgidx header for %s:%s", p.user.c_str(), err());
        return fail();
    }
    int got = 0;
    if (p.nmsgs > 0 && std::fseek(mi, sizeof(msghdr), SEEK_SET) == 0)
        got = msgrec_fread(p.msgs.data(), p.nmsgs, mi);
    if (got != p.nmsgs) {
        // The records that are there are served; the count is put right
        // at the next rewrite.
        log_error("loadindexes: Error reading in msgidx for %d %s:%s: %d records taken", p.nmsgs,
                  p.user.c_str(), err(), got);
        p.msgs.resize(static_cast<std::size_t>(got));
        p.clean = 0;
    }
    // A record no message can have (a damaged index) is never listed.
    const std::size_t before = p.msgs.size();
    std::erase_if(p.msgs, [](const msgrec& m) { return !record_possible(m); });
    if (p.msgs.size() != before) {
        log_error("loadindexes: %d damaged records of %s left out",
                  static_cast<int>(before - p.msgs.size()), p.user.c_str());
        p.clean = 0;
    }
    p.nmsgs = static_cast<int>(p.msgs.size());

    if (!read_bins(p, bh)) return fail();
    if (!bins_cover(p.msgs, p.bins)) {
        // A bin index that does not match the messages is rebuilt: a
        // damaged bin index never stops a login by itself.
        log_error("loadindexes: bin.idx of %s does not match its messages, rebuilding",
                  p.user.c_str());
        binhdr fixed;
        // fix_bin_idx reads the file by position, so it needs the count from before damaged
        // records were dropped. With 10 in the file and 2 dropped, a count of 8 would leave the
        // last 2 unread. The smaller count is put back even when the rebuild fails.
        const int loaded = p.nmsgs;
        p.nmsgs = got;  // the rebuild reads the records of the file
        const bool rebuilt = fix_bin_idx(p) != 0;
        p.nmsgs = loaded;
        if (!rebuilt || binhdr_fread(fixed, p.bidxf.get()) != 1 || fixed.nbins < 0 ||
            fixed.nbins > kMaxBins)
            return fail();
        p.nbins = fixed.nbins;
        bh = fixed;
        if (!read_bins(p, bh)) return fail();
    }
    p.midxf.close();
    p.bidxf.close();
    p.msgs_loaded = true;
    p.bins_loaded = true;
    return 1;
}

// Loads the store and accepts it only if nothing had to be left out. p.clean serves as the signal:
// it is set to 1, load_store sets it to 0 when message records are missing or damaged, and the
// caller's value is put back afterwards.
int load_store_sound(pop3chan& p) {
    const int clean = p.clean;
    p.clean = 1;
    bool ok = load_store(p) == 1 && p.clean == 1 && bins_cover(p.msgs, p.bins);
    if (ok) {
        // The bin index holds every record its header counts.
        File bi = open_read(store_path(p, "bin.idx"));
        binhdr bh;
        // load_store sets p.nbins to the number of records it could read, so a header that says 5
        // over a file holding 4 shows up here as a difference.
        ok = bi && binhdr_fread(bh, bi.get()) == 1 && bh.nbins == p.nbins;
    }
    p.clean = clean;
    if (!ok) {
        p.msgs.clear();
        p.bins.clear();
        p.msgs_loaded = p.bins_loaded = false;
        p.nmsgs = p.nbins = 0;
        return 0;
    }
    return 1;
}

int load_store(pop3chan& p) {
    p.msgs.clear();
    p.bins.clear();
    p.msgs_loaded = p.bins_loaded = false;
    File mi = open_read(store_path(p, p.cfolder));
    File bi = open_read(store_path(p, "bin.idx"));
    msghdr mh;
    binhdr bh;
    if (!mi || !bi || msghdr_fread(mh, mi.get()) != 1 || !idx_version_ok(mh.ffvrsn) ||
        mh.nmsgs < 0 || mh.nmsgs > kMaxMsgs || binhdr_fread(bh, bi.get()) != 1 ||
        !idx_version_ok(bh.ffvrsn) || bh.nbins < 0 || bh.nbins > kMaxBins) {
        log_error("load_store: can't read the indexes of %s:%s", p.user.c_str(), err());
        return 0;
    }
    p.msgs.assign(static_cast<std::size_t>(mh.nmsgs), msgrec{});
    const int got = mh.nmsgs > 0 ? msgrec_fread(p.msgs.data(), mh.nmsgs, mi.get()) : 0;
    p.msgs.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    std::erase_if(p.msgs, [](const msgrec& m) { return !record_possible(m); });
    // Catches short reads and dropped records alike: 12 announced, 11 read and 1 dropped leave 10,
    // and clean becomes 0.
    if (static_cast<int>(p.msgs.size()) != mh.nmsgs) p.clean = 0;
    p.bins.assign(static_cast<std::size_t>(bh.nbins), binrec{});
    const int gotb = bh.nbins > 0 ? binrec_fread(p.bins.data(), bh.nbins, bi.get()) : 0;
    p.bins.resize(static_cast<std::size_t>(gotb > 0 ? gotb : 0));
    p.nmsgs = static_cast<int>(p.msgs.size());
    p.nbins = static_cast<int>(p.bins.size());
    p.hna = p.s_hna = mh.hna;
    p.msgs_loaded = p.bins_loaded = true;
    return 1;
}

}  // namespace store
