// reply.cpp - quarnreply's command line, log, sending and the program
// (see reply.h).
#include "quarnreply/reply.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/mailid.h"
#include "shared/clock.h"
#include "shared/companion.h"
#include "shared/fdio.h"
#include "shared/netaddr.h"
#include "shared/tcpclient.h"
#include "shared/version.h"

namespace reply {

namespace {

constexpr std::size_t kConfMax = 64 * 1024;  // bytes read of quarnreply.conf
// The reply to QUIT is read but never looked at, so this wait only limits how long a silent server
// can hold up the exit.
constexpr int kQuitWaitMs = 10 * 1000;

// The log: the program's own path with ".log"; without -debug only the
// errors of the last run.
struct Log {
    std::string path;
    bool debug = false;
};

// Built at the first call. reply_main sets path and debug before the first error() or debug(),
// since log_write appends to whatever path holds at that moment.
Log& lg() {
    static Log l;
    return l;
}

void log_write(const char* kind, const std::string& text) {
    char head[64];
    // Only the pid, the uid and the kind go through the 64 bytes of head; the text is joined on
    // afterwards, so a long one is not cut here.
    std::snprintf(head, sizeof head, "%d[USER=%d], %s", static_cast<int>(getpid()),
                  static_cast<int>(getuid()), kind);
    tcpc::append_file(lg().path, head + text + "\n");
}

void error(const std::string& text) {
    std::printf("ERROR: %s\n", text.c_str());
    std::fflush(stdout);
    log_write("ERROR: ", text);
}

// Without -debug a debug line goes nowhere, while error() prints and logs in either case.
void debug(const std::string& text) {
    if (!lg().debug) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    log_write("", text);
}

void usage() {
    std::printf(
        "usage: quarnreply reply-file [-debug] [-hasheader] [-echo] [-subject text] [-from addr]\n"
        "       quarnreply -h\n"
        "quarnreply version %s (Quarn %s, built %s, %s)\n"
        "  -debug       debug lines on standard output and in the log\n"
        "  -hasheader   the reply file begins with its own header block\n"
        "  -echo        the reply's subject is the incoming subject\n"
        "  -subject s   the reply's subject (default \"%s\")\n"
        "  -from a      the reply's From address (default autoresponder@<this host>)\n"
        "  -h           this text\n"
        "NOTES: the settings are read from %s;\n"
        "       put arguments of more than one word within quotes.\n",
        kVersion, qn::kVersion, qn::build_date(), qn::system_name(), kDefaultSubject,
        qn::mailid_root(kConfName));
}

// A file that cannot be opened is not an error: parse_conf then gets an empty text.
ReplyConf read_conf() {
    std::string text;
    const int fd = open(qn::mailid_root(kConfName), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        // The size is tested before each read, so short reads can carry the text past kConfMax, by
        // 4095 bytes at the most.
        while (text.size() < kConfMax && (n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(fd);
    }
    return parse_conf(text);
}

// What a reply that is not the one wanted makes of the run: worth another
// try for a 4xx or a connection that failed, else a log line.
int outcome(int code) {
    // 451 or a lost connection gives kExitTempFail; 550 gives kExitOk, because another run would
    // be refused in the same way.
    return code < 0 || (code >= 400 && code <= 499) ? tcpc::kExitTempFail : tcpc::kExitOk;
}

std::string clean(std::string_view text) { return tcpc::printable(text); }

}  // namespace

// Options and the file name may come in any order. A word that is no known option counts as a
// file, so an unquoted "-subject Out of office" gives the subject "Out" and the files "of" and
// "office", which reply_main then refuses.
ReplyArgs parse_args(int argc, const char* const* argv) {
    ReplyArgs a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-debug") {
            a.debug = true;
        } else if (arg == "-hasheader" || arg == "-hasheaders") {
            a.hasheader = true;
        } else if (arg == "-echo") {
            a.echo = true;
        } else if (arg == "-subject" && i + 1 < argc && argv[i + 1]) {
            // The next word is taken even if it begins with a dash. As the last word of the
            // command line, "-subject" has no value and lands among the files instead.
            a.subject = std::string(std::string_view(argv[++i]).substr(0, kValueMax));
        } else if (arg == "-from" && i + 1 < argc && argv[i + 1]) {
            a.from = std::string(std::string_view(argv[++i]).substr(0, kValueMax));
        } else if (arg == "-h") {
            a.usage = true;
        } else {
            a.files.emplace_back(arg);
        }
    }
    return a;
}

// Holds one SMTP conversation from the greeting to QUIT. The pointers conf, args and msg must be
// set, as they are used without a test, and reply_fd stays open for the caller to close.
int send_reply(const SendJob& job, bool* sent, std::vector<std::string>& errors) {
    *sent = false;
    const ReplyConf& conf = *job.conf;
    const ReplyArgs& args = *job.args;
    const MsgInfo& msg = *job.msg;
    const int reply_wait = job.reply_wait_ms > 0 ? job.reply_wait_ms : tcpc::kReplyWaitMs;
    const int dot_wait = job.dot_wait_ms > 0 ? job.dot_wait_ms : tcpc::kDotWaitMs;

    std::string host = conf.smtphost;
    // Closed on every way out of the conversation.
    const qn::UniqueFd sock(tcpc::tcp_openx(host, conf.smtpport, conf.bind_out.c_str()));
    const int s = sock.get();
    if (s < 0) {
        errors.push_back(std::string("Could not connect to SMTP server {") + qn::tcperror() + "}");
        return tcpc::kExitTempFail;
    }
    tcpc::ReplyReader in(s);
    std::string reply;
    // Passes status through unchanged: how the server answers QUIT has no effect on the exit code.
    auto quit = [&](int status) {
        if (tcpc::tcp_printf(s, "QUIT\r\n")) in.reply(reply, kQuitWaitMs);
        return status;
    };
    // Turns a bad code into a log line and the exit code. The line has to be made before quit(),
    // which reads the next answer into the same reply string.
    auto failed = [&](int code, const char* what) {
        if (code == tcpc::kRTimeout)
            errors.push_back(std::string("SMTP server silent after ") + what);
        else if (code < 0 && code != tcpc::kRGarbled)
            errors.push_back(std::string("Lost the SMTP server after ") + what + ", " +
                             qn::tcperror());
        else
            errors.push_back(std::string("SMTP server refused ") + what + ": " + clean(reply));
        // Nothing usable came back, so QUIT is left out; waiting for its answer could cost another
        // kQuitWaitMs.
        if (code < 0) {
            return outcome(code);
        }
        return quit(outcome(code));
    };
    auto command = [&](const std::string& text, int wait) {
        // A failed write comes back as a code like a failed read, so callers test one value. The
        // cast gives both returns the type int, which the deduced return type needs.
        if (!tcpc::tcp_printf(s, "%s\r\n", text.c_str())) return static_cast<int>(tcpc::kRError);
        return in.reply(reply, wait);
    };
    auto positive = [](int code) { return code >= 200 && code <= 299; };

    // The server speaks first; HELO may go out only after its greeting.
    int code = in.reply(reply, reply_wait);
    if (!positive(code)) return failed(code, "the greeting");
    code = command(std::string("HELO ") + tcpc::tcp_hostname(), reply_wait);
    if (!positive(code)) return failed(code, "HELO");
    // With an empty reverse path a bounce of this reply has nobody to go to, so two automatic
    // systems cannot keep answering each other.
    code = command("MAIL FROM:<>", reply_wait);
    if (!positive(code)) return failed(code, "MAIL FROM:<>");
    // The envelope is put in as it stands, so it must already carry its angle brackets.
    code = command("RCPT TO:" + job.envelope, reply_wait);
    if (code != 250) {
        // A refused recipient leaves two log lines, this one and the one from failed(). With 450
        // the run then ends in kExitTempFail, with 550 in kExitOk.
        if (code >= 0) errors.push_back("Failed to send message to any users");
        return failed(code, "RCPT TO");
    }
    code = command("DATA", reply_wait);
    // Only a 3xx code invites the text. A 2xx code is passed on as garbled, because outcome()
    // would turn 250 into kExitOk although no reply was sent.
    if (code < 300 || code > 399) return failed(positive(code) ? tcpc::kRGarbled : code, "DATA");

    tcpc::DataOut out(s);
    const std::string from =
        clean(args.from.empty() ? std::string("autoresponder@") + tcpc::tcp_hostname() : args.from);
    const std::string to = clean(job.reply_to);
    // Without -hasheader the whole header is written here. With it these lines only go in front of
    // the file's own header block, which has to bring the subject.
    if (!args.hasheader) {
        out.line("From: " + from);
        out.line("To: " + to);
        // -echo needs an incoming subject; without one the -subject text or its default is used.
        out.line("Subject: " +
                 clean(args.echo && msg.have_subject ? msg.subject_text : args.subject));
    } else {
        out.line("To: " + to);
    }
    if (msg.have_from) out.line("X-From: " + clean(msg.from_text));
    out.line("X-Autoresponder: Quarnreply");
    out.line("Auto-Submitted: auto-replied");
    // With -hasheader the empty line has to wait for end_header, or the file's header lines would
    // become body text.
    if (!args.hasheader) out.line("");

    tcpc::LineInput file(job.reply_fd);
    std::string line;
    bool in_header = args.hasheader, html = false, file_from = false;
    // Closes the header block of a -hasheader file. If the file had no From line, one is added
    // with the address the incoming message was sent to, or with from when that message had no To.
    auto end_header = [&] {
        in_header = false;
        if (!file_from) out.line("From: " + (msg.have_to ? clean(msg.to) : from));
        if (html) out.line("Content-type: text/html");
        out.line("");
    };
    int got;
    while ((got = file.next(line)) == tcpc::LineInput::kLine || got == tcpc::LineInput::kLong) {
        if (in_header) {
            if (line.empty()) {
                // The file's empty line is not copied, since end_header writes one after the lines
                // it adds.
                end_header();
                continue;
            }
            // A line such as "html=on" is a setting for this program and is never sent; it makes
            // end_header add the content type.
            if (line.compare(0, 5, "html=") == 0) {
                if (line.find("on") != std::string::npos) html = true;
                continue;
            }
            if (tcpc::iprefix(line, "From:")) file_from = true;
        }
        if (!out.line(line)) break;
    }
    // The file ended without an empty line, or was empty: the header still has to be closed before
    // the final dot.
    if (in_header) end_header();
    if (got == tcpc::LineInput::kError) {
        // No final dot: the server must not send a reply cut short.
        errors.push_back(std::string("Could not read message file, ") + std::strerror(errno));
        return tcpc::kExitOk;
    }
    if (!out.end()) return failed(tcpc::kRError, "the reply's text");
    // The server takes the message over only with this answer, which has a wait of its own.
    code = in.reply(reply, dot_wait);
    if (!positive(code)) return failed(code, "the reply's text");
    *sent = true;
    return quit(tcpc::kExitOk);
}

int reply_main(int argc, char** argv) {
    // A write to a connection the server has closed must fail with an error that can be logged,
    // not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        usage();
        return tcpc::kExitFail;
    }
    const ReplyArgs a = parse_args(argc, argv);
    if (a.usage) {
        usage();
        return tcpc::kExitOk;
    }
    lg().path = tcpc::own_log_path(argv[0] ? argv[0] : "", "quarnreply");
    lg().debug = a.debug;
    tcpc::set_debug(a.debug);
    // Without -debug each run starts a new log; with it the lines of successive runs add up.
    if (!a.debug) unlink(lg().path.c_str());
    debug(std::string("\n\n**New Process, version ") + kVersion + "**\nisdebug true");

