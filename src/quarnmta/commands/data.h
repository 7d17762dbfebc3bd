// data.h - DATA reception and the end of data.
//
// DATA checks the transaction, opens the message file "m_%d.tmp" with the
// server's own Received line and answers "354"; every following line
// (connection state C_DATA) is taken by cmd_dodata until the "." line that
// ends the data: header capture and stripping, loop and size checks, the
// content filter's line hooks, the footer marker (data.cpp).  The "." line
// counts only between two CR LF (tcp_lineends); a "." that any other line
// end brought in is content and is stored dot-stuffed as "..".
//
// At the end of data (enddata.cpp) the message is refused (loop, size,
// write failure, invalid header, banned attachment, filter rule) with the
// reply given at once, or accepted: the envelope file is written, the
// channel paused and the message handed to the content pipeline, whose last
// step (cmd_msgdeliver) passes it to delivery; the final reply comes from
// delivery's completion (cmd_process_done, delivery/deliver.h), and the
// channel stays paused until then.
//
// The footer file of a message is chosen here too, at MAIL.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/monitor.h"
#include "quarnmta/commands/chan.h"

namespace mta {

// Limits of the data of one message.
constexpr int kRcvdTextMax = 1023;                // characters of the Received template and text
constexpr int kMsgidMax = 200;                    // characters kept of a Message-ID value
constexpr int kHeaderNameMax = 250;               // a longer header name is never stripped
constexpr int kFooterPiece = 2046;                // characters of a footer line read at once
constexpr int kShuntLinesMax = 100;               // header lines kept for the end of the body
constexpr long kShuntBytesMax = 32768;            // and their characters together
constexpr int kLoopFiles = 9;                     // loop01.ded to loop09.ded
constexpr int kNoMaxMsgsizeKb = 102400;           // the limit of recipients without one
constexpr long long kDataHardMax = 2147483000LL;  // bytes of a message at most
constexpr int kNoticeChan = 99999;                // message file of the server's own notices

// Appends text to the message file being written (false: not written, the
// message is marked as failed).
bool cmd_putdata(int c, std::string_view text);
// The message file of channel c, to be written from its start through the
// channel's buffer (ChanWork, chan.h): the file the channel keeps open as
// "m_%d.old" is written over, so that a message neither opens, closes nor
// allocates a file anew (where freed blocks are discarded, freeing waits
// for the device); created only when there is none.  It gets its name
// "m_%d.tmp" as a second link until the message ends.  Recorded with
// chan_madefile.  1, or 0 (errno set) when the file cannot be had.  A file
// written over ends where the new text does once cmd_endmsgfile has ended
// it.
int cmd_reusefile(int c);
// Ends the writing of channel c's message file: what the buffer holds is
// written and the file cut where the text ends when an earlier one went on
// further.  0, or non-zero (errno set) when the text may not be whole; a
// write failure already marked is answered as such.
int cmd_endmsgfile(int c);
// A work file of the channel (path) made anew (mode 0600, truncated), or
// the one that lies under its name opened again, its length read; into w,
// recorded with the descriptor monitor.  1, or 0 (errno set).
int cmd_openwork(const char* path, WorkFile& w);
int cmd_reopenwork(const char* path, WorkFile& w);
// Closes a work file written from its start, cutting what an earlier text
// left behind it: 0, or non-zero (errno set) when the text may not be whole.
int cmd_closeover(qn::MonFile& f);

// self_rcvd (default 3): the self-hop Received lines that make a message a
// loop.  At least 2, so that the header handling always runs.
int cmd_selfrcvd();

// The DATA verb.
void cmd_data(int c);
// One data line, without its line end, of a channel in state C_DATA.
void cmd_dodata(int c, const char* line);
// Chooses the footer of the transaction (MAIL).
void cmd_findfooter(int c);
// Appends the footer file to the message file; addbr 1 puts "<BR>" before
// each line end (the MIME tracker, for HTML parts).
void cmd_addfooter(int c, int addbr);
// 0 when the line is a Received line of a hop from this server to itself,
// else 1.
int cmd_chkloop(const char* xline);
// Sends the administrator the loop alert for the message of channel c.
void cmd_alertloop(int c);
// Keeps a looping message file as loop01.ded (the older ones move up, the
// ninth goes).
void cmd_storeloop(const char* fname);

// The end of data: the "." line has been taken.  Refusals answer at once;
// on acceptance the channel is paused and the result is what the content
// pipeline's start returns.
int cmd_enddata(int c);
// Writes the envelope file "m_%d.env".
void cmd_createenv(int c);
// The content pipeline's last step for a message that passed it: hands the
// message to delivery (cmd_process); the final reply and the end of the
// transaction follow from delivery's completion.  Returns 1.
int cmd_msgdeliver(int c);

}  // namespace mta
