// boxctl.cpp - quarnboxctl's start, command table and local commands.
#include "quarnboxctl/boxctl.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "quarnboxctl/console.h"
#include "quarnboxctl/mgrclient.h"
#include "quarnboxctl/popstats.h"
#include "quarnboxctl/smtpstats.h"
#include "shared/ctlpass.h"
#include "shared/version.h"
#include "store/bull.h"
#include "store/popini.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace boxctl {

namespace {

// A prefix row also takes longer spellings: "password" runs the command of "pass" and "bulletin"
// that of "bull". A new row must not be a prefix of a later row's word, since the first match
// wins.
struct CommandRow {
    const char* prefix;
    std::size_t n;  // characters compared; 0: the whole word
    Command command;
};

// Tested in this order, each on the first n characters of the word.
constexpr CommandRow kCommands[] = {
    {"stats", 5, Command::Stats},   {"statistics", 10, Command::Statistics},
    {"pass", 4, Command::Pass},     {"help", 4, Command::Help},
    {"bull", 4, Command::Bulletin}, {"?", 1, Command::Help},
    {"slow", 4, Command::Slow},     {"blockt", 6, Command::BlockTest},
    {"xusers", 6, Command::XUsers}, {"xtest", 0, Command::XTest},
};

// One line of the help listing, for display only. Words are matched against kCommands, so adding a
// row here makes no new command, and arg is empty for a command without parameters.
struct HelpRow {
    const char* command;
    const char* arg;
    const char* what;
};

// Local and server commands are listed together. A word that no row of kCommands matches, such as
// Status, is passed to the POP3 server through manager_command.
constexpr HelpRow kHelp[] = {
    {"Abort", "user", "aborts the current connection of that user"},
    {"Abort_chan", "n", "aborts the connection on channel n"},
    {"Acache_clear", "", "clears all entries of the authentication cache"},
    {"Add_user", "user", "adds the user to the list of active users"},
    {"Bins", "user", "shows the state of the user's bin files"},
    {"Bulletin", "", "enter a bulletin message for all users (local command)"},
    {"Config", "", "lists all current settings of the POP3 server"},
    {"Del_user", "user", "removes the user from the server's list of users"},
    {"Drop", "user", "turns the user's bin files back into a drop file"},
    {"Drop_all", "", "turns the bin files of all users back into drop files"},
    {"Disable", "user", "temporarily refuses connections of the user"},
    {"Enable", "user", "lets a disabled user connect again"},
    {"Erase_user", "user", "removes the user from the list and deletes all the user's files"},
    {"Expire", "s a",
     "starts a background expiry of messages with size above s and age above a days"},
    {"Flush_Stats", "", "writes the per-user statistics records to file"},
    {"List_current", "", "lists the users connected now"},
    {"List_disabled", "", "lists the disabled users"},
    {"List_users", "", "lists the active users, those who have used the server"},
    {"List_users_addresses", "domain filename",
     "writes the addresses of all users of the domain to the file"},
    {"List_users_drops", "text", "lists the drop files of all user names containing the text"},
    {"List_diff_drops", "",
     "lists all drop files that changed since the new user-directory hashing was adopted"},
    {"Log_level", "level", "sets the level error, info or debug of the server's log file"},
    {"Offline", "", "refuses new connections"},
    {"Online", "", "accepts connections again"},
    {"Password", "n", "saves a new manager password for this machine (local command, as pass)"},
    {"Rebuild", "user",
     "deletes the user's message and bin index and rebuilds the drop file "
     "from the bins"},
    {"Reload", "", "reloads the settings file"},
    {"Sendlog", "", "echoes all log messages as they occur until interrupted"},
    {"Shutdown", "n", "refuses connections, ends when no connection is left or after n seconds"},
    {"Stats", "wildcard",
     "per-user connection statistics from the matching statistics files (local command)"},
    {"Status", "", "reports the current state of the server"},
};

// Of these, Xtest and Xusers are run by the tool itself through test_xusers; the others go to the
// server like any manager command.
constexpr HelpRow kTestHelp[] = {
    {"Profile", "", "prints the profile of CPU and elapsed time in milliseconds for key routines"},
    {"Prof_init", "", "resets the profile counts and averages"},
    {"Die", "", "makes the server die at once"},
    {"Sleep", "n", "puts the server to sleep for n seconds"},
    {"Testfiles", "", "finds the number of file handles available (two per connection are needed)"},
    {"Xtest", "n", "adds n users test0 to test<n>"},
    {"Xusers", "n", "adds n users with random names"},
};

// One line of at most max characters; the rest of a longer line is read
// and dropped.  False at the end of the input.
bool read_line(std::FILE* in, int max, std::string& line) {
    // fgets gets max + 1 as its size because it keeps one byte for the closing NUL, so up to max
    // characters, the newline included, end up in line.
    std::vector<char> buf(static_cast<std::size_t>(max) + 2);
    if (!std::fgets(buf.data(), max + 1, in)) return false;
    line = buf.data();
    // No newline at the end means the line was longer than max or the input ended. The rest is
    // drained here so that the next read starts on a fresh line instead of in the middle of this
    // one.
    if (line.empty() || line.back() != '\n') {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The answer to a prompt, not echoed on a terminal.
bool read_secret(std::FILE* in, std::string& line) {
    // The old settings are kept whole and put back after the read, whether or not a line came.
    // Echo is touched only when the input is a terminal whose settings could be read, so a piped
    // answer works too.
    termios old{};
    const int fd = fileno(in);
    const bool tty = isatty(fd) && tcgetattr(fd, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt, so stray keys do not become part of
        // the answer.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const bool got = read_line(in, kPromptMax, line);
    if (tty) tcsetattr(fd, TCSAFLUSH, &old);
    return got;
}

// Blanks and line ends around the word are dropped: "  abc def\r\n" gives "abc", and a line of
// blanks alone gives "". When the word runs to the end of the string, the huge count is cut by
// substr.
std::string first_word(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_first_of(" \t\r\n", b) - b);
}

// No password stored or set: asks for one and keeps it.
void prompt_password(std::FILE* in, std::FILE* out) {
    std::fprintf(out, "Enter quarn manager password: ");
    std::fflush(out);
    std::string line;
    read_secret(in, line);
    std::fprintf(out, "\n");
    const std::string pw = first_word(line);
    // An empty answer or the end of the input leaves the settings and the password file as they
    // were, and the run goes on without a password.
    if (pw.empty()) {
        std::fprintf(out, "No password given: none saved\n");
        return;
    }
    // The value goes into the loaded settings first, because target() reads it from there later in
    // the same run. It therefore serves this command even when saving it to the file fails.
    qn::qnc_put(qn::C_MANAGER_PASSWORD, pw.c_str());
    if (qn::save_pass(pw.c_str(), qn::ini_get(qn::M_WORK)) != qn::kPassOk)
        std::fprintf(out, "Error saving new password\r\n");
}

bool random_numbers(unsigned& r1, unsigned& r2) {
    unsigned r[2];
    // A short result counts as a failure too, so neither number is ever left partly filled. r1 and
    // r2 are set only on success.
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
    // Clearing the top bit keeps each number within 0 to 2147483647, at most ten digits.
    r1 = r[0] & 0x7fffffffu;
    r2 = r[1] & 0x7fffffffu;
    return true;
}

// Syncing a file does not make its directory entry durable. cmd_bulletin calls this after linking
// the new name, so that the name itself survives a crash.
bool sync_dir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// i is an index into argv, not into the command's own arguments. The default stands in only for a
// missing argument; text that is not a number gives 0, as atoi does.
int number_arg(int argc, char** argv, int i, int dflt) {
    return i < argc ? std::atoi(argv[i]) : dflt;
}

// Must run after the settings are loaded and after a password prompt, since it copies the values
// as they are then. An option on the command line wins over the setting, and a host named by
// neither becomes the local machine.
MgrTarget target(const Options& o) {
    MgrTarget t;
    t.host = !o.dom.empty() ? o.dom : qn::qnc_get(qn::C_QUARNBOXCTL_HOST);
    if (t.host.empty()) t.host = "127.0.0.1";
    t.port = !o.port.empty() ? o.port : qn::qnc_get(qn::C_POP_PORT);
    // have_passwd is tested instead of the text, so an empty password given with -passwd still
    // replaces the stored one.
    t.password = o.have_passwd ? o.passwd : qn::qnc_get(qn::C_MANAGER_PASSWORD);
    t.welcome = qn::qnc_get(qn::M_POP_WELCOME);
    t.product = qn::mailid_get(qn::MID_NAME);
    t.test_word = qn::qnc_get(qn::C_BUILTIN_AUTH_WORD);
    apply_wait_override(t);
    return t;
}

}  // namespace

// A single pass with one test per option. With "-dom a -port 110 status" the -port test sees
// "-dom" and fails, -dom is then taken, and "-port" is left as the command word. With "-port 110
// -dom a status" both are taken and command becomes 5.
void parse_options(int argc, char** argv, Options& o) {
    int i = 1;
    auto is = [&](const char* opt, bool value) {
        // An option that needs a value but stands last on the line is not recognised, which keeps
        // argv[i + 1] within the array. It then becomes the command word.
        return i < argc && std::strcmp(argv[i], opt) == 0 && (!value || i + 1 < argc);
    };
    if (is("-i", true)) {
        o.ini = argv[i + 1];
        // A '.' anywhere in the argument counts, also in a directory part: "test" becomes
        // "test.conf", while "./test" is left alone. The length is checked after the suffix was
        // added.
        if (o.ini.find('.') == std::string::npos) o.ini += ".conf";
        o.ini_too_long = o.ini.size() > kIniNameMax;
        i += 2;
    }
    if (is("-port", true)) {
        o.port = argv[i + 1];
        i += 2;
    }
    if (is("-dom", true)) {
        o.dom = argv[i + 1];
        i += 2;
    }
    if (is("-fast", false)) {
        o.fast = true;
        ++i;
    }
    if (is("-passwd", true)) {
        o.have_passwd = true;
        o.passwd = argv[i + 1];
        i += 2;
    }
    o.command = i;
}

// The word must already be in lower case, as boxctl_main passes it. Words that match nothing are
// not an error here: the server decides about them.
Command find_command(const std::string& word) {
    for (const CommandRow& row : kCommands) {
        // compare sets the first n characters of the word against the whole prefix, so a shorter
        // word cannot match. "statistics" passes the first row because "stati" differs from
        // "stats", and "xtest" must match exactly, so "xtest5" goes to the server.
        if (row.n == 0 ? word == row.prefix
                       : word.compare(0, row.n, row.prefix) == 0 && word.size() >= row.n)
            return row.command;
    }
    return Command::Manager;
}

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Useage: quarnboxctl [-i inifile] [-port n]  [-dom domain] [-passwd password] "
                 "command\nUse: quarnboxctl help      For a list of valid commands\n");
}

