// submit.cpp - quarnsubmit's command line, call log, spooling, SMTP
// conversation and fake daemon (see submit.h).
#include "quarnsubmit/submit.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/companion.h"
#include "shared/fdio.h"
#include "shared/netaddr.h"
#include "shared/tcpclient.h"
#include "shared/version.h"

namespace submit {

namespace {

using tcpc::write_all;

constexpr std::size_t kSpoolFlush = 64 * 1024;  // spooled bytes written at once
constexpr int kQuitWaitMs = 10 * 1000;          // the reply to QUIT, which changes nothing

// substr stops at the end of s, so a text shorter than p simply compares unequal.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void help() {
    std::printf(
        "quarnsubmit version %s (Quarn %s, built %s, %s)\n"
        "Hands a message on standard input to the SMTP server.\n"
        "Use: quarnsubmit [options] [recipient ...]\n"
        "  -t            recipients also from the To:, Cc: and Bcc: lines\n"
        "  -i, -oi       a line \".\" does not end the message\n"
        "  -faddr        sender (\"-f addr\" too)\n"
        "  -mailfromaddr envelope sender\n"
        "  -host name    SMTP host (default this host)\n"
        "  -bs           relay an SMTP session on standard input and output\n"
        "  -bd           run as a fake daemon\n"
        "  -bq           queue listing (use quarnmtactl s)\n"
        "  -bi           rebuild aliases (nothing to do)\n"
        "  -debug        trace the commands into quarnsubmit.debug\n"
        "  -help, -version  this text\n"
        "Exit status: 0 sent, 75 try again later, 1 refused or failed.\n",
        kVersion, qn::kVersion, qn::build_date(), qn::system_name());
}

// Falls back to a name made from the number: uid 42 without an account gives "UID_0042".
std::string login_name(unsigned uid) {
    if (const passwd* pw = getpwuid(uid); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UID_%04u", uid);
    return buf;
}

// One entry per call, appended in one write so that runs never mix lines.
void call_log(int argc, char** argv) {
    const time_t now = qn::clock_now();
    char when[64];
    if (!ctime_r(&now, when)) std::strcpy(when, "?\n");
    std::string entry = when;
    entry += ' ' + tcpc::printable(login_name(getuid())) + ' ';
    for (int i = 0; i < argc; ++i) entry += tcpc::printable(argv[i] ? argv[i] : "") + ' ';
    entry += '\n';
    // The directory and kCallLog are joined without a separator, so the slash has to be part of
    // one of them.
    tcpc::append_file(tcpc::install_dir() + kCallLog, entry, 0640);
}

// The exit code of a reply that is not the one wanted, or of a failed read
// or write: trying again later may help unless the server said no for good.
int failure_of(int code) {
    // 550 gives kExitFail; 451, a timeout or a lost connection gives kExitTempFail.
    return code >= 500 && code <= 599 ? tcpc::kExitFail : tcpc::kExitTempFail;
}

// The two special codes are tested before the general test for a negative code, which would
// otherwise hide their own texts.
std::string why_read(int code, const char* what, const std::string& reply) {
    if (code == tcpc::kRTimeout) return std::string("-ERR SMTP server silent, ") + what;
    if (code == tcpc::kRGarbled) return "-ERR Invalid smtp response (" + reply + ")";
    if (code < 0) return std::string("-ERR Unable to read ") + what;
    return "-ERR Invalid smtp response (" + reply + ")";
}

// Starts a process that only sleeps and is found through the pid file. The first write is finished
// before fork, so the child's own write comes later and its pid is the one that stays.
int run_daemon() {
    write_pidfile(kPidFile, static_cast<int>(getpid()));
    std::printf("Running as a fake daemon pid = %d\n", static_cast<int>(getpid()));
    // Flushed before fork; otherwise the child would hold a second copy of the buffered line.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return tcpc::kExitFail;
    }
    if (child > 0) return tcpc::kExitOk;
    // Detaches the child from the caller's terminal and session. This works because a newly forked
    // child does not lead a process group.
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If one of the three descriptors was closed at the start, open may have returned that
        // very number, and it must then stay open.
        if (null > 2) close(null);
    }
    write_pidfile(kPidFile, static_cast<int>(getpid()));
    for (;;) sleep(60);
}

}  // namespace

