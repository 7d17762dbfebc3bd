// hook.cpp - quarnhook's rewrites, dialogue, log and the program (see
// hook.h).
#include "quarnhook/hook.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/companion.h"
#include "shared/fdio.h"
#include "shared/netaddr.h"
#include "shared/tcpclient.h"
#include "shared/version.h"
#include "shared/wildrep.h"

namespace hook {

namespace {

using enum State;

std::string& log_path() {
    static std::string p;
    return p;
}

void log_write(const LogLine& l) {
    char head[40];
    // With the process id 1234 a line reads "1234, ERROR: text" when the error mark is set and
    // "1234, text" when it is not. Lines with the mark also go to stdout.
    std::snprintf(head, sizeof head, "%d, %s", static_cast<int>(getpid()),
                  l.error ? "ERROR: " : "");
    tcpc::append_file(log_path(), head + l.text + "\n");
    if (l.error) {
        std::printf("ERROR: %s\n", l.text.c_str());
        std::fflush(stdout);
    }
}

void usage() {
    std::printf("Usage: quarnhook [-f<pattern1><pattern2>]  [-r<pattern1><pattern2>]\n");
    std::printf("NOTES:\n");
    std::printf(
        "**  2 or more consequetive stars in pattern1 args will be treated as one. If they\n");
    std::printf("    occur in pattern2, they will NOT\n");
}

// What a refusal makes of the run: a 4xx (or a reply that is none of the
// expected ones) is worth another try, a 5xx is final.
int refused(int code) { return code >= 500 && code <= 599 ? tcpc::kExitFail : tcpc::kExitTempFail; }

std::string fmt(const char* f, const std::string& a, const std::string& b = "") {
    char buf[2400];
    // f must be a fixed format with at most two %s; with one, b is simply not used. A longer text
    // is cut at 2399 characters, so a long server reply cannot overrun the buffer.
    std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
    return buf;
}

}  // namespace

bool parse_rewrite(std::string_view option, Rewrite& out, std::string* why) {
    auto ignore = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    const std::size_t mid = option.find("><");
    // The shortest usable option is <*><*>, six characters. With '<' in front and '>' at the end,
    // p2 holds at least the closing '>', so p2.size() - 1 further down cannot wrap.
    if (mid == std::string_view::npos || option.size() <= 5 || option.front() != '<' ||
        option.back() != '>')
        return ignore("not of the form <pattern1><pattern2>");
    const std::string_view p1 = option.substr(1, mid - 1);
    const std::string_view p2 = option.substr(mid + 2);
    std::string pattern;
    // Runs of stars shrink to one in pattern1 alone and before the count, so <**@a><*@b> is
    // accepted, while <**@a><**@b> is ignored for having one star against two.
    for (char c : p1)
        if (!(c == '*' && !pattern.empty() && pattern.back() == '*')) pattern += c;
    int stars1 = 0, stars2 = 0;
    for (char c : pattern) stars1 += c == '*';
    for (char c : p2) stars2 += c == '*';
    if (stars1 != stars2 || stars1 == 0 || stars1 > kMaxStars)
        return ignore("pattern1 and pattern2 need the same number of stars, 1 to 9");
    std::string tmpl;
    int n = 0;
    // The '>' that closes the option closes no address: the brackets of a
    // value are kept apart from its rewrite.
    for (char c : p2.substr(0, p2.size() - 1)) {
        if (c == '*')
            tmpl += "%" + std::to_string(++n);
        else
            tmpl += c;
    }
    out.pattern = pattern;
    out.tmpl = tmpl;
    return true;
}

std::string process(std::string_view value, std::string_view option) {
    Rewrite r;
    // A malformed option gives the value back as it came, and so does a pattern that does not
    // match.
    if (!parse_rewrite(option, r)) return std::string(value);
    const bool bracketed = value.size() >= 2 && value.front() == '<' && value.back() == '>';
    const std::string_view inner = bracketed ? value.substr(1, value.size() - 2) : value;
    std::string result;
    if (!qn::wildrep(inner, r.pattern, r.tmpl, result)) return std::string(value);
    return bracketed ? "<" + result + ">" : result;
}

HookArgs parse_args(int argc, const char* const* argv) {
    HookArgs a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-debug")
            a.debug = true;
        else if (arg == "-h")
            a.usage = true;
        else if (arg.size() > 2 && (arg.substr(0, 2) == "-f" || arg.substr(0, 2) == "-r"))
            a.rules.emplace_back(arg[1], std::string(arg.substr(2)));
    }
    return a;
}

