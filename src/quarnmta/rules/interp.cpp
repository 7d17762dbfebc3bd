// interp.cpp - the rule interpreter, the spam score, the message rewrite
// and the report file.
//
// dfilter_do reads a message file and runs a compiled program over it:
// the analysis, the fast pattern scan, then the statement walk with its
// conditions, if/else blocks and recipients blocks.  A run ends accepted
// (some recipients perhaps bounced, redirected or added as copies, the
// spam header and changed headers written back into the message file) or
// rejected (every recipient bounced).  Runs are not re-entrant; the server
// is one thread and runs one message at a time.
//
// The rewrite writes a new file beside the message file and renames it
// over the message in one step, so a failure at any point leaves the
// message as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/rules/rules_internal.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;

// The recipient text: rcpt when set, else path; inside its angle brackets.
std::string recipient_text(const fwddata& f) {
    // A set rcpt wins over path, so a forward rule that changes path has to clear rcpt too, or the
    // old address would still be read here.
    const std::string& a = f.rcpt.empty() ? f.path : f.rcpt;
    if (!a.empty() && a[0] == '<') {
        const size_t gt = a.find('>', 1);
        return a.substr(1, std::min<size_t>(gt == std::string::npos ? a.size() - 1 : gt - 1, 200));
    }
    return a.substr(0, 4095);
}

// The value 1 in cur is the mark finish_accepted tests to tell a bounced recipient from an
// accepted one. The code number leads the text, so the cut at 200 can only shorten the reason
// behind it.
void set_bounce(fwddata& f, const std::string& text) {
    f.cur = 1;
    f.uinfo = text.substr(0, 200);
}

// The format must take an int and then a string. Callers limit the string to 200 characters in the
// format itself, which keeps the result well inside the buffer.
std::string linetext(const char* fmt, int lineno, const std::string& t) {
    char buf[320];
    snprintf(buf, sizeof buf, fmt, lineno, t.c_str());
    return buf;
}

// What one walk shares with its helpers. The references point at the caller's objects, so a Walk
// must not outlive run_program. loop is the index of the recipients line, from which the block is
// started again for each recipient. A chan below 0 means there is no channel, and copies are then
// only traced.
struct Walk {
    int chan;
    FPROG& prog;
    fwdchain& recips;
    std::string& reason;
    size_t loop = 0;
    bool inblock = false;
};

// Every ending of the walk comes through here, after the headers and copies have been used. The
// spam list is not touched; df_spamdetect_free empties that.
void finish_clear() {
    DfState& s = df();
    df_hdrs_free();
    s.copies.clear();
}

// Bounces the whole message and gives 0, the result for a rejected run. Texts set earlier for
// single recipients are overwritten. The chain must not be empty, which run_program checks before
// the walk begins.
int bounce_message(Walk& w) {
    DfState& s = df();
    // Outside a recipients block there is no current recipient, so the first one lends its address
    // to the log line. The bounce still covers the whole chain.
    if (!s.cur) {
        s.cur = &w.recips.front();
        s.rtext = recipient_text(*s.cur);
    }
    df_info("Bounced mfilter %.100s %.100s\n", s.rtext.c_str(), w.reason.c_str());
    char buf[260];
    snprintf(buf, sizeof buf, s.drop ? "999 Drop %.200s" : "570 Bounced %.200s", w.reason.c_str());
    for (fwddata& f : w.recips) set_bounce(f, buf);
    // This has to follow the formatting of buf, which reads the old reason. After a drop the
    // caller thus gets the reason with its 999 code in front.
    if (s.drop) w.reason = buf;
    finish_clear();
    return 0;
}

bool same_address(const std::string& a, const std::string& b) {
    auto strip = [](std::string x) {
        if (!x.empty() && x[0] == '<') x.erase(0, 1);
        if (const size_t gt = x.find('>'); gt != std::string::npos) x.resize(gt);
        x.resize(std::min<size_t>(x.size(), 200));
        qn::lower_in_place(x);
        return x;
    };
    return strip(a) == strip(b);
}

