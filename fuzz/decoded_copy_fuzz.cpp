// decoded_copy_fuzz.cpp - the decoded copy, its URL list, the HTML
// stripping and the message analysis on any message.
//
// The input is the message text.  The copy stays within its buffer, the
// URL list holds only whole lines ended by CR LF with no CR, LF or NUL
// inside them, stripping never makes the text longer, and the analysis of
// a program that names every pseudo header runs to its end.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "quarnmta/rules/rules_internal.h"

namespace {

void quiet(const char*, ...) {}

mta::fprog_ptr& program() {
    static mta::fprog_ptr p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    const std::string work = qn::qnc_get(qn::M_WORK);
    const std::string file = work + "analysis.rul";
    FILE* f = fopen(file.c_str(), "w");
    if (!f) fuzzutil::fail("rules file");
    fputs(
        "if (exists(body)) and (exists(rawbody)) and (exists(full)) then\nend\n"
        "if (exists(urls)) and (exists(head)) and (exists(to-addr)) then\nend\n"
        "if (exists(from-addr)) and (exists(return-path)) and (exists(sender-ip)) then\nend\n"
        "if (exists(subject)) and (exists(x)) and (exists(content-type)) then\nend\n",
        f);
    fclose(f);
    mta::dfilter_emsg(quiet);
    mta::dfilter_imsg(quiet);
    program() = mta::dfilter_compile(file);
    unlink(file.c_str());
    if (!program()) fuzzutil::fail("analysis program");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string msg(reinterpret_cast<const char*>(data), size);

    std::string copy;
    mta::DecodeCtx ctx;
    ctx.text = msg;
    ctx.out = &copy;
    mta::df_create_decoded(ctx, 0, 0);
    FUZZ_CHECK(copy.size() <= mta::kDecBuf);
    FUZZ_CHECK(ctx.pos <= msg.size());

    std::string list;
    mta::df_scan_urls(copy, list);
    for (size_t p = 0; p < list.size();) {
        const size_t e = list.find("\r\n", p);
        FUZZ_CHECK(e != std::string::npos);
        const std::string_view line = std::string_view(list).substr(p, e - p);
        FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        p = e + 2;
    }

    mta::mf_counts counts;
    const size_t before = copy.size();
    const size_t n = mta::df_strip_html(copy, ctx.tophtml, counts);
    FUZZ_CHECK(n == copy.size() && n <= before);
    FUZZ_CHECK(counts.caps <= counts.letters);

    mta::DfState& s = mta::df();
    s.prog = program().get();
    s.note_ip = "10.0.0.1";
    s.note_sender = "<s@x.test>";
    mta::df_hdrs_process(std::string_view(msg).substr(0, mta::kMsgCut));
    FUZZ_CHECK(s.item_head.size() <= mta::kHeadMax);
    mta::mf_fast_scan(*program(), s.decbuf);
    mta::df_cmpfromto();
    mta::df_hdrs_free();
    s.prog = nullptr;
    return 0;
}
