// retrieve.cpp - file retrieval by mail (see retrieve.h).
#include "quarncast/retrieve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarncast/distrib.h"
#include "quarncast/handlers.h"
#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/tpl.h"
#include "shared/codec.h"

namespace cast {

namespace {

// Turns a "get" request into one mail: the whole mail is composed in the file send.tmp and then
// handed to email_file. A request for a single file goes out as plain text or as one attachment,
// depending on its name, while a range of posts becomes one part per post. mime_file makes that
// choice and builds the multipart mail, mime_add_file writes each part, and base64_encode does the
// encoding. Size limits are checked before a file's bytes are copied.
struct TypeRow {
    const char* text;
    const char* type;
};

// Matched as case-sensitive substrings anywhere in the name, so "page.html" takes the ".htm" row.
// Row order matters when several match: "a.zip.exe" ends as application/octet-stream because
// ".exe" stands below ".zip".
const TypeRow kTypes[] = {
    {".gif", "image/GIF"},
    {".zip", "application/x-zip-compressed"},
    {".exe", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".jpg", "image/JPEG"},
    {".avi", "audio/avi"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".htm", "text/html"},
    {".jpeg", "image/JPEG"},
    {".msg", "message/rfc822"},
};

const char* const kTextMarks[] = {".txt", ".info", ".inf", ".asc", ".bat", ".cmd"};

std::string name_of(const std::string& path) {
    std::string dir, name;
    file_split(path, dir, name);
    return name;
}

// path is filled in even when the open fails, so that the caller can name the file in its message.
FILE* open_send_tmp(std::string& path) {
    path = file_list("send.tmp");
    return open_private_stream(path);
}

// A file of exactly kGetMaxBytes still passes. When the answer is true the reply line is already
// written, so callers just return.
bool too_large(const std::string& path) {
    const long long size = file_size(path);
    if (size <= kGetMaxBytes) return false;
    rmsg("Sorry, %.200s holds %lld bytes, more than the %lld sent for one request",
         name_of(path).c_str(), size, kGetMaxBytes);
    return true;
}

}  // namespace

const char* content_type_of(std::string_view name) {
    const char* type = "application/octet-stream";
    // No break on a match: the loop runs on so that a later row replaces an earlier one.
    for (const TypeRow& r : kTypes)
        if (name.find(r.text) != std::string_view::npos) type = r.type;
    return type;
}

// The mark may stand anywhere, so "notes.txt.gif" counts as text although content_type_of calls it
// image/GIF; for a single file mime_file asks here first.
bool is_text_file(std::string_view name) {
    for (const char* t : kTextMarks)
        if (name.find(t) != std::string_view::npos) return true;
    return false;
}

// Encodes in steps of 45 bytes, each giving 60 characters. For 100 bytes the steps are 45, 45 and
// 10, giving lines of 60, 60 and 16 characters.
void base64_encode(FILE* in, FILE* out) {
    constexpr std::size_t kChunk = kBase64Line / 4 * 3;  // 45 bytes make one line
    char buf[kChunk];
    char line[qn::encode_base64_size(kChunk)];
    for (;;) {
        std::size_t n = 0;
        // fread may return less than asked for, so the chunk is filled up first; a short chunk in
        // the middle would put padding inside the data.
        while (n < kChunk) {
            const std::size_t r = std::fread(buf + n, 1, kChunk - n, in);
            if (r == 0) break;
            n += r;
        }
        // Reached when the input is empty or its length is a multiple of 45, so no empty line is
        // added.
        if (n == 0) break;
        const int len = qn::encode_base64(std::string_view(buf, n), line);
        if (len < 0) break;
        std::fwrite(line, 1, static_cast<std::size_t>(len), out);
        std::fputc('\n', out);
        if (n < kChunk) break;
    }
}

bool mime_add_file(LIST*, const std::string& path, const std::string& boundary, FILE* out) {
    const std::string name = name_of(path);
    const char* type = content_type_of(name);
    const bool post = std::strcmp(type, "message/rfc822") == 0;
    FILE* in = std::fopen(path.c_str(), post ? "r" : "rb");
    if (!in) {
        rmsg("Cannot read %.200s %.200s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(out, "\n--%.200s\n", boundary.c_str());
    std::fprintf(out, "Content-Type: %.200s; name=\"%.200s\"\n", type, name.c_str());
    // A message/rfc822 part may not be base64 encoded under the MIME rules, so the post is copied
    // as it is.
    if (post) {
        std::fprintf(out, "Content-Transfer-Encoding: 7bit\n\n");
        copy_rest(in, out, true);
    } else {
        std::fprintf(out, "Content-Transfer-Encoding: base64\n\n");
        base64_encode(in, out);
    }
    std::fclose(in);
    return true;
}

void mime_file_text(LIST* list, const std::string& path, const std::string& recipient) {
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        emsg("Cannot read %.200s", path.c_str());
        return;
    }
    if (too_large(path)) {
        std::fclose(in);
        return;
    }
    std::string tmp;
    FILE* out = open_send_tmp(tmp);
    if (!out) {
        emsg("Cannot write %.200s", tmp.c_str());
        std::fclose(in);
        return;
    }
    std::fprintf(out, "From: %.200s\n", list_request(list).c_str());
    std::fprintf(out, "Subject: QUARNCAST: Requested file\n");
    std::fprintf(out, "To: %.200s\n", recipient.c_str());
    std::fprintf(out, "\n");
    copy_rest(in, out, false);
    std::fclose(in);
    // Buffered output may fail as late as the close, so the result is checked before mailing;
    // otherwise a truncated file could go out.
    if (!close_private_stream(out)) {
        emsg("Cannot write %.200s", tmp.c_str());
        return;
    }
    email_file(tmp, recipient, "", list);
}

void mime_file(LIST* list, const std::string& path, const std::string& recipient, int first,
               int last) {
    // A range never takes the text path, since path is then just the name of the request and need
    // not exist.
    if (last < 1 && is_text_file(name_of(path))) {
        mime_file_text(list, path, recipient);
        return;
    }
    imsg("Sending message in mime format due to file extension %.200s", path.c_str());
    if (last < 1) {
        // Opened just to learn whether it can be read, so that the requester gets an error line
        // and not a mail without its attachment.
        FILE* probe = std::fopen(path.c_str(), "rb");
        if (!probe) {
            rmsg("Cannot read %.200s %.200s", path.c_str(), std::strerror(errno));
            return;
        }
        std::fclose(probe);
        if (too_large(path)) return;
    }
    std::string tmp;
    FILE* out = open_send_tmp(tmp);
    if (!out) {
        emsg("Cannot write %.200s", tmp.c_str());
        return;
    }
    const std::string boundary = mixed_boundary();
    std::fprintf(out, "From: %.200s\n", list_request(list).c_str());
    std::fprintf(out, "Subject: QUARNCAST: Requested file\n");
    std::fprintf(out, "To: %.200s\n", recipient.c_str());
    mixed_head(out, boundary);
    std::fprintf(out, "The file attached was requested from the QUARNCAST server\n");
    std::fprintf(out, "    Filename: %.200s\n", path.c_str());
    std::fprintf(out, "\n");
    if (last < 1) {
        mime_add_file(list, path, boundary, out);
    } else {
        long long bytes = 0;
        for (int n = first; n <= last; ++n) {
            // Numbers outside 1 to upto are passed over silently: with upto 4, a request for 3-5
            // sends 3 and 4.
            if (n < 1 || n > list->upto) continue;
            const std::string post = file_archive(list, std::to_string(n) + ".msg");
            const long long size = file_size(post);
            // Stops at the first post that would pass the limit, even if a later one would fit. If
            // post 6 of 3-9 is too much, 3 to 5 are sent and the reply names 6-9.
            if (bytes + size > kGetMaxBytes) {
                rmsg("At most %lld bytes are sent for one request: messages %d-%d are left out",
                     kGetMaxBytes, n, last);
                break;
            }
            // A post that could not be read takes nothing from the limit, and the loop goes on
            // with the next.
            if (mime_add_file(list, post, boundary, out)) bytes += size;
        }
    }
    std::fprintf(out, "--%.200s--\n", boundary.c_str());
    if (!close_private_stream(out)) {
        emsg("Cannot write %.200s", tmp.c_str());
        return;
    }
    email_file(tmp, recipient, list_bounce(list), list);
}

}  // namespace cast
