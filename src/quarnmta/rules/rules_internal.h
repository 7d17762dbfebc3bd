// rules_internal.h - the rule engine's records and the calls between its
// files (reader and compiler, decoded copy, message analysis, built-ins,
// fast patterns and flag expressions, interpreter, spam score and rewrite),
// which the unit tests and the fuzz targets also reach.
//
// A compiled program (FPROG) owns its statements, name tables, fast
// patterns and flag-expression cache; it is built by dfilter_compile and
// released by destroying it.  The state of the current run and the engine's
// outputs live in one DfState (df()), so tests can reset it.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarnmta/fwddata.h"
#include "quarnmta/rules/rules.h"
#include "quarnmta/rules/rx.h"
#include "shared/text.h"

namespace mta {

// --- limits of the rules file and of a run -------------------------------------
constexpr size_t kStmtMax = 9999;        // characters of one statement
constexpr size_t kPhysLineMax = 9998;    // characters of one physical line read
constexpr int kTokensMax = 999;          // tokens of one statement
constexpr size_t kTokenTextMax = 10000;  // characters of a token made by joins
constexpr size_t kExcerpt = 100;         // characters of a statement kept as src
constexpr int kIncludeMax = 10;          // files suspended under the one being read
constexpr size_t kNameMax = 100;         // characters of a header or flag name
constexpr int kHeadersMax = 100;
constexpr int kFlagsMax = 300;
constexpr int kNameReserve = 10;    // slots kept for the names the engine registers
constexpr size_t kMsgRead = 99999;  // bytes of the message file read
constexpr size_t kMsgCut = 90000;   // bytes of it the rules see
constexpr size_t kDecRoom = 99989;  // decoded copy: no line is written past this
constexpr size_t kDecStop = 50000;  // decoded copy: a depth stops once past this
constexpr size_t kDecBuf = 100000;
constexpr int kDepthMax = 10;          // nesting levels of the decoded copy
constexpr size_t kBoundaryMax = 120;   // characters of a boundary
constexpr size_t kGetlineMax = 9899;   // characters of a line of the message text
constexpr size_t kPartHdrMax = 9997;   // characters of a collected part header
constexpr size_t kB64LineOut = 10000;  // bytes decoded from one line
constexpr size_t kUrlMax = 1000;       // characters of one address
constexpr size_t kUrlListStop = 5000;  // the scan stops once the list is longer
constexpr size_t kHeadMax = 3200;      // characters of the head text
constexpr int kAddedMax = 90;          // added header lines
constexpr int kFastBuckets = 1000;
constexpr size_t kFastWindow = 100;
constexpr size_t kRexpsMax = 10000;  // records of the rexpstore store
constexpr size_t kOutMax = 5000;     // characters of one engine message
// Processor time one message may take in the rules (analysis, fast
// patterns, every statement, every recipient), in microseconds.
constexpr long long kRulesBudgetUs = 8000;

// --- codes -------------------------------------------------------------------------
enum Action {
    A_NULL = 0,
    A_ACCEPT,
    A_REJECT,
    A_THEN,
    A_ELSE,
    A_END,
    A_SETFLAG,
    A_CLEARFLAG,
    A_PRINT,
    A_SET,
    A_ADD,
    A_SUB,
    A_SCORE_ONE,
    A_SCORE_ALL,
    A_RECIPIENTS,
    A_RECIPIENTS_END,
    A_FORWARD,
    A_CALL,
    A_DROP,
    A_REDIRECT_CC,
    A_COUNT
};
extern const char* const actions[A_COUNT];

enum Binop { O_AND = 0, O_LESSTHAN = 1, O_GREATERTHAN = 2, O_EQUALS = 3 };
extern const char* const operators[4];

enum ExprType { ET_LBRACKET = 0, ET_RBRACKET, ET_OR, ET_AND, ET_FLAG, ET_NOT };

// --- the compiled program ----------------------------------------------------------
struct FPROG;

struct EXP {
    int fn = -1;         // row of flist
    int binop = O_AND;   // links it to the next expression
    int header = 0;      // header index, flag index, number or handle
    int isnot = 0;       // written with "!"
    std::string p2, p3;  // text arguments
    double score = 0;    // spamdetect's score
    rx_ptr pcreg;        // compiled regular expression
    rx_hints hints;      // its study data
    int srcline = 0;
};

struct LINE {
    int action = A_NULL;
    int lineno = 0;
    int p1 = 0;          // flag index of the flag actions
    int p2 = 0;          // number of set, add and sub
    std::string reason;  // text argument of the action
    std::string src;     // statement excerpt
    std::vector<EXP> elist;
};

struct FAST {
    std::string reg;
    double score = 0;
    int used = 0;
    std::string reason;
    int xflag = -1;
    rx_ptr pcreg;
    rx_hints hints;
    size_t len = 0;
};

struct expr_token {
    int type = ET_FLAG;
    int flag = 0;
};
struct expr_handle {
    std::string orig_expr;
    int n = 0;
    std::vector<expr_token> expr;
};

struct FPROG {
    std::string file;  // the rules file it was compiled from
    std::vector<LINE> lines;
    std::vector<std::string> headers;  // nheaders = headers.size()
    std::vector<std::string> flags;    // nflags = flags.size()
    // Buckets of fast patterns, each in the order added (the scan tries the
    // newest first).
    std::array<std::vector<FAST>, kFastBuckets> ftable;
    size_t nfast = 0;
    std::vector<expr_handle> expr_handles;  // in the order parsed
};
using fprog_ptr = std::unique_ptr<FPROG>;

// One row of the built-in table.
using fn_compile = int (*)(FPROG& prog, EXP& e, const std::string* args[4]);
using fn_run = int (*)(EXP& e);
struct FNS {
    const char* name;
    int narg;
    fn_compile compile;
    fn_run run;
};
extern const FNS flist[];
extern const int kFnCount;

// --- run state ----------------------------------------------------------------------
struct mf_counts {
    int comments = 0;
    int images = 0;
    int letters = 0;
    int caps = 0;
};

struct HdrVal {
    bool present = false;
    bool fake = false;     // a pseudo value: a view into the engine's buffers
    bool changed = false;  // replace() gave it a new value in this run
    std::string own;
    std::string_view view;
    std::string_view get() const { return fake ? view : std::string_view(own); }
};

struct SPAMLIST {
    float score = 0;
    std::string reason;
};

struct RexpRec {
    std::string id;
    std::string value;
    int count = 0;
};

struct DfState {
    dfilter_out emsg = nullptr;
    dfilter_out imsg = nullptr;
    int trace = 0;
    std::string error = "No Error";  // dfilter_error
    // When set, a compile opens only files below this directory (test runs).
    std::string confine;

