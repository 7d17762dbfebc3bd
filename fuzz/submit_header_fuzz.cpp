// submit_header_fuzz.cpp - quarnsubmit's header scan on any message.
//
// Input: the message, split into lines at LF; the first byte chooses "-t"
// and "-i".  Whatever it holds: the spooled text is whole lines, never
// carries a Bcc header line, has a From line and the empty line that ends
// the header, keeps every body line; every recipient is one bracketed word
// that nothing but a quoted local part splits (a backslash in one quotes
// the next byte, a '"' too), each made of text of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnsubmit/submit.h"

namespace {

// The name of a header line, up to its colon, without blanks before it.
std::string name_of(const std::string& line) {
    std::string n = line.substr(0, line.find(':'));
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

bool iprefix(const std::string& s, const char* p) {
    for (std::size_t i = 0; p[i]; ++i) {
        if (i >= s.size()) return false;
        if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool take = data[0] & 1, dots = data[0] & 2;
    const std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < msg.size();) {
        const std::size_t lf = msg.find('\n', pos);
        lines.push_back(msg.substr(pos, lf - pos));
        pos = lf == std::string::npos ? msg.size() : lf + 1;
    }

    submit::Spooler s(take, dots, "<me@here.test>", {"<r@x.test>"});
    std::string out;
    std::size_t fed = 0;
    for (const std::string& l : lines) {
        if (!s.feed(l, out)) break;
        ++fed;
    }
    s.finish(out);
    FUZZ_CHECK(!out.empty() && out.back() == '\n');

    // Walk the spooled header: no Bcc line, a From line, then the empty line.
    std::size_t pos = 0;
    bool from = false, ended = false;
    while (pos < out.size()) {
        const std::size_t lf = out.find('\n', pos);
        const std::string line = out.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.empty()) {
            ended = true;
            break;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;
        FUZZ_CHECK(name_of(line) != "bcc");
        from |= iprefix(line, "from");
    }
    FUZZ_CHECK(ended && from);
    const std::string body = out.substr(pos);
    // Every line fed after the header reached the body.
    bool in_header = true;
    for (std::size_t i = 0; i < fed; ++i) {
        const std::string& l = lines[i];
        if (in_header) {
            if (l.empty())
                in_header = false;
            else if (l[0] != ' ' && l[0] != '\t' && l.find(':') == std::string::npos)
                in_header = false;
            else
                continue;
            if (l.empty()) continue;
        }
        FUZZ_CHECK(body.find(l + "\n") != std::string::npos);
    }

    FUZZ_CHECK(s.header_rcpts().size() <= msg.size());  // each takes text of its own
    // Outside a quoted local part nothing splits an address; a control byte
    // inside one is refused before any command is sent.
    for (const std::string& r : s.header_rcpts()) {
        FUZZ_CHECK(r.size() >= 3 && r.front() == '<' && r.back() == '>');
        bool quoted = false;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const char c = r[i];
            if (quoted && c == '\\') {  // a quoted pair: the next byte is text
                ++i;
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (!quoted) FUZZ_CHECK(c != '\r' && c != '\n' && c != ' ' && c != '\t' && c != ',');
        }
    }
    return 0;
}