// Gives 1 for an accepted message, or 0 when it turns into a bounce because nobody is left to
// receive it. The order matters: copies are settled first, then the spam header is made, then the
// file is rewritten, and only then is the state cleared. atend affects the trace alone.
int finish_accepted(Walk& w, bool atend) {
    DfState& s = df();
    if (atend) df_tr("dfilter: No rules applied, so accepting\n");
    if (s.trace)
        for (const fwddata& f : w.recips)
            df_tr("Recipient (%.90s) %.90s %.50s\n", f.path.c_str(), f.cur ? "Bounced" : "Accepted",
                  f.cur ? f.uinfo.c_str() : "");
    bool all = true;
    for (const fwddata& f : w.recips) all = all && f.cur == 1;
    // A queued copy keeps the message alive even when each recipient was bounced, since somebody
    // is still to receive it.
    if (all && s.copies.empty()) {
        df_info("Boucing message immediately as all recipients were bounced\n");
        // Rejects inside a recipients block leave their reason in bounce_reason, the last one
        // winning. It replaces the walk's general reason so that the bounce names the rule that
        // caused it.
        if (!s.bounce_reason.empty()) w.reason = s.bounce_reason.substr(0, 100);
        return bounce_message(w);
    }
    for (auto it = s.copies.rbegin(); it != s.copies.rend(); ++it) {
        bool present = false;
        // Both fields are compared, as a recipient may be known by either one. A copy to an
        // address already in the chain would deliver the message there twice.
        for (const fwddata& f : w.recips)
            present = present || same_address(*it, f.rcpt.empty() ? f.path : f.rcpt) ||
                      same_address(*it, f.path);
        if (present) continue;
        if (w.chan >= 0) {
            add_fwd(w.chan, it->c_str());
        } else {
            df_tr("dfilter: copy to %.200s\n", it->c_str());
        }
    }
    // The score comes before the test for changes because it may add a header, and that header
    // alone is reason enough to rewrite the file.
    df_spamdetect_do();
    bool changed = !s.hdrs_add.empty();
    for (const HdrVal& h : s.hdrs) changed = changed || h.changed;
    // The result is not used: when the rewrite fails the message is still accepted, with its file
    // as it was.
    if (changed) df_rewrite_message();
    finish_clear();
    return 1;
}

// Moves to the next recipient of the block: false when the block is done
// (the walk then goes on after its end recipients line).
void next_recipient(Walk& w, size_t& li) {
    // The current recipient is found by the address of its element, not by its text, so equal
    // recipients are still walked one by one. Flags are not reset here: what one recipient's pass
    // sets, the next pass sees.
    DfState& s = df();
    fwddata* next = nullptr;
    for (auto it = w.recips.begin(); it != w.recips.end(); ++it) {
        if (&*it != s.cur) continue;
        auto n = std::next(it);
        if (n != w.recips.end()) next = &*n;
        break;
    }
    if (next) {
        s.cur = next;
        s.rtext = recipient_text(*next);
        df_info("recipient %s\n", s.rtext.c_str());
        s.drop = 0;
        // The block body runs again from its first statement. With the recipients line at 3 and
        // the end line at 7, a reject at 5 sets li to 4 for the next recipient, or to 8 after the
        // last. Callers must continue without adding to li.
        li = w.loop + 1;
        return;
    }
    s.cur = nullptr;
    w.inblock = false;
    // The search starts at the present line, so it works from a reject in mid-block as well as
    // from the end line itself. If no end line follows, li lands past the program and the walk
    // ends.
    size_t e = li;
    while (e < w.prog.lines.size() && w.prog.lines[e].action != A_RECIPIENTS_END) e++;
    li = e + 1;
}

int eval_exp(EXP& e) {
    int v = flist[e.fn].run(e);
    // Only "!" reduces the value to 0 or 1. Otherwise the number is kept as it is, because
    // eval_condition may compare it with another.
    if (e.isnot) v = v == 0 ? 1 : 0;
    if (v) df_tr("drun: Expression Result=%s %d\n", "TRUE", v);
    return v;
}

