// cast_template_fuzz.cpp - libFuzzer target of the template variables and
// the template mail.
//
// Input: the first byte sets the room of a replaced line, then a variable's
// value up to the first NUL, then the template.  Whatever they hold, a
// replaced line never grows past its room nor gains a line break, a value
// never brings a control byte in, and the composed mail has the template's
// own header lines, then a Subject and a From (the template's or the
// composer's) and the one To line for the recipient.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarncast/log.h"
#include "quarncast/tpl.h"
#include "quarncast/util.h"

namespace {

bool breaks(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cast::log_set("warn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t room = 1 + data[0] * 8;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string value = nul == std::string::npos ? rest : rest.substr(0, nul);
    const std::string tpl = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    cast::tpl_var_free();
    cast::tpl_var_add("v", value);
    cast::tpl_var_add("list_name", "news");
    for (char c : cast::tpl_var_find("v")) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

    std::string line = tpl.substr(0, tpl.find_first_of("\r\n"));
    const std::string before = line;
    cast::tpl_replace_vars(line, room);
    FUZZ_CHECK(line.size() <= room);
    FUZZ_CHECK(!breaks(line));
    const std::string copy = cast::tpl_var_replace(before, room);
    FUZZ_CHECK(copy.size() <= room);
    FUZZ_CHECK(!breaks(copy));

    const std::string mail = cast::tpl_compose(tpl, "news-request@x.test", "member@x.test");
    FUZZ_CHECK(!mail.empty() && mail.back() == '\n');
    const std::vector<std::string> tl = fuzzutil::lines_of(tpl), ml = fuzzutil::lines_of(mail);
    std::size_t k = 0;  // the template's own header lines
    while (k < tl.size() && !tl[k].empty() && tl[k][0] == '-') ++k;
    FUZZ_CHECK(ml.size() >= k + 1);
    int subject = 0, from = 0;
    std::size_t i = 0;
    for (; i < ml.size() && i < k + 3; ++i) {
        if (i >= k && ml[i] == "To: member@x.test") break;
        if (cast::strncmpnc(ml[i], "subject:", 8) == 0) ++subject;
        if (cast::strncmpnc(ml[i], "from:", 5) == 0) ++from;
    }
    FUZZ_CHECK(i < ml.size() && ml[i] == "To: member@x.test");
    FUZZ_CHECK(subject >= 1 && from >= 1);
    return 0;
}