    const ReplyConf conf = read_conf();
    // Both checks of the file name come before standard input is read, and unlike the later
    // failures they end in kExitFail.
    if (a.files.empty()) {
        error("No message file was supplied.");
        return tcpc::kExitFail;
    }
    if (a.files.size() > 1) {
        error(
            "More than one filename given for the response message body.\nCheck all mutiple "
            "word arguments are within quotes.\n");
        return tcpc::kExitFail;
    }

    // The reader keeps a reference to conf, and msg below refers into the reader, so both must
    // live until send_reply is done.
    HeaderReader reader(conf);
    tcpc::LineInput in(0, kInLineMax);
    std::string line;
    for (;;) {
        const int got = in.next(line);
        if (got == tcpc::LineInput::kEnd) break;
        if (got == tcpc::LineInput::kError) {
            // A read error does not end the run: the decision is made from the lines read so far.
            error(std::string("failed to read from stdin, ") + std::strerror(errno));
            break;
        }
        if (!reader.line(line)) break;
    }
    const MsgInfo& msg = reader.info();

    // getenv gives null when MAILFROM is not set, which decide can tell from an empty value.
    const Decision d = decide(msg, conf, std::getenv("MAILFROM"));
    for (const std::string& t : d.debug) debug(t);
    for (const std::string& t : d.errors) error(t);
    if (!d.answer) return tcpc::kExitOk;

