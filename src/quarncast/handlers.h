// handlers.h - the actions behind the mail commands: join (with activation
// cookies and moderation), leave, digest and holiday, activate, the member
// list, the index, file retrieval, the list of lists, the status and help.
//
// Every handler answers by adding lines to the message's reply (tpl.h's
// rmsg), mailed to the sender once the command mail is read; joining and
// leaving also mail templates of their own (join.tpl, leave.tpl).  The
// sender is always the message's one derived address (m.h_user): a command
// acts on it and confirms to it.
//
// Standing: joining or leaving another address takes a moderator (or the
// list password); an empty access_leave counts as "member".  A join cookie
// comes from the operating system's random source, answers once, and is
// never logged; each address may give a wrong cookie at most kCookieTries
// times an hour, after which every cookie for it counts as wrong until the
// hour has passed.
//
// At the command robot's address (list nullptr) the commands that name a
// list take its name as their first argument; digest, holiday and activate
// have no list there and change nothing ("No list name specified").
//
//     cast::c_subscribe(list, m, c.arg1, c.arg2, c.text);
//     cast::c_send(list, m, "faq.txt", "");
#pragma once

#include <string>

#include "quarncast/lists.h"
#include "quarncast/message.h"

namespace cast {

constexpr int kCookieMod = 100000;              // a cookie is a number below this
constexpr int kCookieTries = 5;                 // wrong cookies per address and hour
constexpr int kCookieWindow = 3600;             // seconds
constexpr int kCookieTable = 1000;              // addresses whose wrong tries are kept
constexpr std::size_t kMemberAddressMax = 100;  // an address users.lst keeps whole
constexpr int kGetMaxPosts = 100;               // archived posts sent for one request
constexpr long long kGetMaxBytes = 10000000;    // bytes of files sent for one request

// The list a command names: the address's own list whatever the name, else
// the list of that name; nullptr (with the reply) when there is none.
LIST* get_listname(LIST* list, const std::string& name);
// True when address can stand in users.lst and in an RCPT command.
bool member_address_ok(const std::string& address);

void c_subscribe(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2,
                 const std::string& text);
void c_unsubscribe(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2);
void c_help(LIST* list, Msg& m, const std::string& arg1);
void c_digest(LIST* list, Msg& m, const std::string& arg1);
void c_holiday(LIST* list, Msg& m, const std::string& arg1);
void c_activate(LIST* list, Msg& m, const std::string& address, const std::string& cookie);
void c_who(LIST* list, Msg& m, const std::string& arg1);
void c_index(LIST* list, Msg& m, const std::string& arg1);
void c_send(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2);
void c_lists(LIST* list, Msg& m);
void c_status(LIST* list);
// test_digest and test_removed: for a moderator or with the list password.
void c_test_digest(LIST* list, Msg& m);
void c_test_removed(LIST* list, Msg& m);

// A new cookie ("" when the random source fails).
std::string make_cookie();

void handlers_reset_for_test();

}  // namespace cast
