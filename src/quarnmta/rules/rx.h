// rx.h - the rule engine's regular expressions: PCRE2 behind the three calls
// the engine was written against (compile, study, exec).
//
// Every pattern of a rules file is compiled once (pcre_compile), studied
// once (pcre_study: JIT compilation where the platform has it) and run with
// pcre_exec over header values, the decoded copy and its windows.  The
// patterns and the texts both come from outside (a rules file, a received
// message), so every run carries a match limit and a depth limit: one
// pattern on hostile text cannot hold the loop.  A run that hits a limit
// counts as no match and is logged once per run through the handler the
// engine installs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mta {

// The options the engine uses, with the old library's names.
constexpr unsigned PCRE_CASELESS = 0x00000008u;   // PCRE2_CASELESS
constexpr unsigned PCRE_MULTILINE = 0x00000400u;  // PCRE2_MULTILINE
constexpr unsigned PCRE_EXTENDED = 0x00000080u;   // PCRE2_EXTENDED

// Bounds of one run.  The match limit counts the calls of the matcher's
// inner loop (the library's default is ten million, seconds on bad input);
// the depth limit bounds the backtracking memory.
constexpr unsigned long kRxMatchLimit = 200000;
constexpr unsigned long kRxDepthLimit = 5000;
constexpr int kRxOvector = 99;  // integers of the old result vector (33 pairs)

// Results of pcre_exec beyond the number of pairs.
constexpr int PCRE_ERROR_NOMATCH = -1;
constexpr int PCRE_ERROR_LIMIT = -8;    // match or depth limit reached
constexpr int PCRE_ERROR_BUDGET = -98;  // the budget of the run is spent (see below)

struct rx_code;   // one compiled pattern
struct rx_study;  // its study data (JIT code), or none

struct rx_code_free {
    void operator()(rx_code* re) const;
};
struct rx_study_free {
    void operator()(rx_study* st) const;
};
using rx_ptr = std::unique_ptr<rx_code, rx_code_free>;
using rx_hints = std::unique_ptr<rx_study, rx_study_free>;

// Compiles pattern with the options (PCRE_ bits above).  On failure no
// pattern, with the library's error text and the offset of the error.
rx_ptr pcre_compile(std::string_view pattern, unsigned options, std::string* error, int* erroffset);

// Studies a compiled pattern: no study data when there is nothing to gain
// or it failed (error then holds the text, and the caller drops the data).
rx_hints pcre_study(const rx_code* re, std::string* error);

// Searches subject[offset, len) with the compiled pattern.  0 or more on a
// match (ovector holds the first pairs of offsets when given, its first two
// entries the whole match), PCRE_ERROR_NOMATCH, PCRE_ERROR_LIMIT, or another
// negative error.
int pcre_exec(const rx_code* re, const rx_study* hints, const char* subject, size_t len,
              size_t offset, int* ovector, int ovecsize);

// The handler told about a run that hit a limit (the pattern's first
// characters); none installed means nothing is logged.
using rx_limit_fn = void (*)(const char* pattern);
void rx_set_limit_handler(rx_limit_fn fn);

// The budget of one message.  The match limit holds for each start
// position, so a pattern that stays under it everywhere can still take a
// second over a long text.  While a budget runs, every search goes through
// the text in windows of start positions (PCRE2's offset limit) and the
// processor time the process has used since the start is checked after
// each: once it passes the budget, every further search answers
// PCRE_ERROR_BUDGET at once.  The windows grow while they are cheap and
// shrink while they are dear, so a normal pattern costs a few calls per
// text and a dear one overshoots the budget by a short window at most.
void rx_budget_start(long long microseconds);
void rx_budget_stop();
// True once the budget that runs is spent (false without one).
bool rx_budget_spent();

}  // namespace mta
