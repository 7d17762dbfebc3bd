// badip_fuzz.cpp - the list of refused addresses and the command file it
// writes for the packet filter.
//
// The texts recorded are peer addresses, and the command file is run by
// the administrator, so nothing a text holds may become a word of its own
// there.  The input is a list of texts, one per line.  Whatever they hold,
// the command file is the fixed head and at most 400 bracketed addresses of
// address characters only, with no line end, and the listing on the
// control channel is printable lines.
#include <stdio.h>

#include <string>

#include "fuzz_util.h"
#include "quarnmta/commands/badip.h"

namespace {

bool address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':';
}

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

std::string g_cmd;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_cmd = std::string(qn::qnc_get(qn::M_WORK)) + mta::kBadipCmdFile;
    atexit([] { remove(g_cmd.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mta::badip_reset_for_test();
    remove(g_cmd.c_str());
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    int added = 0;
    while (start <= input.size()) {
        size_t lf = input.find('\n', start);
        if (lf == std::string::npos) lf = input.size();
        const std::string ip = input.substr(start, lf - start);
        const int r = mta::badip_add(ip.c_str());
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 0) added++;
        start = lf + 1;
    }
    fuzzutil::written().clear();
    mta::badip_show(1);
    FUZZ_CHECK(fuzzutil::printable_lines(fuzzutil::written()));
    const auto list = mta::badip_sorted();
    for (size_t i = 1; i < list.size(); i++) FUZZ_CHECK(list[i - 1].n >= list[i].n);
    const std::string cmd = read_all(g_cmd);
    if (list.empty()) {
        FUZZ_CHECK(cmd.empty());
        return 0;
    }
    const std::string head = mta::kBadipCmdHead;
    FUZZ_CHECK(cmd.compare(0, head.size(), head) == 0);
    std::string body = cmd.substr(head.size());
    int named = 0;
    const std::string tail = "+0:25:TCP] ";
    while (!body.empty()) {
        FUZZ_CHECK(body[0] == '[');
        const size_t end = body.find(tail);
        FUZZ_CHECK(end != std::string::npos && end > 1);
        for (size_t i = 1; i < end; i++) FUZZ_CHECK(address_char(body[i]));
        body.erase(0, end + tail.size());
        named++;
    }
    FUZZ_CHECK(named <= mta::kBadipCmdMax);
    FUZZ_CHECK(static_cast<size_t>(named) == std::min<size_t>(list.size(), mta::kBadipCmdMax));
    return 0;
}
