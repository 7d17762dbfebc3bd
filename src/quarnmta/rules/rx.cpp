// rx.cpp - PCRE2 behind the rule engine's compile, study and exec calls.
//
// One match context carries the limits of every run; one match-data block
// of 33 pairs serves every run (the process is single-threaded and a run
// never nests inside another).  Study is JIT compilation: a pattern the JIT
// cannot take runs interpreted, with the same results and limits.
//
// The budget counts processor time, which other programs on the machine do
// not use up; reading that clock is a system call, so the cheap monotonic
// clock (never less than the processor time used) is read after each call
// and the processor clock only once the monotonic one says the budget may
// be spent.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quarnmta/rules/rx.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>

namespace mta {

static_assert(PCRE_CASELESS == PCRE2_CASELESS);
static_assert(PCRE_MULTILINE == PCRE2_MULTILINE);
static_assert(PCRE_EXTENDED == PCRE2_EXTENDED);

struct rx_code {
    pcre2_code* code = nullptr;
    std::string pattern;  // first characters, for the limit log line
};
struct rx_study {
    bool jit = false;
};

void rx_code_free::operator()(rx_code* re) const {
    if (!re) return;
    pcre2_code_free(re->code);
    delete re;
}
void rx_study_free::operator()(rx_study* st) const { delete st; }

namespace {

constexpr size_t kWindowFirst = 64;          // start positions of a search's first window
constexpr size_t kWindowMax = 1u << 20;      // and of its widest
constexpr long long kWindowCheapNs = 20000;  // a window this quick doubles the next
constexpr long long kWindowDearNs = 200000;  // one this slow halves it

struct RxBudget {
    bool on = false;
    bool spent = false;
    long long limit = 0;  // nanoseconds of processor time
    long long cpu0 = 0;
    long long recheck = 0;  // monotonic time before which it cannot be spent
};

struct RxUnit {
    pcre2_match_context* mctx = nullptr;
    pcre2_match_data* md = nullptr;
    pcre2_jit_stack* jstack = nullptr;
    rx_limit_fn on_limit = nullptr;
    RxBudget budget;
};
RxUnit& U() {
    static RxUnit u;
    return u;
}

bool ready() {
    RxUnit& u = U();
    if (!u.mctx) {
        u.mctx = pcre2_match_context_create(nullptr);
        if (!u.mctx) return false;
        pcre2_set_match_limit(u.mctx, kRxMatchLimit);
        pcre2_set_depth_limit(u.mctx, kRxDepthLimit);
        // The JIT's own stack grows to a bounded size; past it the run
        // fails like one over its limit.
        u.jstack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (u.jstack) pcre2_jit_stack_assign(u.mctx, nullptr, u.jstack);
    }
    if (!u.md) u.md = pcre2_match_data_create(kRxOvector / 3, nullptr);
    return u.md != nullptr;
}

long long clock_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool spent_at(RxBudget& b, long long now) {
    if (b.spent) return true;
    if (now < b.recheck) return false;
    const long long used = clock_ns(CLOCK_THREAD_CPUTIME_ID) - b.cpu0;
    if (used >= b.limit) {
        b.spent = true;
        return true;
    }
    // Time the process did not run in does not count.
    b.recheck = now + (b.limit - used);
    return false;
}

// One search: a whole call without a budget, windows of start positions
// with one.  A text shorter than the first window is one call.
int search(const rx_code* re, PCRE2_SPTR s, size_t len, size_t offset) {
    RxUnit& u = U();
    RxBudget& b = u.budget;
    if (!b.on) return pcre2_match(re->code, s, len, offset, 0, u.md, u.mctx);
    if (b.spent) return PCRE_ERROR_BUDGET;
    size_t window = kWindowFirst;
    size_t start = offset;
    bool limited = false;
    int rc = PCRE2_ERROR_NOMATCH;
    // The windows adapt to what they cost; a search of one window needs
    // only the reading after it.
    long long before = len - start < window ? 0 : clock_ns(CLOCK_MONOTONIC);
    for (;;) {
        const bool last = len - start < window;
        if (!last) {
            pcre2_set_offset_limit(u.mctx, start + window - 1);
            limited = true;
        } else if (limited) {
            pcre2_set_offset_limit(u.mctx, PCRE2_UNSET);
            limited = false;
        }
        rc = pcre2_match(re->code, s, len, start, 0, u.md, u.mctx);
        const long long now = clock_ns(CLOCK_MONOTONIC);
        if (spent_at(b, now)) {
            // A match found is a match; a search cut short found nothing
            // and says so.
            if (rc == PCRE2_ERROR_NOMATCH) rc = PCRE_ERROR_BUDGET;
            break;
        }
        if (rc != PCRE2_ERROR_NOMATCH || last) break;
        start += window;
        if (now - before < kWindowCheapNs && window < kWindowMax)
            window *= 2;
        else if (now - before > kWindowDearNs && window > 1)
            window /= 2;
        before = now;
    }
    if (limited) pcre2_set_offset_limit(u.mctx, PCRE2_UNSET);
    return rc;
}

}  // namespace

void rx_budget_start(long long microseconds) {
    RxBudget& b = U().budget;
    b.on = true;
    b.spent = false;
    b.limit = microseconds * 1000;
    b.cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    b.recheck = clock_ns(CLOCK_MONOTONIC) + b.limit;
}

void rx_budget_stop() { U().budget.on = false; }

bool rx_budget_spent() {
    RxBudget& b = U().budget;
    return b.on && spent_at(b, clock_ns(CLOCK_MONOTONIC));
}

rx_ptr pcre_compile(std::string_view pattern, unsigned options, std::string* error,
                    int* erroffset) {
    int code = 0;
    PCRE2_SIZE off = 0;
    // The offset limit lets a search go through the text in windows.
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options | PCRE2_USE_OFFSET_LIMIT, &code, &off, nullptr);
    if (!c) {
        if (error) {
            PCRE2_UCHAR buf[256];
            if (pcre2_get_error_message(code, buf, sizeof buf) < 0) buf[0] = 0;
            *error = reinterpret_cast<const char*>(buf);
        }
        if (erroffset) *erroffset = static_cast<int>(std::min<PCRE2_SIZE>(off, 1000000));
        return nullptr;
    }
    rx_ptr re(new rx_code);
    re->code = c;
    re->pattern.assign(pattern.substr(0, 40));
    return re;
}

