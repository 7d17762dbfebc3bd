// store_fuzz_util.h - what the store library's fuzz targets share.
//
// Each target works in a private directory made once: a settings store with
// the store beside the drop files (use_drop_dir), the library's log lines
// formatted and dropped, and a session record for user "u1" whose drop file
// is <dir>/mail/u1.  Every input starts from an empty mail directory, and
// the checks that follow a burst read the store's files back: every record
// a loaded index holds must point at a whole frame of its bin.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "conf/qnconf.h"
#include "store/store.h"
#include "store/wire.h"

namespace storefuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
#define STORE_CHECK(cond)                      \
    do {                                       \
        if (!(cond)) ::storefuzz::fail(#cond); \
    } while (0)

inline std::string& base() {
    static std::string b;
    return b;
}

inline void quiet(int, const char*) {}

// Removes everything below dir (no links followed).
inline void clear_dir(const std::string& dir);

inline void init() {
    // Every burst syncs what it writes: a memory file system keeps that cheap.
    std::string tmpl =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/qnstorefuzz-XXXXXX" : "/tmp/qnstorefuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    base() = tmpl;
    std::atexit([] {
        clear_dir(base());
        rmdir(base().c_str());
    });
    mkdir((base() + "/mail").c_str(), 0700);
    mkdir((base() + "/work").c_str(), 0700);
    qn::qnc_clear();
    qn::qnc_put(qn::M_WORK, (base() + "/work/").c_str());
    qn::qnc_put(qn::M_DROP_PATH, (base() + "/mail/").c_str());
    qn::qnc_put(qn::C_BIN_PATH, (base() + "/mail/").c_str());
    qn::qnc_put(qn::C_USE_DROP_DIR, "true");
    qn::qnc_put(qn::C_BULLETIN_PATH, (base() + "/work/bulletins/").c_str());
    store::log_set_sink(quiet);
    store::set_loglvl(store::LOG_DEBUG);  // every line formatted
    store::bull_init();
}

inline void setting(int id, const char* value) {
    qn::qnc_remove(id);
    if (value) qn::qnc_put(id, value);
}

inline void clear_dir(const std::string& dir) {
    if (DIR* dp = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(dp)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            const std::string p = dir + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                clear_dir(p);
                rmdir(p.c_str());
            } else {
                unlink(p.c_str());
            }
        }
        closedir(dp);
    }
}

inline void fresh(store::pop3chan& p) {
    store::cmd_init_pchan(p);
    clear_dir(base() + "/mail");
    p.user = "u1";
    p.drop_dir = base() + "/mail/u1";
    p.hbna = 0;
    p.uid = 0;
}

inline std::string read_all(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

inline void write_all(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("write_all");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
}

// Every record of a loaded index names a whole frame: its length line just
// before it, its bytes inside the bin, an end marker (after at most the
// separator line) behind them, and a UIDL (when it has one) of printable
// characters inside the message.  Given the drop file it came from, every
// stored line longer than the reader's buffer is a line of the drop file:
// long lines are stored whole, never cut by an inserted line end.  With
// burst (the store made by the bursts of the target), every message keeps
// the octet count that RETR sends of its bytes.
inline void check_loaded(const store::pop3chan& p, const std::string* drop = nullptr,
                         bool burst = false) {
    if (!p.msgs_loaded) return;
    STORE_CHECK(static_cast<int>(p.msgs.size()) == p.nmsgs);
    STORE_CHECK(static_cast<int>(p.bins.size()) == p.nbins);
    STORE_CHECK(p.nmsgs >= 0 && p.nmsgs <= store::kMaxMsgs);
    for (const store::msgrec& m : p.msgs) {
        STORE_CHECK(m.bin >= 0 && m.bin < p.nbins);
        const std::string bin = read_all(store::bin_fname(p, m.bin));
        STORE_CHECK(m.offset >= 12 && m.size >= 0);
        STORE_CHECK(static_cast<std::size_t>(m.offset) + m.size + 4 <= bin.size());
        char len[13];
        std::snprintf(len, sizeof len, "<< %8d\n", m.size);
        STORE_CHECK(bin.compare(static_cast<std::size_t>(m.offset) - 12, 12, len) == 0);
        const std::string tail = bin.substr(static_cast<std::size_t>(m.offset) + m.size, 6);
        STORE_CHECK(tail.rfind(">>\r\n", 0) == 0 || tail.rfind("\n>>\r\n", 0) == 0 ||
                    tail.rfind("\r\n>>\r\n", 0) == 0);
        const std::string msg = bin.substr(static_cast<std::size_t>(m.offset), m.size);
        if (burst) {
            STORE_CHECK(store::wire_known(m));
            store::WireState st;
            std::string out;
            store::wire_convert(st, msg.data(), msg.size(), out,
                                m.s_read ? "Status: RO" : "Status: U", false);
            if (st.prev != '\n') out += "\r\n";
            STORE_CHECK(store::wire_size(m, true) == static_cast<long long>(out.size()));
        }
        std::size_t start = 0;
        while (start < msg.size()) {
            std::size_t nl = msg.find('\n', start);
            if (nl == std::string::npos) nl = msg.size();
            if (drop && nl - start > store::kLineCut)
                STORE_CHECK(drop->find(msg.substr(start, nl - start)) != std::string::npos);
            start = nl + 1;
        }
        if (m.uidl) {
            STORE_CHECK(m.uidl > 0 && m.uidl < m.size);
            const std::size_t e = msg.find_first_of("\r\n", static_cast<std::size_t>(m.uidl));
            STORE_CHECK(e != std::string::npos && e > static_cast<std::size_t>(m.uidl));
            for (std::size_t i = static_cast<std::size_t>(m.uidl); i < e; ++i) {
                const auto u = static_cast<unsigned char>(msg[i]);
                STORE_CHECK((u > 0x20 && u < 0x7f) || u == ' ' || u == '\t');
            }
        }
    }
}

}  // namespace storefuzz
