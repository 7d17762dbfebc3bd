// listing.h - the mailbox listing verbs STAT, LIST, UIDL, DELE, RSET and
// LAST, the size of a message as the client sees it, and the reading of
// pieces of a message from its bin.
//
// Sizes are exact: db_getlen is the number of octets RETR sends for the
// message in this session (line ends as CR LF, the Status line added, before
// dot-stuffing), from the count the message's record keeps (store/wire.h),
// so a listing of any length reads no message.  The Status line of a session reflects the message's
// read state as the session found it, so its size does not change when RETR marks it read.  A
// message whose X-UIDL value cannot be read gets an identifier made from its content, the same in
// every session.
#pragma once

#include <string>

#include "store/qbtypes.h"

namespace pop {

constexpr int kListPass = 99;  // a listing pass stops once its count passes this

void cmd_stat(int c);
void cmd_list(int c, const char* arg);
void cmd_uidl(int c, const char* arg);
void cmd_dele(int c, const char* arg);
void cmd_rset(int c);
void cmd_last(int c);
void cmd_list_cont(int c);
void cmd_uidl_cont(int c);

int db_getlen(int c, int i);
int db_get(int c, int i, char* buf, int pos, int size);
int db_get_expect(int c, int i, char* buf, int pos, int size, const char* expect);
int check_corruption(int c, int i);
// The identifier UIDL gives message i.
std::string uidl_of(int c, int i);
// The Status line retrieval adds to the message (its read state as the
// session found it), or nullptr without add_status.
const char* status_text(const store::msgrec& m);
// Whether the event word occurs in pop_event_log.
bool event_on(const char* word);
// Forgets the sizes and identifiers worked out for the session on c.
void listing_forget(int c);

}  // namespace pop
