// mime_fuzz.cpp - the MIME and uuencode scanner over the data lines of one
// message, with extraction on and the filter file's hooks active.
//
// The input is the message, split at LF (a CR before it is dropped, as the
// line reader does) and cut into pieces of 4,088 characters as the reader
// hands out a longer line; its first byte picks some settings (base64
// filtering, the extraction rules, uudecoding).  Lines go through the
// scanner in DATA's order: header lines with body 0 up to the empty line,
// then body lines, with the uuencode detector or the whole-message decoder
// where the message has no multipart record; then the end of the data.
// Checked:
//   - once the data has ended no extraction is open, and every file in the
//     extraction directory is listed among the attached files exactly once,
//     with its size: every decoded part reached the list the checks scan;
//   - every extracted file lies directly in the extraction directory, under
//     a name of its own ("tmp07-<n>_...");
//   - the MIME tree stays within its bounds of depth;
//   - after the reset of the message nothing is left in the directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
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

constexpr size_t kCut = 4088;  // the line reader's cut

// The files of dir with their sizes.
std::map<std::string, long long> entries(const std::string& dir) {
    std::map<std::string, long long> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            const std::string path = dir + "/" + n;
            out[path] = stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        }
        closedir(d);
    }
    return out;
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
    fuzzutil::setting(qn::M_UUDECODE, (flags & 4) ? "true" : "");
    mta::chan_rset(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    bool body = false;
    bool cont = false;  // the piece continues a cut line
    auto take = [&](const std::string& l, bool cut) {
        // A cut header line goes on as a folded line, as the reader makes it.
        const std::string piece = cont && !body ? "\t" + l : l;
        mta::mime_linepiece(kChan, cont && body, cut);
        mta::mime_checkline(kChan, piece.c_str(), body ? 1 : 0);
        if (body && !ch.content.mime.mimeinfo) {
            if (ch.content.mime.mimewholedisp == 1)
                mta::mime_dumpline(kChan, piece.c_str());
            else
                mta::uu_checkline(kChan, piece.c_str());
        }
        if (piece.size() > 2) mta::cmd_filterline(kChan, piece.c_str());
        if (!body && piece.empty()) {
            body = true;
            ch.content.gothdr = 1;
        }
        cont = cut;
    };
    std::string line;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            take(line, false);
            line.clear();
        } else {
            line += static_cast<char>(data[i] ? data[i] : ' ');
            if (line.size() == kCut) {
                take(line, true);
                line.clear();
            }
        }
    }
    if (!line.empty()) take(line, false);
    mta::mime_enddata(kChan);

    // Every file the scanner made is listed, once, with what it holds.
    FUZZ_CHECK(ch.content.mime.mimescan.open == 0);
    FUZZ_CHECK(!ch.content.mime.mimefile && !ch.content.mime.uufile);
    const std::map<std::string, long long> files = entries(g_extract);
    std::set<std::string> seen;
    for (const mta::datalist& d : ch.content.mime.attachedfiles) {
        FUZZ_CHECK(d.string1.rfind(g_extract + "/tmp07-", 0) == 0);
        FUZZ_CHECK(d.string1.find('/', g_extract.size() + 1) == std::string::npos);
        FUZZ_CHECK(seen.insert(d.string1).second);
        const auto f = files.find(d.string1);
        FUZZ_CHECK(f != files.end());
        FUZZ_CHECK(f->second == d.num1);
    }
    FUZZ_CHECK(seen.size() == files.size());
    int depth = 0;
    for (const mta::mimeinfo* r = ch.content.mime.mimeinfo.get(); r && r->inchild >= 0;
         r = mta::mime_child(*r, r->inchild))
        depth++;
    FUZZ_CHECK(depth < mta::kMimeDepthMax);
    mta::chan_rset(kChan);
    FUZZ_CHECK(entries(g_extract).empty());
    fuzzutil::written().clear();
    return 0;
}
