// spool.cpp - quarnsubmit's header scan: the addresses of the header and
// the text that is spooled (see submit.h).
//
// The header is the caller's text and may be anything; what comes out of
// it is bounded by the caller's own lines, and addresses come out as words
// without blanks, commas or line ends, so one address can never turn into
// two SMTP commands.
#include <cstring>

#include "quarnsubmit/submit.h"
#include "shared/companion.h"

namespace submit {

namespace {

using tcpc::iequal;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string bracketed(std::string_view word) {
    if (!word.empty() && word[0] == '<') return std::string(word);
    return "<" + std::string(word) + ">";
}

// One word of an address list, and whether it was an angle address.
struct Tok {
    std::string text;
    bool angle;
};

// The words of one address (up to a comma): its angle address stands for
// the display name before it.
void emit(std::vector<Tok>& pending, bool any_at, std::vector<std::string>& out) {
    bool has_angle = false;
    for (const Tok& t : pending) has_angle |= t.angle;
    for (const Tok& t : pending) {
        if (has_angle && !t.angle) continue;
        if (t.text.empty() || t.text == "<>") continue;
        if (!any_at || t.text.find('@') != std::string::npos) out.push_back(bracketed(t.text));
    }
    pending.clear();
}

}  // namespace

std::string fix_email(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        const std::string_view word = text.substr(start, i - start);
        if (word.find('@') == std::string_view::npos) continue;
        if (word[0] == '<') {
            const std::size_t gt = word.find('>');
            if (gt != std::string_view::npos) return std::string(word.substr(0, gt + 1));
            return std::string(word) + ">";
        }
        return bracketed(word);
    }
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (b == e) return "<>";
    return bracketed(text.substr(b, e - b));
}

void add_addr(std::string_view line, bool skip_name, std::vector<std::string>& out) {
    if (skip_name) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        line = line.substr(colon + 1);
    }
    const bool any_at = line.find('@') != std::string_view::npos;
    std::vector<Tok> pending;
    std::string cur;
    auto word_done = [&] {
        if (!cur.empty()) pending.push_back({cur, false});
        cur.clear();
    };
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '(') {  // a comment, nested ones too
            word_done();
            int depth = 0;
            for (; i < line.size(); ++i) {
                if (line[i] == '\\') {
                    ++i;
                } else if (line[i] == '(') {
                    ++depth;
                } else if (line[i] == ')' && --depth == 0) {
                    ++i;
                    break;
                }
            }
        } else if (c == '"') {  // a quoted local part, or a display name
            std::size_t j = i + 1;
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            if (j >= line.size()) break;  // unterminated: nothing after it counts
            if (j + 1 < line.size() && line[j + 1] == '@') {
                cur.append(line.substr(i, j + 1 - i));
            } else {
                word_done();
            }
            i = j + 1;
        } else if (c == '<') {
            word_done();
            std::size_t gt = line.find('>', i);
            if (gt == std::string_view::npos) gt = line.size() - 1;
            std::string addr(line.substr(i, gt + 1 - i));
            if (addr.back() != '>') addr += '>';
            // Blanks and commas never stand inside an address that is sent.
            std::string clean;
            for (char a : addr)
                if (!blank(a) && a != ',') clean += a;
            pending.push_back({clean, true});
            i = gt + 1;
        } else if (c == ':') {  // "group-name:" (the name is no address)
            cur.clear();
            pending.clear();
            ++i;
        } else if (c == ',' || c == ';') {
            word_done();
            emit(pending, any_at, out);
            ++i;
        } else if (blank(c)) {
            word_done();
            ++i;
        } else {
            cur += c;
            ++i;
        }
    }
    word_done();
    emit(pending, any_at, out);
}

Spooler::Spooler(bool take_headers, bool dots_end, std::string sender,
                 std::vector<std::string> cmdline)
    : take_headers_(take_headers),
      dots_end_(dots_end),
      sender_(std::move(sender)),
      cmdline_(std::move(cmdline)) {}

void Spooler::end_header(std::string& out) {
    in_header_ = false;
    if (!had_from_) out += "From: " + sender_ + "\n";
    if (!had_to_ && !cmdline_.empty()) {
        out += "To: ";
        for (std::size_t i = 0; i < cmdline_.size(); ++i) {
            if (i) out += ',';
            out += cmdline_[i];
        }
        out += '\n';
    }
    out += '\n';
}

bool Spooler::feed(std::string_view line, std::string& out) {
    if (dots_end_ && line == ".") return false;
    if (in_header_) {
        if (line.empty()) {
            end_header(out);
            return true;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (in_address_ && take_headers_) add_addr(line, false, rcpts_);
            if (!in_bcc_) {
                out.append(line);
                out += '\n';
            }
            return true;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // No header at all, or its end without the empty line: this line
            // is the first of the body.
            end_header(out);
        } else {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            in_bcc_ = iequal(name, "bcc");
            in_address_ = in_bcc_ || iequal(name, "to") || iequal(name, "cc");
            if (iequal(name, "from")) had_from_ = true;
            if (iequal(name, "to")) had_to_ = true;
            if (in_address_ && take_headers_) add_addr(line, true, rcpts_);
            if (!in_bcc_) {
                out.append(line);
                out += '\n';
            }
            return true;
        }
    }
    if (!line.empty()) body_text_ = true;
    out.append(line);
    out += '\n';
    return true;
}

void Spooler::finish(std::string& out) {
    if (in_header_) end_header(out);
    if (!body_text_) {
        out += kNoBody;
        out += '\n';
    }
}

}  // namespace submit