rx_hints pcre_study(const rx_code* re, std::string* error) {
    if (!re || !re->code) return nullptr;
    const int rc = pcre2_jit_compile(re->code, PCRE2_JIT_COMPLETE);
    if (rc != 0) {
        // No JIT here (or not for this pattern): the interpreter serves.
        if (error && rc != PCRE2_ERROR_JIT_BADOPTION) {
            PCRE2_UCHAR buf[256];
            if (pcre2_get_error_message(rc, buf, sizeof buf) < 0) buf[0] = 0;
            *error = reinterpret_cast<const char*>(buf);
        }
        return nullptr;
    }
    rx_hints h(new rx_study);
    h->jit = true;
    return h;
}

int pcre_exec(const rx_code* re, const rx_study* hints, const char* subject, size_t len,
              size_t offset, int* ovector, int ovecsize) {
    if (!re || !re->code || !ready()) return PCRE_ERROR_NOMATCH;
    if (!subject) subject = "";
    if (offset > len) return PCRE_ERROR_NOMATCH;
    RxUnit& u = U();
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject);
    // pcre2_match runs the JIT code of a studied pattern itself.
    (void)hints;
    const int rc = search(re, s, len, offset);
    if (rc == PCRE_ERROR_BUDGET) return rc;
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return PCRE_ERROR_NOMATCH;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
        if (u.on_limit) u.on_limit(re->pattern.c_str());
        return PCRE_ERROR_LIMIT;
    }
    if (rc < 0) return rc;
    if (ovector && ovecsize >= 2) {
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(u.md);
        const int pairs = std::min<int>(static_cast<int>(pcre2_get_ovector_count(u.md)),
                                        ovecsize / 3 > 0 ? ovecsize / 3 : 1);
        for (int i = 0; i < pairs; i++) {
            ovector[2 * i] = v[2 * i] == PCRE2_UNSET ? -1 : static_cast<int>(v[2 * i]);
            ovector[2 * i + 1] = v[2 * i + 1] == PCRE2_UNSET ? -1 : static_cast<int>(v[2 * i + 1]);
        }
    }
    // As the old library: the number of pairs set, 0 when the vector was
    // too small for all of them; every caller only tests for 0 or more.
    return rc;
}

void rx_set_limit_handler(rx_limit_fn fn) { U().on_limit = fn; }

}  // namespace mta