    // The program running and the message analysis.
    FPROG* prog = nullptr;
    std::array<HdrVal, kHeadersMax> hdrs;
    std::vector<std::string> hdrs_add;
    std::string item_head;
    int item_ishtml = 0, item_isbinary = 0, item_isuuencoded = 0, item_istext = 0, item_isimage = 0,
        item_isbase64 = 0, item_isencodedurl = 0, item_isencodedtext = 0, item_isencodedhtml = 0;
    int nbin = 0;
    int item_lines = 0;
    int item_size = 0;
    std::string_view the_item;
    std::string msgbuf;  // the message text of the run
    std::string decbuf;  // the decoded copy (stripped after the URL scan)
    std::string urlbuf;  // the URL list
    mf_counts counts;
    int tophtml = 0, firsttext = 0;
    std::array<int, kFlagsMax> flags{};
    int recipient_idx = -1;                // header index of the pseudo header recipient
    int limit_logged = 0;                  // a pattern hit its limit in this run (logged once)
    long long budget_us = kRulesBudgetUs;  // the budget of a run (tests change it)

    // The interpreter.
    fwdchain* recips = nullptr;
    fwddata* cur = nullptr;
    std::string rtext;                // recipient text
    std::vector<std::string> copies;  // copy list, oldest first
    std::string bounce_reason;
    int drop = 0;
    std::string msgfile;
    std::vector<SPAMLIST> spam;  // oldest first

    // The store of rexpstore(), newest first, for the process's life.
    std::list<RexpRec> rexps;
    std::unordered_map<std::string, std::list<RexpRec>::iterator> rexps_index;

