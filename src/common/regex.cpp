// regex.cpp - the POSIX-shaped regular-expression calls over PCRE2, with
// the limits every match runs under, and the self-test file.
//
// One compile context and one match context serve every pattern (the server
// is one thread); they are made at the first use and live with the process.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

#include <cstdlib>
#include <cstring>

namespace qn {

namespace {

pcre2_compile_context* compile_ctx() {
    // The lambda runs once, at the first compile, and the static keeps its result for later calls.
    // The null argument selects PCRE2's default memory handling.
    static pcre2_compile_context* ctx = [] {
        pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
        pcre2_set_parens_nest_limit(c, kRegexNestMax);
        pcre2_set_max_pattern_length(c, kRegexPatternMax);
        return c;
    }();
    return ctx;
}

pcre2_match_context* match_ctx() {
    static pcre2_match_context* ctx = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, kRegexMatchLimit);
        pcre2_set_depth_limit(c, kRegexDepthLimit);
        // This limit counts in kibibytes, so 20000 lets one match use roughly 20 MB for
        // backtracking.
        pcre2_set_heap_limit(c, kRegexHeapLimitKb);
        return c;
    }();
    return ctx;
}

std::string pcre_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "unknown error";
    return reinterpret_cast<const char*>(buf);
}

// A repetition count that is opened and never closed ("a{2", "a{2,5") would
// be taken as literal text by PCRE2; it is a mistake in a pattern, so it is
// refused.  Returns the offset of the '{', or npos.
size_t open_count(std::string_view p) {
    // One pass with a single state, inside a set or not: "a{2,5" gives offset 1, while "a{2}" and
    // "a{2,}" pass.
    bool in_set = false;
    for (size_t i = 0; i < p.size(); i++) {
        const char ch = p[i];
        // An escaped character is stepped over in a set as well as outside, so "\{2" is no count
        // and "\[" opens no set.
        if (ch == '\\') {
            i++;
            continue;
        }
        if (in_set) {
            if (ch == ']') in_set = false;
            continue;
        }
        if (ch == '[') {
            in_set = true;
            // A ']' right after "[" or "[^" belongs to the set.
            if (i + 1 < p.size() && p[i + 1] == '^') i++;
            // Without this step the set in "[]{2]" would seem to end at once and its "{2" would be
            // refused as an open count.
            if (i + 1 < p.size() && p[i + 1] == ']') i++;
            continue;
        }
        // A '{' with no digit behind it, as in "{x" or "{,3", is not judged here and goes to PCRE2
        // as it stands.
        if (ch != '{' || i + 1 >= p.size() || p[i + 1] < '0' || p[i + 1] > '9') continue;
        size_t j = i + 1;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') j++;
        if (j < p.size() && p[j] == ',') {
            j++;
            while (j < p.size() && p[j] >= '0' && p[j] <= '9') j++;
        }
        if (j >= p.size() || p[j] != '}') return i;
    }
    return std::string_view::npos;
}

}  // namespace

REGEX_T::~REGEX_T() { regfree(this); }

void regfree(REGEX_T* re) {
    if (!re) return;
    if (re->match) pcre2_match_data_free(re->match);
    if (re->code) pcre2_code_free(re->code);
    // The null pointers make a second call harmless, such as the destructor's after an explicit
    // regfree. The error text is left alone.
    re->match = nullptr;
    re->code = nullptr;
}

