// lang_fuzz.cpp - libFuzzer target of the translation-file reader.
//
// Input: the first byte chooses the options (bit 0: the list server's long
// lines and tab escape), the rest is the file.  Whatever the file, the
// loaded entry must hold at most 1000 pairs, no text or translation longer
// than the line limit or holding a NUL, no empty text, and only
// translations that take the printf arguments of their text (never %n).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/lang_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    qn::LangOptions opt;
    if (data[0] & 1) {
        opt.line_max = qn::kLangListLineMax;
        opt.tab_escapes = true;
    }
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    std::FILE* f = fmemopen(file.data(), file.size(), "r");
    if (!f) return 0;
    qn::lang_contents e;
    qn::lang_load(f, "fuzz", opt, e);
    std::fclose(f);

    if (e.np < 0 || e.np > qn::kLangPairs) std::abort();
    if (e.name.size() != static_cast<std::size_t>(e.np) || e.value.size() != e.name.size())
        std::abort();
    for (int i = 0; i < e.np; ++i) {
        const std::string& t = e.name[i];
        const std::string& v = e.value[i];
        if (t.empty() || t.size() > opt.line_max || v.size() > opt.line_max) std::abort();
        if (t.find('\0') != std::string::npos || v.find('\0') != std::string::npos) std::abort();
        if (!qn::lang_keeps_format(t, v)) std::abort();
        if (qn::lang_format_args(v).find('n') != std::string::npos) std::abort();
    }
    return 0;
}
