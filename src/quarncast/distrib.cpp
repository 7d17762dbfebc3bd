// distrib.cpp - post distribution and the archive (see distrib.h).
#include "quarncast/distrib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarncast/digest.h"
#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/statefile.h"
#include "quarncast/tpl.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace cast {

namespace {

// One whole line of f without its line end; false at the end.
bool whole_line(FILE* f, std::string& line) {
    // There is no limit on the length. The result tells an empty line (true, with line empty) from
    // the end of the file, and a last line without a newline is still returned.
    line.clear();
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// The lines that end the copy's header: the list's own X-Mailing-List and
// its Reply-To.
std::string list_headers(const LIST* list) {
    std::string out = "X-Mailing-List: " + list_email(list).substr(0, 200) + "\n";
    // The option has three outcomes: "true" adds no Reply-To, so the poster's own stays in force;
    // another value that is not false is taken as the address to reply to; false directs replies
    // to the list.
    if (l_notfalse(list, L_REPLY_TO_USER)) {
        const std::string& v = l_str(list, L_REPLY_TO_USER);
        if (strcmpnc(v, "true") != 0) {
            const std::string to = fix_email(v).substr(0, 200);
            imsg("setting Reply-To field to {<%.200s>}", to.c_str());
            out += "Reply-To: <" + to + ">\n";
        }
    } else {
        out += "Reply-To: " + list_email(list).substr(0, 200) + "\n";
    }
    return out;
}

}  // namespace

std::string rewrite_post(const LIST* list, FILE* post, const Msg& m) {
    std::string out;
    const std::string& pw = l_str(list, L_PASSWORD);
    const std::string approval = "approve " + pw;
    const std::string& prefix = l_str(list, L_SUBJECT_PREFIX);
    // Holds only when the option is true. With an address or false, list_headers adds a Reply-To,
    // so the poster's is renamed below and the copy does not carry two.
    const bool keep_reply_to = l_true(list, L_REPLY_TO_USER);
    bool header = true;
    bool dropping = false;  // the continuation lines of a header left out
    bool skipping = false;  // the approval line at the top of the body
    std::string line;
    // Starts at the message whatever the file position was, so the caller need not rewind.
    std::fseek(post, m.start, SEEK_SET);
    while (whole_line(post, line)) {
        // Done before the header and body are told apart, so it covers both. The text is replaced
        // by as many blanks, which keeps the line's length. An empty password is left out, as the
        // search would then match a plain "approve " in ordinary text.
        if (m.strip_password && !pw.empty()) {
            const std::size_t at = line.find(approval);
            if (at != std::string::npos) {
                line.replace(at, approval.size(), std::string(approval.size(), ' '));
                dmsg("blanked password string");
            }
        }
        if (header) {
            if (line.empty()) {
                // The list's lines have to come before the empty line; after it they would be body
                // text.
                out += list_headers(list);
                out += "\n";
                header = false;
                skipping = m.remove_approve;
                continue;
            }
            // Belongs to the header just left out, so it goes too. This test must come before
            // dropping is reset. Reading line[0] is possible because empty lines were dealt with
            // above.
            if (dropping && (line[0] == ' ' || line[0] == '\t')) continue;
            dropping = false;
            // The boundary is only logged; the line goes on through the tests below.
            const std::size_t b = strstrnc(line, "boundary=");
            if (b != std::string::npos)
                imsg("Boundary found (%.200s)\n", get_quoted(line.substr(b + 9)).c_str());
            if (qn::iprefix(line, "X-QUARNCAST-Approved:")) {
                imsg("Removing approved header from outgoing post");
                dropping = true;
                continue;
            }
            // The header stays readable under another name: "Received: x" goes out as "X-Received:
            // x". Its continuation lines need no change.
            std::string mark;
            if (!keep_reply_to && qn::iprefix(line, "Reply-to:")) mark = "X-";
            if (qn::iprefix(line, "Return-Path:") || qn::iprefix(line, "Received:")) mark = "X-";
            // A reply that already carries the prefix is left alone, so it does not pile up. With
            // the prefix "[x]", "Subject:   hi" becomes "Subject: [x] hi", while "Subject: Re: [x]
            // hi" stays as it is.
            if (qn::iprefix(line, "Subject:") && !prefix.empty() &&
                line.find(prefix) == std::string::npos) {
                std::size_t p = 8;
                while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
                line = "Subject: " + prefix.substr(0, 200) + " " + line.substr(p);
            }
            out += mark + line + "\n";
            continue;
        }
        // Drops the body down to and including the first line with "approv" in it, so lines above
        // that one go as well. m.remove_approve may therefore be set only for a body that has such
        // a line.
        if (skipping) {
            if (strstrnc(line, "approv") != std::string::npos) skipping = false;
            continue;
        }
        out += line + "\n";
    }
    // A post of header lines alone still gets the list's lines.
    if (header) out += list_headers(list) + "\n";
    return out;
}

// False only when the copy could not be written; later failures are logged and the result is still
// true.
bool list_send(LIST* list, FILE* post, const Msg& m) {
    imsg("list_send called");
    // The path does not depend on the list, so posts have to be distributed one after another.
    const std::string path = file_list("cur.tmp");
    tpl_set_sender(m.h_user);
    set_template_variables(list);
    const std::string copy = rewrite_post(list, post, m);
    if (!write_private_file(path, copy)) {
        emsg("Could not write temp file %.200s %.200s", path.c_str(), std::strerror(errno));
        std::remove(path.c_str());
        return false;
    }
    const UserChain members = users_normal(list_users_read(list));
    stats_add(list, S_SENT, static_cast<long long>(copy.size()));
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        const long long t0 = qn::clock_ms();
        email_message(f, members, list_bounce(list), smtp_host(), list, true);
        std::fclose(f);
        imsg("Post sent to %d members in %.3f seconds", static_cast<int>(members.size()),
             static_cast<double>(qn::clock_ms() - t0) / 1000.0);
    } else {
        emsg("Could not read (%.200s) %.200s", path.c_str(), std::strerror(errno));
    }
    // Both read cur.tmp again by its path, so they must run before the next post overwrites it.
    // They store the rewritten copy that the members get, without the approval lines.
    archive_save(list, path);
    digest_add(list, path);
    throttle_increment(list);
    return true;
}

void archive_save(LIST* list, const std::string& copy) {
    if (!l_true(list, L_ARCHIVE)) return;
    create_dir(file_archive(list, "x"));
    // With upto at 41 the post becomes archive/42.msg.
    const int n = list->upto + 1;
    const std::string path = file_archive(list, std::to_string(n) + ".msg");
    std::string text, err;
    if (!read_whole_file(copy, text))
        emsg("Could not write to archive (%.200s) %.200s", path.c_str(), std::strerror(errno));
    else if (!write_state_file(path, path + ".tmp", text, err))
        emsg("Could not write to archive (%.200s) %.200s", path.c_str(), err.c_str());
    // Counted even when the write failed: the number is then missing from the archive but is not
    // given to another post.
    list->upto = n;
    list_write_info(list);
}

// Names are cut to 200 characters, so longer ones that agree that far give the same path.
std::string file_archive(const LIST* list, std::string_view name) {
    return file_alist(list, "archive/" + std::string(name.substr(0, 200)));
}

std::string file_files(const LIST* list, std::string_view name) {
    return file_alist(list, "files/" + std::string(name.substr(0, 200)));
}

}  // namespace cast
