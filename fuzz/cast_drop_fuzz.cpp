// cast_drop_fuzz.cpp - libFuzzer target of the list server's drop file
// splitter.
//
// Input: a drop file; the first byte, when it is below 16, also names a
// place to go on from (as after a restart, at a line start).  Whatever it
// holds, every part is seen once: the messages follow each other without a
// gap from the place to the end of the file, each but the first begins
// with its "From " line, and together they are the file itself with CR LF
// made LF, one '>' taken off the lines that quote a "From ", and a line
// feed after a last line that had none.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "quarncast/intake.h"
#include "quarncast/log.h"

namespace {

// The text the messages of a drop file add up to.
std::string expected(const std::string& in) {
    std::string out;
    for (std::string line : fuzzutil::lines_of(in)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t q = line.find_first_not_of('>');
        if (q > 0 && q != std::string::npos && line.compare(q, 5, "From ") == 0) line.erase(0, 1);
        out += line + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cast::log_set("warn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    long from = 0;
    if (!text.empty() && static_cast<unsigned char>(text[0]) < 16) {
        // Skip to the start of the n-th line.
        int n = text[0];
        std::size_t p = 1;
        while (n-- > 0 && p < text.size()) {
            const std::size_t e = text.find('\n', p);
            p = e == std::string::npos ? text.size() : e + 1;
        }
        from = static_cast<long>(p);
    }
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    std::string all, cur;
    long next = from;
    int count = 0;
    cast::DropSplit d;
    d.text = [&](std::string_view piece) {
        FUZZ_CHECK(piece.size() <= cast::kDropPieceMax);
        cur += piece;
    };
    d.end = [&](long start, long stop) {
        FUZZ_CHECK(start == next);
        FUZZ_CHECK(stop > start);
        if (count++ > 0) FUZZ_CHECK(cur.compare(0, 5, "From ") == 0);
        FUZZ_CHECK(!cur.empty() && cur.back() == '\n');
        all += cur;
        cur.clear();
        next = stop;
        return true;
    };
    const long end = cast::split_drop(f, from, d);
    std::fclose(f);
    FUZZ_CHECK(end == static_cast<long>(text.size()) || from >= static_cast<long>(text.size()));
    FUZZ_CHECK(next == end || count == 0);
    FUZZ_CHECK(all == expected(text.substr(static_cast<std::size_t>(from))));
    return 0;
}
