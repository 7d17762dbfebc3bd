// spool_fuzz.cpp - the spool import of a file that another program dropped.
//
// The input's first line is a file name (matched against the date
// template, with a template of its own as the second line); the rest is the
// file.  Whatever it holds, what reaches the queue is whole lines with no
// line that would end the DATA of a later sending (a lone "."), no Bcc
// header, and recipients and a sender without blanks or control bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/maillib.h"
#include "fuzz_util.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/spool_internal.h"

namespace {

std::string g_spool;

std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void check_envelope(const std::string& idx) {
    size_t start = 0;
    while (start < idx.size()) {
        size_t lf = idx.find('\n', start);
        if (lf == std::string::npos) lf = idx.size();
        const std::string line = idx.substr(start, lf - start);
        if (line.rfind("fwd: ", 0) == 0 || line.rfind("revpath: ", 0) == 0) {
            const std::string addr = line.substr(line.find(' ') + 1);
            const std::string first = addr.substr(0, addr.find(' '));
            for (unsigned char c : first) FUZZ_CHECK(c > ' ' && c != 0x7f);
        }
        start = lf + 1;
    }
}

void check_text(const std::string& itm) {
    FUZZ_CHECK(itm.empty() || itm.back() == '\n');
    bool header = true;
    size_t start = 0;
    while (start < itm.size()) {
        size_t lf = itm.find('\n', start);
        if (lf == std::string::npos) lf = itm.size();
        const std::string line = itm.substr(start, lf - start);
        FUZZ_CHECK(line != ".");
        if (line.empty()) header = false;
        if (header) FUZZ_CHECK(line.rfind("Bcc:", 0) != 0);
        start = lf + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_spool = std::string(qn::qnc_get(qn::M_WORK)) + "spool/";
    mkdir(g_spool.c_str(), 0700);
    atexit([] { rmdir(g_spool.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t l1 = input.find('\n');
    std::string name = input.substr(0, l1 == std::string::npos ? input.size() : l1);
    const std::string rest = l1 == std::string::npos ? "" : input.substr(l1 + 1);
    const size_t l2 = rest.find('\n');
    const std::string tpl = rest.substr(0, l2 == std::string::npos ? rest.size() : l2);
    int y = 0, m = 0, d = 0, h = 0;
    if (mta::que_spooltpl(name.c_str(), tpl.c_str(), &y, &m, &d, &h)) {
        FUZZ_CHECK(m >= 1 && m <= 12 && d >= 1 && d <= 31 && h >= 0 && h <= 23);
    }
    (void)mta::que_spooltpl(name.c_str(), "YYYYMMDDHH", &y, &m, &d, &h);

    const std::string file = g_spool + "in.msg";
    FILE* f = fopen(file.c_str(), "w");
    if (!f) return 0;
    fwrite(rest.data(), 1, rest.size(), f);
    fclose(f);
    mta::que_reset_for_test();
    mta::spool_reset_for_test();
    const mta::SpoolResult r = mta::spool_read(g_spool, "in.msg", nullptr, true, "");
    mta::sync_drain(5000);
    for (int n = 1; n < 10; n++) {
        const std::string idx = read_all(mta::file_qidx(n));
        const std::string itm = read_all(mta::file_qitm(n));
        if (!idx.empty()) check_envelope(idx);
        if (!itm.empty()) check_text(itm);
        unlink(mta::file_qidx(n));
        unlink(mta::file_qitm(n));
    }
    FUZZ_CHECK(r.status != mta::SpoolStatus::BUSY);
    unlink(file.c_str());
    unlink(qn::file_tmp(mta::QUE_RESERVED));
    return 0;
}