// The name the program was called by decides first, then the options from left to right. An option
// that selects a mode returns at once, and the words after it are not looked at.
Args parse_args(int argc, const char* const* argv) {
    Args a;
    const std::string_view name = argc > 0 && argv[0] ? argv[0] : "";
    if (name.find("mailq") != std::string_view::npos) {
        a.mode = Mode::queue;
        return a;
    }
    if (name.find("newaliases") != std::string_view::npos) {
        a.mode = Mode::aliases;
        return a;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-bd") {
            a.mode = Mode::daemon;
            return a;
        }
        if (starts(arg, "-host")) {
            // The host is the next word, cut to kHostArgMax characters; "-host" as the last word
            // changes nothing.
            if (i + 1 < argc && argv[i + 1])
                a.host = std::string(std::string_view(argv[++i]).substr(0, kHostArgMax));
        } else if (starts(arg, "-help") || starts(arg, "-version")) {
            a.mode = Mode::help;
            return a;
        } else if (starts(arg, "-debug")) {
            a.debug = true;
        } else if (starts(arg, "-bq")) {
            a.mode = Mode::queue;
            return a;
        } else if (starts(arg, "-bi")) {
            a.mode = Mode::aliases;
            return a;
        } else if (arg == "-bs") {
            // Returns at once, so "-host name" has to stand before "-bs" to have an effect on the
            // relay.
            a.mode = Mode::relay;
            return a;
        } else if (arg == "-t") {
            a.take_headers = true;
        } else if (arg == "-i" || arg == "-oi") {
            a.dots_end = false;
        } else if (starts(arg, "-mailfrom")) {
            a.have_mailfrom = true;
            // 9 is the length of "-mailfrom". The option alone leaves an empty address, which
            // fix_email turns into "<>", the empty reverse path.
            a.mailfrom = std::string(arg.substr(9));
        } else if (starts(arg, "-f")) {
            a.have_sender = true;
            // 2 is the length of "-f". "-fann" carries the sender in the same word, while a bare
            // "-f" takes the next word.
            a.sender = std::string(arg.substr(2));
            if (a.sender.empty() && i + 1 < argc && argv[i + 1]) a.sender = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            // another option of the command this one replaces: nothing to do
        } else {
            a.rcpts.emplace_back(arg);
        }
    }
    return a;
}

std::string make_sender(const Args& a, unsigned uid, std::string_view hostname,
                        std::string_view host_domain) {
    std::string s = a.have_sender ? a.sender : login_name(uid);
    if (s.find('@') != std::string::npos) return s;
    std::string_view domain = hostname;
    if (hostname.find('.') == std::string_view::npos && !host_domain.empty()) domain = host_domain;
    return s + "@" + std::string(domain);
}

std::string helo_name(std::string_view sender, std::string_view hostname) {
    const std::size_t at = sender.find('@');
    if (at == std::string_view::npos) return std::string(hostname);
    std::string_view d = sender.substr(at + 1);
    d = d.substr(0, d.find('>'));
    if (d.empty()) return std::string(hostname);
    return std::string(d);
}

