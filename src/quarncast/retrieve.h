// retrieve.h - file retrieval by mail: what "get" sends.
//
// A text file of the list's files directory (a name holding ".txt",
// ".info", ".inf", ".asc", ".bat" or ".cmd") goes out as the plain body of
// a mail; any other file as a multipart/mixed mail with one base64 part
// typed by its name (".gif" image/GIF, ".jpg" image/JPEG, ...), and a range
// of archived posts as one message/rfc822 part per post.  At most
// kGetMaxBytes (handlers.h) of files go out for one request; a post that
// cannot be read adds "Cannot read" to the command's reply instead.
//
//     cast::mime_file(list, cast::file_files(list, "logo.gif"), sender, 0, 0);
//     cast::mime_file(list, cast::file_archive(list, "3-5"), sender, 3, 5);
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "quarncast/lists.h"

namespace cast {

constexpr std::size_t kBase64Line = 60;  // characters of one base64 line

// The content type of a file by its name (the later row of the table wins).
const char* content_type_of(std::string_view name);
// True when the name marks a text file.
bool is_text_file(std::string_view name);

// Mails the file at path to recipient, or with last >= 1 the archived posts
// first to last (path then names the request).
void mime_file(LIST* list, const std::string& path, const std::string& recipient, int first,
               int last);
void mime_file_text(LIST* list, const std::string& path, const std::string& recipient);
// Writes one part: the file at path as an attachment; false (and the reply
// line) when it cannot be read.
bool mime_add_file(LIST* list, const std::string& path, const std::string& boundary, FILE* out);
// The input from its position to its end, base64 in lines of 60 characters.
void base64_encode(FILE* in, FILE* out);

}  // namespace cast