int regcomp(REGEX_T* re, const char* pattern, int flags) {
    if (!re) return 1;
    // The old pattern goes before any check, so after a refusal code is null and regexec answers 1
    // instead of matching with the earlier pattern.
    regfree(re);
    re->error.clear();
    re->limited = false;
    if (!pattern) {
        re->error = "No pattern";
        return 1;
    }
    const std::string_view p = pattern;
    if (p.size() > kRegexPatternMax) {
        re->error = "Pattern too long";
        return 1;
    }
    // The message quotes the pattern from the brace on: "a{2" gives "No right brace found {2".
    if (size_t at = open_count(p); at != std::string_view::npos) {
        re->error = "No right brace found " + std::string(p.substr(at));
        return 1;
    }
    // The NEVER options make PCRE2 refuse a pattern that tries to switch on UTF or Unicode
    // properties from within, or that uses \C, so matching stays bytewise.
    uint32_t options = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;
    if (flags & kRegexIcase) options |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE off = 0;
    re->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), options, &err, &off,
                             compile_ctx());
    if (!re->code) {
        if (err == PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP)
            re->error = "r_comp_all stack overflow";
        else
            re->error = pcre_message(err) + " at offset " + std::to_string(off);
        return 1;
    }
    // The match data is sized from the compiled pattern's groups, so it can only be made after the
    // compile and is replaced together with the code.
    re->match = pcre2_match_data_create_from_pattern(re->code, nullptr);
    if (!re->match) {
        // A pattern without match data must not stay behind, since regexec tests code alone before
        // it uses match.
        regfree(re);
        re->error = "No memory";
        return 1;
    }
    return 0;
}

int regexec(REGEX_T* re, std::string_view text) {
    if (!re || !re->code) return 1;
    re->limited = false;
    // The length is passed explicitly, so a zero byte inside the text does not end it. The search
    // starts at offset 0 and is not anchored.
    const int rc = pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, re->match, match_ctx());
    if (rc >= 0) return 0;
    if (rc == PCRE2_ERROR_NOMATCH) return 1;
    // Running into a limit and any other PCRE2 error both return 1 like a plain mismatch; limited
    // and the error prefix tell them apart.
    re->limited =
        rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
    re->error = (re->limited ? "Match given up: " : "Match failed: ") + pcre_message(rc);
    return 1;
}

int regexec(REGEX_T* re, const char* text) {
    return regexec(re, std::string_view(text ? text : ""));
}

size_t regerror(const REGEX_T* re, char* buf, size_t size) {
    const std::string& e = re ? re->error : std::string();
    if (buf && size > 0) {
        // One byte is kept for the terminator: a 10-character reason with size 5 copies 4
        // characters and returns 10, which shows the caller that it was cut.
        const size_t n = std::min(e.size(), size - 1);
        memcpy(buf, e.data(), n);
        buf[n] = 0;
    }
    return e.size();
}

int regex_selftest_stream(FILE* in, FILE* out) {
    if (!in) return -1;
    char* line = nullptr;
    size_t room = 0;
    ssize_t got;
    int result = 0;
    // getline reuses and enlarges the same buffer, so it is freed once after the loop, which the
    // break at a failure also reaches.
    while ((got = getline(&line, &room, in)) >= 0) {
        std::string_view l(line, static_cast<size_t>(got));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        if (l.size() > kRegexSelfTestLine) continue;
        // The first and last '%' delimit the text, so the text may contain '%' but the pattern may
        // not: "a+%b%aa%true" tests "a+" against "b%aa".
        const size_t first = l.find('%'), last = l.rfind('%');
        if (first == std::string_view::npos || first == last) continue;
        const std::string_view word = l.substr(last + 1);
        if (word != "true" && word != "false") continue;
        const std::string pattern(l.substr(0, first));
        const std::string_view text = l.substr(first + 1, last - first - 1);
        REGEX_T re;
        // A pattern that regcomp refuses counts as not matched, so a line ending in "false" also
        // passes when its pattern does not compile.
        const bool matched = regcomp(&re, pattern.c_str(), 0) == 0 && regexec(&re, text) == 0;
        if (out) fputs(matched ? "Matched ok\n" : "Didn't match\n", out);
        if (matched != (word == "true")) {
            if (out) fputs("----------------------------FAILED\n", out);
            result = 1;
            break;
        }
    }
    free(line);
    return result;
}

int regex_selftest(const char* path, FILE* out) {
    FILE* in = path ? fopen(path, "re") : nullptr;
    if (!in) return -1;
    const int r = regex_selftest_stream(in, out);
    fclose(in);
    return r;
}

}  // namespace qn