// Written under a temporary name and renamed into place, so a reader finds either the old file or
// the complete new one.
bool write_pidfile(const std::string& path, int pid) {
    std::string tmp = path + ".XXXXXX";
    // mkostemp writes the real name over the X's, so tmp names the actual file from here on.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid) + "\n";
    // mkostemp creates the file for its owner only, hence the fchmod. The text is synced before
    // the rename, so that after a crash the name does not stand for an empty file.
    const bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Holds one SMTP conversation for all recipients. The status is kExitOk only if the server took
// the message for every one of them; accepted counts those it was taken for, and why holds the
// lines for the caller to print. spool_fd stays open.
SendResult send_message(const SendJob& job) {
    SendResult r;
    const int reply_wait = job.reply_wait_ms > 0 ? job.reply_wait_ms : tcpc::kReplyWaitMs;
    const int dot_wait = job.dot_wait_ms > 0 ? job.dot_wait_ms : tcpc::kDotWaitMs;
    std::string host = job.host;
    // Closed on every way out of the conversation.
    const qn::UniqueFd sock(tcpc::tcp_openx(host, job.port, nullptr));
    const int s = sock.get();
    if (s < 0) {
        char line[400];
        std::snprintf(line, sizeof line, "Could not connect to SMTP server %s %d %s",
                      tcpc::printable(host).c_str(), job.port, qn::tcperror());
        r.why.push_back(line);
        r.status = tcpc::kExitTempFail;
        return r;
    }
    tcpc::ReplyReader in(s);
    std::string reply;
    // A command and its reply: the code, or kRError for a write that failed.
    auto command = [&](const std::string& text, int wait) {
        if (!tcpc::tcp_printf(s, "%s\r\n", text.c_str())) return static_cast<int>(tcpc::kRError);
        return in.reply(reply, wait);
    };
    // Returns a copy of r as it is now, so status and accepted must be set before the call.
    auto quit = [&] {
        if (tcpc::tcp_printf(s, "QUIT\r\n")) in.reply(reply, kQuitWaitMs);
        return r;
    };
    // The end of a conversation that did not hand the message over; a
    // server that still answers is told QUIT.
    auto failed = [&](int code, const char* what) {
        // Made before quit(), which reads the next answer into the same reply string.
        r.why.push_back(why_read(code, what, tcpc::printable(reply)));
        r.status = failure_of(code);
        // Recipients accepted earlier got nothing, because the message itself was not taken.
        r.accepted = 0;
        if (code >= 0) return quit();
        return r;
    };
    auto positive = [](int code) { return code >= 200 && code <= 299; };

    int code = in.reply(reply, reply_wait);
    if (!positive(code)) return failed(code, "welcome from SMTP server");
    code = command("HELO " + job.helo, reply_wait);
    if (!positive(code)) return failed(code, "helo response from SMTP server");
    code = command("MAIL FROM:" + job.mailfrom, reply_wait);
    if (!positive(code)) return failed(code, "response from server");
    int worst = 0;  // the exit code the refused recipients give
    for (const std::string& rcpt : job.rcpts) {
        code = command("RCPT TO:" + rcpt, reply_wait);
        // A refused recipient does not stop the others, but a lost or silent connection ends the
        // whole conversation.
        if (code < 0) return failed(code, "response from server");
        if (positive(code)) {
            ++r.accepted;
            continue;
        }
        r.why.push_back("Recipient " + tcpc::printable(rcpt) +
                        " refused: " + tcpc::printable(reply));
        // A temporary refusal outweighs a permanent one, whatever their order: 550 and then 451
        // gives kExitTempFail, and so does 451 and then 550.
        if (worst != tcpc::kExitTempFail) worst = failure_of(code);
    }
    // With nobody left to deliver to, DATA is not sent. An empty recipient list ends here too,
    // with worst still 0 and therefore kExitFail.
    if (r.accepted == 0) {
        r.why.push_back("Failed to send message to any users");
        r.status = worst ? worst : tcpc::kExitFail;
        return quit();
    }
    // Only a 3xx code lets the text follow. A 2xx code is treated as garbled, so failed() sends no
    // QUIT to a server that is out of step.
    code = command("DATA", reply_wait);
    // Anything but a go-ahead, and the message text must not follow.
    if (code < 300 || code > 399)
        return failed(positive(code) ? tcpc::kRGarbled : code, "response from server");

    // Spooling left the file offset at the end, and the reader starts from wherever the offset
    // stands.
    lseek(job.spool_fd, 0, SEEK_SET);
    tcpc::LineInput spool(job.spool_fd);
    tcpc::DataOut out(s);
    std::string line;
    int got;
    while ((got = spool.next(line)) == tcpc::LineInput::kLine || got == tcpc::LineInput::kLong)
        if (!out.line(line)) break;
    if (got == tcpc::LineInput::kError) {
        // The server must never take a message cut short: the connection
        // goes without the final dot.
        r.why.push_back(std::string("Could not read spool file, ") + std::strerror(errno));
        r.status = tcpc::kExitTempFail;
        r.accepted = 0;
        return r;
    }
    if (!out.end()) return failed(tcpc::kRError, "response from server");
    if (tcpc::isdebug()) tcpc::xlogit("--> .\r\n");
    // Only a positive answer to the final dot means that the server has taken the message; it has
    // a longer or shorter wait of its own, dot_wait.
    code = in.reply(reply, dot_wait);
    if (!positive(code)) return failed(code, "response from server");
    // The message is handed over, yet refused recipients still show in the status. With three
    // recipients and one refused with 550, it is kExitFail and accepted is 2.
    r.status = worst;
    return quit();
}

int submit_main(int argc, char** argv) {
    // A write to a connection the server has closed must come back as an error, or the process
    // would end without telling the caller where the spool file is.
    signal(SIGPIPE, SIG_IGN);
    tcpc::read_suite_settings();
    // Logged before the arguments are parsed, so calls for help, the queue or the aliases get an
    // entry too.
    call_log(argc, argv);
    const Args a = parse_args(argc, argv);
    tcpc::set_debug(a.debug);
    switch (a.mode) {
        case Mode::queue:
            std::printf("Use: quarnmtactl s\n");
            return tcpc::kExitOk;
        case Mode::aliases:
            return tcpc::kExitOk;
        case Mode::help:
            help();
            return tcpc::kExitOk;
        case Mode::daemon:
            return run_daemon();
        case Mode::relay: {
            const std::string host = a.host.empty() ? tcpc::tcp_hostname() : a.host;
            const int rc = tcpc::do_pipe(host, tcpc::mta_port());
            return rc == 0 ? tcpc::kExitOk : tcpc::kExitTempFail;
        }
        case Mode::send:
            break;
    }

    const char* hd = qn::qnc_get_nodefault(qn::M_HOST_DOMAIN);
    const std::string hostname = tcpc::tcp_hostname();
    // hd is null when no host domain is set, and a string_view must not be made from a null
    // pointer.
    const std::string sender = make_sender(a, getuid(), hostname, hd ? hd : "");
    const std::string from = fix_email(sender);
    // -mailfrom changes the envelope only; the From line the spooler may add still shows from.
    const std::string mailfrom = a.have_mailfrom ? fix_email(a.mailfrom) : from;
    std::vector<std::string> cmdline;
    for (const std::string& r : a.rcpts) cmdline.push_back(fix_email(r));
    // The senders are checked before the spool file exists, so this way out has nothing to remove.
    // Recipients have to wait, as those in the header are not known yet.
    for (const std::string* addr : {&from, &mailfrom}) {
        if (tcpc::has_control(*addr)) {
            std::fprintf(stderr, "Invalid address %s (control characters)\n",
                         tcpc::printable(*addr).c_str());
            return tcpc::kExitFail;
        }
    }

    std::string dir = qn::ini_get(qn::M_QUARNSUBMIT_TEMP);
    if (dir.empty()) dir = "/tmp";
    std::string spool_path = dir + "/quarnXXXXXX";
    // The mask keeps the spooled message readable by its owner only, and is put back right after
    // the one call that needs it.
    const mode_t old_mask = umask(077);
    const int fd = mkostemp(spool_path.data(), O_CLOEXEC);
    umask(old_mask);
    if (fd < 0) {
        std::perror(spool_path.c_str());
        return tcpc::kExitTempFail;
    }
    // For the ways out on which the message need not be kept. It closes fd, so nothing may use fd
    // afterwards.
    auto drop_spool = [&] {
        close(fd);
        unlink(spool_path.c_str());
    };

    // The header's addresses count with -t, and also when the command line names no recipient. The
    // same condition decides below whether they are added to the job.
    Spooler spooler(a.take_headers || a.rcpts.empty(), a.dots_end, from, cmdline);
    tcpc::LineInput in(0);
    std::string line, text;
    bool spooled = true;
    for (;;) {
        const int got = in.next(line);
        if (got == tcpc::LineInput::kEnd) break;
        if (got == tcpc::LineInput::kError) {
            std::fprintf(stderr, "failed to read the message, %s\n", std::strerror(errno));
            drop_spool();
            return tcpc::kExitTempFail;
        }
        // A line that is too long stops the run before anything is sent, since passing on a part
        // of it would alter the message.
        if (got == tcpc::LineInput::kLong) {
            std::fprintf(stderr, "Message line longer than %zu characters, message not sent\n",
                         tcpc::kWholeLineMax);
            drop_spool();
            return tcpc::kExitFail;
        }
        // False means a line "." ended the message; what follows it on standard input is not read.
        if (!spooler.feed(line, text)) break;
        if (text.size() >= kSpoolFlush) {
            // After a failed write no further one is tried, but the text is still cleared, so
            // memory stays bounded while the rest of the input is read.
            spooled = spooled && write_all(fd, text);
            text.clear();
        }
    }
    // Has to come before the last write: it closes a header that the end of the input cut off and
    // adds the kNoBody line when the body had no text.
    spooler.finish(text);
    spooled = spooled && write_all(fd, text);
    if (!spooled) {
        std::fprintf(stderr, "Could not write %s, %s\n", spool_path.c_str(), std::strerror(errno));
        drop_spool();
        return tcpc::kExitTempFail;
    }

    SendJob job;
    job.host = a.host.empty() ? hostname : a.host;
    job.port = tcpc::mta_port();
    job.helo = helo_name(sender, hostname);
    job.mailfrom = mailfrom;
    // Command line recipients come first, then those of the header. An address found in both is
    // listed twice.
    job.rcpts = cmdline;
    if (a.take_headers || a.rcpts.empty())
        for (const std::string& r : spooler.header_rcpts()) job.rcpts.push_back(r);
    job.spool_fd = fd;

    SendResult res;
    bool bad = false;
    // Goes through the whole list even after a bad address, so that one run names all of them. A
    // single one stops the sending for everybody.
    for (const std::string& r : job.rcpts) {
        if (tcpc::has_control(r)) {
            std::fprintf(stderr, "Invalid address %s\n", tcpc::printable(r).c_str());
            bad = true;
        }
    }
    if (bad) {
        res.status = tcpc::kExitFail;
    } else if (job.rcpts.empty()) {
        res.why.push_back("Failed to send message to any users");
        res.status = tcpc::kExitFail;
    } else if (job.rcpts.size() > kMaxRcpts) {
        // Too many recipients refuse the message as a whole; it is not sent to the first kMaxRcpts
        // of them.
        res.why.push_back("More than " + std::to_string(kMaxRcpts) +
                          " recipients, message not sent");
        res.status = tcpc::kExitFail;
    } else {
        res = send_message(job);
    }
    for (const std::string& w : res.why) std::fprintf(stderr, "%s\n", w.c_str());
    // Only a message that every recipient was accepted for loses its spool file.
    if (res.status == tcpc::kExitOk) {
        drop_spool();
        return tcpc::kExitOk;
    }
    // Not handed over to everyone: the caller keeps the message.
    fsync(fd);
    // Closed but not unlinked: the lines below tell the caller the name under which the message
    // can be found.
    close(fd);
    if (res.accepted > 0)
        std::fprintf(stderr, "Message sent to %zu of %zu recipients; kept in %s\n", res.accepted,
                     job.rcpts.size(), spool_path.c_str());
    else
        std::fprintf(stderr, "Message not sent; kept in %s\n", spool_path.c_str());
    return res.status;
}

}  // namespace submit
