// cast_bounce_fuzz.cpp - libFuzzer target of the list server's header
// capture, bounce and loop tests and bounced-address finder.
//
// Input: a message as the list server takes it in, its envelope line first
// when it begins with "From ".  Whatever it holds: an envelope sender is a
// word of at most 200 characters; every header value is within its 999
// characters and holds no line break; the derived sender is within 200
// characters and can stand in an SMTP command (or is empty); a null return
// path always makes a bounce; the failed address found is a word of a body
// line within that line's first 999 characters, and the member it names
// keeps nothing of a bracketed address past its '>'.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "fuzz_util.h"
#include "quarncast/bounce.h"
#include "quarncast/log.h"
#include "quarncast/util.h"

namespace {

bool no_break(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cast::log_set("warn");
    qn::qnc_put(qn::M_HOST_DOMAIN, "lists.test");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    cast::Msg m;
    std::string line;
    bool cut = false;
    if (cast::read_line(f, line, cast::kHeaderLineMax, cut) && !cut) {
        std::string sender;
        m.envelope = cast::envelope_of(line, sender);
        if (m.envelope == cast::E_SENDER) {
            FUZZ_CHECK(!sender.empty() && sender.size() <= cast::kAddressCut);
            FUZZ_CHECK(sender.find_first_of(" \t\r") == std::string::npos);
        } else {
            FUZZ_CHECK(sender.empty());
        }
    }
    if (m.envelope == cast::E_UNKNOWN) std::rewind(f);
    cast::process_headers(nullptr, f, cast::M_LIST, m);
    for (const std::string* v :
         {&m.h_from, &m.h_to, &m.h_resent, &m.h_subject, &m.h_mailing_list, &m.h_reply_to,
          &m.h_return_path, &m.h_approved, &m.h_content_type}) {
        FUZZ_CHECK(v->size() <= cast::kHeaderValueMax);
        FUZZ_CHECK(no_break(*v));
    }
    FUZZ_CHECK(m.h_user.size() <= cast::kAddressCut);
    FUZZ_CHECK(cast::address_safe(m.h_user));
    if (m.h_return_path == "<>") FUZZ_CHECK(m.isbounce);
    std::vector<std::string> body;
    cast::BounceScan scan;
    while (!scan.found() && cast::read_line(f, line, cast::kBounceLineMax, cut)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        body.push_back(line);
        scan.feed(line);
    }
    std::fclose(f);
    if (scan.found()) {
        const std::string& a = scan.address();
        FUZZ_CHECK(a.find_first_of(" ,\t\r\n") == std::string::npos);
        FUZZ_CHECK(!body.empty() && body.back().find(a) != std::string::npos);
        const std::string member = cast::bounce_member(a);
        if (a[0] == '<') FUZZ_CHECK(member.find('>') == std::string::npos);
    }
    return 0;
}
