// chan.h - the connection record of the SMTP command processor.
//
// Every inbound SMTP connection is served by one CChan, held in the table
// chans under the connection's channel number.  A record is allocated at the
// first connection on a channel number and reused for every later one; it
// is reset after each message (chan_clear with endofdata 1) and at the end
// of a connection (endofdata 0).  cmd_event is the one entry through which
// the channel layer drives the command processor.
//
// Texts are std::string, the empty text standing for "none"; files are
// FILE* opened through the descriptor monitor.
#pragma once

#include <cstdio>
#include <string>

#include "quarnmta/datalist.h"

namespace mta {

enum CmdState { C_CLOSED = 0, C_NORM = 1, C_DATA = 2 };
enum AuthState {
    AUTH_NONE = 0,
    AUTH_SUCCESS = 1,
    AUTH_REQNAME = 2,
    AUTH_REQPASS = 3,
    AUTH_REQCRAM = 4,
    AUTH_RLYSUCCESS = 5,
    AUTH_NORLYSUCCESS = 6,
};

struct fwddata;   // one recipient of a message
struct mimeinfo;  // MIME state of one nesting level

// DSN parameters of the RCPT being processed.
struct extrcpt {
    int flags = 0;  // NOTIFY bits
    int orig = 0;
    std::string orcpt;  // ORCPT value
    std::string crcpt;  // the address before resolution
};

struct CChan {
    int rcvd = 0;
    int state = C_CLOSED;
    long wakeup = 0;
    int filterhit = 0;
    char filterdat[256] = "";
    int filterusrs = 0;
    int failed = 0;
    int nusers = 0;
    int upto = 0;
    int goodusers = 0;
    int gothdr = 0;
    int gotvscan = 0;
    int domvscanskip = 0;
    int gotxr = 0;
    int gotrbl = 0;
    int reqtls = 0;
    int istls = 0;
    int nomaxsize = 1;
    int takedata = 1;
    int ctstate = 0;
    int msgsize = 0;
    int bitflags = 0;
    int seed = 0;
    int hackchan = 0;
    int remrcpts = 0;
    int badcoms = 0;
    int badrcpts = 0;
    int rcpts = 0;
    int rcptct = 0;
    int authauto = 0;
    int authstate = AUTH_NONE;
    std::string authuser;
    int etrnrelay = 1;
    int processrelay = 0;
    int recentpop = 0;
    std::string cramid;
    std::string authname;
    std::string tarparam;
    std::string dst;
    std::string remotename;
    std::string domain;  // HELO or EHLO name, lower case
    std::string revpath;
    std::string curruser;
    std::string fallback;
    std::string hdr_subject, hdr_date, hdr_from, hdr_retpath;
    std::string footer;
    std::string envid;
    std::string msgid;
    std::string domdrop;
    FILE* mimefile = nullptr;
    std::string mimename;
    char mimeprint[16] = {};
    fwddata* fwdfirst = nullptr;
    extrcpt e_rcpt;
    mimeinfo* mime = nullptr;  // the record's `mimeinfo`
    datalist_head attachedfiles;
    datalist_head userfwds;
    datalist_head* rblrules = nullptr;  // owned by the channel layer
    datalist_head shunthdrs;
    int rblaction = 0;
    std::string rblrule;
    int rcptaction = 0;
    int mailaction = 0;
    int uudecoding = 0;
    std::string uuname;
    int uubytes = 0;
    FILE* uufile = nullptr;
    int notar = 0;
    int mimestate = 0, mimewhole64 = 0, mimewholedisp = 0;
    std::string mimewholename;
    int mimealtern = 0, mimedisp = 0;
    int mimebadattach = -1;
    FILE* f = nullptr;  // the open message file of DATA
};
using Chan = CChan;

// The record of channel c, nullptr before its first connection.
CChan* chan_get(int c);
// The record of channel c, allocated (zero state) when it has none yet.
CChan& chan_alloc(int c);

void cmd_event(int c, const char* text, int kind);
void cmd_init(int reload);
void chan_init(int c);
void chan_clear(int c, int endofdata, int line);
int cmd_getchanstate(int c);
// 1 while the connection waits for the answer to an authentication
// challenge (AUTH LOGIN user name or password, CRAM-MD5 digest): such lines
// are credentials and stay out of the data log and the dump.
int cmd_awaiting_auth(int c);
int cmd_doneuserfwd(int c, const char* name);
// Frees the MIME state and removes every file extracted from the message
// (the attachment and uudecode files being written, the decoded files),
// logging the removals when log is set; used by the resets and RSET.
void chan_drop_extracts(int c, bool log);
void lang_set(const char* domain);

// Frees every record; for tests.
void chans_reset_for_test();

}  // namespace mta