// A null password asks for a generated one, while an empty one is refused before save_pass is
// called. A failure of the random source ends the command with kExitFailed, before anything is
// saved.
int cmd_pass(const char* password, std::FILE* out) {
    std::string pw;
    if (password) {
        pw = password;
    } else {
        unsigned r1, r2;
        if (!random_numbers(r1, r2)) {
            std::fprintf(out, "Error: the system's random source failed: no password made\r\n");
            return kExitFailed;
        }
        // The digits are joined in the order in which the next line prints them, r2 and then r1,
        // so what the administrator reads is exactly what is saved: 12 and 345 give r2 = 12, r1 =
        // 345 and "12345".
        pw = std::to_string(r2) + std::to_string(r1);
        std::fprintf(out, "Generated random password %u%u\r\n", r2, r1);
    }
    if (!pw.empty() && qn::save_pass(pw.c_str(), qn::ini_get(qn::M_WORK)) == qn::kPassOk)
        std::fprintf(out, "New password saved ok\r\n");
    else
        std::fprintf(out, "Error saving new password\r\n");
    return kExitOk;
}

void cmd_help(std::FILE* out) {
    std::fprintf(out, "Quarnboxctl commands:\n");
    for (const HelpRow& r : kHelp)
        std::fprintf(out, "  %-21s %-16s %s\n", r.command, r.arg, r.what);
    std::fprintf(out, "-----------------------------------------------------------------------\n");
    std::fprintf(out, "Test commands documented here only for completeness:\n");
    for (const HelpRow& r : kTestHelp)
        std::fprintf(out, "  %-21s %-16s %s\n", r.command, r.arg, r.what);
}