// All parts must hold, and the first that fails ends the work, so later expressions are not run.
// For "A > B and C" with A=3 and B=2, the first two expressions form one part, 3 > 2, and C is
// then judged alone.
bool eval_condition(LINE& l) {
    std::vector<EXP>& el = l.elist;
    for (size_t i = 0; i < el.size();) {
        const int v1 = eval_exp(el[i]);
        // A search the budget stopped found nothing, which is no "false"
        // either: the line does not fire, whatever "!" would make of it.
        if (rx_budget_spent()) return false;
        bool part;
        // An operator other than "and" ties this expression to the next. The last expression has
        // no partner and is judged by itself, whatever its operator says.
        if (el[i].binop != O_AND && i + 1 < el.size()) {
            const int v2 = eval_exp(el[i + 1]);
            if (rx_budget_spent()) return false;
            df_tr("drun: Result %s %d %.90s %d\n", v1 ? "TRUE" : "FALSE", v1,
                  operators[el[i].binop], v2);
            part = el[i].binop == O_LESSTHAN      ? v1 < v2
                   : el[i].binop == O_GREATERTHAN ? v1 > v2
                                                  : v1 == v2;
            // Both halves are used up. The second one's operator is not looked at, so whatever
            // follows the pair is joined to it by "and".
            i += 2;
        } else {
            part = v1 != 0;
            i++;
        }
        if (!part) return false;
    }
    return true;
}

}  // namespace

// An index out of range is ignored, here and in the two functions below, so no flag outside the
// table is written.
void df_setflag(int idx, int v) {
    if (idx >= 0 && idx < kFlagsMax) df().flags[static_cast<size_t>(idx)] = v;
}
// A flag's sum stops at the ends of an int rather than wrapping round.
void df_addflag(int idx, int v) {
    if (idx < 0 || idx >= kFlagsMax) return;
    int& f = df().flags[static_cast<size_t>(idx)];
    // The sum is made in a wider type because the int itself could overflow before the clamp saw
    // it: 2147483647 plus 1 is 2147483648 here and is then held at 2147483647.
    const long long sum = static_cast<long long>(f) + v;
    f = static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}
void df_subflag(int idx, int v) {
    if (idx < 0 || idx >= kFlagsMax) return;
    int& f = df().flags[static_cast<size_t>(idx)];
    // Subtraction is done directly rather than by adding -v, since the negative of INT_MIN does
    // not fit an int. Zero less INT_MIN ends at INT_MAX.
    const long long diff = static_cast<long long>(f) - v;
    f = static_cast<int>(std::clamp<long long>(diff, INT_MIN, INT_MAX));
}

// Puts an address in the angle brackets that recipient_text and same_address take off again. Text
// that already starts with '<' passes unchanged and uncut; an empty address becomes "<>".
std::string df_fix_email(std::string_view a) {
    if (!a.empty() && a[0] == '<') return std::string(a);
    return "<" + std::string(a.substr(0, 200)) + ">";
}

// The copy is only queued. It joins the recipients in finish_accepted, so a later reject of the
// whole message discards it.
void df_forward_cc_add(std::string_view addr) {
    const std::string a = df_fix_email(addr);
    df().copies.push_back(a);
    df_info("varaviz: Forwarding to (%s)\n", a.c_str());
}

