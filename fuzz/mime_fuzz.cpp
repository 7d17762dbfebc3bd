// mime_fuzz.cpp - the MIME and uuencode scanner over the data lines of one
// message, with extraction on and the filter file's hooks active.
//
// The input is the message, split at LF (a CR before it is dropped, as the
// line reader does); its first byte picks some settings (base64 filtering,
// uudecoding, a whole-message attachment).  Lines go through the scanner
// in DATA's order: header lines with body 0 up to the empty line, then body
// lines, with the uuencode detector or the whole-message decoder where the
// message has no multipart record.  Checked:
//   - every extracted file lies directly in the extraction directory, under
//     a name of its own ("tmp07-<n>_..."), and none is listed twice;
//   - the MIME tree stays within its bounds of depth;
//   - after the reset of the message nothing is left in the directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {

constexpr int kChan = 7;
std::string g_extract;

int entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
        closedir(d);
    }
    return n;
}

void setup_filter() {
    const std::string path = std::string(qn::qnc_get(qn::M_WORK)) + "qnfilter.txt";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) fuzzutil::fail("cannot write the filter file");
    fputs(
        "reject attachment *.exe\naccept attachment ok.exe\nreject body virus\n"
        "reject Subject: *spam*\n",
        f);
    fclose(f);
    mta::filter_init(path.c_str(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_extract = std::string(qn::qnc_get(qn::M_WORK)) + "x";
    mta::server().logmime = 1;
    setup_filter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    fuzzutil::setting(qn::M_FILTER_BASE64, (flags & 1) ? "true" : "");
    fuzzutil::setting(qn::M_EXTRACT_MIME,
                      (flags & 2) ? (g_extract + " exe bin txt").c_str() : g_extract.c_str());
    mta::chan_rset(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    bool body = false;
    std::string line;
    auto take = [&](std::string l) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        mta::mime_checkline(kChan, l.c_str(), body ? 1 : 0);
        if (body && !ch.content.mimeinfo) {
            if (ch.content.mimewholedisp == 1)
                mta::mime_dumpline(kChan, l.c_str());
            else if (flags & 4)
                mta::uu_checkline(kChan, l.c_str());
        }
        if (l.size() > 2) mta::cmd_filterline(kChan, l.c_str());
        if (!body && l.empty()) {
            body = true;
            ch.content.gothdr = 1;
        }
    };
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n') {
            take(line);
            line.clear();
        } else if (line.size() < 4088) {
            line += static_cast<char>(data[i] ? data[i] : ' ');
        }
    }
    if (!line.empty()) take(line);
    if (ch.content.mimewholedisp == 1) mta::mime_dumpline(kChan, nullptr);

    std::set<std::string> seen;
    for (const mta::datalist& d : ch.content.attachedfiles) {
        FUZZ_CHECK(d.string1.rfind(g_extract + "/tmp07-", 0) == 0);
        FUZZ_CHECK(d.string1.find('/', g_extract.size() + 1) == std::string::npos);
        FUZZ_CHECK(seen.insert(d.string1).second);
    }
    int depth = 0;
    for (const mta::mimeinfo* r = ch.content.mimeinfo.get(); r && r->inchild >= 0;
         r = mta::mime_child(*r, r->inchild))
        depth++;
    FUZZ_CHECK(depth < mta::kMimeDepthMax);
    mta::chan_rset(kChan);
    FUZZ_CHECK(entries(g_extract) == 0);
    fuzzutil::written().clear();
    return 0;
}
