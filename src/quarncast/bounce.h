// bounce.h - header capture, the bounce and loop tests, the removal of
// bounced members and the per-sender hourly limit.
//
// Before a list message is acted on, its header values are captured into
// the message record (message.h), the one sender is derived from them
// (Resent-from, else Reply-To, else From, else the return path) and the
// message is tested for a bounce or a loop: a null return path, the list's
// own X-Mailing-List, a From of some "-request@" address, postmaster mail
// about "mail status", MAILER-DAEMON mail.  Such a message is never
// answered nor distributed.
//
// A bounce of a list with bounce_remove is read for the failed address;
// the member it names is removed at the end of the scan of that address
// (list_remove_now), but only when the bounce came with the null reverse
// path of its envelope: the "From " line of the drop file, which the SMTP
// server's delivery writes and no sender can forge, or the first line of
// an intake-directory file.  A Return-Path header proves nothing.
//
// The per-sender counters (dup_count) count every message of one derived
// sender, to all lists and addresses together; the main loop zeroes them
// every hour.  The table holds at most kDupMax senders in every mode: the
// one counted longest ago makes room for a new one.
//
//     cast::Msg m;
//     cast::process_headers(list, f, cast::M_LIST, m);     // f left at the body
//     if (m.isbounce && cast::l_true(list, cast::L_BOUNCE_REMOVE))
//         cast::process_bounce(list, f, cast::M_LIST, m);
//     int n = cast::dup_count(m.h_user);
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "quarncast/lists.h"
#include "quarncast/message.h"

namespace cast {

constexpr int kDupBuckets = 100;
constexpr int kDupMax = 2000;  // senders the counter table holds
constexpr int kDupResetSeconds = 3599;
constexpr std::size_t kBounceLineMax = 999;  // characters of a body line looked at

// --- envelope -----------------------------------------------------------------
// The envelope of an mbox separator line ("From <sender>  <date>"): E_NULL
// for an empty sender or "<>", E_SENDER with sender otherwise, E_UNKNOWN
// when the line is no separator line.
Envelope envelope_of(std::string_view line, std::string& sender);

// --- header capture and tests ---------------------------------------------------
// Reads the header lines of f up to the empty line that ends them (each
// line looked at up to kHeaderLineMax characters, folded lines not joined)
// into m's header values; f is left at the first body line.
void capture_headers(FILE* f, Msg& m);
// The derived sender and the bounce and loop tests over m's values (list
// nullptr: the command robot's address, every list option unset).
void bounce_tests(const LIST* list, Msg& m);
// capture_headers then bounce_tests.  Always true.
bool process_headers(LIST* list, FILE* f, ScanMode mode, Msg& m);

// --- the failed address of a bounce -------------------------------------------------
// Reads body lines one at a time for the address that failed; done once one
// was found (or the body gave none).
class BounceScan {
  public:
    // Feeds one body line (without its line end); true once an address was found.
    bool feed(std::string_view line);
    bool found() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

  private:
    bool marker_ = false;  // a "did not reach" line was seen
    std::string address_;
};
// The address of a bounce as the member list holds it: without a leading
// '<' and anything from the '>' after it.
std::string bounce_member(std::string_view address);
// With log_bounce the body goes to bounces.log first; then the body is read
// for the failed address, which is collected for removal when the message
// came with the null reverse path and the address names a member.  True
// when it was collected.
bool process_bounce(LIST* list, FILE* f, ScanMode mode, const Msg& m);

// --- removals -----------------------------------------------------------------------
void list_remove_add(LIST* list, const std::string& address, const std::string& reason);
// Removes the addresses collected from the list's bounces ("remove_now").
void list_remove_now(LIST* list);
// Removes the given members from the list, each written to removed.log with
// the reason.
void list_remove_lots(LIST* list, const WordList& members, const std::string& reason);
const WordList& removal_list();

// --- the per-sender counter -----------------------------------------------------------
int str_hash(std::string_view text, int n);
// Counts one message from sender this hour; the count.
int dup_count(const std::string& sender);
// The hourly reset of the counters (when more than an hour has passed since
// the last one; the first call always resets).
void hourly_subtract();
// Trims the table to kDupMax senders, those counted longest ago first.
void table_del();
int dup_total();

void bounce_reset_for_test();

}  // namespace cast
