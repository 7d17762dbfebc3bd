// qbtypes.h - the POP side's session record and the records of the
// per-user mailbox store.
//
// The POP3 server, the maintenance slave and the POP administration tool
// share these types.  The store of one user is a directory B (see
// store/idxfile.h) of bin data files holding the message bytes, a bin index
// ("bin.idx"), one message index per folder ("msg.idx", "fldrNNN.idx") and a
// folder list ("fldrs.idx").  The index records below are the exact on-disk
// layouts: 32-bit integers, in the byte order the file's version text says
// (store/idxfile.h converts), so they must never gain or lose a field.
//
// pop3chan ties one POP3 connection (or one slave request) to the user's
// store.  Every store routine takes the record and works only through it:
// names and paths, the open files of the store, the loaded indexes and the
// progress of multi-pass commands.  cmd_init_pchan (store/session.h) makes
// it fresh for a new session, closing whatever it still held.
//
// Text fields are std::string with the widths of the record named below:
// the store refuses (or cuts, where the text says so) anything longer, so a
// field never holds more than its limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/lock.h"

namespace store {

// --- limits of the store's files ----------------------------------------------
constexpr int kMaxMsgs = 100000;        // records of one message index
constexpr int kMaxBins = 100000;        // records of the bin index
constexpr int kMaxFolders = 10000;      // records of the folder list
constexpr int kFixBins = 1000;          // bins a rebuilt bin index covers (0..999)
constexpr long kBinFillMax = 1999999;   // a bin takes new messages up to this size
constexpr long kBinSwitch = 4000000;    // a burst leaves a bin past this size
constexpr long kMsgSizeMax = 99999999;  // the length line holds eight digits
constexpr int kFrameHead = 12;          // "<< %8ld\n"
constexpr int kFrameTail = 4;           // ">>\r\n"
constexpr int kFrame = kFrameHead + kFrameTail;
constexpr int kMaxSessions = 1024;  // session records of the POP3 server

// --- widths of the session record's texts (characters, terminator excluded)
constexpr std::size_t kUserMax = 79;
constexpr std::size_t kPswdMax = 39;
constexpr std::size_t kPathMax = 127;  // bindir_dir, drop_dir, maildir_dir, home_dir
constexpr std::size_t kCfolderMax = 31;
constexpr std::size_t kApopStampMax = 199;
constexpr std::size_t kDomainMax = 511;
constexpr std::size_t kFolderNameMax = 63;

// --- index records -------------------------------------------------------------
constexpr char kIdxVersion[] = "1.0";  // message and bin indexes
constexpr char kFldVersion[] = "1.1";  // folder list

struct msghdr {
    char ffvrsn[8] = {};  // "1.0" or "N1.0" (network order)
    std::int32_t nmsgs = 0;
    std::int32_t hna = 0;
};

struct msgrec {
    std::int32_t offset = 0;     // first byte of the message in its bin
    std::int32_t uidl = 0;       // of the X-UIDL value, from the message's start; 0 none
    std::int32_t size = 0;       // message bytes in the bin
    std::int32_t nlines = 0;     // body lines
    std::int32_t hdrlines = 0;   // header lines
    std::int32_t read = 0;       // retrieved, or marked read
    std::int32_t deleted = 0;    // 0 present, 1 deleted, -1 moved to another folder
    std::int32_t s_read = 0;     // read as stored
    std::int32_t s_deleted = 0;  // deleted as stored
    std::int32_t hdrsize = 0;    // octets as sent, see store/wire.h; 0 not known
    std::int32_t bin = 0;        // bin file number
};

struct binhdr {
    char ffvrsn[8] = {};
    std::int32_t nbins = 0;
};

struct binrec {
    std::int32_t nmsgs = 0;  // messages still referenced (moved ones included)
    std::int32_t fsize = 0;  // bytes of the bin file
    std::int32_t used = 0;   // framed bytes of messages not deleted
};

struct fldhdr {
    char ffvrsn[8] = {};
    std::int32_t nfldrs = 0;
};

struct fldrec {
    char name[64] = {};  // "" marks a free slot; record 0 is "IN BOX"
    std::int32_t whatsit = 0;
};

static_assert(sizeof(msghdr) == 16 && sizeof(msgrec) == 44, "message index layout");
static_assert(sizeof(binhdr) == 12 && sizeof(binrec) == 12, "bin index layout");
static_assert(sizeof(fldhdr) == 12 && sizeof(fldrec) == 68, "folder list layout");

// --- an owned stream ------------------------------------------------------------

// Owns one stdio stream: closed when replaced, reset or destroyed, so a
// record's files never leak on an error path.
class File {
  public:
    File() = default;
    explicit File(std::FILE* f) : f_(f) {}
    File(File&& o) noexcept : f_(o.release()) {}
    File& operator=(File&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // 0, or EOF when the close reported a failure (a write that did not land).
    int close() {
        int r = 0;
        if (f_) r = std::fclose(f_);
        f_ = nullptr;
        return r;
    }
    std::FILE* release() {
        std::FILE* f = f_;
        f_ = nullptr;
        return f;
    }
    void reset(std::FILE* f = nullptr) {
        close();
        f_ = f;
    }

  private:
    std::FILE* f_ = nullptr;
};

// --- the session record ------------------------------------------------------

enum class SessState { S_AUTH1, S_AUTH2, S_SLVWAIT, S_LCKWAIT, S_TRANS, S_UPDATE, S_IDLE };
using enum SessState;

// I_QUIT_UPDATE, I_IDLE and I_COMPACT carry no behaviour: reserved values.
enum class Incmd {
    I_RETR,
    I_PASS,
    I_QUIT_UPDATE,
    I_IDLE,
    I_COMPACT,
    I_BURST,
    I_NONE,
    I_LIST,
    I_UIDL
};
using enum Incmd;

struct pop3chan {
    int slavechan = 0;
    SessState state = S_AUTH1;
    std::string user;          // as the store knows it (after virtual-domain mapping)
    std::string user_encoded;  // user with invalid_chars encoded: stem of B
    std::string pswd;
    std::string bindir_dir;  // parent of B when bins are not beside the drop file
    std::string drop_dir;    // stem D: the drop file is D + drop_ext
    std::string maildir_dir;
    std::string home_dir;
    Incmd incmd = I_NONE;
    int inmid = 0;
    int upto = 0;
    int nmsgs = 0;
    int sndlines = 0;
    int hna = 0;
    int s_hna = 0;
    // The loaded indexes.  A loaded index may hold no record, so "loaded"
    // is a flag of its own.
    std::vector<msgrec> msgs;
    std::vector<binrec> bins;
    bool msgs_loaded = false;
    bool bins_loaded = false;
    File mf;     // D.old, open between the drop check and the burst
    File midxf;  // the message index while it is open
    File bidxf;  // the bin index while it is open
    File binf;   // the one open bin file (number cbin)
    int crlf_stored = 0;
    int inhdrs = 0;
    int nbins = 0;
    int cbin = 0;
    int authchan = 0;
    int uid = -1;  // -1 not set, 0 no ownership checks
    int gid = -1;
    int pwtime = 0;
    int msgs_sent = 0;
    int bytes_sent = 0;
    std::string cfolder = "msg.idx";
    int nfldrs = 0;
    std::vector<fldrec> fldrs;
    bool fldrs_loaded = false;
    int clean = 1;
    long long dropsize = 0;  // bytes of D.old to burst
    int maildir_msgs = 0;
    int token = 0;
    int drop_user = 0;
    int hbna = -1;  // highest bulletin delivered; -1: none in this session
    int mhbna = 0;
    int isapop = 0;
    std::string apop_stamp;
    int intop = 0;
    std::string domain;
    int did = 0;
    int corruption = 0;
    int allow_ssl = 0;
    int require_ssl = 0;
    int welcome_done = 0;
    // The drop file's dot-lock while the loop retries it pass by pass.
    qn::DotlockTry droplock;
    // The messages the update deletes (close1_midx): once the index without
    // them is in place their frames are marked dead, so that a conversion of
    // the bins back into the drop file never brings them back.
    std::vector<msgrec> dead;
};

}  // namespace store