// Holds one SMTP conversation: each turn of the loop reads a reply, judges it by st and sends the
// next step. The outcome lines gather in log, and writing them out is left to the caller. A lost
// connection or a timeout gives a temporary failure, a 5xx refusal a final one.
int inject(const Injection& job, std::vector<LogLine>& log) {
    auto error = [&](const std::string& t) { log.push_back({true, t}); };
    // The reply to the final dot has a wait of its own, because giving up while the server is
    // still accepting the message could lead to a second delivery on the next try. Zero or less
    // selects the default.
    const int dot_wait = job.dot_wait_ms > 0 ? job.dot_wait_ms : tcpc::kDotWaitMs;
    std::string host = job.host;
    // Closed on every way out of the conversation.
    const qn::UniqueFd sock(tcpc::tcp_openx(host, job.port, nullptr));
    const int s = sock.get();
    if (s < 0) {
        error(std::string("Could not connect to SMTP server {") + qn::tcperror() + "}");
        return tcpc::kExitTempFail;
    }
    tcpc::ReplyReader in(s);
    // A move to S_QUIT: QUIT, and the connection is closed without waiting.
    auto quit = [&](int status) {
        // The result of this write is ignored: the status is settled by now and a failed QUIT must
        // not change it.
        tcpc::tcp_printf(s, "QUIT\r\n");
        return status;
    };
    auto lost = [&](const char* what) {
        error(std::string(what) + ", " + qn::tcperror());
        return tcpc::kExitTempFail;
    };
    const std::string me = tcpc::tcp_hostname();
    // st tells which reply is awaited and is not always named after the command just sent: after
    // RCPT TO it is S_DATA, and after DATA it is S_BODY.
    State st = S_WELCOME;
    std::string line;
    for (;;) {
        const int code = in.reply(line, st == S_DOT ? dot_wait : job.reply_wait_ms);
        if (code == tcpc::kRTimeout) {
            error("readln timed out");
            return tcpc::kExitTempFail;
        }
        if (code == tcpc::kRClosed) {
            error("readln socket closed at other end");
            return tcpc::kExitTempFail;
        }
        if (code == tcpc::kRError) {
            error(std::string("readln got socket error (") + qn::tcperror() + ")");
            return tcpc::kExitTempFail;
        }
        // Log lines carry this copy of the reply, not the raw line, since the text comes from the
        // server.
        const std::string reply = tcpc::printable(line);
        if (code == tcpc::kRGarbled) {
            error("Invalid reply from SMTP server: " + reply);
            return quit(tcpc::kExitTempFail);
        }
        switch (st) {
            case S_WELCOME:
                // Any code from 300 up is a refusal, here and in the later steps except S_BODY,
                // which needs a 3xx. A stray 354 at this point would end in a temporary failure,
                // as refused() keeps the final one for 5xx.
                if (code >= 300) {
                    error("Mail server sulking. Can't send message on");
                    return refused(code);
                }
                if (!tcpc::tcp_printf(s, "HELO %s\r\n", me.c_str()))
                    return lost("write to SMTP server failed");
                st = S_HELO;
                break;
            case S_HELO:
                if (code >= 300) {
                    error(fmt("Mail server doesn't want to talk to %s : %s", me, reply));
                    return quit(refused(code));
                }
                if (!tcpc::tcp_printf(s, "MAIL FROM:%s\r\n", job.mailfrom.c_str()))
                    return lost("write to SMTP server failed");
                st = S_MAIL;
                break;
            case S_MAIL:
                if (code >= 300) {
                    error(fmt("Sender (%s) rejected: %s", job.mailfrom, reply));
                    return quit(refused(code));
                }
                if (!tcpc::tcp_printf(s, "RCPT TO:%s\r\n", job.rcptto.c_str()))
                    return lost("write to SMTP server failed");
                st = S_DATA;
                break;
            case S_DATA:
                if (code >= 300) {
                    error(fmt("Recipient (%s) rejected: %s", job.rcptto, reply));
                    return quit(refused(code));
                }
                if (!tcpc::tcp_printf(s, "DATA\r\n")) return lost("write to SMTP server failed");
                st = S_BODY;
                break;
            case S_BODY: {
                // Only a go-ahead lets the message text follow: anything else
                // would make its lines commands.
                if (code < 300 || code >= 400) {
                    // A 2xx also ends up here and gives a temporary failure.
                    error(fmt("Data rejected: %s", reply));
                    return quit(refused(code));
                }
                tcpc::LineInput msg(job.in_fd);
                tcpc::DataOut out(s);
                std::string text;
                int got;
                // A failed write leaves got at kLine, so neither check below applies and the
                // result of out.end() decides how the step ends. Otherwise the loop stops at the
                // end of the message, at an overlong line or at a read error.
                while ((got = msg.next(text)) == tcpc::LineInput::kLine)
                    if (!out.line(text)) break;
                // A message that cannot be read whole is never ended with the
                // final dot: the server drops what it got.
                if (got == tcpc::LineInput::kLong) {
                    error("Message line longer than " + std::to_string(tcpc::kWholeLineMax) +
                          " characters, not sent");
                    // No QUIT is sent here or after a read error: in the middle of the message
                    // text the server would take it for one more line. The status is final because
                    // the same message would meet the same limit again.
                    return tcpc::kExitFail;
                }
                if (got == tcpc::LineInput::kError) {
                    error(std::string("Could not read the message, ") + std::strerror(errno));
                    return tcpc::kExitTempFail;
                }
                if (!out.end()) return lost("write to SMTP server failed");
                if (tcpc::isdebug()) tcpc::xlogit("--> .\r\n");
                st = S_DOT;
                break;
            }
            case S_DOT:
                if (code >= 300) {
                    error(fmt("Message rejected: %s", reply));
                    return quit(refused(code));
                }
                // Success is reported through error() as well, so hook_main puts the delivery in
                // the log and on stdout even without -debug.
                error(fmt("Message delivered: %s", reply));
                return quit(tcpc::kExitOk);
            case S_RCPT:
            case S_QUIT:
            case S_DONE:
                return tcpc::kExitTempFail;
        }
    }
}

