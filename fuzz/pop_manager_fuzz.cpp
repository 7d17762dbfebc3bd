// pop_manager_fuzz.cpp - the manager command line of the POP3 server: the
// text after "ZODIROVUZUDU" taken apart into credential, command word,
// argument text and argument words.
//
// Invariants: nothing past the command limit is looked at; no word holds a
// blank, tab or line end; the command word holds no underscore and no
// lower-case letter; the words are pieces of the argument text in order, and
// the first word is the one commands that take a word read.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnbox/dispatch.h"
#include "quarnbox/manager.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

void no_blanks(const std::string& w, const char* what) {
    if (w.find_first_of(" \t\r\n") != std::string::npos) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pop::Request r = pop::parse_request(text);
    if (r.credential.size() + r.command.size() + r.rest.size() > pop::kCmdMax) fail("bound");
    no_blanks(r.credential, "credential");
    no_blanks(r.command, "command");
    for (char c : r.command)
        if (c == '_' || std::islower(static_cast<unsigned char>(c))) fail("command word form");
    if (r.rest.find_first_of("\t\r\n") != std::string::npos) fail("argument text");
    std::size_t pos = 0;
    for (const std::string& p : r.params) {
        if (p.empty()) fail("empty word");
        no_blanks(p, "word");
        const std::size_t at = r.rest.find(p, pos);
        if (at == std::string::npos) fail("word not in the argument text");
        pos = at + p.size();
    }
    if (r.params.empty() ? !r.word.empty() : r.word != r.params.front()) fail("first word");
    (void)pop::manager_command_known(r.command);
    return 0;
}