namespace {

// The budget of the message is spent: the walk ends at line lineno as
// though no rule from there on had fired.
int budget_spent(Walk& w, int lineno) {
    XMSG(4,
         " in=%02d: *** Warning *** Rules stopped at line %d: the message used up its budget of "
         "%lld ms; later rules are skipped",
         w.chan, lineno, df().budget_us / 1000);
    df_tr("drun: budget spent at line %d\n", lineno);
    // What the earlier rules did still counts: bounced recipients stay bounced and queued copies
    // go out. If that leaves nobody, the result is a bounce after all.
    return finish_accepted(w, false);
}

int run_program(int chan, FPROG& prog, std::string_view text, size_t len, fwdchain& recips,
                const std::string& file, std::string& reason) {
    DfState& s = df();
    if (recips.empty()) {
        df_both("drun: No 'To:' addresses specified, cannot run filter\n");
        return 0;
    }
    s.bounce_reason.clear();
    s.limit_logged = 0;
    // This text stands unless a statement or a bounce puts another in its place, so the caller can
    // tell a message that simply ran through the rules.
    reason = "No Rule Applied";
    s.prog = &prog;
    s.item_size = static_cast<int>(len);
    s.copies.clear();
    s.recips = &recips;
    df_hdrs_process(text.substr(0, len));
    mf_fast_scan(prog, s.decbuf);
    s.cur = nullptr;
    s.rtext.clear();
    s.msgfile = file.substr(0, 4095);
    df_cmpfromto();
    s.drop = 0;

    Walk w{chan, prog, recips, reason};
    // Zero means statements run; any other value is the number of open if blocks that must close
    // before they run again.
    int skip = 0;
    size_t li = 0;
    while (li < prog.lines.size()) {
        LINE& l = prog.lines[li];
        if (rx_budget_spent()) return budget_spent(w, l.lineno);
        df_tr("drun: %.90saction=%.90s Line: %.40s...\n", skip > 0 ? "SKIP " : "",
              actions[l.action], l.src.c_str());
        // Conditions on skipped lines are not evaluated. For a false outer if that holds an inner
        // if/else, skip goes 1, 2 at the inner then, stays 2 at the inner else, and returns to 1
        // at the inner end. The outer else then finds 1 and sets 0, so its branch runs.
        if (skip > 0) {
            if (l.action == A_THEN)
                skip++;
            else if (l.action == A_END)
                skip--;
            else if (l.action == A_ELSE && skip == 1)
                skip = 0;
            li++;
            continue;
        }
        // An else reached while statements run means its then branch was just taken, so the else
        // branch is skipped up to its end.
        if (l.action == A_ELSE) {
            skip = 1;
            li++;
            continue;
        }
        if (!l.elist.empty()) {
            const bool ok = eval_condition(l);
            // eval_condition gives false both for a condition that failed and for a search that
            // was stopped. Asking here tells them apart and puts this line's number in the
            // warning, not the next one's.
            if (rx_budget_spent()) return budget_spent(w, l.lineno);
            // On a then line the condition governs a whole block, so a failure starts skipping. On
            // any other line it guards only that line's own action.
            if (l.action == A_THEN) {
                if (!ok) skip = 1;
                li++;
                continue;
            }
            if (!ok) {
                li++;
                continue;
            }
        }
        switch (l.action) {
            case A_ACCEPT:
                reason = linetext("line %d: %.200s", l.lineno, l.reason);
                // Accept ends the run for the whole message, even inside a recipients block:
                // recipients not yet walked are accepted without their pass, and those bounced
                // before stay bounced.
                return finish_accepted(w, false);
            case A_REJECT:
            case A_DROP:
                reason = linetext("line %d: %.200s", l.lineno, l.reason);
                if (l.action == A_DROP) s.drop = 1;
                // Inside a block only the current recipient is bounced and the walk moves on to
                // the next. Outside one, the whole message is bounced and the run ends.
                if (s.cur) {
                    df_info("Bounce mfilter %.100s %.100s\n", s.rtext.c_str(), reason.c_str());
                    char buf[260];
                    snprintf(buf, sizeof buf, "%s %.100s %.100s", s.drop ? "999" : "570",
                             s.rtext.c_str(), reason.c_str());
                    set_bounce(*s.cur, buf);
                    s.bounce_reason = reason.substr(0, 4095);
                    next_recipient(w, li);
                    continue;
                }
                return bounce_message(w);
            case A_PRINT:
                df_err("PRINT line %d:%.90s\n", l.lineno, l.reason.c_str());
                break;
            case A_SETFLAG:
                df_setflag(l.p1, 1);
                break;
            case A_CLEARFLAG:
                df_setflag(l.p1, 0);
                break;
            case A_SET:
                df_setflag(l.p1, l.p2);
                break;
            case A_ADD:
                df_addflag(l.p1, l.p2);
                break;
            case A_SUB:
                df_subflag(l.p1, l.p2);
                break;
            case A_SCORE_ONE:
            case A_SCORE_ALL:
                // The scoring hook gives 0 in this system.
                df_addflag(l.p1, 0);
                break;
            case A_FORWARD: {
                reason = linetext("line %d: forward %.200s", l.lineno, l.reason);
                const std::string addr = df_fix_email(l.reason);
                // A forward also ends the run. In a block it readdresses the current recipient
                // alone; clearing rcpt makes the new path the address that recipient_text returns.
                if (s.cur) {
                    s.cur->path = addr;
                    s.cur->uinfo.clear();
                    s.cur->rcpt.clear();
                } else {
                    df_info(
                        "Warning, undefined results, forward should be in a recipient block "
                        "in %s\n",
                        s.active_name.c_str());
                    // With no current recipient the first in the chain takes the new address and
                    // the others are marked bounced, so the target gets the message once. Of three
                    // recipients, one is forwarded and two carry a 999 text.
                    bool first = true;
                    for (fwddata& f : recips) {
                        if (first) {
                            f.path = addr;
                            f.uinfo.clear();
                            f.rcpt.clear();
                            first = false;
                            continue;
                        }
                        char buf[260];
                        snprintf(buf, sizeof buf, "999 %.100s %.100s", recipient_text(f).c_str(),
                                 reason.c_str());
                        set_bounce(f, buf);
                    }
                }
                return finish_accepted(w, false);
            }
            case A_REDIRECT_CC:
                df_forward_cc_add(l.reason);
                break;
            case A_RECIPIENTS:
                // The index is kept so that next_recipient can come back to the line after it. The
                // body below runs for the first recipient now and for the others by those returns.
                w.loop = li;
                w.inblock = true;
                s.cur = &recips.front();
                s.rtext = recipient_text(*s.cur);
                s.drop = 0;
                df_info("recipient %s\n", s.rtext.c_str());
                break;
            case A_RECIPIENTS_END:
                // An end line met with no current recipient is stepped over.
                if (s.cur) {
                    s.drop = 0;
                    next_recipient(w, li);
                    continue;
                }
                break;
            default:
                break;
        }
        li++;
    }
    return finish_accepted(w, true);
}

}  // namespace