int hook_main(int argc, char** argv) {
    // A write to a connection the server has closed then fails with an error that inject can
    // report, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        usage();
        return tcpc::kExitFail;
    }
    // Must come before the first call of error or debug below, as log_write appends to this path.
    log_path() = tcpc::own_log_path(argv[0] ? argv[0] : "", "quarnhook");
    const HookArgs a = parse_args(argc, argv);
    if (a.usage) {
        std::printf(
            "usage: quarnhook [-f<pattern1><pattern2>] [-r<pattern1><pattern2>] [-debug]\n"
            "       quarnhook -h\n"
            "quarnhook version %s (Quarn %s, built %s, %s)\n",
            kVersion, qn::kVersion, qn::build_date(), qn::system_name());
        return tcpc::kExitOk;
    }
    tcpc::set_debug(a.debug);
    // Lines given to error are logged on each run and also printed; those given to debug need
    // -debug and go to the log alone.
    auto error = [](const std::string& t) { log_write({true, t}); };
    auto debug = [&](const std::string& t) {
        if (a.debug) log_write({false, t});
    };
    debug(std::string("\n\n**New Process, version ") + kVersion + "**\nisdebug true");
    for (int i = 0; i < argc; ++i)
        error("arg " + std::to_string(i) + " = (" + tcpc::printable(argv[i] ? argv[i] : "") + ")");

    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        // An unset variable reads as an empty text, and a longer value is cut to kEnvMax
        // characters before the rules see it.
        return std::string(std::string_view(v ? v : "").substr(0, kEnvMax));
    };
    std::string mailfrom = env("MAILFROM"), rcptto = env("RCPTTO");
    for (const auto& [flag, option] : a.rules) {
        std::string why;
        Rewrite r;
        // Parsed here just to learn the reason for the log; process() takes the option apart
        // again. A bad rule is skipped and the run goes on with the others.
        if (!parse_rewrite(option, r, &why)) {
            debug("option -" + std::string(1, flag) + tcpc::printable(option) + " ignored: " + why);
            continue;
        }
        std::string& value = flag == 'f' ? mailfrom : rcptto;
        // Each rule works on what the earlier ones left, so a -f rule from a.com to b.com followed
        // by one from b.com to c.com takes a sender at a.com to c.com.
        value = process(value, option);
    }
    error("MAIL FROM = (" + tcpc::printable(mailfrom) + "), RCPT TO = (" + tcpc::printable(rcptto) +
          ")");
    // Tested after the rules, since an option can bring in control characters too. A CR LF in
    // either value would end the MAIL FROM or RCPT TO line early and turn the remainder into a
    // command of its own.
    if (tcpc::has_control(mailfrom) || tcpc::has_control(rcptto)) {
        error("Envelope holds control characters, message not sent");
        return tcpc::kExitFail;
    }

    // Only the port and the envelope are set; the other fields, among them in_fd and the waits,
    // keep the defaults of Injection.
    Injection job;
    job.port = tcpc::mta_port();
    job.mailfrom = mailfrom;
    job.rcptto = rcptto;
    std::vector<LogLine> log;
    const int status = inject(job, log);
    // Written in the order they arose, but only once inject has returned, so none of these lines
    // is in the log while the conversation is still going on.
    for (const LogLine& l : log) log_write(l);
    return status;
}

}  // namespace hook
