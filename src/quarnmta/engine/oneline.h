// oneline.h - the one-line statistics records of the daily log.
//
// One line per message and recipient where a message is received, refused
// by the content rules, delivered locally, refused by a local mailbox, sent
// on or given up.  They go through the log core at level 5, so into the
// day's log file, where the administration tool's SMTP report reads them
// word by word: a kind word, then "date" and two words of date and time,
// "from", "to", "rcpt", "size" (nine digits or more), "msgid", "ipnum" and,
// for the inbound kinds, "auth", each followed by one word.
//
// So that a record always splits into its fields at its blanks, every word
// taken from a message or a client (addresses, the Message-ID, the user
// name) is escaped: a blank becomes "%20", a percent sign "%25", and every
// other byte a reader could take for the end of a word or a line (control
// bytes, DEL, the byte 255) "%" and two hex digits.  A rule's text, the
// record's last field, keeps its blanks but no control bytes.  Each word is
// cut (between escapes) to OL_WORD_MAX bytes, the rule's text to
// OL_TEXT_MAX, so that a record never reaches the log core's line cut.
//
// Records other than quotahit and fileerr are written only while the
// setting oneline_stats is true (read at each record); the writers log
// their plain lines otherwise.
#pragma once

#include <string>
#include <string_view>

#include "quarnmta/fwddata.h"

namespace mta {

constexpr size_t OL_WORD_MAX = 240;
constexpr size_t OL_TEXT_MAX = 200;

enum class OnelineKind {
    OL_RECEIVED,
    OL_FILTERED_ATTACHMENT,  // a banned attachment
    OL_FILTERED_RULE,        // a filter rule
    OL_DELIVER,
    OL_QUOTAHIT,
    OL_FILEERR,
    OL_SENT,
    OL_FAILED,
};
using enum OnelineKind;

// What a record says of the message (the recipient comes separately).
struct OnelineMsg {
    std::string_view revpath;  // as stored, in angle brackets; empty reads "<>"
    long long size = 0;
    std::string_view msgid;  // empty reads "(unknown)"
    // The client's address for the inbound kinds, the host sent to for
    // sent and failed; empty reads "0.0.0.0".
    std::string_view ipnum;
    std::string_view auth;  // the AUTH user; empty: not authenticated
    int rule = 0;           // filtered: the rule's number (its sign is dropped)
    std::string_view ruletext;
};

// A word as a record carries it.
std::string oneline_word(std::string_view text, size_t max = OL_WORD_MAX);
// The record's text (what follows the log date in the daily file).  to is
// the recipient's delivery path, rcpt its RCPT address (empty: "<unknown>").
std::string oneline_format(OnelineKind kind, const OnelineMsg& m, std::string_view to,
                           std::string_view rcpt);
// Writes the record when its kind is written under the settings; true
// when it was.
bool oneline_write(OnelineKind kind, const OnelineMsg& m, std::string_view to,
                   std::string_view rcpt);
// One record per recipient of the chain, in chain order; the number
// written.
int oneline_chain(OnelineKind kind, const OnelineMsg& m, const fwdchain& recipients);

}  // namespace mta
