// tpl.cpp - template variables, template and reply mails, footers and the
// file cache (see tpl.h).
//
// Owns the variable list, the reply lines and subject, the sender of the
// message being handled and the file cache.
#include "quarncast/tpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/text.h"

namespace cast {

namespace {

// One file's raw text with the stamps stat gave for it; cache_get compares all three stamps to
// decide whether the text is still current.
struct CacheNode {
    std::string filename;
    std::string file_data;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    long long size = 0;
};

// A name stands at most once in vars, because tpl_var_add overwrites an existing entry. rlist
// collects reply lines until rmsg_free, while subject serves one rmsg_send and is then cleared.
struct TplState {
    std::list<std::pair<std::string, std::string>> vars;  // newest first
    WordList rlist;
    std::string subject;
    std::string sender;
    std::list<CacheNode> cache;  // newest first
};

TplState& T() {
    static TplState s;
    return s;
}

std::string part(std::string_view s) { return std::string(s.substr(0, 200)); }

// A value as it may stand in a mail: no line break, no control byte.
std::string clean_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be dropped; the
        // cast keeps them, and with them UTF-8 text.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) out += c;
    }
    return out;
}

// False when the file cannot be opened or exceeds kCacheFileMax; a file of exactly that size
// passes. After an oversized file, out holds the part read so far, so callers must not use it on
// false.
bool read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    out.clear();
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > kCacheFileMax) {
            std::fclose(f);
            emsg("file %.200s is larger than %d bytes, not used", path.c_str(),
                 static_cast<int>(kCacheFileMax));
            return false;
        }
        out.append(buf, n);
    }
    std::fclose(f);
    return true;
}

}  // namespace

void tpl_var_add(std::string_view name, std::string_view value) {
    for (auto& v : T().vars)
        if (v.first == name) {
            v.second = clean_value(value);
            return;
        }
    T().vars.emplace_front(std::string(name), clean_value(value));
}

// An unknown name yields an empty string, so its placeholder vanishes from the text. The reference
// stays good only until that variable is changed or the list is cleared.
const std::string& tpl_var_find(std::string_view name) {
    static const std::string none;
    for (const auto& v : T().vars)
        if (v.first == name) return v.second;
    return none;
}

void tpl_var_free() { T().vars.clear(); }

void tpl_set_sender(std::string_view sender) { T().sender = std::string(sender); }

// Each value goes in under its underscore and hyphen spellings, so templates may use either.
// list_member and h_user get the sender here; a caller that wants the recipient in them must set
// them afterwards, as email_file does.
void set_template_variables(const LIST* list) {
    const std::string request = list_request(list);
    const std::string posting = list_email(list);
    const std::string& name = l_str(list, L_LIST);
    for (const char* v : {"list_request_address", "list-request-address", "list-request"})
        tpl_var_add(v, request);
    for (const char* v : {"list_address", "list-address"}) tpl_var_add(v, posting);
    for (const char* v : {"list_name", "list-name", "list"}) tpl_var_add(v, name);
    tpl_var_add("list_member", T().sender);
    tpl_var_add("h_user", T().sender);
    imsg("Set template variables (%.100s) (%.100s)\n", request.c_str(), posting.c_str());
}

// Works in place on %%name%% pairs; a lone %% stays as it is. With list set to "news", "Hi
// %%list%%!" has open 3 and close 9, the 8 characters from 3 are replaced, and the search goes on
// at 7 in "Hi news!".
void tpl_replace_vars(std::string& line, std::size_t room) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = line.find("%%", pos);
        if (open == std::string::npos) break;
        const std::size_t close = line.find("%%", open + 2);
        if (close == std::string::npos) break;
        const std::string name = line.substr(open + 2, close - open - 2);
        const std::string& value = tpl_var_find(name);
        line.replace(open, close + 2 - open, value);
        // Continues behind the inserted value, so a value that itself contains %% is not expanded
        // and cannot make the loop run forever.
        pos = open + value.size();
        if (line.size() > room) {
            line.resize(room);
            if (pos > room) break;
        }
    }
    if (line.size() > room) line.resize(room);
}

