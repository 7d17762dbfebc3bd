// virt_file_fuzz.cpp - the readers of the virtual-user tables and of the
// domain-user file, and their lookups.
//
// The input's first byte sets the case switch of the tables; the rest is
// written as a virtual-user table (pre) and as the domain-user file, both
// loaded.  The keys and wildcards the input seems to hold (the text before
// a tab or a blank of each line) and a few fixed addresses are looked up:
// a rule that applies gives a non-empty address with an '@', in angle
// brackets when the input had them, and one that does not leaves the
// output alone;
// a domain user's real address and drop name stay within the size given.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/commands/virt_internal.h"

namespace {

std::string g_file;

std::vector<std::string> keys_in(const uint8_t* data, size_t size) {
    std::vector<std::string> out = {"joe@a.test", "<joe@a.test>", "joe", "@a.test", ""};
    std::string line;
    for (size_t i = 0; i <= size && out.size() < 40; i++) {
        if (i < size && data[i] != '\n') {
            line += static_cast<char>(data[i]);
            continue;
        }
        const std::string key = line.substr(0, line.find_first_of("\t "));
        out.push_back(key);
        out.push_back("<" + key + ">");
        if (!key.empty() && key[0] == '@') out.push_back("user" + key);
        line.clear();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_file = std::string(qn::qnc_get(qn::M_WORK)) + "virt.table";
    atexit([] { unlink(g_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzzutil::setting(qn::M_VIRTUAL_USER_NOCASE, data[0] & 1 ? "true" : "false");
    data++;
    size--;
    FILE* f = fopen(g_file.c_str(), "wb");
    if (!f) fuzzutil::fail("cannot write the input file");
    if (size && fwrite(data, 1, size, f) != size) fuzzutil::fail("short write");
    fclose(f);
    fuzzutil::setting(qn::M_VIRTUAL_USER_PRE, g_file.c_str());

    mta::virt_reset_for_test();  // forgets the file time, so the file loads every run
    mta::virt_init();
    std::string reason;
    FUZZ_CHECK(mta::domuser_reload(g_file.c_str(), reason) == 1);
    FUZZ_CHECK(mta::virt_state().precount >= 0 && mta::virt_state().postcount == 0);

    for (const std::string& key : keys_in(data, size)) {
        const int b = mta::virt_hash(key);
        FUZZ_CHECK(b >= 0 && b < mta::VIRT_BUCKETS);
        const int d = mta::domuser_hash(key);
        FUZZ_CHECK(d >= 0 && d < mta::DOMUSER_BUCKETS);

        std::string out = "untouched";
        const int rc = mta::virt_search(key, out, 1);
        if (rc == 0) {
            FUZZ_CHECK(out == "untouched");
        } else {
            FUZZ_CHECK(rc == 1 && !out.empty());
            const bool in_brackets = !key.empty() && key[0] == '<';
            if (in_brackets) FUZZ_CHECK(out.front() == '<' && out.back() == '>');
            FUZZ_CHECK(out.find('@') != std::string::npos);
        }
        FUZZ_CHECK(mta::virt_search(key, out, 0) == 0);

        std::string real, drop;
        const size_t rsize = 1 + key.size() % 80;
        if (mta::domuser_find(key, real, drop, rsize)) {
            FUZZ_CHECK(real.size() < rsize && drop.size() < rsize);
        } else {
            FUZZ_CHECK(real.empty() && drop.empty());
        }
    }
    return 0;
}
