// cast_command_fuzz.cpp - libFuzzer target of the list server's mail
// command parser.
//
// Input: the first byte chooses the address the mail came to (the list, its
// -request or -bounce address, the command robot), whether its subject asks
// for an activation and whether it is multipart/alternative; the rest is
// the body.  Whatever it holds: every command handed on is a line of words
// without a blank, tab or line break, at most 95 of them, the first in
// lower case, arguments and text within their 100 characters; no command
// line starts with the approval words (they are taken off or stop the
// reading); a post runs at most one command, a join or a leave, and is
// marked as done by it; a bounce runs none; the count the parser gives is
// the number of commands handed on; the approval needs the password in the
// body as its commands are read (each line with its HTML tags taken out,
// so "s<b></b>esame" is the word "sesame"); and no reply line holds a line break it did not make
// itself.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "quarncast/command.h"
#include "quarncast/log.h"
#include "quarncast/tpl.h"
#include "quarncast/util.h"

namespace {

constexpr const char* kPassword = "sesame";

bool has_blank(const std::string& w) { return w.find_first_of(" \t\r\n") != std::string::npos; }

// The body as the command reader sees its words: each line without its
// tags, in lower case.
std::string washed_lower(const std::string& body) {
    std::string out;
    std::size_t p = 0;
    while (p <= body.size()) {
        std::size_t e = body.find('\n', p);
        if (e == std::string::npos) e = body.size();
        out += cast::wash_html(std::string_view(body).substr(p, e - p));
        out += '\n';
        p = e + 1;
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool lower_case(const std::string& w) {
    for (char c : w)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cast::log_set("warn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const cast::ScanMode mode = static_cast<cast::ScanMode>(data[0] & 3);
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    cast::Msg m;
    if (data[0] & 4) m.h_subject = "Re:  quarncast_activate ann@x.test 12345";
    if (data[0] & 8) m.h_content_type = "multipart/alternative; boundary=\"b\"";
    std::FILE* f = fmemopen(body.data(), body.size(), "r");
    if (!f) return 0;
    int handed = 0, posts = 0;
    const cast::ReadResult r =
        cast::read_commands(f, mode, kPassword, m, [&](cast::Cmd c, const cast::CommandLine& l) {
            ++handed;
            FUZZ_CHECK(l.text.size() <= cast::kCommandText);
            FUZZ_CHECK(l.text.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(l.arg1.size() <= cast::kCommandArgMax);
            FUZZ_CHECK(l.arg2.size() <= cast::kCommandArgMax);
            FUZZ_CHECK(!l.words.empty() && l.words.size() <= 95);
            for (const std::string& w : l.words) FUZZ_CHECK(!w.empty() && !has_blank(w));
            FUZZ_CHECK(lower_case(l.words[0]));
            FUZZ_CHECK(l.words[0].compare(0, 6, "approv") != 0);
            if (mode == cast::M_LIST) {
                ++posts;
                FUZZ_CHECK(c == cast::C_SUBSCRIBE || c == cast::C_UNSUBSCRIBE);
            }
        });
    std::fclose(f);
    FUZZ_CHECK(r.commands == handed);
    if (mode == cast::M_BOUNCE) FUZZ_CHECK(handed == 0);
    if (mode == cast::M_LIST) {
        FUZZ_CHECK(posts <= 1);
        FUZZ_CHECK(m.donesub == (posts == 1));
    }
    if (m.isapproved) FUZZ_CHECK(washed_lower(body).find(kPassword) != std::string::npos);
    for (const std::string& line : cast::rmsg_lines())
        if (line.rfind("Unknown list command", 0) != 0)
            FUZZ_CHECK(line.find_first_of("\r") == std::string::npos);
    return 0;
}
