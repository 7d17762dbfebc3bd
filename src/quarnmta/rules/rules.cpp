// rules.cpp - the rule engine's interface to the SMTP server: the active
// program and its reload, the run over a received message, the test run
// of the control extension, and the engine's text outputs.
//
// The active program is compiled from varaviz.rul in the work directory at
// start-up and at every reload.  A reload whose file does not compile keeps
// the program that was active (a typo in the rules must not switch the
// filtering off); only a rules file that is gone altogether leaves no
// program, and then every message passes.  The test run compiles a program
// of its own and leaves the active one alone; it reads its files only
// below the work directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/chanops.h"
#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/rules/rules_internal.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr size_t kLogCut = 500;   // characters of a text to the log
constexpr size_t kConnCut = 400;  // characters of a text to the test connection
constexpr size_t kHeldMax = 50;   // lines kept until the log is open

std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char* fmt, va_list ap) { return qn::vstrnprintf(kOutMax, fmt, ap); }

void limit_hit(const char* pattern) {
    // Once per run: a fast pattern tried at every position of a hostile
    // text must not write a line for each.
    if (df().limit_logged++) return;
    df_info("Regular expression stopped at its match limit (%.40s), taken as no match\n", pattern);
}

DfState& fresh() {
    static DfState s;
    return s;
}

}  // namespace

DfState& df() {
    static DfState& s = []() -> DfState& {
        DfState& r = fresh();
        r.emsg = df_imsg;
        r.imsg = df_imsg;
        rx_set_limit_handler(limit_hit);
        return r;
    }();
    return s;
}

void df_reset_for_test() {
    DfState& s = df();
    s.active.reset();
    s.prog = nullptr;
    s.recips = nullptr;
    s.cur = nullptr;
    s.emsg = df_imsg;
    s.imsg = df_imsg;
    s.trace = 0;
    s.error = "No Error";
    s.confine.clear();
    s.hdrs_add.clear();
    for (HdrVal& h : s.hdrs) h = HdrVal{};
    s.copies.clear();
    s.spam.clear();
    rexps_clear();
    s.active_name.clear();
    s.note_ip.clear();
    s.note_sender.clear();
    s.test_chan = -1;
    s.held.clear();
    s.flags.fill(0);
    s.budget_us = kRulesBudgetUs;
}

// --- outputs -----------------------------------------------------------------------

void df_err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string t = vformat(fmt, ap);
    va_end(ap);
    if (dfilter_out o = df().emsg) o("%s", t.c_str());
}

void df_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string t = vformat(fmt, ap);
    va_end(ap);
    if (dfilter_out o = df().imsg) o("%s", t.c_str());
}

void df_both(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string t = vformat(fmt, ap);
    va_end(ap);
    if (dfilter_out o = df().emsg) o("%s", t.c_str());
    if (dfilter_out o = df().imsg; o && o != df().emsg) o("%s", t.c_str());
}

void df_tr(const char* fmt, ...) {
    if (!df().trace) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string t = vformat(fmt, ap);
    va_end(ap);
    if (dfilter_out o = df().emsg) o("%s", t.c_str());
}

void df_imsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    if (t.size() > kLogCut) t.resize(kLogCut);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    DfState& s = df();
    // Start-up compiles the rules before the log is open; what it says is
    // kept for the log and written there once it is.
    if (!qn::log_main_stream() && !qn::log_flags().flush && s.held.size() < kHeldMax)
        s.held.push_back(t);
    XMSG(1, "%s", t.c_str());
}

void df_cmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    if (t.size() > kConnCut) t.resize(kConnCut);
    // Rules and messages come from outside: no control byte but the line
    // feed reaches the administrator's terminal.
    for (char& c : t) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7f) c = '.';
    }
    const int c = df().test_chan;
    if (c >= 0 && !t.empty()) qn::chan_write(c, t.data(), static_cast<int>(t.size()), 1);
}

void dfilter_emsg(dfilter_out out) { df().emsg = out; }
void dfilter_imsg(dfilter_out out) { df().imsg = out; }
void dfilter_trace(int on) { df().trace = on ? 1 : 0; }

void varaviz_log_held() {
    DfState& s = df();
    std::vector<std::string> held;
    held.swap(s.held);
    for (const std::string& t : held) XMSG(1, "%s", t.c_str());
    // The filter file is loaded at the same moment of the start-up.
    filter_log_held();
}

// --- helpers -------------------------------------------------------------------------

std::string df_show(std::string_view v) {
    std::string out(v.substr(0, 99));
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '.';
    return out;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

int df_atoi(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        if (v > 2147483647LL) v = 2147483648LL;
    }
    if (neg) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    if (v < -2147483648LL) v = -2147483648LL;
    return static_cast<int>(v);
}

// --- the interface ------------------------------------------------------------------------

