// rcpt_internal.h - the parsers of the RCPT unit and its test seams.
//
// What comes from outside (the RCPT address and its parameters, the lines
// of users' forward files and of alias include files) is parsed by small
// functions that the tests and the fuzz targets call directly.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quarnmta/fwddata.h"

namespace mta {

// The mailbox an RCPT address finally names, as a relay would route it.  A
// source route is dropped; a local part that hides another domain (a quoted
// local part holding '@', the percent hack "u%h", a bang path "h!u") under
// one of this server's domains is followed to that domain.  address is the
// mailbox without brackets, domain its domain (lower case, empty when
// none); hidden is true when the domain came out of a local part.
// broken is true when a hidden mailbox has no local part or no domain
// ("u!@here", "\"@far.example\"@here") or quotes that do not split it:
// such an address names no mailbox anywhere.
struct FinalAddr {
    std::string address;
    std::string domain;
    bool hidden = false;
    bool broken = false;
};
FinalAddr rcpt_final(std::string_view bare);

// Whether the local part and domain of a local RCPT may name a mailbox
// here: nullptr when they may, else why not.  A domain must be a host name
// (letters, digits, '-', '_' and '.', no empty label) or an address literal
// in brackets; a local part must not be empty nor hold '/', '\\', '|',
// "..", a double quote (what is left of a quoted local part once its
// quotes are taken off) or a control byte, nor begin with '@'.  Whatever passes can be
// neither a program nor a file target, nor a path of its own.
const char* rcpt_local_refusal(std::string_view local, std::string_view domain);

// Where the resolution splits an address into name and domain: the last
// '@' outside quotes (qn::addr_scan), npos when there is none or when
// quotes follow it; and the domain behind it in lower case ("" when none).
size_t address_at(std::string_view a);
std::string address_domain(std::string_view a);

// One DSN parameter word for the RCPT's DSN state e: 1 accepted, 0 refused
// with the reply line (ended by CR LF) in reply.
int rcpt_param_parse(std::string_view word, extrcpt& e, std::string& reply);

// The RCPT command's own text taken apart (rcptparse.cpp), apart from every
// policy: no setting is read and nothing is written or logged, so that the
// verb, the tests and the fuzz target see the same result.  The words are
// those the command splitter gives RCPT: "TO:" joined to the address, two
// parameters, and the rest of the line.
struct RcptSyntax {
    bool fix_brackets = false;   // fix_brackets: a bare address gets its brackets
    std::string primary_domain;  // added to an address without a domain
};
// Where the verb gives a refusal of the parse: its checks of the text are
// interleaved with its policy checks, and a client sees the first refusal
// in that order.
enum class RcptStage {
    NONE,    // the address and parameters are sound
    FORM,    // presence, length, brackets, control bytes (before bans)
    SHAPE,   // final recipient and domain, one address, quoting (after bans)
    PARAMS,  // the DSN parameters (after the blocklist actions)
    ROUTE,   // the mailbox a source route ends in (after the parameters)
};
struct RcptParse {
    RcptStage stage = RcptStage::NONE;
    std::string reply;           // the refusal line with CR LF
    const char* fail = nullptr;  // the failure type it counts (none for PARAMS)
    const char* log = nullptr;   // its log text; nullptr: the reply's text
    std::string bare;            // the address between its brackets, as sent (FORM passed)
    std::string bracketed;       // in brackets, with primary_domain where it had none
    std::string plain;           // bracketed without its brackets
    extrcpt dsn;                 // the DSN state: as far as read when PARAMS refused
    std::string final;           // bracketed with its source route dropped (all passed)
};
RcptParse rcpt_parse(const std::array<std::string, 4>& words, const RcptSyntax& syntax);

// One line of a user's forward file.  skip: the line names nothing; keep:
// an item asked to keep the user's own mailbox; targets: what is resolved,
// in order; count: what the line counts toward the targets taken.
struct FwdLine {
    std::string text;  // the line as it is read
    bool skip = false;
    bool keep = false;
    std::vector<std::string> targets;
    int count = 0;
};
// domain, when not empty, is appended to a program target behind a '|'.
FwdLine fwdfile_line(std::string_view raw, std::string_view domain);

// One line of an alias include file as the target it names.
std::string include_line(std::string_view raw);

// The lines of a user's file (forward or include file): at most kFwdFileMax
// bytes were read, lines end at LF; a line longer than kFwdLineMax is
// dropped and counted in toolong.
std::vector<std::string> user_file_lines(std::string_view text, int& toolong);

}  // namespace mta
