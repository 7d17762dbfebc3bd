// cast_users_fuzz.cpp - libFuzzer target of the subscriber file reader.
//
// Input: a users.lst.  Every member read has an address with an '@', no
// value longer than a field's 100 characters or holding a tab or line
// feed, at least as many members are counted as were read, and the file
// written for the members reads back as the same members (in the reverse
// order, as every read and write turns it).
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "quarncast/log.h"
#include "quarncast/users.h"

namespace {

cast::UserChain parse(std::string text, int* count) {
    cast::UserChain chain;
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return chain;
    const int n = cast::users_parse(f, "users.lst", chain);
    std::fclose(f);
    if (count) *count = n;
    return chain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cast::log_set("warn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    int count = 0;
    const cast::UserChain chain =
        parse(std::string(reinterpret_cast<const char*>(data), size), &count);
    FUZZ_CHECK(count >= static_cast<int>(chain.size()));
    std::string written;
    for (const cast::USER& u : chain) {
        FUZZ_CHECK(u.name.find('@') != std::string::npos);
        for (const std::string* v : {&u.name, &u.full, &u.pass}) {
            FUZZ_CHECK(v->size() <= cast::kUserFieldMax);
            FUZZ_CHECK(v->find('\t') == std::string::npos);
            FUZZ_CHECK(v->find('\n') == std::string::npos);
        }
        written += cast::users_line(u);
    }
    int again_count = 0;
    cast::UserChain again = parse(written, &again_count);
    again.reverse();
    FUZZ_CHECK(again_count == static_cast<int>(chain.size()));
    FUZZ_CHECK(again == chain);
    return 0;
}