// Works in three stages: ask for the domains and check them, collect the text in a temporary file,
// then give that file its number. Any failure before the last stage leaves no bulletin behind.
void cmd_bulletin(std::FILE* in, std::FILE* out) {
    store::bull_init();
    // The next number follows the highest one that bull_init found. It is not reserved: another
    // run may take it while the text is typed, which the link at the end detects.
    const int number = store::bull_hbn() + 1;
    std::fprintf(out,
                 "\nBulletins can either be delivered to all users, or only to users of a\n"
                 "particular virtual domain.  You can either press <cr> at this point to have\n"
                 "this bulletin delivered to all users, or type in a list of virtual domain\n"
                 "names, separated by spaces.  The bulletin will then be delivered to all\n"
                 "specified domains.  An appropriate header will be inserted in the "
                 "bulletin.\n\n");
    std::fprintf(out, "Press <cr>, or type a list of domains:\n");
    std::fflush(out);
    std::string domains;
    read_line(in, kDomainLineMax, domains);
    // The line end is cut off because this text is later written into the header line of the
    // bulletin. At the end of the input domains stays empty, which means all users.
    domains = domains.substr(0, domains.find_first_of("\r\n"));
    for (char c : domains) std::fprintf(out, "{%c}\t%d\n", c, static_cast<unsigned char>(c));
    if (domains.find_first_not_of(" \t") == std::string::npos) domains.clear();
    if (domains.empty()) {
        std::fprintf(out, "\nBulletin being sent to all domains...\n");
    } else {
        std::fprintf(out, "\nBulletin being sent to domains specified...\n");
        std::size_t i = 0;
        // Each domain is checked before any file is created, so one unknown name ends the command
        // with nothing to clean up. Words are split at blanks only.
        while ((i = domains.find_first_not_of(' ', i)) != std::string::npos) {
            const std::size_t e = domains.find(' ', i);
            // For the last word e is npos and e - i is a very large count, which substr cuts at
            // the end of the string. The loop must then stop, since npos is no position to go on
            // from.
            const std::string word = domains.substr(i, e - i);
            if (!store::check_vdomain_exists(word.c_str())) {
                std::fprintf(out, "\nDomain %s not found.  Aborting bulletin creation.\n",
                             word.c_str());
                return;
            }
            if (e == std::string::npos) break;
            i = e;
        }
    }
    std::fprintf(out, "Creating bulletin %d. Enter text finish with .<cr>\n", number);
    const bool own_headers = qn::qnc_true(qn::M_BULLETIN_HASHEADERS);
    if (own_headers) {
        std::fprintf(out,
                     "   (bulletin_hasheaders is TRUE, you CAN specify your own headers before "
                     "body.\n   If doing so finish headers with a blank line!\n");
        std::fprintf(out,
                     "   QUARNBOX will add Date:, X-UIDL: and Message-Id: headers. \n   It will "
                     "also add From: and Subject: headers if you don't.)\n");
    }

    // The POP3 server must never see half a bulletin: the text goes to a
    // name it does not look at and takes the bulletin's name once complete
    // and on disk (never over another bulletin).
    const std::string dir = qn::ini_get(qn::C_BULLETIN_PATH);
    const std::string path = dir + "/" + std::to_string(number) + ".txt";
    std::string tmpl = dir + "/.bulletin.XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back(0);
    // The template lies in the bulletin directory itself because a hard link cannot cross file
    // systems. mkostemp writes the chosen name into the array, which is why a writable copy with
    // its own NUL is passed.
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        con_filemsg("Cant open file %s", path.c_str());
        return;
    }
    // The mask can only be read by setting another one, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // mkostemp creates the file with mode 0600, which another account could not read. It gets the
    // mode of an ordinarily created file: with a mask of 022, 0666 becomes 0644.
    fchmod(fd, 0666 & ~mask);
    std::FILE* f = fdopen(fd, "w");
    if (!f) {
        con_filemsg("Cant open file %s", path.c_str());
        // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose closes
        // it with the stream.
        close(fd);
        unlink(tmp.data());
        return;
    }
    bool ok = true;
    if (!domains.empty()) {
        // The domain list has to be the first line of the file, before any header the
        // administrator types. It is echoed only when own headers are allowed, to show that it is
        // already there.
        ok = std::fprintf(f, "%s%s\n", store::kDomainListHeader, domains.c_str()) > 0;
        if (own_headers) std::fprintf(out, ">%s%s\n", store::kDomainListHeader, domains.c_str());
    }
    // Long lines arrive in pieces of at most 99 characters. A line of 150 comes as 99 and then the
    // rest, and a '.' that opens the second piece is text, not the end mark, because line_start is
    // false there.
    bool line_start = true;
    while (ok) {
        std::fprintf(out, ">");
        std::fflush(out);
        char buf[kBulletinLineMax + 1];
        // The end of the input finishes the text just as a lone '.' does: ok stays true and the
        // bulletin is published, so piped text needs no closing dot.
        if (!std::fgets(buf, sizeof buf, in)) break;
        const std::size_t n = std::strlen(buf);
        if (line_start && buf[0] == '.' && (buf[1] == '\n' || buf[1] == '\r')) break;
        if (std::fwrite(buf, 1, n, f) != n) ok = false;
        line_start = n > 0 && buf[n - 1] == '\n';
    }
    // The order matters: fflush hands the buffered text to the system, and only then can fsync put
    // it on disk. After an earlier write error both are skipped.
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (!ok) con_filemsg("Error writing to file");
    // fclose stands first in the condition so that the stream is closed in every case; testing ok
    // second keeps one failure from being reported twice.
    if (std::fclose(f) != 0 && ok) {
        con_filemsg("Error writing to file");
        ok = false;
    }
    // link fails when the name exists, whereas rename would replace the file. If two runs both
    // chose number 8, the second gets an error here and the first bulletin stays intact.
    if (ok && link(tmp.data(), path.c_str()) != 0) {
        con_filemsg("Cant open file %s", path.c_str());
        ok = false;
    }
    // After a successful link this removes only the extra name and the text lives on under its
    // number; after a failure it removes the unfinished text.
    unlink(tmp.data());
    if (ok) sync_dir(dir);
}