int dfilter_runx(int chan, FPROG& prog, std::string_view text, size_t len, fwdchain& recips,
                 const std::string& file, std::string& reason) {
    // One budget for the whole run: the analysis, the fast patterns, every
    // statement and every recipient of a recipients block.
    rx_budget_start(df().budget_us);
    // run_program has many ways out, so the budget is started and stopped around this single call
    // and no early return can leave it running.
    const int r = run_program(chan, prog, text, len, recips, file, reason);
    rx_budget_stop();
    return r;
}

// Gives 0 when the message is rejected or has no recipients, else 1. A file that cannot be opened
// or yields no bytes also gives 1, with no rule run and the caller's reason left as it was.
int dfilter_do(int chan, FPROG& prog, const std::string& file, fwdchain& recips,
               std::string& reason) {
    DfState& s = df();
    if (recips.empty()) {
        reason = "Rejected, No recipients";
        return 0;
    }
    qn::MonFile f(FOPEN_M(file.c_str(), "r"));
    if (!f) {
        df_info("Error reading (%s) %s\n", strerror(errno), file.c_str());
        return 1;
    }
    s.msgbuf.resize(kMsgRead);
    const size_t n = fread(s.msgbuf.data(), 1, kMsgRead, f.get());
    f.reset();
    if (n == 0) {
        df_info("Read zero bytes from temp file %s\n", file.c_str());
        s.msgbuf.clear();
        return 1;
    }
    // The rules see at most kMsgCut bytes. The rewrite reads the file again from disk, so this cut
    // does not shorten the message.
    s.msgbuf.resize(std::min(n, kMsgCut));
    reason.clear();
    const int r = dfilter_runx(chan, prog, s.msgbuf, s.msgbuf.size(), recips, file, reason);
    df_info("Running filter and result was %d (%.100s)\n", r, reason.c_str());
    // These pointed at the caller's objects, which may be gone before the next run.
    s.recips = nullptr;
    s.cur = nullptr;
    s.prog = nullptr;
    return r;
}

// --- spam score --------------------------------------------------------------------------

void df_spamdetect(double score, std::string_view reason) {
    DfState& s = df();
    for (SPAMLIST& e : s.spam) {
        // Equal length turns the prefix test into a comparison of the whole reason. A known reason
        // has its score replaced, not added to: 2 followed by 0.5 leaves 0.5.
        if (e.reason.size() == reason.size() && qn::iprefix(e.reason, reason)) {
            e.score = static_cast<float>(score);
            return;
        }
    }
    // A zero for a new reason is not worth an entry. A zero for a known one is stored above, which
    // cancels it, as the total passes over zero scores.
    if (score == 0) return;
    const std::string r(reason);
    df_info("runspamdetect %f (%s)\n", score, r.c_str());
    s.spam.push_back(SPAMLIST{static_cast<float>(score), r});
}

