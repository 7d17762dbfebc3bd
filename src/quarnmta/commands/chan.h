// chan.h - the connection record of the SMTP command processor.
//
// Every inbound SMTP connection is served by one CChan, held in the table
// chans under the connection's channel number.  A record is allocated at the
// first connection on a channel number and reused for every later one.  Its
// fields are grouped by how long they live, and each group is reset as a
// whole by assigning a fresh value:
//
//   sess     what lives for the connection: the HELO name, the per-connection
//            counters and facts of the peer; fresh at chan_init.
//   auth     the AUTH state, which also ends with HELO or EHLO; fresh at every
//            full reset (chan_clear with endofdata 0).
//   txn      what one message transaction creates, from MAIL to the end of
//            the message: reverse path, recipients, DSN parameters, the
//            message file; fresh at every reset and at RSET.
//   content  what reading one message creates: header facts, the MIME and
//            uudecode state with its extracted files, the filter result;
//            fresh at every reset and at RSET.
//
// Owned resources release themselves on assignment (the message file and
// the extraction files close through the descriptor monitor, the MIME tree
// is freed); what must also leave the disk (extracted attachments, the
// message's work files) is removed by the reset before it assigns.  The
// work files of a message are removed only when the channel made them:
// whoever creates one records it with chan_madefile.  The end of a message
// (chan_clear with endofdata 1) keeps the message and envelope files for
// the connection's next message, which writes over them, so that a busy
// connection neither creates nor frees a file per message; the full reset
// has them emptied for the next connection on the channel (see WF_EMPTY),
// and RSET removes them.  The emptying is the disk workers' (a cut to
// nothing frees the file's blocks, which the loop must not wait for): until
// it is back nothing writes the files, and a DATA that comes before waits,
// paused (chan_waitcut).
//
// Texts are std::string, the empty text standing for "none".
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/monitor.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/datalist.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/fwddata.h"

