// cast_lists_fuzz.cpp - libFuzzer target of the list server's lists.dat
// reader.
//
// Input: a lists.dat.  Whatever it holds, every list has a name,
// no value carries a control byte (a line with one is skipped) or more than
// a line's 999 characters, a list named "name@domain" has that domain, and
// every drop file computed for a list's three addresses and for the command
// robot lies below the drop directory, without a control byte or a
// component that begins with '.' (or there is none).
#include <cstdint>
#include <cstdio>
#include <string>

#include "conf/qnconf.h"
#include "fuzz_util.h"
#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "shared/listdrop.h"

namespace {

bool clean(const std::string& v) {
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

void check_drop(const std::string& base, const std::string& path) {
    if (path.empty()) return;
    FUZZ_CHECK(path.compare(0, base.size(), base) == 0);
    FUZZ_CHECK(clean(path));
    // No component below the drop directory begins with '.' ("..").
    FUZZ_CHECK(path.find("/.", base.size() - 1) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qn::qnc_put(qn::M_DROP_PATH, "/drop/");
    qn::qnc_put(qn::M_HASH_SPOOL, "2");
    cast::log_set("warn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    std::string drop_path;
    std::unique_ptr<cast::LIST> head = cast::lists_parse(f, "lists.dat", drop_path);
    std::fclose(f);
    FUZZ_CHECK(clean(drop_path));
    const std::string base = qn::list_drop_base(drop_path);
    for (cast::LIST* l = head.get(); l; l = l->next.get()) {
        FUZZ_CHECK(l->set[static_cast<int>(cast::L_LIST)]);
        FUZZ_CHECK(!l->values[static_cast<int>(cast::L_LIST)].empty());
        for (int o = 0; o < cast::kListOptions; ++o) {
            FUZZ_CHECK(clean(l->values[o]));
            FUZZ_CHECK(l->values[o].size() <= cast::kListsLineMax);
            FUZZ_CHECK(l->set[o] || l->values[o].empty());
        }
        const std::string& name = l->values[static_cast<int>(cast::L_LIST)];
        const std::size_t at = name.find('@');
        if (at != std::string::npos)
            FUZZ_CHECK(l->values[static_cast<int>(cast::L_DOMAIN)] == name.substr(at + 1));
        const qn::ListDropName n =
            qn::list_drop_name(name, l->values[static_cast<int>(cast::L_DOMAIN)],
                               l->values[static_cast<int>(cast::L_LIST_GLOBAL)]);
        for (const char* suffix : {"", "-request", "-bounce"})
            check_drop(base, qn::list_drop_file(base, n, n.name + suffix));
    }
    check_drop(base, qn::list_robot_drop_file(base));
    while (head) head = std::move(head->next);
    return 0;
}
