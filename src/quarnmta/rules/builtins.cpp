// builtins.cpp - the 37 built-in functions of the rule language (the table
// flist: name, argument count, compile routine, run routine), the group
// wildcard matching behind match(), matchall() and matchone(), the store
// behind rexpstore(), the fast pattern set and the flag expressions.
//
// A compile routine stores its arguments in the EXP (texts, a header or
// flag index, a compiled pattern) and answers 0 to refuse the expression;
// a run routine answers an integer and may have effects (copies, reports,
// scores, header changes).  Fast patterns and flag expressions belong to
// the program being compiled and go with it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/match.h"
#include "quarnmta/rules/rules_internal.h"
#include "shared/wildrep.h"

namespace mta {

namespace {

// --- compile routines ---------------------------------------------------------

int c_none(FPROG&, EXP&, const std::string**) { return 1; }
int c_refuse(FPROG&, EXP&, const std::string**) { return 0; }
// The header field is reused as a plain number here, while other compile routines put a header
// index, a flag index or an expression handle in it. A row of flist must therefore pair a run
// routine with a compile routine that fills the field the way it is read.
int c_number(FPROG&, EXP& e, const std::string** a) {
    e.header = df_atoi(*a[0]);
    return 1;
}
int c_text(FPROG&, EXP& e, const std::string** a) {
    e.p2 = *a[0];
    return 1;
}
// Index 0 is a valid header, so only a negative answer, given when the name table has no room,
// refuses the expression.
int c_header(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_header_findadd(p, *a[0]);
    return e.header >= 0;
}
int c_flag(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_flag_findadd(p, *a[0]);
    return e.header >= 0;
}
int c_header_text(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_header_findadd(p, *a[0]);
    e.p2 = *a[1];
    return e.header >= 0;
}
int c_header_text2(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_header_findadd(p, *a[0]);
    e.p2 = *a[1];
    e.p3 = *a[2];
    return e.header >= 0;
}
int c_two_texts(FPROG&, EXP& e, const std::string** a) {
    e.p2 = *a[0];
    e.p3 = *a[1];
    return 1;
}

// Leaves e.pcreg null on failure and reports the offset of the error. Callers hand the false
// straight on as the 0 that refuses the expression, so run_rx does not meet an expression without
// a pattern.
bool compile_rx(EXP& e, const std::string& pattern, unsigned options) {
    std::string err;
    int off = 0;
    e.pcreg = pcre_compile(pattern, options, &err, &off);
    if (!e.pcreg) {
        df_err("Regular expression failed at %d in (%.40s) (%.40s)\n", off, pattern.c_str(),
               err.c_str());
        return false;
    }
    e.hints = pcre_study(e.pcreg.get(), nullptr);
    return true;
}

int c_rexp(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_header_findadd(p, *a[0]);
    e.p2 = *a[1];
    if (e.header < 0) return 0;
    // PCRE_EXTENDED makes unescaped blanks in the pattern meaningless and lets # start a comment,
    // so a rule has to escape a blank it wants to match. PCRE_MULTILINE lets ^ and $ match at
    // inner line ends of a folded header too.
    return compile_rx(e, *a[1], PCRE_CASELESS | PCRE_MULTILINE | PCRE_EXTENDED);
}
int c_rexp_case(FPROG& p, EXP& e, const std::string** a) {
    e.header = df_header_findadd(p, *a[0]);
    e.p2 = *a[1];
    if (e.header < 0) return 0;
    return compile_rx(e, *a[1], PCRE_MULTILINE | PCRE_EXTENDED);
}
int c_rexpstore(FPROG& p, EXP& e, const std::string** a) {
    if (!c_rexp(p, e, a)) return 0;
    e.p3 = *a[2];
    return 1;
}
int c_spamdetect(FPROG&, EXP& e, const std::string** a) {
    e.p2 = *a[0];
    e.p3 = *a[1];
    // The score is parsed once here and the run routine uses the number; the text in p2 only
    // serves the trace. Text that is no number gives a score of 0.
    e.score = strtod(a[0]->c_str(), nullptr);
    return 1;
}
// The work is done at compile time: the pattern joins the program's fast set whatever block the
// call stands in, and the run routine only answers 0. The result of mf_fast_add is dropped, so a
// pattern that does not compile is logged without refusing the expression.
int c_rexp_fast(FPROG& p, EXP&, const std::string** a) {
    mf_fast_add(p, strtod(a[0]->c_str(), nullptr), *a[1], *a[2], nullptr);
    return 1;
}
int c_rexp_fast_flag(FPROG& p, EXP&, const std::string** a) {
    mf_fast_add(p, strtod(a[0]->c_str(), nullptr), *a[1], *a[2], a[3]);
    return 1;
}
int c_evalflags(FPROG& p, EXP& e, const std::string** a) {
    e.p2 = *a[0];
    // Parsing the expression also enters its flag names in the program's flag table, so a flag may
    // be named here before a rule sets it.
    e.header = df_expr_findadd(p, *a[0]);
    return e.header >= 0;
}

// --- run routines -----------------------------------------------------------------

std::string hname(const EXP& e) {
    DfState& s = df();
    if (!s.prog || e.header < 0 || static_cast<size_t>(e.header) >= s.prog->headers.size())
        return "";
    return s.prog->headers[static_cast<size_t>(e.header)];
}

// The value a trace shows: 99 characters, line ends as ".".
std::string shown(const EXP& e) { return df_show(df_hdrs_get(e.header)); }

// Any result of 0 or more counts as a match, because pcre_exec answers 0 when it matched but the
// ovector was too small for all groups. Limits hit during matching are negative and so read as no
// match. The value is passed with its length since a view need not end in a NUL.
int run_rx(EXP& e, int* ov, int ovn) {
    const std::string_view v = df_hdrs_get(e.header);
    return pcre_exec(e.pcreg.get(), e.hints.get(), v.data(), v.size(), 0, ov, ovn) >= 0;
}

int r_constant(EXP& e) {
    df_tr("drun: exp: constant(%d)\n", e.header);
    return e.header;
}
int r_rexp(EXP& e) {
    df_tr("drun: exp: rexp(%.40s,%.200s)\n", shown(e).c_str(), e.p2.c_str());
    int ov[kRxOvector];
    return run_rx(e, ov, kRxOvector);
}
int r_never(EXP&) { return 0; }
int r_match(EXP& e) {
    df_tr("drun: exp: match(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    return df_group_match(e.p2, df_hdrs_get(e.header));
}
// An exact comparison, case included, unlike match(), which lowers both sides and knows wildcards.
int r_strcmp(EXP& e) {
    df_tr("drun: exp: equals(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    return df_hdrs_get(e.header) == e.p2 ? 1 : 0;
}
int r_size(EXP&) { return df().item_size; }
int r_zero(EXP&) { return 0; }
int r_matchall(EXP& e) {
    df_tr("drun: exp: matchall(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    return df_group_match_list(e.p2, df_hdrs_get(e.header)) == 1 ? 1 : 0;
}
// Accepts both 1 (all elements matched) and 2 (some did) from df_group_match_list, where
// r_matchall accepts only 1. A value without elements yields 1 and so makes both functions true.
int r_matchone(EXP& e) {
    df_tr("drun: exp: matchany(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    const int r = df_group_match_list(e.p2, df_hdrs_get(e.header));
    return r == 1 || r == 2 ? 1 : 0;
}
int r_isin(EXP& e) {
    df_tr("drun: exp: isin(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    std::string v(df_hdrs_get(e.header));
    qn::lower_in_place(v);
    // Lowers the text inside the expression itself; later runs find it lowered already and change
    // nothing. An empty text is found in any value, so the answer is then 1.
    qn::lower_in_place(e.p2);
    return v.find(e.p2) != std::string::npos ? 1 : 0;
}
// Compares after cleanstr has dropped punctuation on both sides, so "f.r-e*e" in a header is found
// by the text "free". Blanks survive the cleaning and still have to agree. A text that cleans to
// nothing is found in every value.
int r_isinc(EXP& e) {
    df_tr("drun: exp: isin(%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str());
    const std::string v = cleanstr(df_hdrs_get(e.header));
    const std::string t = cleanstr(e.p2);
    return v.find(t) != std::string::npos ? 1 : 0;
}
int r_isflag(EXP& e) {
    df_tr("drun: exp: ifflag(%d)\n", e.header);
    return df_flag_get(e.header);
}
int r_get(EXP& e) {
    df_tr("drun: exp: get(%d)\n", e.header);
    return df_flag_get(e.header);
}
int r_exists(EXP& e) {
    df_tr("drun: exp: exists(%.40s)\n", hname(e).c_str());
    return df_hdrs_exists(e.header);
}
// Same test as isbinaryn(20): the item must be marked binary and also hold at least that many
// binary characters as counted in nbin.
int r_isbinary(EXP&) { return df().item_isbinary && df().nbin >= 20 ? 1 : 0; }
int r_isbinaryn(EXP& e) { return df().item_isbinary && df().nbin >= e.header ? 1 : 0; }
int r_ishtml(EXP&) { return df().item_ishtml; }
int r_isencodedtext(EXP&) { return df().item_isencodedtext; }
int r_isencodedhtml(EXP&) { return df().item_isencodedhtml; }
int r_isencodedurl(EXP&) { return df().item_isencodedurl; }
int r_isuuencoded(EXP&) { return df().item_isuuencoded; }
int r_isbase64(EXP&) { return df().item_isbase64; }
int r_isimage(EXP&) { return df().item_isimage; }
int r_lines(EXP&) { return df().item_lines; }
int r_allmod(EXP& e) {
    df_tr("drun: exp: allmod(%.40s)\n", hname(e).c_str());
    return 1;
}
int r_forward_cc(EXP& e) {
    df_forward_cc_add(e.p2);
    return 1;
}
// Builds the new value in a separate string and stores it only if the wildcard pattern matched;
// otherwise the header stays as it was. The answer is 1 in both cases, so it does not tell whether
// a replacement took place.
int r_replace(EXP& e) {
    df_tr("drun: exp: replace(%.40s,%.40s,%.40s)\n", shown(e).c_str(), e.p2.c_str(), e.p3.c_str());
    std::string out;
    if (qn::wildrep(df_hdrs_get(e.header), e.p2, e.p3, out)) {
        df_tr("replace matched result (%.200s)\n", out.c_str());
        df_hdrs_set(e.header, out);
    }
    return 1;
}
int r_report(EXP& e) {
    df_tr("drun: exp: report(%.40s,%.40s)\n", e.p2.c_str(), e.p3.c_str());
    df_send_report(e.p2, e.p3);
    return 1;
}
int r_head_len(EXP& e) {
    df_tr("drun: exp: head_len(%.40s)\n", hname(e).c_str());
    return df_hdrs_getlen(e.header);
}
int r_spamdetect(EXP& e) {
    df_tr("drun: exp: spamdetect(%.40s,%.40s)\n", e.p2.c_str(), e.p3.c_str());
    df_spamdetect(e.score, e.p3);
    return 1;
}
int r_issimilar(EXP& e) {
    int need = df_atoi(e.p2);
    // A missing, zero or negative count falls back to runs of five.
    if (need < 1) need = 5;
    const std::string_view v = df_hdrs_get(e.header);
    int c1 = 0, c2 = 0;
    char first = 0, at = 0;
    bool havefirst = false, haveat = false;
    size_t p = 0;
    while (p < v.size()) {
        const size_t b = v.find_first_not_of("\r\n,;<> \t", p);
        if (b == std::string_view::npos) break;
        size_t e2 = v.find_first_of("\r\n,;<> \t", b);
        if (e2 == std::string_view::npos) e2 = v.size();
        const std::string_view w = v.substr(b, e2 - b);
        p = e2;
        c1 = havefirst && w[0] == first ? c1 + 1 : 1;
        first = w[0];
        havefirst = true;
        if (const size_t a = w.find('@'); a != std::string_view::npos) {
            const char ch = a + 1 < w.size() ? w[a + 1] : '\0';
            c2 = haveat && ch == at ? c2 + 1 : 1;
            at = ch;
            haveat = true;
        }
        // Equality is enough because each counter grows by one per word and is checked every time,
        // so it cannot step over need.
        if (c1 == need || (haveat && c2 == need)) return 1;
    }
    return 0;
}
// Counts how often the same matched text was seen under the same id and answers that count: 1 at
// the first sighting, 2 at the next, and so on. A rule can thus compare it with a threshold. No
// match answers 0 and stores nothing.
int r_rexpstore(EXP& e) {
    DfState& s = df();
    int ov[kRxOvector];
    const std::string_view v = df_hdrs_get(e.header);
    if (pcre_exec(e.pcreg.get(), e.hints.get(), v.data(), v.size(), 0, ov, kRxOvector) < 0)
        return 0;
    std::string matched;
    if (ov[0] >= 0 && ov[1] >= ov[0])
        matched.assign(v.substr(static_cast<size_t>(ov[0]),
                                std::min<size_t>(50, static_cast<size_t>(ov[1] - ov[0]))));
    // The NUL keeps id and value apart, so id "ab" with value "c" and id "a" with value "bc" get
    // different keys. The value holds at most 50 characters, so longer matches that agree in those
    // 50 share one counter.
    std::string key = e.p3;
    key += '\0';
    key += matched;
    // A hit raises the count but does not move the record to the front. Records are therefore
    // dropped by age of insertion, not by last use.
    if (auto it = s.rexps_index.find(key); it != s.rexps_index.end()) return ++it->second->count;
    if (s.rexps.size() >= kRexpsMax) {
        // The index holds positions in the store, so the oldest record's key has to be rebuilt and
        // erased before the record is popped. The other order would read a dead reference and
        // leave an index entry pointing at nothing.
        const RexpRec& old = s.rexps.back();
        std::string okey = old.id;
        okey += '\0';
        okey += old.value;
        s.rexps_index.erase(okey);
        s.rexps.pop_back();
    }
    s.rexps.push_front(RexpRec{e.p3, matched, 1});
    s.rexps_index[key] = s.rexps.begin();
    return 1;
}
int r_evalflags(EXP& e) { return df_expr_eval(e.header); }

}  // namespace

// comp_exp searches the names from the top and keeps the row number in EXP::fn. Row 0 has to stay
// "constant", because a bare number in a rule is compiled through flist[0] without a search. The
// argument arrays built there have four slots, so no row may ask for more than four.
const FNS flist[] = {
    {"constant", 1, c_number, r_constant},
    {"rexp", 2, c_rexp, r_rexp},
    {"rexp_case", 2, c_rexp_case, r_rexp},
    {"inpath", 1, c_refuse, r_never},
    {"match", 2, c_header_text, r_match},
    {"strcmp", 2, c_header_text, r_strcmp},
    {"size", 0, c_none, r_size},
    {"spawn", 1, c_text, r_zero},
    {"matchall", 2, c_header_text, r_matchall},
    {"matchone", 2, c_header_text, r_matchone},
    {"isin", 2, c_header_text, r_isin},
    {"isflag", 1, c_flag, r_isflag},
    {"exists", 1, c_header, r_exists},
    {"isbinary", 0, c_none, r_isbinary},
    {"isbinaryn", 1, c_number, r_isbinaryn},
    {"ishtml", 0, c_none, r_ishtml},
    {"isencodedtext", 0, c_none, r_isencodedtext},
    {"isencodedhtml", 0, c_none, r_isencodedhtml},
    {"isencodedurl", 0, c_none, r_isencodedurl},
    {"isuuencoded", 0, c_none, r_isuuencoded},
    {"isbase64", 0, c_none, r_isbase64},
    {"isimage", 0, c_none, r_isimage},
    {"islocal", 0, c_none, r_zero},
    {"lines", 0, c_none, r_lines},
    {"allmod", 1, c_header, r_allmod},
    {"get", 1, c_flag, r_get},
    {"forward_cc", 1, c_text, r_forward_cc},
    {"replace", 3, c_header_text2, r_replace},
    {"report", 2, c_two_texts, r_report},
    {"head_len", 1, c_header, r_head_len},
    {"spamdetect", 2, c_spamdetect, r_spamdetect},
    {"isinc", 2, c_header_text, r_isinc},
    {"issimilar", 2, c_header_text, r_issimilar},
    {"rexpstore", 3, c_rexpstore, r_rexpstore},
    {"rexp_fast", 3, c_rexp_fast, r_zero},
    {"rexp_fast_flag", 4, c_rexp_fast_flag, r_zero},
    {"evalflags", 1, c_evalflags, r_evalflags},
};
const int kFnCount = static_cast<int>(sizeof flist / sizeof flist[0]);
// Catches a row added or lost by accident; change the number together with the table.
static_assert(sizeof flist / sizeof flist[0] == 37);

// --- group matching ----------------------------------------------------------------

int df_group_match(std::string_view patterns, std::string_view text_in) {
    std::string text(text_in.substr(0, 4086));
    qn::lower_in_place(text);
    int result = 0;
    size_t p = 0;
    while (p < patterns.size()) {
        size_t e = patterns.find(',', p);
        if (e == std::string_view::npos) e = patterns.size();
        std::string pat(patterns.substr(p, std::min<size_t>(e - p, 100)));
        p = e + 1;
        qn::lower_in_place(pat);
        bool neg = false;
        // The view points into pat, so pat has to be lowered before this and left alone
        // afterwards.
        std::string_view pv = pat;
        if (!pv.empty() && pv[0] == '!') {
            neg = true;
            pv.remove_prefix(1);
        }
        // Checked after '!' has been removed, so "!@x" loses both characters. A leading '@'
        // negates just like '!', and the second one does not undo the first.
        if (!pv.empty() && pv[0] == '@') {
            neg = true;
            pv.remove_prefix(1);
        }
        if (qn::match_wild(pv, text)) result = neg ? 0 : 1;
    }
    return result;
}

// Splits the value at comma, '!' and '|' and tests each element against the whole pattern list.
// Runs of separators make no empty elements, but blanks next to a separator stay part of the
// element.
int df_group_match_list(std::string_view patterns, std::string_view value) {
    int elements = 0, matched = 0;
    size_t p = 0;
    while (p < value.size()) {
        const size_t b = value.find_first_not_of(",!|", p);
        if (b == std::string_view::npos) break;
        size_t e = value.find_first_of(",!|", b);
        if (e == std::string_view::npos) e = value.size();
        std::string_view el = value.substr(b, e - b);
        if (el.size() > 4092) el = el.substr(0, 4086);
        elements++;
        if (df_group_match(patterns, el)) matched++;
        p = e;
    }
    if (matched == elements) return 1;
    return matched > 0 ? 2 : 0;
}

// Keeps ASCII letters, lowered, digits and blanks; tabs, line ends, punctuation and bytes above
// 127 are dropped. "V.I.P  Offer!" becomes "vip  offer".
std::string cleanstr(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += qn::ascii_lower(c);
    }
    return out;
}

// --- fast pattern set ------------------------------------------------------------------

int mf_fast_hash(std::string_view t) {
    auto low = [](char c) -> int { return static_cast<signed char>(qn::ascii_lower(c)); };
    const int c0 = t.size() > 0 ? low(t[0]) : 0;
    const int c1 = t.size() > 1 ? low(t[1]) : 0;
    const int h = c0 + 256 * c1;
    // Bytes above 127 are negative through the signed char cast, which can make h negative and
    // would give a negative index. The largest magnitude is 128 + 256 * 128 = 32896, so turning
    // the sign cannot overflow.
    return (h < 0 ? -h : h) % kFastBuckets;
}

// Answers 1 if the pattern compiled and 0 if not. The entry is added either way, and mf_fast_scan
// passes over entries without a compiled pattern.
int mf_fast_add(FPROG& prog, double score, std::string_view pattern, std::string_view reason,
                const std::string* flag) {
    FAST f;
    f.reg.assign(pattern);
    f.score = score;
    f.reason.assign(reason);
    f.len = pattern.size();
    // -1 stands for no flag, as 0 is a valid flag index.
    f.xflag = flag ? df_flag_findadd(prog, *flag) : -1;
    std::string err;
    int off = 0;
    f.pcreg = pcre_compile(pattern, PCRE_CASELESS | PCRE_MULTILINE | PCRE_EXTENDED, &err, &off);
    const bool ok = f.pcreg != nullptr;
    if (!ok)
        df_info("Regular expression failed at %d in (%.40s) (%.40s)\n", off, f.reg.c_str(),
                err.c_str());
    else
        f.hints = pcre_study(f.pcreg.get(), nullptr);
    prog.ftable[static_cast<size_t>(mf_fast_hash(pattern))].push_back(std::move(f));
    prog.nfast++;
    return ok ? 1 : 0;
}

void mf_fast_clear(FPROG& prog) {
    for (auto& b : prog.ftable)
        for (FAST& f : b) f.used = 0;
}

// Scores every fast pattern at most once per scan, however often it occurs, by means of the used
// mark that is reset first. Texts under two characters have no position to hash and are left at
// once. The answer is 1 on every path.
int mf_fast_scan(FPROG& prog, std::string_view text) {
    mf_fast_clear(prog);
    if (prog.nfast == 0 || text.size() < 2) return 1;
    DfState& s = df();
    for (size_t i = 0; i + 1 < text.size(); i++) {
        auto& bucket = prog.ftable[static_cast<size_t>(mf_fast_hash(text.substr(i, 2)))];
        if (bucket.empty()) continue;
        // The pattern sees a window that starts at this position, so ^ matches here and nothing
        // before i is visible to it. The match is not anchored and may begin later in the window,
        // but cannot run past its end.
        const size_t w = std::min(kFastWindow, text.size() - i);
        // Patterns added last are tried first.
        for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
            FAST& f = *it;
            if (f.used || !f.pcreg) continue;
            // Only yes or no is needed, so no ovector is passed; a match then answers 0, which is
            // why the tests below look for negative values.
            const int rc =
                pcre_exec(f.pcreg.get(), f.hints.get(), text.data() + i, w, 0, nullptr, 0);
            if (rc == PCRE_ERROR_BUDGET) return 1;   // the walk that follows stops too
            if (rc == PCRE_ERROR_LIMIT) f.used = 1;  // not tried again in this run
            if (rc < 0) continue;
            df_spamdetect(f.score, f.reason);
            if (f.xflag >= 0) {
                df_setflag(f.xflag, 1);
                const std::string& name =
                    s.prog && static_cast<size_t>(f.xflag) < s.prog->flags.size()
                        ? s.prog->flags[static_cast<size_t>(f.xflag)]
                        : f.reason;
                df_info("setting expression flag %s\n", name.c_str());
            }
            f.used = 1;
        }
    }
    return 1;
}

// --- flag expressions --------------------------------------------------------------------

bool parse_expr(FPROG& prog, std::string_view t, std::vector<expr_token>& out) {
    out.clear();
    size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == ' ' || c == '\t') {
            i++;
        } else if (c == '(') {
            out.push_back({ET_LBRACKET, 0});
            i++;
        } else if (c == ')') {
            out.push_back({ET_RBRACKET, 0});
            i++;
        } else if (c == '!') {
            out.push_back({ET_NOT, 0});
            i++;
        } else if (c == '|' && i + 1 < t.size() && t[i + 1] == '|') {
            out.push_back({ET_OR, 0});
            i += 2;
        } else if (c == '&' && i + 1 < t.size() && t[i + 1] == '&') {
            out.push_back({ET_AND, 0});
            i += 2;
        } else if (c == '_' || (c >= 'A' && c <= 'Z')) {
            size_t e = i;
            while (e < t.size() &&
                   (t[e] == '_' || (t[e] >= 'A' && t[e] <= 'Z') || (t[e] >= '0' && t[e] <= '9')))
                e++;
            // findadd lowers the name, so FOO in an expression and setflag(foo) in a rule mean the
            // same flag.
            const int idx = df_flag_findadd(prog, t.substr(i, e - i));
            if (idx < 0) return false;
            out.push_back({ET_FLAG, idx});
            i = e;
        } else {
            return false;
        }
    }
    return true;
}

// Checks the order of tokens by looking at neighbours: after an opening bracket, '!' or an
// operator an operand must start, and after a flag or closing bracket only ')' or an operator may
// follow. "A !B" fails on the second rule, "A && && B" on the first.
int check_expr(const std::vector<expr_token>& toks) {
    if (toks.empty()) return 0;
    auto operand_start = [](int t) { return t == ET_LBRACKET || t == ET_NOT || t == ET_FLAG; };
    if (!operand_start(toks[0].type)) return 0;
    int depth = 0;
    for (size_t i = 0; i < toks.size(); i++) {
        const int t = toks[i].type;
        if (t == ET_LBRACKET) depth++;
        if (t == ET_RBRACKET && --depth < 0) return 0;
        if (i + 1 < toks.size()) {
            const int nx = toks[i + 1].type;
            const bool after_op = t == ET_LBRACKET || t == ET_NOT || t == ET_OR || t == ET_AND;
            if (after_op && !operand_start(nx)) return 0;
            if (!after_op && !(nx == ET_RBRACKET || nx == ET_OR || nx == ET_AND)) return 0;
        }
    }
    const int last = toks.back().type;
    if (last == ET_FLAG) return 1;
    return last == ET_RBRACKET && depth == 0 ? 1 : 0;
}

// The same text gives the same handle, so repeated evalflags() calls share one parsed expression.
// Texts that differ only in blanks count as different.
int df_expr_findadd(FPROG& prog, std::string_view text) {
    for (const expr_handle& h : prog.expr_handles)
        if (h.orig_expr == text) return h.n;
    expr_handle h;
    if (!parse_expr(prog, text, h.expr) || !check_expr(h.expr)) {
        df_err("Bad expression: %s\n", std::string(text.substr(0, 400)).c_str());
        return -1;
    }
    h.orig_expr.assign(text);
    h.n = prog.expr_handles.empty() ? 0 : prog.expr_handles.back().n + 1;
    prog.expr_handles.push_back(std::move(h));
    return prog.expr_handles.back().n;
}

namespace {

int eval_sub(const std::vector<expr_token>& t, size_t& i);

// Reads any number of '!' (two cancel out), then a flag or a bracketed part, and leaves i behind
// what it read. Any nonzero flag value counts as 1.
int eval_operand(const std::vector<expr_token>& t, size_t& i) {
    bool inv = false;
    while (i < t.size() && t[i].type == ET_NOT) {
        inv = !inv;
        i++;
    }
    int v = 0;
    if (i < t.size() && t[i].type == ET_FLAG) {
        v = df_flag_get(t[i].flag) != 0;
        i++;
    } else if (i < t.size() && t[i].type == ET_LBRACKET) {
        i++;
        v = eval_sub(t, i);
        // eval_sub stops at the closing bracket without taking it, so it is stepped over here;
        // otherwise the operators after it would never be read.
        if (i < t.size() && t[i].type == ET_RBRACKET) i++;
    }
    return inv ? !v : v;
}

// Operands joined by && and ||, strictly from left to right.
int eval_sub(const std::vector<expr_token>& t, size_t& i) {
    int v = eval_operand(t, i);
    while (i < t.size() && (t[i].type == ET_AND || t[i].type == ET_OR)) {
        const int op = t[i].type;
        i++;
        // The right operand is evaluated even when v already decides the result, because that is
        // what moves i past it. There is no precedence: with A=1, B=1, C=0, "A || B && C" is (1 ||
        // 1) && 0 = 0, where C rules would give 1.
        const int w = eval_operand(t, i);
        v = op == ET_AND ? (v && w) : (v || w);
    }
    return v;
}

}  // namespace

// Answers 0 when no program is loaded or the handle is unknown to it. Flags are read at the time
// of the call, so the result can change during a run.
int df_expr_eval(int handle) {
    DfState& s = df();
    if (!s.prog || handle < 0) return 0;
    for (const expr_handle& h : s.prog->expr_handles) {
        if (h.n != handle) continue;
        size_t i = 0;
        return eval_sub(h.expr, i) ? 1 : 0;
    }
    return 0;
}

// Both have to go together, since the index holds positions in the list.
void rexps_clear() {
    df().rexps.clear();
    df().rexps_index.clear();
}

}  // namespace mta