namespace mta {

// Connection states of the command processor.
enum class CmdState {
    C_CLOSED = 0,  // no connection
    C_NORM = 1,    // command phase
    C_DATA = 2,    // message data is being received
};
using enum CmdState;

// AUTH states; AUTH_SUCCESS, AUTH_RLYSUCCESS and AUTH_NORLYSUCCESS count as
// authenticated.
enum class AuthState {
    AUTH_NONE = 0,
    AUTH_SUCCESS = 1,       // authenticated
    AUTH_REQNAME = 2,       // AUTH LOGIN waits for the user name
    AUTH_REQPASS = 3,       // AUTH LOGIN waits for the password
    AUTH_REQCRAM = 4,       // AUTH CRAM-MD5 waits for the answer
    AUTH_RLYSUCCESS = 5,    // authenticated, and the answer granted relaying
    AUTH_NORLYSUCCESS = 6,  // authenticated, and the answer refused relaying
};
using enum AuthState;

// Work files of one message on a channel: the message file "m_%d.tmp", its
// envelope "m_%d.env", and the side files of the external checks (the
// message file's name with ".tmp" replaced by ".vir", ".dmn", ".rdy" and
// ".dly", and ".vi2" in which they are written).  The message file lives
// as "m_%d.old" (WF_OLD), where the next message writes over it
// (cmd_data); from DATA to the message's end it also has the name
// "m_%d.tmp" (WF_TMP, a second link: the start-up scrub keeps what a crash
// leaves under it).  The envelope keeps its own name.  Bits of
// CChan::workfiles.
constexpr unsigned WF_TMP = 0x01;
constexpr unsigned WF_ENV = 0x02;
constexpr unsigned WF_VIR = 0x04;
constexpr unsigned WF_DMN = 0x08;
constexpr unsigned WF_RDY = 0x10;
constexpr unsigned WF_DLY = 0x20;
constexpr unsigned WF_VI2 = 0x40;  // the rewrite of ".vir", also the hand-offs' scratch name
constexpr unsigned WF_OLD = 0x80;
constexpr unsigned WF_SIDE = WF_VIR | WF_DMN | WF_RDY | WF_DLY | WF_VI2;
constexpr unsigned WF_ALL = WF_TMP | WF_ENV | WF_SIDE | WF_OLD;
constexpr unsigned WF_EMPTY = 0x100;  // not a file: the kept files hold nothing
// The channels that keep their emptied work files between connections (of
// each loop's own range when there is more than one loop).
// The allocator hands out the lowest free channel number, so a busy server
// cycles through the first ones; this bounds what waits on disk.
constexpr int kWorkPoolChans = 256;

constexpr size_t kFilterDatMax = 255;  // characters of filterdat

// What lives for the connection.
struct ChanSession {
    std::string domain;  // HELO or EHLO name, lower case; also freed by QUIT
    std::string remotename = "remote.host.name";
    std::string dst;                    // declared, not used
    int badcoms = 0;                    // bad commands counted
    int badrcpts = 0;                   // refused local recipients
    int rcptct = 0;                     // RCPT commands
    int seed = 0;                       // the control challenge number last sent
    int seedfresh = 0;                  // seed was sent and not yet answered
    int reqtls = 0;                     // the peer is required to use TLS
    int istls = 0;                      // the connection runs over TLS (never, in this build)
    int notar = 0;                      // exempt from tarpitting
    int recentpop = 0;                  // the peer logged in to the POP3 server recently
    int processrelay = 0;               // exit code of the relay-check process; non-zero relays
    std::string tarparam;               // the saved words of a tarpitted RCPT
    long long wakeup = 0;               // when the tarpitted RCPT is released (clock_ms)
    datalist_head* rblrules = nullptr;  // blocklist hits, owned by the channel layer
    int rblaction = 0;                  // the blocklist action in force
    std::string rblrule;                // its parameter text
    bool operator==(const ChanSession&) const = default;
};

// The AUTH state: ends with HELO or EHLO and with the connection.
struct ChanAuth {
    AuthState authstate = AUTH_NONE;
    std::string authuser;  // the authenticated user
    std::string cramid;    // the CRAM-MD5 challenge of a running exchange
    std::string authname;  // the user name between the two steps of AUTH LOGIN
    int etrnrelay = 1;     // an ETRN is passed on to the etrn_relay hosts (0 after ETRNX)
    int checking = 0;      // a password check waits for its answer; a reset ends the wait
    bool operator==(const ChanAuth&) const = default;
};

// What one message transaction creates, MAIL to the end of the message.
struct ChanTxn {
    std::string revpath;     // the reverse path of MAIL, in angle brackets
    int bitflags = 0;        // MAIL parameters (MAIL_BODY8BIT ..., fwddata.h)
    std::string envid;       // ENVID of MAIL
    std::string footer;      // footer file chosen at MAIL
    int ctstate = 0;         // the message counts as open in the statistics
    int mailaction = 0;      // bad_mail action: 1 reject, 2 vanish
    int domvscanskip = 0;    // domain rule of virus scanning, set at MAIL
    int gotvscan = 0;        // virus scanning requested for the message
    fwdchain fwdfirst;       // the recipients, newest first
    extrcpt e_rcpt;          // DSN parameters of the RCPT being processed
    int rcpts = 0;           // local recipients
    int remrcpts = 0;        // remote recipients
    int rcptaction = 0;      // bad_rcpt action: 1 reject, 2 vanish
    int nusers = 0;          // resolution steps of the current RCPT started ...
    int upto = 0;            // ... and completed
    int goodusers = 0;       // resolution steps that found a recipient
    int hackchan = 0;        // a recipient was accepted through an alias
    int authauto = 0;        // the current RCPT is resolved by the lookups
    std::string curruser;    // user of the RCPT being resolved
    std::string fallback;    // fallback list of the current RCPT
    std::string domdrop;     // drop path of the current recipient's domain
    datalist_head userfwds;  // forward files already processed
    int usrfwdlvl = 0;       // depth of the forward files being read
    int filterusrs = 0;      // filter bits gathered over the recipients
    int nomaxsize = 1;       // every recipient is exempt from the size limit
    qn::MonFile f;           // the open message file of DATA
    int processing = 0;      // the accepted message is in the content pipeline
                             // and delivery; the channel is paused until the end
    uint32_t procgen = 0;    // the channel generation the pipeline was started for
    bool operator==(const ChanTxn&) const = default;
};

// What reading one message creates.
struct ChanContent {
    int rcvd = 0;             // "Received:" header lines
    int gothdr = 0;           // 0 in the header section, 1 in the body
    int gotxr = 0;            // the data holds an "X-Rcpt-To:" header
    int gotrbl = 0;           // the data holds the blocklist header line
    int takedata = 1;         // 0: further data lines are ignored
    int failed = 0;           // message-file write state
    int msgsize = 0;          // bytes in the message file at the end of DATA
    long long stored = 0;     // bytes written to the message file so far
    long long databytes = 0;  // bytes of the data as sent (each line with CR LF)
    bool midline = false;     // the last line stored is a cut body line whose rest follows
    int toobig = 0;           // the message passed its size limit; refused at the end
    size_t shuntbytes = 0;    // characters held in shunthdrs
    int nshunt = 0;           // lines held in shunthdrs
    std::string hdr_subject, hdr_date, hdr_from, hdr_retpath;
    std::string msgid;
    datalist_head shunthdrs;  // captured header lines
    int filterhit = 0;        // filter-file result: rule number, negative rejects
    char filterdat[kFilterDatMax + 1] = "";
    MimeState mime;  // the MIME and uudecode scanner's state (filter/filter.h)
    bool operator==(const ChanContent&) const = default;
};

// One kept work file: its descriptor stays open across the channel's
// messages and connections, so that a message neither opens nor closes it,
// and its length is known without asking the kernel.
struct WorkFile {
    int fd = -1;        // read and write; -1 none
    long long len = 0;  // what the file holds (kLenUnknown: as much as any)
};
constexpr long long kLenUnknown = 1LL << 62;

// The channel's work files and the message being written to the first.
// Lives with the record, apart from the transaction: a reset ends the
// writing, never the files (chan_clear, chan_rset say what becomes of them).
struct ChanWork {
    // "m_%d.old", and also "m_%d.tmp" while a message uses it.
    WorkFile msg;
    WorkFile env;          // "m_%d.env"
    bool inuse = false;    // a message uses msg, from DATA until its end
    bool writing = false;  // the message goes to msg through out (cmd_data)
    long long off = 0;     // bytes of it handed to the kernel
    std::string out;       // written, not yet handed over
    // The message file is as the end of data left it: no outside program
    // has had its name since (delivery reads it through msg.fd then).
    bool intact = false;
    bool lent = false;   // delivery reads the message through msg.fd
    bool named = false;  // outside programs had the names: the descriptors go at the end
    // The kept descriptors of msg and env while the disk workers cut their
    // files to nothing (-1: no cut under way); msg and env have none then.
    // The answer puts them back, or gives them up with the file.
    int cutmsg = -1;
    int cutenv = -1;
    bool cutwait = false;  // DATA waits, paused, for the cuts to be back
};

struct CChan {
    CmdState state = C_CLOSED;
    unsigned workfiles = 0;  // WF_ bits: work files the channel made
    ChanWork work;
    ChanSession sess;
    ChanAuth auth;
    ChanTxn txn;
    ChanContent content;
};
using Chan = CChan;

// The record of channel c, nullptr before its first connection.
CChan* chan_get(int c);
// The record of channel c, allocated (fresh) when it has none yet.
CChan& chan_alloc(int c);

void chan_init(int c);
void chan_clear(int c, int endofdata, int line);
// Ends the message transaction for RSET: closes the message file, removes
// the message and envelope files the channel made (its side files wait for
// the next reset), removes the extracted files without logging, and starts
// fresh transaction and content parts.
void chan_rset(int c);
// Records that channel c made the work files of the WF_ bits, so that the
// next reset removes them.
void chan_madefile(int c, unsigned which);
// The work files of a message that ended: the side files are removed, the
// message file waits as "m_%d.old" and the envelope under its name for the
// channel's next message, until the connection's end removes them.  The
// start-up scrub removes both names, so a file of a finished message is
// never taken for an unfinished one.
void chan_retirefiles(int c);
// "%sm_%d.old" in work_path: the message file between two messages.
std::string chan_oldfile(int c);
// The name of channel c's message file ("m_%d.tmp"), for a reader that
// opens it by name or hands it to a program that may change or replace the
// file: the channel's descriptors are no longer trusted for the message
// (delivery opens it by name, and the next message cuts the kept file
// whole).
std::string chan_msgpath(int c);
// The kept descriptor of channel c's message file and its length, when the
// message delivery is handed is still the one the end of data wrote there
// (fd -1 otherwise: the reader opens the file by its name).  The channel
// keeps the descriptor; chan_takemsgfd hands it over.
WorkFile chan_msgfile(int c);
// Gives the kept descriptor fd of the message file (one chan_msgfile lent)
// to the caller, which closes it: a delivery that outlives its transaction
// keeps reading the message while the channel makes itself a new file.
// false when fd is not the channel's.
bool chan_takemsgfd(int c, int fd);
// The work files channel c kept are still being emptied for its next
// connection: true, and the channel is paused until they are, when DATA is
// run again (DATA calls this first; whatever writes the files comes after
// it).  false while nothing is being emptied.
bool chan_waitcut(int c);
int cmd_doneuserfwd(int c, const char* name);

// Frees every record; for tests.
void chans_reset_for_test();

}  // namespace mta