double df_spamdetect_do() {
    DfState& s = df();
    double total = 0;
    std::string reasons;
    size_t rlen = 0;  // reasons without their commas
    for (auto it = s.spam.rbegin(); it != s.spam.rend(); ++it) {
        if (it->score == 0) continue;
        total += it->score;
        // The length is tested before a reason is added, so the last one may run past the mark:
        // after 95 characters a reason of 30 still goes in, and then no more. Scores of unlisted
        // reasons still count.
        if (rlen <= 99) {
            if (!reasons.empty()) reasons += ',';
            reasons += it->reason;
            rlen += it->reason.size();
        }
    }
    if (total > 1.0) {
        const long whole = static_cast<long>(total);
        // One star for each whole point, up to 30: a total of 3.7 gives three stars. A total of
        // exactly 1.0 or less adds no header.
        std::string stars(static_cast<size_t>(std::min<long>(std::max<long>(whole, 0), 30)), '*');
        char buf[600];
        snprintf(buf, sizeof buf, "X-SpamDetect: %s: %f %.400s", stars.c_str(), total,
                 reasons.c_str());
        df_hdrs_add(buf);
    }
    df_info("spam: %f %s\n", total, reasons.c_str());
    return total;
}

void df_spamdetect_free() { df().spam.clear(); }

// --- rewrite ---------------------------------------------------------------------------------

namespace {

// A header value as one header: a line end inside it continues the header
// on a folded line, so no text of a message can become a header line of
// its own; any other control byte becomes a blank.
std::string fold(std::string_view v, const char* eol) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        const char c = v[i];
        // The CR of a CR LF pair is dropped because eol brings its own ending: "a\r\nb" with eol
        // "\n" becomes "a\n\tb". A CR standing alone falls through and becomes a blank.
        if (c == '\r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
        if (c == '\n') {
            out += eol;
            out += '\t';
            continue;
        }
        out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? ' ' : c;
    }
    return out;
}

}  // namespace

