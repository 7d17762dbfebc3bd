// message.h - the record of the one list message being handled: its
// envelope, the header values the list server acts on, the sender derived
// from them, and what the commands of its body decided.
//
// process_file (intake.h) makes a fresh Msg for every message and hands it
// to the header capture (bounce.h), the command parser (command.h), the
// handlers (handlers.h) and the distribution (distrib.h); nothing of one
// message survives into the next but what the list server keeps on purpose
// (the counters, the unrecognised-command flag).
//
//     cast::Msg m;
//     cast::process_headers(list, f, cast::M_LIST, m);
//     if (!m.isbounce) ... m.h_user ...
#pragma once

#include <string>

namespace cast {

constexpr std::size_t kHeaderValueMax = 999;  // characters kept of a header value
constexpr std::size_t kHeaderLineMax = 999;   // characters of a header line looked at

// The envelope sender, where the message's road tells it: the "From " line
// the SMTP server's delivery put before it in the drop file, or the one an
// intake-directory file begins with.
enum class Envelope { E_UNKNOWN = 0, E_NULL, E_SENDER };
using enum Envelope;

struct Msg {
    // --- envelope
    Envelope envelope = E_UNKNOWN;
    std::string envelope_sender;  // with E_SENDER
    long start = 0;               // where the message's first header line is in its file

    // --- captured header values (each cut to kHeaderValueMax)
    std::string h_from;
    std::string h_to;
    std::string h_resent;
    std::string h_subject;
    std::string h_mailing_list;
    std::string h_reply_to;
    std::string h_return_path;
    std::string h_approved;
    std::string h_content_type;

    // --- derived
    std::string h_user;     // the one address every reply, test and counter uses
    bool isbounce = false;  // a bounce or a loop: never answered nor distributed

    // --- what the body's commands decided
    bool isapproved = false;      // the list password was given
    bool remove_approve = false;  // the post's first line was an approval line
    bool strip_password = false;  // ... with the right password
    bool donesub = false;         // the post's first line joined or left
    bool sendlog = false;         // a join started and did not finish
    bool sent_cookie = false;     // an activation mail replaced the reply
};

}  // namespace cast
