// archive_fuzz.cpp - the copy of a message into an archive entry, and the
// dates of archive names.
//
// The message is the client's text.  The first two bytes give the size cap
// (in units of 16 bytes); the rest is the stored message.  Whatever it
// holds, no line of the copy can be taken for an mbox separator, every line
// ends in a line feed, a copy cut short says so on its last line and one
// not cut holds a line for every line of the message, and the
// first line, read as an archive name, gives a date only when it is exactly
// the name of that date.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_util.h"
#include "quarnmta/queue/archive_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const long long cap = (static_cast<long long>(data[0]) << 8 | data[1]) * 16;
    std::string msg(reinterpret_cast<const char*>(data + 2), size - 2);
    msg += '\0';
    FILE* in = fmemopen(msg.data(), msg.size() > 1 ? msg.size() - 1 : 1, "r");
    if (!in) fuzzutil::fail("fmemopen");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    if (!out) fuzzutil::fail("open_memstream");
    bool cut = false;
    const long long counted = msg.size() > 1 ? mta::archive_copy(in, out, cap, &cut) : 0;
    fclose(in);
    fclose(out);
    const std::string copy(buf, len);
    free(buf);
    FUZZ_CHECK(counted >= 0);
    FUZZ_CHECK(copy.empty() || copy.back() == '\n');
    size_t start = 0, lines = 0;
    std::string last;
    while (start < copy.size()) {
        const size_t lf = copy.find('\n', start);
        FUZZ_CHECK(lf != std::string::npos);
        last = copy.substr(start, lf - start);
        FUZZ_CHECK(last.compare(0, 5, "From ") != 0);
        start = lf + 1;
        lines++;
    }
    const std::string body = msg.substr(0, msg.size() - 1);
    size_t in_lines = 0;
    for (char c : body) in_lines += c == '\n';
    if (!body.empty() && body.back() != '\n') in_lines++;
    if (cut)
        FUZZ_CHECK(counted > cap && lines <= in_lines &&
                   last.find("--------------Copy of message truncated at") == 0);
    else
        FUZZ_CHECK(lines == in_lines);

    const std::string first = msg.substr(0, msg.find_first_of("\n\0", 0, 2));
    for (const char* ext : {".in", ".out"}) {
        const long day = mta::archive_name_day(first, ext);
        if (day >= 0) FUZZ_CHECK(mta::archive_name(day, ext) == first);
    }
    return 0;
}
