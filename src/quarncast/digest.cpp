// digest.cpp - digests and removal reports (see digest.h).
#include "quarncast/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/statefile.h"
#include "quarncast/tpl.h"
#include "shared/osrandom.h"
#include "shared/text.h"

namespace cast {

namespace {

// Matched as prefixes by digest_post, colon included, so "To:" does not match a header that only
// starts with those letters. Subject: is absent because digest_post tests it separately, to build
// the index line from it.
const char* const kKeptHeaders[] = {
    "From:",         "Sender:",       "To:",
    "Reply-to:",     "Message-ID:",   "Date:",
    "Mime-version:", "Content-type:", "Content-transfer-encoding:",
};

// The leading newline ends the previous part, and the empty line after the boundary means the part
// has no headers of its own: in a multipart/digest such a part is a message, so the post's own
// header lines can follow at once. Recorded post offsets point at that leading newline.
std::string mime_opener(const std::string& boundary) { return "\n--" + boundary + "\n\n"; }

// Appends data to the file at path and syncs it, after cutting away what
// lies past keep (an append cut short); false with err on failure.
bool append_synced(const std::string& path, long long keep, const std::string& data,
                   std::string& err) {
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link; a file created here
    // is open to its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    // The error number comes in as an argument, as close may change errno before the caller reads
    // the text.
    auto fail = [&](int e) {
        err = std::strerror(e);
        ::close(fd);
        return false;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(errno);
    // With keep at 1000 and a file of 1300 bytes, the last 300 are an append that was never
    // recorded, and they go before new data is added. A file shorter than keep is not extended.
    if (st.st_size > keep && ftruncate(fd, keep) != 0) return fail(errno);
    // The file is not opened with O_APPEND, so without this seek the write would start at byte 0
    // and overwrite the oldest posts.
    if (lseek(fd, 0, SEEK_END) < 0) return fail(errno);
    std::string_view rest = data;
    // write may take only a part of the data, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    while (!rest.empty()) {
        const ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved before ftruncate, which may set errno itself.
            const int e = errno;
            // A failed cut needs no handling: the caller does not record the new size, so the next
            // append cuts the file at the same place.
            if (ftruncate(fd, keep) != 0) {
            }
            return fail(e);
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    // The data has to be on disk before digest_add records the larger size; otherwise a crash
    // could leave a number file that counts bytes digest.in does not have.
    if (const int e = qnsvr_wait_sync(fd, true)) return fail(e);
    // Some file systems report a write error only at close, so a failure here counts as a failed
    // append.
    if (::close(fd) != 0) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

// The posts of a digest.in that has no record of them: where a line of the
// boundary follows an empty line.
std::vector<long long> find_posts(const std::string& in) {
    // Offsets come out in ascending order, as the other functions expect of DigestState::posts.
    // digest_post writes no openers for a text digest, so its posts are not found this way.
    std::vector<long long> out;
    const std::string opener = mime_opener(kDigestBoundary);
    for (std::size_t p = in.find(opener); p != std::string::npos; p = in.find(opener, p + 1))
        out.push_back(static_cast<long long>(p));
    return out;
}

// The state of a list's digest, checked against digest.in as it is.
DigestState digest_state(const std::string& base, const std::string& in, long long idx_size) {
    DigestState st;
    // A missing number file, or one without a size line, means all of both files is taken as whole
    // posts. The number that digest_state_read put in st is kept, so the numbering goes on.
    if (!digest_state_read(base, st)) {
        st.in_size = static_cast<long long>(in.size());
        st.idx_size = idx_size;
        st.posts = find_posts(in);
    }
    // The files can be shorter than recorded. The callers resize their text to these sizes, and a
    // size that is too large would pad it with zero bytes. The sizes are cut first, then the
    // offsets: with 500 recorded, 300 present and posts at 0, 200 and 350, in_size becomes 300 and
    // the post at 350 is forgotten. As the offsets ascend, looking at the last one is enough.
    if (st.in_size > static_cast<long long>(in.size()))
        st.in_size = static_cast<long long>(in.size());
    if (st.idx_size > idx_size) st.idx_size = idx_size;
    while (!st.posts.empty() && st.posts.back() >= st.in_size) st.posts.pop_back();
    return st;
}

// Gives 16 hex digits for a replacement boundary. What digest_send needs is a different value at
// each call, so that its search for an unused boundary moves on.
std::string random_hex() {
    unsigned char b[8] = {};
    // Without system randomness a counter kept across calls fills the first bytes, which still
    // makes successive results differ.
    if (!qn::os_random(b, sizeof b)) {
        static unsigned counter = 0;
        ++counter;
        std::memcpy(b, &counter, sizeof counter);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        // High half first: the byte 0x3f becomes "3f".
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// The lines of the index without the first n.
std::string drop_lines(const std::string& text, std::size_t n) {
    // "a\nb\nc\n" without its first 2 lines is "c\n". When n reaches or passes the number of
    // lines, p stops at the end of the text and the result is empty.
    std::size_t p = 0;
    for (std::size_t i = 0; i < n && p < text.size(); ++i) {
        const std::size_t e = text.find('\n', p);
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return text.substr(p);
}

void remove_logged(const std::string& path, bool say_failure) {
    std::string err;
    if (remove_state_file(path, err))
        imsg("removed %s", path.c_str());
    else if (say_failure)
        emsg("failed to remove %s - %s", path.c_str(), err.c_str());
}

// One post as the digest holds it: the opener, the header lines a reader
// wants, the body, and for a text digest the closer.  The index line is
// put in idx_line.
std::string digest_post(const LIST* list, const std::string& copy, int number,
                        std::string& idx_line) {
    const bool text = l_true(list, L_TEXT_DIGEST);
    char buf[128];
    std::string out;
    if (text) {
        std::snprintf(buf, sizeof buf, "\n************ Begin message #%d ************\n\n", number);
        out += buf;
    } else {
        out += mime_opener(kDigestBoundary);
    }
    idx_line.clear();
    // kept tells whether the last header line was taken, so that its continuation lines share its
    // fate. Once header is false, lines are copied without being tested.
    bool header = true, kept = false;
    std::size_t p = 0;
    while (p < copy.size()) {
        std::size_t e = copy.find('\n', p);
        // A last line without a newline ends at the end of the copy; p then lies past it and the
        // loop stops. The line gets its newline in the output all the same.
        if (e == std::string::npos) e = copy.size();
        std::string line = copy.substr(p, e - p);
        p = e + 1;
        // Removed before the test for an empty line, so a header that ends with CR LF is
        // recognised too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header) {
            if (line.empty()) {
                // The empty line itself is still written below, as it has to separate the post's
                // header from its body.
                header = false;
            } else if (line[0] == ' ' || line[0] == '\t') {
                if (!kept) continue;
            } else if (qn::iprefix(line, "Subject:")) {
                // Only the first Subject supplies the index line, and its continuation lines stay
                // out of it: one index line per post is what lets digest_add drop posts and index
                // lines by the same count. For post 7, "Subject: Hi" gives the number padded to
                // ten places, two blanks and " Hi".
                if (idx_line.empty()) {
                    std::snprintf(buf, sizeof buf, "%10d  ", number);
                    idx_line = buf + line.substr(8) + "\n";
                }
                kept = true;
            } else {
                kept = false;
                for (const char* h : kKeptHeaders)
                    if (qn::iprefix(line, h)) kept = true;
                if (!kept) continue;
            }
        }
        out += line + "\n";
    }
    // A post without a subject still needs its line, or the index would no longer match the posts
    // one to one.
    if (idx_line.empty()) {
        std::snprintf(buf, sizeof buf, "%10d  None\n", number);
        idx_line = buf;
    }
    if (text) {
        std::snprintf(buf, sizeof buf, "\n************* End message #%d *************\n\n", number);
        out += buf;
    }
    return out;
}

}  // namespace

// --- the number file --------------------------------------------------------------

int get_message_number(const std::string& base) {
    const std::string path = base + ".num";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        emsg("unable to open %s - %s", path.c_str(), std::strerror(errno));
        return 0;
    }
    std::string line;
    bool cut = false;
    // An empty file or a first line that is no number gives 0, and a negative number is raised to
    // 0, so the next post then becomes number 1.
    const int n = read_line(f, line, 100, cut) ? std::atoi(line.c_str()) : 0;
    std::fclose(f);
    return n < 0 ? 0 : n;
}

// True only when a size line was found. A file that holds just a number returns false but still
// sets st.number, which digest_state relies on.
bool digest_state_read(const std::string& base, DigestState& st) {
    st = DigestState{};
    st.number = get_message_number(base);
    FILE* f = std::fopen((base + ".num").c_str(), "r");
    if (!f) return false;
    std::string line;
    bool cut = false, sized = false;
    // Skips the first line, whose number get_message_number has already read.
    read_line(f, line, 100, cut);
    while (read_line(f, line, 100, cut)) {
        const std::vector<std::string> w = token_split(line, " \t\r", 10);
        if (w.size() == 3 && w[0] == "size") {
            st.in_size = std::atoll(w[1].c_str());
            st.idx_size = std::atoll(w[2].c_str());
            sized = true;
        } else if (w.size() == 2 && w[0] == "post") {
            // Only ascending offsets are accepted: 0, 400, 400, 900 is read as 0, 400, 900.
            // digest_state checks the offsets from the back and digest_add takes the first as the
            // oldest, so both depend on that order.
            const long long at = std::atoll(w[1].c_str());
            if (at >= 0 && (st.posts.empty() || at > st.posts.back())) st.posts.push_back(at);
        }
    }
    std::fclose(f);
    return sized;
}

// For number 3 with two posts the text is "3", "size 1200 90", "post 0" and "post 700", each on
// its own line. As the file is replaced as a whole, a reader finds the old record or the new one,
// not a mixture.
bool put_message_number(const std::string& base, const DigestState& st) {
    std::string text = std::to_string(st.number) + "\n";
    text += "size " + std::to_string(st.in_size) + " " + std::to_string(st.idx_size) + "\n";
    for (long long p : st.posts) text += "post " + std::to_string(p) + "\n";
    std::string err;
    if (write_state_file(base + ".num", base + ".num.tmp", text, err)) return true;
    emsg("unable to write to %s.num - %s", base.c_str(), err.c_str());
    return false;
}

// A failure is not reported. A number file left behind does not bring old posts back, as
// digest_state cuts its sizes to what digest.in really holds.
void remove_number_file(const std::string& base) {
    std::string err;
    remove_state_file(base + ".num", err);
}

void append_file(FILE* out, const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        emsg("Could not open (%.200s)", path.c_str());
        return;
    }
    copy_rest(in, out, false);
    std::fclose(in);
}

// --- collecting ------------------------------------------------------------------------

void digest_add(LIST* list, const std::string& copy) {
    const std::string base = file_alist(list, "digest.in");
    const std::string idx = base + ".idx";
    std::string text;
    // Read before anything of the digest is touched, so an unreadable copy leaves the collection
    // and its number as they were.
    if (!read_whole_file(copy, text)) {
        emsg("Could not open (%.200s)", copy.c_str());
        return;
    }
    std::string in;
    // The result is not tested, because a missing digest.in is the normal case for the first post
    // after a digest was sent.
    read_whole_file(base, in);
    imsg("Creating / appending index file %s", idx.c_str());
    DigestState st = digest_state(base, in, file_size(idx));
    // Leaves an unrecorded tail out of the text in memory, as append_synced does in the file.
    in.resize(static_cast<std::size_t>(st.in_size));
    // Stored in st only after the append succeeded, so a post that could not be added does not use
    // up a number.
    const int number = st.number + 1;
    std::string idx_line;
    const std::string post = digest_post(list, text, number, idx_line);
    // Room for the new post: the oldest posts go first.
    if (st.in_size + static_cast<long long>(post.size()) > kDigestMax && !st.posts.empty()) {
        // Finds the smallest k for which the posts from k on fit together with the new one. With
        // 4,900,000 bytes held, a new post of 300,000 and posts at 0, 150,000 and 400,000, the
        // totals are 5,200,000, 5,050,000 and 4,800,000, so k is 2 and the first two posts go.
        std::size_t k = 0;
        while (k < st.posts.size() &&
               st.in_size - st.posts[k] + static_cast<long long>(post.size()) > kDigestMax)
            ++k;
        // When even dropping all the posts is not enough, the cut is at the end and digest.in
        // becomes empty. The new post is then stored alone, even if it is larger than kDigestMax
        // by itself.
        const long long from = k < st.posts.size() ? st.posts[k] : st.in_size;
        std::string index;
        read_whole_file(idx, index);
        index.resize(static_cast<std::size_t>(
            std::min<long long>(st.idx_size, static_cast<long long>(index.size()))));
        const std::string kept_in = in.substr(static_cast<std::size_t>(from));
        const std::string kept_idx = drop_lines(index, k);
        std::string err;
        if (!write_state_file(base, base + ".tmp", kept_in, err) ||
            !write_state_file(idx, idx + ".tmp", kept_idx, err)) {
            emsg("Could not open (%.200s) %.200s", base.c_str(), err.c_str());
            return;
        }
        emsg("Digest of %.200s would hold more than %lld bytes: its %d oldest posts were dropped",
             l_str(list, L_LIST).c_str(), kDigestMax, static_cast<int>(k));
        std::vector<long long> rest(st.posts.begin() + static_cast<long>(k), st.posts.end());
        // Offsets count from the new start of the file: after a cut at 400,000, a post at 900,000
        // is found at 500,000.
        for (long long& p : rest) p -= from;
        st.posts = rest;
        st.in_size = static_cast<long long>(kept_in.size());
        st.idx_size = static_cast<long long>(kept_idx.size());
    }
    std::string err;
    if (!append_synced(base, st.in_size, post, err)) {
        emsg("Could not open (%.200s)", base.c_str());
        return;
    }
    // The new post begins where the whole posts ended until now, so its offset has to be taken
    // before in_size grows.
    st.posts.push_back(st.in_size);
    st.in_size += static_cast<long long>(post.size());
    if (append_synced(idx, st.idx_size, idx_line, err))
        st.idx_size += static_cast<long long>(idx_line.size());
    else
        emsg("Could not open index file (%.200s)", idx.c_str());
    st.number = number;
    // Written last, as this record is what makes the new post count. After a crash before it, the
    // old sizes still stand and the next append cuts the unrecorded bytes away.
    put_message_number(base, st);
}

// --- sending ---------------------------------------------------------------------------

void digest_send(LIST* list) {
    const std::string base = file_alist(list, "digest.in");
    const std::string idx = base + ".idx";
    imsg("Creating / appending index file %s", idx.c_str());
    // Append mode creates a missing index but leaves an existing one unchanged.
    if (FILE* f = std::fopen(idx.c_str(), "a"))
        std::fclose(f);
    else
        emsg("Could not open index file (%.200s)", idx.c_str());
    imsg("Thinking about sending digests");
    if (!file_exists(base)) return;
    imsg("Found digest file %.200s, checking for digest users", base.c_str());
    const UserChain members = users_digest(list_users_read(list));
    if (members.empty()) {
        imsg("No digest users found");
        return;
    }
    imsg("Sending digest");
    const bool text = l_true(list, L_TEXT_DIGEST);
    std::string in, index, top, foot;
    read_whole_file(base, in);
    const DigestState st = digest_state(base, in, file_size(idx));
    // An append cut short is not mailed: only the bytes recorded as whole posts go into the
    // digest, and the index is cut likewise below.
    in.resize(static_cast<std::size_t>(st.in_size));
    read_whole_file(idx, index);
    index.resize(static_cast<std::size_t>(
        std::min<long long>(st.idx_size, static_cast<long long>(index.size()))));
    const std::string top_path = file_alist(list, "dig_top.txt");
    const std::string foot_path = file_alist(list, "dig_foot.txt");
    const std::string head_path = file_alist(list, "dig_head.txt");
    // Kept apart from the text, as an empty file still gets its own part in a MIME digest while a
    // missing one does not.
    const bool has_top = read_whole_file(top_path, top);
    const bool has_foot = read_whole_file(foot_path, foot);

    // The posts without their openers, for the boundary check.
    const std::string old_opener = mime_opener(kDigestBoundary);
    // Each offset is checked against the text, because posts collected while the list used text
    // digests begin without an opener. Only real openers may be skipped or replaced below.
    std::vector<std::size_t> openers;
    if (!text)
        for (long long p : st.posts)
            if (in.compare(static_cast<std::size_t>(p), old_opener.size(), old_opener) == 0)
                openers.push_back(static_cast<std::size_t>(p));
    std::string boundary = kDigestBoundary;
    if (!text) {
        // Looks between the openers, so that they do not count as a match themselves, then behind
        // the last one and in the top and foot texts. The mark is searched for anywhere in a line,
        // which is stricter than MIME needs.
        auto holds = [&](const std::string& b) {
            const std::string mark = "--" + b;
            std::size_t p = 0;
            for (std::size_t o : openers) {
                if (in.substr(p, o - p).find(mark) != std::string::npos) return true;
                p = o + old_opener.size();
            }
            return in.find(mark, p) != std::string::npos || top.find(mark) != std::string::npos ||
                   foot.find(mark) != std::string::npos;
        };
        // The new boundary is tested in its turn, so the loop ends only with one that no part
        // holds. It has 38 characters, within the 70 that MIME allows.
        while (holds(boundary)) {
            const std::string next = std::string(kDigestBoundary) + "_" + random_hex();
            imsg("A part of the digest holds the boundary %.200s, %.200s is used instead",
                 boundary.c_str(), next.c_str());
            boundary = next;
        }
    }
    const std::string posting = list_email(list);
    std::string out = "From: " + posting.substr(0, 200) + "\n";
    out += "To: Digest_Members\n";
    out += "X-Mailing-List: " + posting.substr(0, 200) + "\n";
    if (!text) {
        out += "MIME-Version: 1.0\n";
        out += "Content-Type: multipart/digest;\n";
        out += "\tboundary=\"" + boundary + "\"\n";
    }
    // This text stands in the mail's header, so dig_head.txt has to bring its own Subject and the
    // empty line that ends the header, as the default does.
    std::string head;
    if (read_whole_file(head_path, head))
        out += head;
    else
        out += "Subject: Digest from  " + posting.substr(0, 200) + "\n\n";
    if (text) {
        out += "Digest Index\n------------\n\n    Number  Subject\n    ------  -------\n";
        out += index;
        out += "\n\n";
    } else if (has_top) {
        out += "\n\n--" + boundary + "\n";
        // Needed because a part of a multipart/digest without a content type is read as a message;
        // the foot part says the same.
        out += "Content-Type: text/plain\n\n";
        out += top;
    }
    if (boundary == kDigestBoundary || text) {
        out += in;
    } else {
        // The collected openers hold the default boundary and are exchanged for the new one. With
        // openers of 26 bytes at 0 and 500, the bytes 26 to 499 and those from 526 on are copied,
        // each behind a new opener.
        const std::string opener = mime_opener(boundary);
        std::size_t p = 0;
        for (std::size_t o : openers) {
            out += in.substr(p, o - p);
            out += opener;
            p = o + old_opener.size();
        }
        out += in.substr(p);
    }
    if (has_foot) {
        if (!text) {
            out += "\n--" + boundary + "\n";
            out += "Content-Type: text/plain\n\n";
        }
        out += foot;
    }
    // The two hyphens after the boundary mark the end of the last part.
    if (!text) out += "\n--" + boundary + "--\n";
    const std::string outpath = file_alist(list, "digest.out");
    if (!write_private_file(outpath, out)) {
        emsg("Could not write (%.200s)", outpath.c_str());
        return;
    }
    imsg("call email_message");
    FILE* f = std::fopen(outpath.c_str(), "r");
    if (!f) {
        emsg("Could not read digest file %.200s", outpath.c_str());
        return;
    }
    refused_clear();
    const int r = email_message(f, members, list_bounce(list), smtp_host(), list, true);
    std::fclose(f);
    imsg("call email_message_done");
    // Returning here leaves digest.in, its index and the number file alone, so the next
    // digest_send mails these posts again together with newer ones.
    if (r != 0) {
        emsg("The digest of %.200s was not taken by the SMTP server, its posts are kept",
             l_str(list, L_LIST).c_str());
        return;
    }
    // Handed on (or kept in a copy for a retry): the collection starts again.
    remove_logged(base, true);
    remove_logged(idx, true);
    // Removed after the posts: if the run stopped in between, the old sizes would meet a missing
    // digest.in and be cut to 0. The next post then starts again at number 1.
    remove_number_file(base);
}

// --- the removal report ------------------------------------------------------------------

void remove_send(LIST* list) {
    set_template_variables(list);
    const std::string log = file_alist(list, "removed.log");
    // Without new removals there is no mail, and the older logs do not move up either.
    if (!file_exists(log)) return;
    const std::string& mods = l_str(list, L_MODERATOR);
    imsg("List %.200s Emailing removed.log to %.200s\n", l_nameonly(list).c_str(), mods.c_str());
    const std::string mail = file_alist(list, "removed.email");
    std::string lines;
    read_whole_file(log, lines);
    std::string text = "From: " + list_request(list).substr(0, 200) + "\n";
    text += "To: " + mods.substr(0, 200) + "\n";
    text += "Subject: QUARNCAST: Users auto removed from " + list_email(list).substr(0, 200) + "\n";
    text += "\n" + lines;
    if (!write_private_file(mail, text)) {
        emsg("Could not write (%.200s)", mail.c_str());
        return;
    }
    email_file(mail, mods, "", list);
    // The oldest generation goes first and the others move from the top down: 4 to 5, 3 to 4, 2 to
    // 3. Upwards, 2 to 3 would overwrite log 3 before it had moved. A missing generation just
    // makes its rename fail, which is ignored.
    std::remove(file_alist(list, "removed.log5").c_str());
    for (int n = 4; n >= 2; --n)
        std::rename(file_alist(list, "removed.log" + std::to_string(n)).c_str(),
                    file_alist(list, "removed.log" + std::to_string(n + 1)).c_str());
    // There is no generation 1. With removed.log gone, the next call sends nothing until new
    // removals are logged.
    std::rename(log.c_str(), file_alist(list, "removed.log2").c_str());
}

}  // namespace cast
