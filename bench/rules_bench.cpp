// rules_bench.cpp - messages per second through the rule engine.
//
// Writes a rules file of 100 statements mixing header, body and URL
// matches (regular expressions, wildcard groups, substring tests, flag
// logic, a few fast patterns), compiles it once, and runs it over a message
// file again and again for a fixed time: the whole per-message path of the
// server (file read, decoded copy, URL list, HTML stripping, header
// capture, fast scan, statement walk).  Messages of about 5 KB and 100 KB,
// each a multipart message with a text part, a quoted-printable HTML part
// with links and a base64 part.  The rules accept the messages, so the
// message file is never rewritten and every run sees the same input.
//
// Then two hostile messages, each through the same rules: a pattern that
// stays under its match limit at every position of a 48 KB body (some 0.1 s
// per search without the run's budget), and an HTML part of 48 KB
// of "<a " tags without a link (quadratic in the stripping without its
// kept search positions).  Their time per message is what one such message
// holds the server's loop.
//
// Usage: rules_bench [seconds per size]   (default 3)
// Built and run by bench/run_rules_bench.sh; figures in docs/performance.md.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/rules/rules_internal.h"

namespace {

void quiet(const char*, ...) {}

std::string rules_text() {
    std::string r;
    const char* words[] = {"viagra",   "lottery", "winner",      "casino", "mortgage",
                           "pharmacy", "bitcoin", "inheritance", "prince", "urgent"};
    int n = 0;
    auto add = [&](const std::string& s) {
        r += s + "\n";
        n++;
    };
    for (int i = 0; i < 10; i++) {
        const std::string w = words[i];
        add("if (rexp(subject,\"\\b" + w + "\\b\")) reject \"subject " + w + "\"");
        add("if (rexp(body,\"" + w + "\\s+(now|today|free)\")) reject \"body " + w + "\"");
        add("if (rexp(urls,\"https?://[^/]*" + w + "\")) reject \"url " + w + "\"");
        add("if (isin(body," + w + "-offer)) reject \"offer " + w + "\"");
        add("if (match(from,\"*@" + w + ".test,*" + w + "*@*\")) reject \"from " + w + "\"");
        add("if (rexp(received,\"from\\s+\\S*" + w + "\")) reject \"relay " + w + "\"");
        add("if (matchone(to,\"*" + w + "*\")) reject \"to " + w + "\"");
        add("if (rexp_case(x-mailer,\"" + w + "Mailer\")) setflag(badmailer)");
        add("call rexp_fast(\"0.1\",\"" + w + "\\s*\\d{3}\"," + w + ")");
        add("if (isflag(badmailer)) and (size() > 100000000) reject \"flag " + w + "\"");
    }
    (void)n;
    return r;
}

std::string make_message(size_t target) {
    std::string m =
        "Return-Path: <sender@example.test>\n"
        "Received: from client.example.test (client.example.test [10.0.0.5])\n"
        "\tby mail.example.test with SMTP id 12345; Sat, 26 Dec 2026 10:00:00 +0000\n"
        "Received: from inner.example.test by client.example.test\n"
        "From: \"A Sender\" <sender@example.test>\n"
        "To: \"Some One\" <someone@example.test>, other@example.test\n"
        "Subject: Minutes of the meeting and the plans for next week\n"
        "Date: Sat, 26 Dec 2026 10:00:00 +0000\n"
        "Message-ID: <1234567890@example.test>\n"
        "X-Mailer: Quarn test mailer 1.0\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/alternative; boundary=\"=_b1\"\n\n"
        "This is a message in MIME format.\n\n"
        "--=_b1\nContent-Type: text/plain; charset=us-ascii\n\n";
    const std::string para =
        "The meeting went well and the team agreed on the schedule for the release. "
        "Please read the notes at http://intranet.example.test/notes/2026/12/26 and send "
        "your comments before Monday, so that the plan can be sent out on time.\n";
    std::string html =
        "<p>The meeting went well and the <b>team</b> agreed on the schedule. See <a "
        "href=3D\"http://intranet.example.test/notes\">the notes</a> and the <a "
        "href=3D\"https://www.example.test/plan?id=3D42\">plan</a>.</p><!-- part -->=\n"
        "<table border=3D0><tr><td>Item</td><td>Owner</td></tr></table>\n";
    const size_t text_part = target * 4 / 10, html_part = target * 4 / 10;
    size_t start = m.size();
    while (m.size() - start < text_part) m += para;
    m += "\n--=_b1\nContent-Type: text/html; charset=us-ascii\n"
         "Content-Transfer-Encoding: quoted-printable\n\n<html><body>\n";
    start = m.size();
    while (m.size() - start < html_part) m += html;
    m += "</body></html>\n\n--=_b1\nContent-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n\n";
    while (m.size() < target)
        m += "VGhlIG1lZXRpbmcgd2VudCB3ZWxsIGFuZCB0aGUgdGVhbSBhZ3JlZWQgb24gdGhlIHNj\n";
    m += "--=_b1--\n";
    return m;
}

std::string hostile_regex_message() {
    std::string body;
    while (body.size() < 48000) body += "plain words of a long body without a single digit ";
    return "Subject: words\nFrom: <a@example.test>\nTo: <b@example.test>\n\n" + body + "\n";
}

std::string anchor_flood_message() {
    std::string body = "<html><body>";
    while (body.size() < 48000) body += "<a x><a y>";
    return "Subject: flood\nFrom: <a@example.test>\nTo: <b@example.test>\nContent-Type: "
           "text/html\n\n" +
           body + "\n";
}

double bench(mta::FPROG& prog, const std::string& file, double seconds, long* count) {
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    long n = 0;
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 50; i++) {
            mta::fwdchain r;
            mta::fwddata a;
            a.path = "<someone@example.test>";
            r.push_front(a);
            std::string reason;
            if (mta::dfilter_do(-1, prog, file, r, reason) != 1) {
                fprintf(stderr, "a benchmark message was rejected: %s\n", reason.c_str());
                exit(1);
            }
            n++;
        }
        elapsed = std::chrono::duration<double>(clk::now() - t0).count();
    }
    *count = n;
    return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    char tmpl[] = "/tmp/qnrules-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return 1;
    const std::string work = std::string(d) + "/";
    qn::qnc_clear();
    qn::fd_init();
    qn::qnc_put(qn::M_WORK, work.c_str());
    mta::dfilter_emsg(quiet);
    mta::dfilter_imsg(quiet);

    const std::string rules = work + "varaviz.rul";
    FILE* f = fopen(rules.c_str(), "w");
    fputs(rules_text().c_str(), f);
    fclose(f);
    mta::fprog_ptr prog = mta::dfilter_compile(rules);
    if (!prog) {
        fprintf(stderr, "the benchmark rules do not compile\n");
        return 1;
    }
    printf("rules: %zu statements, %zu headers, %zu flags, %zu fast patterns\n", prog->lines.size(),
           prog->headers.size(), prog->flags.size(), prog->nfast);
    for (size_t size : {size_t(5000), size_t(100000)}) {
        const std::string msg = make_message(size);
        const std::string file = work + "m_1.tmp";
        f = fopen(file.c_str(), "w");
        fputs(msg.c_str(), f);
        fclose(f);
        long n = 0;
        const double rate = bench(*prog, file, seconds, &n);
        printf("%6zu-byte message: %8.0f messages/s (%ld runs, %.1f us each)\n", msg.size(), rate,
               n, 1e6 / rate);
        unlink(file.c_str());
    }
    // The hostile messages, with the statement that meets the first one.
    f = fopen(rules.c_str(), "w");
    fputs((rules_text() + "if (rexp(body,\"(\\w+\\s+)*[0-9]\")) reject digits\n").c_str(), f);
    fclose(f);
    mta::fprog_ptr hostile = mta::dfilter_compile(rules);
    if (!hostile) {
        fprintf(stderr, "the hostile rules do not compile\n");
        return 1;
    }
    for (const auto& [what, msg] : {std::pair{"pattern under its limit", hostile_regex_message()},
                                    std::pair{"flood of <a tags", anchor_flood_message()}}) {
        const std::string file = work + "m_1.tmp";
        f = fopen(file.c_str(), "w");
        fputs(msg.c_str(), f);
        fclose(f);
        long n = 0;
        const double rate = bench(*hostile, file, seconds / 3, &n);
        printf("hostile, %-24s %6zu bytes: %.2f ms each (%ld runs)\n", what, msg.size(), 1e3 / rate,
               n);
        unlink(file.c_str());
    }
    hostile.reset();
    prog.reset();
    unlink(rules.c_str());
    unlink((work + "df_send.tmp").c_str());
    rmdir(d);
    return 0;
}