    std::string why;
    const std::string envelope = fix_email_envelope(d.reply_to, &why);
    // A control character such as a line end would split the RCPT line into two commands. In that
    // case, and for "<>", why can be empty, so the message is made from the address as found.
    if (envelope.empty() || envelope == "<>" || tcpc::has_control(envelope)) {
        error(why.empty() ? "No address to respond to in " + clean(d.reply_to) : why);
        return tcpc::kExitOk;
    }

    // Stays empty when no history is kept or RCPTTO is missing; the reply then goes out without
    // being checked or recorded.
    std::string hfile;
    if (conf.keep_history) {
        const char* rcptto = std::getenv("RCPTTO");
        if (!rcptto || !*rcptto) {
            error("Cannot do history, no RCPTTO recipient given");
        } else {
            hfile = history_file(conf.history_path, rcptto, true, &why);
            if (hfile.empty()) {
                error(why);
                return tcpc::kExitOk;
            }
            // Looked up by the same envelope string that history_add records below, so the two
            // always compare like with like.
            if (history_answered(hfile, envelope, conf.history_timeout, qn::clock_now())) {
                error("History indicates already replied to this address, stopping.");
                return tcpc::kExitOk;
            }
        }
    }

    const std::string& file = a.files.front();
    // Opened before the server is contacted, so a missing reply file never starts a conversation.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error("Could not read message file, {" + clean(file) + "}");
        error(std::string("error is {") + std::strerror(errno) + "}");
        return tcpc::kExitOk;
    }
    SendJob job;
    job.conf = &conf;
    job.args = &a;
    job.msg = &msg;
    job.reply_to = d.reply_to;
    job.envelope = envelope;
    job.reply_fd = fd;
    bool sent = false;
    std::vector<std::string> errors;
    const int status = send_reply(job, &sent, errors);
    close(fd);
    for (const std::string& t : errors) error(t);
    if (sent) {
        debug("Reply sent to " + clean(envelope));
        // A history that cannot be written is only logged. The reply is out, and a failing exit
        // code would have it sent again.
        if (!hfile.empty() &&
            !history_add(hfile, envelope, conf.history_timeout, qn::clock_now(), &why))
            error(why);
    }
    return status;
}

}  // namespace reply