// A bare pattern is looked up in the statistics directory, so "joe*" becomes "<dir>/joe*". An
// argument with a '/' is taken as it stands, and an unset directory means the current one.
std::string stats_wildcard(const char* arg) {
    std::string dir = qn::ini_get(qn::C_STATS_PATH);
    if (dir.empty()) dir = ".";
    if (!arg) return dir + "/quarnbox*.stats";
    if (std::strchr(arg, '/')) return arg;
    return dir + "/" + arg;
}

std::string statistics_text(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    return text;
}

// The order is fixed: install the log sink, parse, load the settings, then build the target and
// run the command. "-h" and an overlong file name are dealt with before any settings are read.
int boxctl_main(int argc, char** argv) {
    // Comes first so that errors logged by the store library while it loads the settings reach the
    // administrator.
    console_install();
    std::FILE* out = con_out();
    std::fprintf(out, "Quarnboxctl %s\n", qn::kVersion);
    Options o;
    parse_options(argc, argv, o);
    if (o.command < argc && std::strcmp(argv[o.command], "-h") == 0) {
        print_usage(out);
        return kExitOk;
    }
    if (o.ini_too_long) {
        con_error("settings file name longer than %zu characters", kIniNameMax);
        return kExitFailed;
    }
    // Has to be set before ini_readp, which is called just below.
    if (o.fast) qn::qn_set_nocheck(1);
    const std::string ini = o.ini.empty() ? qn::mailid_config() : o.ini;
    int r = store::ini_readp(ini.c_str());
    // Only result 1 leads to the second attempt, with quarnbox.conf under the root directory. Any
    // other failure is final.
    if (r == 1) r = store::ini_readp(qn::mailid_root("quarnbox.conf"));
    if (r == store::kIniNoManagerPassword) {
        // A missing manager password is not fatal: the settings count as loaded, and -passwd makes
        // the prompt unnecessary.
        if (!o.have_passwd) prompt_password(con_in(), out);
    } else if (r != 0) {
        std::fflush(out);
        return kExitFailed;
    }
    if (o.command >= argc) {
        print_usage(out);
        return kExitOk;
    }

    std::vector<std::string> words(argv + o.command, argv + argc);
    // Only the command word is lower-cased. Arguments keep their case, since they may be
    // passwords, file names or patterns.
    words[0] = store::lower(words[0]);
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Points into args, which therefore has to outlive the switch; null tells the commands that no
    // argument was given.
    const char* arg1 = args.empty() ? nullptr : args[0].c_str();
    const MgrTarget t = target(o);
    int status = kExitOk;
    switch (find_command(words[0])) {
        case Command::Stats:
            status = quarnbox_stats(stats_wildcard(arg1), out);
            break;
        case Command::Statistics:
            status = quarnmta_statistics(statistics_text(args), out);
            break;
        case Command::Pass:
            status = cmd_pass(arg1, out);
            break;
        case Command::Help:
            cmd_help(out);
            break;
        case Command::Bulletin:
            cmd_bulletin(con_in(), out);
            break;
        case Command::Slow:
            status = test_slow(t, number_arg(argc, argv, o.command + 1, 1), con_in(), out);
            break;
        case Command::BlockTest:
            status =
                test_blocktest(t, number_arg(argc, argv, o.command + 1, kBlocktestDefault), out);
            break;
        case Command::XUsers:
            status = test_xusers(t, number_arg(argc, argv, o.command + 1, 1), true, out);
            break;
        case Command::XTest:
            status = test_xusers(t, number_arg(argc, argv, o.command + 1, 1), false, out);
            break;
        case Command::Manager:
            status = manager_command(t, words, out);
            break;
    }
    std::fflush(out);
    return status;
}

}  // namespace boxctl