// Unlike tpl_replace_vars it builds a new text, also takes ||name||, and never cuts a value: one
// that would exceed room is left out whole, its placeholder still consumed. The result is at most
// room characters.
std::string tpl_var_replace(std::string_view text, std::size_t room) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < room) {
        const std::string_view rest = text.substr(i);
        if (rest.size() >= 2 &&
            ((rest[0] == '%' && rest[1] == '%') || (rest[0] == '|' && rest[1] == '|'))) {
            const std::string_view marker = rest.substr(0, 2);
            // The closing marker must match the opening one; "||list%%" has no match and is copied
            // character by character.
            const std::size_t close = rest.find(marker, 2);
            if (close != std::string_view::npos) {
                const std::string& value = tpl_var_find(rest.substr(2, close - 2));
                if (out.size() + value.size() <= room) out += value;
                i += close + 2;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// The pointer leads into a list node, so later insertions do not move it; it ends with cache_init,
// cache_free or tpl_reset_for_test, and its text changes when the file is read again.
const std::string* cache_get(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    // The stamps are taken before the read: if the file changes in between, the entry carries the
    // older stamps and the next call reads it again.
    const long long m =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    const long long c =
        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    auto& cache = T().cache;
    for (CacheNode& n : cache) {
        if (n.filename.compare(0, 1023, path, 0, 1023) != 0) continue;
        // ctime catches a file rewritten at the same size whose mtime was set back.
        if (n.mtime_ns == m && n.ctime_ns == c && n.size == static_cast<long long>(st.st_size))
            return &n.file_data;
        std::string data;
        // Read into a separate string, so a failed read leaves the entry's old text and stamps
        // together and the next call tries again.
        if (!read_file(path, data)) return nullptr;
        n.file_data = std::move(data);
        n.mtime_ns = m;
        n.ctime_ns = c;
        n.size = static_cast<long long>(st.st_size);
        return &n.file_data;
    }
    CacheNode n;
    // The node joins the cache only after a successful read, so a failure leaves no empty entry
    // behind.
    if (!read_file(path, n.file_data)) return nullptr;
    n.filename = path;
    n.mtime_ns = m;
    n.ctime_ns = c;
    n.size = static_cast<long long>(st.st_size);
    cache.push_front(std::move(n));
    return &cache.front().file_data;
}

void cache_init() { T().cache.clear(); }

void cache_free() { T().cache.clear(); }

std::size_t cache_count() { return T().cache.size(); }

bool tpl_footer(const std::string& path, bool quoted_printable, std::string& out) {
    if (path.empty()) {
        emsg("template filename invalid (NULL or empty)\n");
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        emsg("can't open template file {%s} - %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // The cache holds the text with its placeholders; they are replaced on every call, so one
    // cached footer follows the variables of the moment.
    const std::string* data = cache_get(path);
    if (!data) {
        emsg("can't open template file {%s} - %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // Leaves space for values longer than their placeholders: a 300-byte footer gets 1600
    // characters.
    const std::size_t room = data->size() * 2 + 1000;
    const std::string replaced = tpl_var_replace(*data, room);
    if (!quoted_printable) {
        out = replaced;
        return true;
    }
    // Encoding comes after the replacement, so the inserted values are encoded too.
    encode_quoted(replaced, out, room);
    return true;
}

namespace {

// The 0 tells the compiler that the arguments arrive as a va_list, so it checks the format string
// alone.
void rmsg_add(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void rmsg_add(const char* fmt, va_list ap) {
    const std::string line = qn::vstrnprintf(kRmsgMax, fmt, ap);
    // The finished line is passed as an argument, not as a format, so a % in it is harmless. The
    // log shows 200 characters; the reply keeps up to kRmsgMax.
    imsg("%.200s", line.c_str());
    word_addend(T().rlist, line);
}

}  // namespace

// The format goes through qn::lang_get first, so whatever that returns must take the same
// arguments in the same order. rmsg_data uses its format unchanged.
void rmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rmsg_add(qn::lang_get(fmt), ap);
    va_end(ap);
}

void rmsg_data(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rmsg_add(fmt, ap);
    va_end(ap);
}

// Keeps two texts apart: the reply gets line, the log only shown, so a secret in line must be
// blanked in shown by the caller.
void rmsg_hidden(const std::string& line, const std::string& shown) {
    imsg("%.200s", shown.c_str());
    word_addend(T().rlist, line.substr(0, kRmsgMax));
}

void rmsg_free() { T().rlist.clear(); }

const WordList& rmsg_lines() { return T().rlist; }

void rmsg_set_subject(std::string_view subject) { T().subject = clean_value(subject); }

// Writes header and collected lines to response.txt and mails that file. The lines stay in rlist
// afterwards, so the caller must call rmsg_free before the next reply or they are sent again.
int rmsg_send(LIST* list, const std::string& sender) {
    TplState& s = T();
    const std::string path = file_list("response.txt");
    std::string text = "From: " + part(list_request(list)) + "\n";
    if (!s.subject.empty()) {
        text += "Subject: " + part(s.subject) + "\n";
        s.subject.clear();
    } else {
        text += "Subject: QUARNCAST: Command processing log\n";
    }
    if (list) text += "X-Mailing-List: " + part(list_email(list)) + "\n";
    text += "To: " + part(clean_value(sender)) + "\n\n";
    for (const std::string& l : s.rlist) text += l + "\n";
    if (!write_private_file(path, text)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        return 1;
    }
    tpl_var_add("list_member", sender);
    tpl_var_add("h_user", sender);
    const int r = email_file(path, sender, "", list);
    std::remove(path.c_str());
    return r;
}

// Leading lines that start with '-' become header lines without the dash; the first other line
// ends the header. "-Subject: Hi", an empty line and "Body" give that Subject, an added From and
// To, the empty line as separator, then "Body".
std::string tpl_compose(std::string_view tpl_text, const std::string& request,
                        const std::string& recipient) {
    std::string out;
    bool header = true, got_subject = false, got_from = false;
    auto end_header = [&]() {
        if (!got_subject) out += "Subject: QUARNCAST: Response\n";
        if (!got_from) out += "From: " + part(request) + "\n";
        out += "To: " + part(clean_value(recipient)) + "\n";
        header = false;
    };
    std::size_t p = 0;
    while (p < tpl_text.size()) {
        std::size_t e = tpl_text.find('\n', p);
        if (e == std::string_view::npos) e = tpl_text.size();
        // A line is cut at kTplLineMax, and since p moves past the newline the rest of it is
        // dropped.
        std::string line(tpl_text.substr(p, std::min(e - p, kTplLineMax)));
        p = e + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Holds only while still in the header; later a line starting with '-' is body text and
        // keeps its dash.
        if (header && !line.empty() && line[0] == '-') {
            line.erase(0, 1);
            tpl_replace_vars(line);
            if (qn::iprefix(line, "subject:")) got_subject = true;
            if (qn::iprefix(line, "from:")) got_from = true;
            out += line + "\n";
            continue;
        }
        if (header) end_header();
        tpl_replace_vars(line);
        out += line + "\n";
    }
    // A template of header lines alone still makes a whole mail.
    if (header) {
        end_header();
        out += "\n";
    }
    return out;
}

// Prefers the list's own copy of the template and falls back to the master copy; 1 when neither
// can be read.
int respond_file(LIST* list, const std::string& recipient, const std::string& name) {
    // Cleared first so that values left from an earlier mail, perhaps for another list, cannot
    // show up in this one.
    tpl_var_free();
    if (list)
        set_template_variables(list);
    else
        imsg("respond_file called with list set to null so no variables set\n");
    std::string tpl;
    const std::string own = list ? file_alist(list, name) : std::string();
    if (!own.empty() && read_file(own, tpl)) {
        imsg("Respond with file (%s)\n", own.c_str());
    } else {
        const std::string master = file_list(name);
        if (list)
            imsg("Could not read %.200s %.200s, trying master copy", own.c_str(),
                 std::strerror(errno));
        if (!read_file(master, tpl)) {
            emsg("Could not read %.200s %.200s", master.c_str(), std::strerror(errno));
            return 1;
        }
    }
    const std::string path = file_list("send.tmp");
    if (!write_private_file(path, tpl_compose(tpl, list_request(list), recipient))) {
        emsg("Could not write %.200s", path.c_str());
        return 1;
    }
    return email_file(path, recipient, "", list);
}

int email_file(const std::string& file, const std::string& recipient, const std::string& from,
               LIST* list) {
    if (list) set_template_variables(list);
    std::string to = recipient.substr(0, 200);
    // Only the first recipient is served: "first, second" gives "first". Without a comma or blank
    // the whole text stays.
    to = to.substr(0, to.find_first_of(", "));
    // Must follow set_template_variables, which puts the sender into these two names.
    tpl_var_add("list_member", to);
    tpl_var_add("h_user", to);
    refused_clear();
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        emsg("Could not read (%.200s) %.200s", file.c_str(), std::strerror(errno));
        return 1;
    }
    const int r = email_message(f, std::vector<std::string>{to}, from, smtp_host(), list);
    std::fclose(f);
    return r;
}

// Reads the clock on every call, so one mail must keep a single result for its header and all its
// delimiters.
std::string mixed_boundary() {
    return "--QUARNCAST-BOUNDARY-" + std::to_string(static_cast<long long>(qn::clock_now())) + "--";
}

// The empty line written here ends the mail header, so other header fields must be written before
// the call. The caller still writes the first delimiter, which in MIME is the boundary with two
// more hyphens in front.
void mixed_head(FILE* f, const std::string& boundary) {
    std::fprintf(f, "MIME-Version: 1.0\n");
    std::fprintf(f, "Content-Type: multipart/mixed;\n");
    std::fprintf(f, "\tboundary=\"%.200s\"\n", boundary.c_str());
    std::fprintf(f, "\n");
    std::fprintf(f, "This is a multi-part message in MIME format.\n");
}

void tpl_reset_for_test() { T() = TplState{}; }

}  // namespace cast
