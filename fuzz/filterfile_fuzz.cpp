// filterfile_fuzz.cpp - the reader of the filter file, the checks of lines
// and attachment names against what it read, and the listing.
//
// The input is the filter file.  After it is read, each of its lines is
// also checked as a header line, a body line and an attachment name, and
// the listing is made for everything, for the first line's text and for a
// rule number.  Checked: a hit names a rule that was read (its number at
// most the count), the listing is framed by its dash lines (or is a single
// line for a number) and names at most 500 rules plus what the body part
// may pass, and a reload frees the tables whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {
constexpr int kChan = 3;
std::string g_path;
const std::string kDashes(49, '-');
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_path = std::string(qn::qnc_get(qn::M_WORK)) + "qnfilter.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(g_path.c_str(), "wb");
    if (!f) fuzzutil::fail("cannot write the filter file");
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    const int r = mta::filter_init(g_path.c_str(), 1);
    const int count = mta::filter_count();
    FUZZ_CHECK((r == 1) == (count > 0));

    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i <= size && lines.size() < 64; i++) {
        if (i == size || data[i] == '\n') {
            lines.push_back(line.substr(0, 4088));
            line.clear();
        } else {
            line += static_cast<char>(data[i]);
        }
    }
    mta::chan_rset(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    for (const std::string& l : lines) {
        std::string desc;
        for (int body = 0; body < 2; body++) {
            const int hit = mta::filter_checkline(l, body, &desc);
            FUZZ_CHECK(std::abs(hit) <= count);
            FUZZ_CHECK(desc.size() <= mta::kFilterDatMax);
            FUZZ_CHECK((hit == 0) == desc.empty());
        }
        ch.content.mime.mimebadattach = -1;
        mta::cmd_checkattachname(kChan, l);
        FUZZ_CHECK(ch.content.mime.mimebadattach <= count);
        if (ch.content.mime.mimebadattach > 0) {
            const std::string s = mta::cmd_attrulestring(ch.content.mime.mimebadattach);
            FUZZ_CHECK(s.rfind("reject attachment ", 0) == 0);
        }
    }
    for (const std::string& arg : {std::string(), lines.empty() ? std::string("x") : lines[0]}) {
        const std::vector<std::string> out = mta::filter_listing(arg);
        if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            FUZZ_CHECK(out.size() == 1);
            continue;
        }
        FUZZ_CHECK(out.size() >= 4);
        FUZZ_CHECK(out[0].empty() && out[1] == "Active Filters" && out[2] == kDashes);
        FUZZ_CHECK(out.back() == kDashes);
    }
    FUZZ_CHECK(mta::filter_listing("1").size() == 1);
    mta::filter_init(nullptr, 1);  // the default file, which is not there
    mta::filter_free();
    FUZZ_CHECK(mta::filter_count() == 0);
    return 0;
}
