// filter_internal.h - the content filter's records, for its own units and
// the tests.
#pragma once

#include <array>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "quarnmta/filter/filter.h"

namespace mta {

// --- the MIME scanner -----------------------------------------------------------
constexpr int kMimeParts = 100;           // parts followed per multipart
constexpr int kMimeDepthMax = 100;        // nested multiparts followed
constexpr int kMimePartsTotal = 10000;    // part boundaries followed per message
constexpr int kMimeRecordsMax = 1000;     // nested multiparts followed per message
constexpr size_t kMimeDecodeMax = 1000;   // decoded bytes per line
constexpr size_t kMimeNameMax = 150;      // characters of a whole-message attachment name
constexpr size_t kMimeFileNameMax = 249;  // characters of an extraction file's name

constexpr size_t kMimeFieldMax = 65536;  // characters of one header field collected

// Decoding of a part.
constexpr int MD_NONE = 0, MD_BASE64 = 1, MD_PLAIN = 2, MD_UUE = 3, MD_QP = 4;
// Kinds of the open extraction beside the part decodings: a uuencoded file
// in lines of their own, and a message that is one attachment.
constexpr int OX_UU = 5, OX_WHOLE = 6;
constexpr int MS_CLOSED = 4096;  // substate: the end boundary was seen

// One part of a multipart level.
struct MimePart {
    int type = 0;      // bit 0 text/*, bit 1 text/htm*
    std::string name;  // its file name, "" until found
    mimetree child;    // its nested multipart
};

// One multipart level; its parts are kept as they come, so a level costs
// what its parts need.
struct mimeinfo {
    int mimeuustate = 0;  // x-uue part: 0 before "begin ", 1 decoding, 2 after "end"
    int substate = 0;     // 0 none, 1 untracked header, 2 Content-Type, 4 Content-Disposition,
                          // MS_CLOSED
    int inbody = 0;       // 1 after the blank line that ends the part's header
    int parts = 0;        // boundaries seen; the current part is parts-1
    int bytes = 0;        // bytes decoded from the current part
    int mimedecode = MD_NONE;
    int footerstate = 0;         // 0 no footer, 1 to be placed, 2 placed or no longer possible
    int altern = 0;              // multipart/alternative
    int inchild = -1;            // part whose nested multipart is being read
    std::string sep;             // the boundary
    std::vector<MimePart> part;  // parts seen so far (at most kMimeParts)
};
mimeinfo* mime_alloc();
// 0 when the line the scanner has just taken lies in a part the body rules
// of the filter file skip (an attachment, a part that is not text).
int mime_bodyrules(int c);
// What the checks after the end of data must know of the message: a part
// the virus checks should see could not be extracted, a part's names may
// have escaped the attachment rules.
int mime_unextracted(int c);
int mime_unnamed(int c);
// Part idx of r (0 to kMimeParts - 1), made when not seen yet.
MimePart& mime_part(mimeinfo& r, int idx);
// The nested multipart of part idx, nullptr none.
mimeinfo* mime_child(const mimeinfo& r, int idx);

// --- the fingerprint cache ------------------------------------------------------
constexpr size_t kFpCacheMax = 20000;  // entries; the oldest go first
void cmd_store_fp(long long time, const std::string& print, const std::string& name, int size);
void cmd_flag_fp(const std::string& print, const std::string& name, int size);
int cmd_check_fp(const std::string& print, const std::string& name, int size);
size_t fp_count();

// --- the filter file ------------------------------------------------------------
constexpr size_t kFilterLineMax = 65536;  // a longer line is not a rule
constexpr int kHeaderChains = 256;
constexpr int kBodyChains = 5000;
constexpr int kListMax = 500;  // rules shown by one listing

struct filter {
    int accept = 0;
    int num = 0;
    int nc = 0;
    int len = 0;
    std::string part;  // header name ending in ':', empty for body rules
    std::string rule;
};
struct attachmentfilter {
    std::string string;
    int nocase = 0;
    int rulenum = 0;
    int accept = 0;
};
int filter_read(const char* path);
void filter_free();
// The signed number of the best rule that the line hits, 0 none; desc gets
// its description.
int filter_checkline(std::string_view line, int body, std::string* desc);
int body_hash(unsigned char b0, unsigned char b1, unsigned char b2);
// Rules loaded (header, body, attachment).
int filter_count();
// 1 when the filter file holds attachment rules.
int filter_attachrules();

// --- the pipeline ---------------------------------------------------------------
// Temporary failures where a checker cannot do its work.
constexpr const char* kTempProcessor =
    "451 Message processor unavailable. Please try again later\r\n";
constexpr const char* kTempRobot = "470 Attempted virus scan failed. Please try again later\r\n";
constexpr const char* kTempExternal =
    "451 Message could not be handed to the content checker. Please try again later\r\n";
constexpr const char* kTempScanner =
    "451 Virus scanner could not be run. Please try again later\r\n";
constexpr const char* kTempScanFailed = "451 Virus scan failed. Please try again later\r\n";
constexpr const char* kTempUnscanned =
    "451 Message could not be scanned whole. Please try again later\r\n";

// --- the virus robot ------------------------------------------------------------
constexpr int kRobotLineMax = 4095;
constexpr int kRobotTimeouts = 5;       // time-outs in a row before a restart
constexpr int kRobotRespawnSecs = 5;    // between tries to start a robot that failed
constexpr int kRobotLinesPerPass = 64;  // answers taken in one pass
struct VrobotView {
    bool configured = false;  // virus_robot names a command
    int pid = 0;
    unsigned tophandle = 0;
    int timeouts = 0;
    long long lastread = 0;
    int jobs = 0;
    int unsent = 0;  // requests waiting for a robot
};
VrobotView vrobot_view();
void vrobot_reset_for_test();

// --- external checks ------------------------------------------------------------
constexpr int kExternPollSecs = 2;
constexpr size_t kSideLineMax = 1000;
int extern_count();
void extern_reset_for_test();
// The side file of channel c's message file with that extension.
std::string side_file(int c, const char* ext);

// Test seams of the pipeline.
void pipeline_reset_for_test();

}  // namespace mta
