// digest.h - digests and removal reports.
//
// Every distributed post is collected in the list's digest.in (with its
// index line in digest.in.idx and its number in digest.in.num); when the
// date changes, on -digest and on "test_digest", the collected posts go to
// the digest members as one MIME digest (multipart/digest) or a plain-text
// digest, framed by the list's dig_head.txt, dig_top.txt and dig_foot.txt
// when they exist.  On the same date change removed.log is mailed to the
// list's first moderator and moves up one generation.
//
// Nothing collected is lost: digest.in and its index only grow by whole
// posts (an append cut short by a crash is cut away at the next one, as
// digest.in.num records the sizes and where each post begins), they are
// removed only once the digest was handed to the SMTP server, and while a
// list has no digest members they keep collecting up to kDigestMax bytes,
// the oldest posts going first.  The MIME boundary is changed for a digest
// one of whose parts holds it.  Lines are kept whole.
//
// digest.in.num holds the number of the last post collected on its first
// line, then "size <digest.in bytes> <index bytes>" and one "post <offset>"
// line per post; it is written through a new file, sync and rename.
//
//     cast::digest_add(list, copy);   // after each distributed post
//     cast::digest_send(list);
//     cast::remove_send(list);
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "quarncast/lists.h"

namespace cast {

constexpr const char* kDigestBoundary = "QuarnCastMimeBoundary";
constexpr long long kDigestMax = 5000000;  // bytes of posts digest.in holds at most

// What digest.in.num records.
struct DigestState {
    int number = 0;                // the last post collected
    long long in_size = 0;         // bytes of digest.in that hold whole posts
    long long idx_size = 0;        // bytes of the index likewise
    std::vector<long long> posts;  // where each post begins in digest.in
};

// Collects the distribution copy (a file) in the list's digest.
void digest_add(LIST* list, const std::string& copy);
// Mails and clears the collected digest.
void digest_send(LIST* list);
// Mails and rotates the removal log.
void remove_send(LIST* list);

// The number file base + ".num": its number (0 when missing or empty),
// written with put_message_number, removed with remove_number_file.
int get_message_number(const std::string& base);
bool digest_state_read(const std::string& base, DigestState& st);
bool put_message_number(const std::string& base, const DigestState& st);
void remove_number_file(const std::string& base);
// Copies the file at path into out; a missing file is logged.
void append_file(FILE* out, const std::string& path);

}  // namespace cast