int df_rewrite_message() {
    DfState& s = df();
    const std::string& name = s.msgfile;
    // The whole name: cut, two channels' message files under a long work
    // path would share one scratch file, or it would land elsewhere.
    const std::string newname = name + "_new";
    df_info("Rewriting (%s)\n", name.c_str());
    qn::MonFile in(FOPEN_M(name.c_str(), "r"));
    if (!in) {
        df_info("df_rewrite_failed %s %s\n", name.c_str(), strerror(errno));
        return 0;
    }
    // The new file keeps the message file's mode.
    struct stat st {};
    const mode_t mode = fstat(fileno(in.get()), &st) == 0 ? (st.st_mode & 0777) : 0600;
    // A leftover scratch file is removed first, so the open below makes a fresh file instead of
    // writing into an old one or through a link.
    unlink(newname.c_str());
    qn::MonFile out(FOPEN_M(newname.c_str(), "w"));
    if (!out) {
        df_info("df_rewrite_failed %s %s\n", newname.c_str(), strerror(errno));
        return 0;
    }
    // The mode is set on the open file because the process's umask may have narrowed the one it
    // was created with.
    fchmod(fileno(out.get()), mode);
    FPROG* prog = s.prog;
    bool inhdr = true, skipcont = false, ended = false;
    bool ok = true;
    char* raw = nullptr;
    size_t cap = 0;
    ssize_t got;
    // Lines the rewrite makes end as the message's own lines do: the
    // server's message files end their lines with LF alone, and a CR in
    // them would reach mailboxes and the next hop as a stray byte.
    const char* eol = nullptr;
    // getline grows and reuses one buffer, freed after the loop, so each line view is good only
    // until the next read. The returned length is used throughout, which carries NUL bytes in the
    // message across unharmed.
    while ((got = getline(&raw, &cap, in.get())) > 0) {
        const std::string_view line(raw, static_cast<size_t>(got));
        // The first line decides for the whole file, and it does so before any header is folded,
        // since fold needs eol set.
        if (!eol) eol = line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" ? "\r\n" : "\n";
        if (!inhdr) {
            // Once ok is false nothing more is written. The loop merely reads to the end, and the
            // scratch file is removed afterwards.
            ok = ok && fwrite(line.data(), 1, line.size(), out.get()) == line.size();
            continue;
        }
        // The old value may have been folded over several lines. These must go with it, or they
        // would be read as a continuation of the new value.
        if (skipcont && (line[0] == ' ' || line[0] == '\t')) continue;
        skipcont = false;
        bool replaced = false;
        if (prog) {
            for (size_t i = 0; i < prog->headers.size() && i < kHeadersMax; i++) {
                const std::string& hn = prog->headers[i];
                // The index i joins the program's header names to the values in s.hdrs, so both
                // must keep the same order.
                if (!s.hdrs[i].changed || hn.empty() || !qn::iprefix(line, hn)) continue;
                const std::string v = fold(df_hdrs_get(static_cast<int>(i)).substr(0, 800), eol);
                // The name is copied from the message, so its own spelling survives: "SUBJECT:
                // old" becomes "SUBJECT: new". If the header occurs more than once, each
                // occurrence gets the new value.
                const std::string spelt(line.substr(0, std::min<size_t>(hn.size(), 100)));
                ok = ok && fprintf(out.get(), "%s: %s%s", spelt.c_str(), v.c_str(), eol) >= 0;
                skipcont = true;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // The blank line ends the headers. Added headers are written just before it, as after it
        // they would be body text; the blank line itself is then copied below.
        if (line == "\r\n" || line == "\n" || line == "\r\r\n") {
            for (const std::string& a : s.hdrs_add)
                ok = ok && fprintf(out.get(), "%s%s",
                                   fold(std::string_view(a).substr(0, 300), eol).c_str(), eol) >= 0;
            inhdr = false;
            ended = true;
        }
        ok = ok && fwrite(line.data(), 1, line.size(), out.get()) == line.size();
    }
    free(raw);
    // getline ends the loop the same way for an error as for the end of the file. Without this
    // test a half-read message could replace the whole one.
    ok = ok && !ferror(in.get());
    in.reset();
    // The flush stands first so that it runs even after an earlier failure. Buffered bytes may
    // fail to reach the disk only at the flush or the close, so both results are checked before
    // the rename.
    ok = fflush(out.get()) == 0 && ok;
    const int closed = out.reset();
    if (!ok || closed != 0) {
        df_info("df_rewrite_failed %s %s\n", newname.c_str(), strerror(errno));
        unlink(newname.c_str());
        return 0;
    }
    // One step: the message is either the old file or the new one whole.
    if (rename(newname.c_str(), name.c_str()) != 0) {
        df_info("rename failed (%s) (%s)\n", newname.c_str(), strerror(errno));
        unlink(newname.c_str());
        return 0;
    }
    df_info("File rewritten (%s) %d\n", name.c_str(), ended ? 0 : 1);
    return 1;
}

// --- report ---------------------------------------------------------------------------------

std::string file_work(std::string_view name) {
    // The name is joined on directly, so any slash between the two must come from the M_WORK
    // value.
    return std::string(qn::qnc_get(qn::M_WORK)) += name;
}

int df_send_report(std::string_view to, std::string_view subject) {
    DfState& s = df();
    // The name is fixed, so each report replaces the one before it.
    const std::string path = file_work("df_send.tmp");
    qn::MonFile f(FOPEN_M(path.c_str(), "w"));
    if (!f) {
        df_info("Could not write temp file %s\n", strerror(errno));
        return 0;
    }
    const std::string sender = qn::qnc_get(qn::M_SYSADMIN);
    // With no administrator address set, the report carries the empty sender "<>".
    fprintf(f.get(), "From: %s\n", sender.empty() ? "<>" : sender.c_str());
    fprintf(f.get(), "X-VAraviz-Report: This is a report generated by mfilter\n");
    fprintf(f.get(), "Subject: %.300s\n", std::string(subject).c_str());
    fprintf(f.get(), "To: %s\n", std::string(to.substr(0, 1000)).c_str());
    // The leading line end makes the blank line that separates the headers from the body.
    fprintf(f.get(), "\nTop 100 lines of message attached below\n\n");
    bool isreport = false;
    qn::MonFile m(FOPEN_M(s.msgfile.c_str(), "r"));
    if (m) {
        char buf[4095];
        // A line longer than the buffer comes in pieces, and each piece counts as one of the 100.
        for (int n = 0; n < 100 && fgets(buf, sizeof buf, m.get()); n++) {
            if (strstr(buf, "X-VAraviz-Report:")) isreport = true;
            fputs(buf, f.get());
        }
    }
    m.reset();
    f.reset();
    if (isreport) df_info("Not sending report as that message is a report!!\n");
    return 1;
}

}  // namespace mta