int varaviz_reload(const char* name) {
    DfState& s = df();
    s.emsg = df_imsg;
    s.imsg = df_imsg;
    s.active_name = std::string(qn::qnc_get(qn::M_WORK)) + (name ? name : "");
    fprog_ptr p = dfilter_compile(s.active_name);
    if (p) {
        s.active = std::move(p);
        return 1;
    }
    df_info("Compile failed or file doesn't exist (%s)\n", s.active_name.c_str());
    // A broken file keeps the rules that were working; a file that is
    // gone means no rules.
    struct stat st {};
    if (stat(s.active_name.c_str(), &st) != 0 && errno == ENOENT) s.active.reset();
    if (s.active) df_info("Keeping the rules compiled before\n");
    return s.active ? 1 : 0;
}

int varaviz_active() { return df().active ? 1 : 0; }

int varaviz_reject(int c, const char* file, fwdchain& recips, std::string& reason, const char* ip,
                   const char* sender) {
    DfState& s = df();
    if (!s.active) return 0;
    s.note_ip = std::string(ip ? ip : "").substr(0, 4095);
    s.note_sender = std::string(sender ? sender : "").substr(0, 4095);
    const int r = dfilter_do(c, *s.active, file ? file : "", recips, reason);
    return r == 0 ? 1 : 0;
}

namespace {

std::string df_trim_email(std::string_view rest) {
    rest = rest.substr(0, 200);
    size_t p = 0;
    while (p < rest.size()) {
        const size_t b = rest.find_first_not_of("<>, \t\r\n", p);
        if (b == std::string_view::npos) break;
        size_t e = rest.find_first_of("<>, \t\r\n", b);
        if (e == std::string_view::npos) e = rest.size();
        const std::string_view w = rest.substr(b, e - b);
        if (w.find('@') != std::string_view::npos) return "<" + std::string(w) + ">";
        p = e;
    }
    return "Novalidemailfound";
}

std::string in_work(const char* name) {
    std::string n = name ? name : "";
    if (!n.empty() && n[0] == '/') return n;
    return std::string(qn::qnc_get(qn::M_WORK)) + n;
}

}  // namespace

int varaviz_test(int c, const char* msgfile, const char* rulesfile) {
    DfState& s = df();
    const std::string work = qn::qnc_get(qn::M_WORK);
    const std::string msg = in_work(msgfile);
    const std::string rules = in_work(
        rulesfile && *rulesfile ? std::string(rulesfile).substr(0, 100).c_str() : "varaviz.rul");
    std::string reason = "None";
    s.test_chan = c;

    // The envelope from the message file's header lines.
    const int refused = df_confined(msg, work);
    qn::MonFile f(refused == 0 ? FOPEN_M(msg.c_str(), "r") : nullptr);
    if (!f) {
        const int e = refused ? refused : errno;
        s.imsg = s.emsg = df_cmsg;
        df_info("Could not read (%s) failed (%s)\n", msg.c_str(), strerror(e));
        s.emsg = s.imsg = df_imsg;
        s.test_chan = -1;
        return 0;
    }
    fwdchain recips;
    std::string ip, sender;
    {
        std::string item;
        char buf[1000];
        while (item.size() <= 89000 && fgets(buf, sizeof buf, f.get())) {
            std::string l(buf);
            if (const size_t lf = l.find('\n'); lf != std::string::npos) l.resize(lf);
            // A file written with CR LF ends its lines the same way.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            item += l;
            item += "\r\n";
        }
        f.reset();
        size_t p = 0;
        while (p < item.size()) {
            const size_t e = item.find("\r\n", p);
            std::string_view line = std::string_view(item).substr(
                p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? item.size() : e + 2;
            if (line.empty()) break;
            for (const char* k : {"To: ", "Cc: ", "Bcc: "}) {
                if (!qn::iprefix(line, k)) continue;
                fwddata fd;
                fd.path = df_trim_email(line.substr(strlen(k)));
                recips.push_front(std::move(fd));
            }
            if (qn::iprefix(line, "From: ")) sender = std::string(line.substr(6, 4095));
            if (qn::iprefix(line, "Ip: ")) ip = std::string(line.substr(4, 4095));
        }
    }
    s.note_sender = sender;
    s.note_ip = ip;
    s.emsg = s.imsg = df_cmsg;
    s.trace = 1;
    s.confine = work;
    fprog_ptr prog = dfilter_compile(rules);
    s.confine.clear();
    if (!prog) {
        df_info("Compile of (%s) failed (%s)\n", rules.c_str(), s.error.c_str());
    } else {
        const int r = dfilter_do(-1, *prog, msg, recips, reason);
        df_info(r ? "ACCEPTED IT (%s)\n" : "REJECTED IT (%s)\n", reason.c_str());
    }
    prog.reset();
    s.trace = 0;
    s.emsg = s.imsg = df_imsg;
    s.test_chan = -1;
    return 1;
}

}  // namespace mta
