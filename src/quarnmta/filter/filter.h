// filter.h - what the SMTP server calls of its content filter.
//
// The content filter sees every message between its DATA lines and its
// hand-over to delivery:
//   mime.cpp        the MIME and uuencode scanner of the data lines, the
//                   extraction of attachments into files of their own with
//                   their fingerprints, and the fingerprint cache;
//   filterfile.cpp  the filter file of accept and reject patterns (header,
//                   body and attachment-name rules) and its listing;
//   pipeline.cpp    the checks after the end of data, in order: message
//                   processor, rule engine, spam-checker wrapper, virus
//                   robot, external checker or processor, then delivery;
//   vrobot.cpp      the long-running virus robot on two pipes;
//   external.cpp    the external checker and processor, which meet the
//                   server through side files of the message file;
//   virusnotice.cpp the notice to a sender whose attachment a checker took.
//
// The end of data refuses a banned attachment or a rejecting filter rule at
// once; otherwise the channel stays paused from the end of data to the final
// reply, and every stage that waits (for a child, the robot or a side file)
// is resumed from the loop's background pass.  The checks fail closed: a
// checker that cannot run or answer gives the message a temporary failure,
// never a pass.
#pragma once

#include <poll.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/monitor.h"
#include "quarnmta/datalist.h"

