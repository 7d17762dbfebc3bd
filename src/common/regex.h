// regex.h - the regular-expression unit: POSIX-shaped calls over PCRE2.
//
// regcomp compiles a pattern into a REGEX_T, regexec tells whether it
// matches anywhere in a text, regerror copies out why the last call failed
// and regfree releases it (as does the REGEX_T's destructor).  The syntax is
// PCRE2's: literals, '.', sets with ranges and '^', anchors, groups, (?:...)
// and the look-ahead (?!...), alternatives, \s \S \w \W \d \D \b \B, \xhh,
// \r \n \t, the repetitions * + ? {n} {n,m}.  The text is bytes (no UTF).
//
// Patterns come from administrators, the texts they are matched against
// from outside (headers and lines of messages), so every match runs under
// limits: a pattern that would backtrack without end on some text gives up
// after kRegexMatchLimit steps and kRegexDepthLimit nesting and counts as no
// match (regerror says so).  Groups nest at most kRegexNestMax deep.
//
// Named inside qn, so the C library's POSIX calls of the same names stay
// apart.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

typedef struct pcre2_real_code_8 pcre2_code_8;
typedef struct pcre2_real_match_data_8 pcre2_match_data_8;

namespace qn {

constexpr int kRegexIcase = 2;  // regcomp flag: ignore case
constexpr unsigned kRegexMatchLimit = 1000000;
constexpr unsigned kRegexDepthLimit = 10000;
constexpr unsigned kRegexHeapLimitKb = 20000;  // backtracking memory
constexpr unsigned kRegexNestMax = 400;
constexpr size_t kRegexPatternMax = 4095;    // longest pattern compiled
constexpr size_t kRegexSelfTestLine = 4095;  // longest self-test line

struct REGEX_T {
    REGEX_T() = default;
    REGEX_T(const REGEX_T&) = delete;
    REGEX_T& operator=(const REGEX_T&) = delete;
    ~REGEX_T();

    pcre2_code_8* code = nullptr;
    pcre2_match_data_8* match = nullptr;
    std::string error;     // why the last regcomp or regexec failed
    bool limited = false;  // the last regexec gave up at a limit
};

// 0 compiled; 1 refused, with the reason kept for regerror.  flags: 0, or
// kRegexIcase.  An earlier pattern in re is freed first.
int regcomp(REGEX_T* re, const char* pattern, int flags);
// 0 when the pattern matches at some position of the text, else 1 (also
// for a pattern not compiled and for a match given up at a limit).
int regexec(REGEX_T* re, const char* text);
int regexec(REGEX_T* re, std::string_view text);
void regfree(REGEX_T* re);
// Copies the last reason (truncated, always terminated) into buf; the
// length of the whole reason.
size_t regerror(const REGEX_T* re, char* buf, size_t size);

// Runs the self-test file at path: lines of a pattern, '%', a text, '%' and
// "true" or "false".  Writes "Matched ok\n" or "Didn't match\n" for each
// line to out and, at the first result that differs from the line's word,
// "----------------------------FAILED\n" and stops.  0 when every line gave
// its expected result, 1 at a failure, -1 when the file cannot be read.
int regex_selftest(const char* path, FILE* out);
// The same over an open stream.
int regex_selftest_stream(FILE* in, FILE* out);

}  // namespace qn