    // The server interface.
    fprog_ptr active;
    std::string active_name;
    std::string note_ip, note_sender;
    int test_chan = -1;
    std::vector<std::string> held;  // log lines written before the log opened
};
DfState& df();
// Releases everything and puts the defaults back; for tests.
void df_reset_for_test();

// The engine's outputs: the text is formatted here (at most kOutMax
// characters), then handed to the output as one "%s" argument.
void df_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void df_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void df_both(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same to the error output, only while tracing is on.
void df_tr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A header value as traces show it: 99 characters, CR and LF as ".".
std::string df_show(std::string_view v);
// Bounded "%.Ns" of a text in a format: the text cut to n characters.
std::string cut(std::string_view s, size_t n);
// The decimal value of the leading digits (and sign), clamped to int.
int df_atoi(std::string_view s);

// --- reader and compiler ----------------------------------------------------------
struct TokenArray {
    std::vector<std::string> tok;
    std::vector<int> quoted;
    int count() const { return static_cast<int>(tok.size()); }
    // The token at i, "(NULL_TOKEN)" past the end.
    const std::string& at(int i) const;
};
// -1 a quoted token lacks its closing quote, -2 more than kTokensMax tokens.
int df_token(std::string_view text, TokenArray& ta);
void df_var_replace(TokenArray& ta, int lineno);
int df_concat(TokenArray& ta);
fprog_ptr dfilter_compile(const std::string& file);
// 0 when path names an existing file below dir (links resolved), else the
// error number that refuses it (EACCES for a file elsewhere).
int df_confined(const std::string& path, const std::string& dir);
int df_header_findadd(FPROG& prog, std::string_view name);
int df_flag_findadd(FPROG& prog, std::string_view name);
// The same with the engine's own reserve: a name the engine registers at
// run time may take the last kNameReserve slots; -1 when the table is full.
int df_header_findadd_engine(FPROG& prog, std::string_view name);
int df_flag_findadd_engine(FPROG& prog, std::string_view name);

// --- decoded copy, HTML stripping, URL list --------------------------------------
struct DecodeCtx {
    std::string_view text;
    size_t pos = 0;
    std::string* out = nullptr;
    std::array<std::string, 20> bound;
    int tophtml = 0;
    int firsttext = 0;
};
// Reads the next line at ctx.pos; false at the end of the input.
bool df_getline(std::string_view text, size_t& pos, std::string& line);
void df_create_decoded(DecodeCtx& ctx, int depth, int level);
size_t df_strip_html(std::string& text, int tophtml, mf_counts& counts);
void mf_count_letters(std::string_view text, mf_counts& counts);
void df_scan_urls(std::string_view text, std::string& list);
void df_decode_url(std::string_view addr, std::string& out);

// --- message analysis --------------------------------------------------------------
void df_hdrs_process(std::string_view text);
std::string_view df_hdrs_get(int idx);
int df_hdrs_getlen(int idx);
int df_hdrs_exists(int idx);
int df_hdrs_set(int idx, std::string_view text);
void df_hdrs_add(std::string_view line);
void df_hdrs_free();
std::string df_get_addr(std::string_view text);
void df_cmpfromto();
int df_flag_get(int idx);

// --- built-ins, fast patterns, flag expressions ------------------------------------
int df_group_match(std::string_view patterns, std::string_view text);
int df_group_match_list(std::string_view patterns, std::string_view text);
std::string cleanstr(std::string_view text);
int mf_fast_hash(std::string_view text);
int mf_fast_add(FPROG& prog, double score, std::string_view pattern, std::string_view reason,
                const std::string* flag);
void mf_fast_clear(FPROG& prog);
int mf_fast_scan(FPROG& prog, std::string_view text);
bool parse_expr(FPROG& prog, std::string_view text, std::vector<expr_token>& out);
int check_expr(const std::vector<expr_token>& toks);
int df_expr_findadd(FPROG& prog, std::string_view text);
int df_expr_eval(int handle);
void rexps_clear();

// --- interpreter, spam score, rewrite, report --------------------------------------
int dfilter_do(int chan, FPROG& prog, const std::string& file, fwdchain& recips,
               std::string& reason);
int dfilter_runx(int chan, FPROG& prog, std::string_view text, size_t len, fwdchain& recips,
                 const std::string& file, std::string& reason);
void df_setflag(int idx, int v);
void df_addflag(int idx, int v);
void df_subflag(int idx, int v);
std::string df_fix_email(std::string_view addr);
void df_forward_cc_add(std::string_view addr);
void df_spamdetect(double score, std::string_view reason);
double df_spamdetect_do();
void df_spamdetect_free();
int df_rewrite_message();
int df_send_report(std::string_view to, std::string_view subject);
std::string file_work(std::string_view name);

}  // namespace mta