namespace mta {

struct mimeinfo;
struct datalist;
void mime_free(mimeinfo* tree);

// Owns the MIME tree of a message: freed with mime_free when it is reset,
// assigned over or destroyed.
struct mime_deleter {
    void operator()(mimeinfo* tree) const { mime_free(tree); }
};
using mimetree = std::unique_ptr<mimeinfo, mime_deleter>;

// The scanner's own state of one message beside the fields the command
// processor reads (kept in the channel's content part, reset with it).
struct MimeScan {
    // The piece being scanned: it continues a line cut at the reader's
    // bound, and it is cut itself (the line goes on in the next piece).
    bool cont = false, cut = false;
    // The extraction file being written (at most one at a time).
    int open = 0;               // kind of the open extraction, 0 none
    mimeinfo* owner = nullptr;  // the level whose part it is (parts only)
    datalist* entry = nullptr;  // its entry in attachedfiles, made with the file
    int bytes = 0;              // bytes written to it
    int uustate = 0;            // uuencoded parts: 0 before "begin", 1 decoding, 2 done
    bool midline = false;       // a plain copy's last piece goes on in the next one
    std::string carry;          // base64 characters of an unfinished quantum
    // The header field being collected (of the message or of a part) and
    // what the header block of the part being read has said so far.
    std::string field;
    bool fieldlong = false;
    int pdecode = 0;  // transfer encoding of the part
    int pdisp = 0;    // 0 no disposition, 1 inline, 2 attachment
    int ptype = 0;    // bit 0 text/*, bit 1 text/htm*, bit 2 multipart, bit 3 message/*
    std::string pname, pboundary;
    bool haveboundary = false;
    // Facts for the checks after the end of data.
    int unextracted = 0;      // a part the virus checks should see could not be extracted
    int unnamed = 0;          // a part's names may have escaped the attachment rules
    int uudecode = -1;        // the uudecode setting for the message, -1 not read yet
    int wholetype = 0;        // ptype of the message itself
    int wholedecode = 0;      // its transfer encoding
    bool wholetried = false;  // the whole-message file was tried (made or failed)
    bool operator==(const MimeScan&) const = default;
};

constexpr size_t kMimePrintMax = 16;  // bytes of mimeprint

// The MIME and uudecode state of one message: the scanner's (mime.cpp),
// with what the command processor and the checks after the end of data read
// of it.  The connection record's content part holds it and resets it whole
// with the message.
struct MimeState {
    mimetree mimeinfo;
    int mimestate = 0, mimewhole64 = 0, mimewholedisp = 0;
    std::string mimewholename;
    int mimealtern = 0, mimedisp = 0;
    int mimebadattach = -1;  // number of the matching attachment rule, -1 none
    qn::MonFile mimefile;    // attachment file being extracted
    std::string mimename;    // its name
    std::string mimepath;    // and its path, removed with the message
    std::string mimebuf;     // decoded bytes not yet written
    int mimecount = 0;       // extraction files made for the message (each name is its own)
    int mimeparts = 0;       // part boundaries of every level together
    int mimerecords = 0;     // nested multipart levels made
    int filter64 = -1;       // filter_base64 for the message, -1 not read yet
    int mimelimit = 0;       // the nesting or part bound was met (logged once)
    std::array<unsigned char, kMimePrintMax> mimeprint{};  // running fingerprint (HMAC-MD5 chain)
    datalist_head attachedfiles;                           // decoded attachment files
    int uudecoding = 0;
    std::string uuname;
    int uubytes = 0;
    qn::MonFile uufile;
    std::string uupath;  // the uudecode or whole-message file's path
    MimeScan mimescan;   // what only the scanner reads
    bool operator==(const MimeState&) const = default;
};

// --- start-up, reload and exit ------------------------------------------------
// Loads the filter file (nullptr or "": "/etc/qnfilter.txt"); reload 1 frees
// the rules held first.  1 when at least one rule was read; the result is
// also the switch of dospam().
// A file that does not exist means no rules (logged); one that exists but
// cannot be read keeps the rules in force (logged).
int filter_init(const char* path, int reload);
// Start-up loads the filter file before the log is open; this writes what
// the load said into the log once it is.
void filter_log_held();
// Starts the virus robot of virus_robot, replaces it when the command
// changed, stops it when there is none (start-up and reload).
void cmd_vrobot_start();
// SIGKILL to the robot at once and forget it: the exit paths and the crash
// dump (async-signal-safe).
void cmd_vrobot_kill();
// Empties the fingerprint cache when force is set or a day has passed
// since it was last emptied (housekeeping).
void cmd_clear_fp(int force);
// Frees the entries of the fingerprint cache, keeping the time of the last
// emptying (reload).
void cmd_free_fp();

// The switch dospam: 1 when the filter file holds rules (the result of the
// last filter_init), so that data lines go to cmd_filterline.
int dospam();

// --- per message, while the data comes ----------------------------------------
// Called by DATA for every data line before it is stored (body 0 for header
// lines and the empty line that ends them, 1 for body lines): the MIME
// tracker, which may place the footer inside a text part through
// cmd_addfooter; its result is not used.
int mime_checkline(int c, const char* line, int body);
// Decodes one body line of a message that is one attachment as a whole;
// with no line (nullptr) it closes and records the extracted file.
void mime_dumpline(int c, const char* line);
// The uuencode detector of body lines of messages without MIME structure:
// the names it finds go through the attachment rules, and with uudecode
// true the files are extracted.
void uu_checkline(int c, const char* line);
// Tells the scanner about the next line it gets: cont when it continues a
// line cut at the reader's bound (then it is never a boundary nor a
// header line), cut when the line goes on in the next piece.
void mime_linepiece(int c, bool cont, bool cut);
// The data has ended: every extraction still open is finished and recorded,
// so that it is scanned and removed with the message.
void mime_enddata(int c);
// Checks one data line (more than 2 characters) against the filter file and
// keeps the strongest hit in the channel's filterhit and filterdat.
void cmd_filterline(int c, const char* line);
void cmd_filterline(int c, std::string_view line);
// The description of an attachment rule, "(unknown)" for a number that
// names none; valid until the next call.
const char* cmd_attrulestring(int rule);
// The attachment rules applied to a part's name: a banned name sets the
// channel's mimebadattach to the rule's number.
void cmd_checkattachname(int c, std::string_view name);

// The directory an extracted attachment of that name is stored in (ending
// with '/', made when missing): 1, or 0 when no extraction rule selects it
// (dir then holds the work directory).
int mime_createpref(std::string& dir, std::string_view name);

// --- the checks after the end of data -----------------------------------------
// Starts the content pipeline of an accepted message whose channel is
// paused.  A step that refuses the message answers the client itself; when
// the message passes, the last step hands it on with cmd_msgdeliver
// (commands/data.h), which gives the final reply.
int cmd_msgprocess_throw(int c);
// The completion of the message processor (exit code).
void cmd_msgprocess_catch(int c, int code);
void cmd_spamassassin_throw(int c);
void cmd_spamassassin_catch(int c, int code);
// The virus robot stage and its result (nullptr: the robot was not asked).
void cmd_vrobot_throw(int c);
void cmd_vrobot_catch(int c, const char* result);
// What follows the virus robot: the external checks, then delivery.
void cmd_afterrobot(int c);

// Ends the pipeline of channel c with a reply of its own: the work files
// go, the failure reason is counted, the reply is written, the transaction
// ends and the channel is resumed.  refused counts the message as rejected.
void cmd_msgfinish(int c, const std::string& reply, const char* reason, bool refused);
// Hands the message of channel c to delivery ("250" follows from there).
void cmd_msgpass(int c);
// 1 while channel c waits in the pipeline for the message it was started
// for (the answers of children and robots check it).
int cmd_msgwaiting(int c);

// --- the background pass ------------------------------------------------------
void cmd_externcheck();
int cmd_externscrub(int c);
void cmd_vrobot_background();
void cmd_vrobot_scrub(int c);
// The robot's pipes that the loop waits for.
void cmd_vrobot_setfd(std::vector<pollfd>& fds);

// --- external checks ----------------------------------------------------------
// Writes the hand-off file with suffix ".vir", ".dmn" or ".dly" (hold: the
// time until which a ".dly" holds) and adds the check, for a channel that
// stays paused until the check ends: 1, or 0 with errno set when the file
// could not be made.
int cmd_externalise(int c, const char* suffix, long long hold);
// A scanner child of channel c has ended (its wait status).
void cmd_virusdone(int c, const std::string& file, int status);

// --- the virus warning notice -------------------------------------------------
// Decides whether the sender of channel c's message is told that the
// attachment was taken, and to which address; 0.
int cmd_virus_bounce(int c, const char* attachment);
// Builds the notice to dest and queues it; 0.
int cmd_virus_bounce_notpl(int c, const char* attachment, const std::string& dest);

// --- the control listing "filters" --------------------------------------------
// The lines of the listing, without line ends: a rule number shows that
// rule, any other argument is a wildcard over the patterns ("" all).
std::vector<std::string> filter_listing(std::string_view arg);
// Writes the listing to control channel c, each line ended by CR LF.
void show_filters(int c, const char* arg);

}  // namespace mta
