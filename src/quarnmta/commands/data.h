// data.h - DATA reception.
//
// DATA checks the transaction, opens the message file "m_%d.tmp" with the
// server's own Received line and answers "354"; every following line
// (connection state C_DATA) is taken by cmd_dodata until the lone ".":
// header capture, loop and size checks, the MIME tracker, the footer.  The
// footer file is chosen at MAIL.
//
// Not built yet: nodata.cpp stands in.  DATA is answered as a verb the
// server does not know, so no message file is ever opened.
#pragma once

namespace mta {

void cmd_data(int c);
// One data line, without CR and LF, of a channel in state C_DATA.
void cmd_dodata(int c, const char* line);
// Chooses the footer of the transaction (MAIL).
void cmd_findfooter(int c);

}  // namespace mta
