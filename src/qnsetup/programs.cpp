// programs.cpp - the program and command tables of qnsetup, the process
// checks, and the stopping and starting of the servers (see programs.h).
#include "qnsetup/programs.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "qnsetup/ask.h"
#include "qnsetup/files.h"
#include "qnsetup/startup.h"
#include "quarnguard/procs.h"

namespace qnsetup {

// Holds the tables of programs and commands and the functions that act on them. install_programs
// walks the first table, resolving place and condition against the Setup; run_command and
// command_line both expand the second through command_words, so what is run and what is written
// into scripts agree. Stopping by signal follows one path: read_pid takes a number from a pid
// file, process_is confirms whose it is, and wait_gone polls until it has ended. Stop requests and
// waiting are partly separate, so wait_servers_stopped belongs after the requests have gone out.
const ProgramRow kPrograms[] = {
    {"quarnbox", Place::Pop, When::Always, false, false},
    {"quarnmta", Place::Smtp, When::Smtp, false, false},
    {"quarnmtactl", Place::Smtp, When::Smtp, true, false},
    {"quarncast", Place::List, When::List, false, false},
    {"quarnguard", Place::Guard, When::Guard, false, false},
    {"quarnfolio", Place::Pop, When::Imap, false, false},
    {"quarnaide", Place::Pop, When::Always, false, false},
    {"brnauth", Place::Pop, When::Always, false, true},
    {"quarngate", Place::Pop, When::Always, false, true},
    {"quarnpull", Place::Pop, When::Always, false, true},
    {"quarnenrol.cgi", Place::Pop, When::Always, false, true},
    {"quarnreply", Place::Pop, When::Always, false, true},
    {"quarnhook", Place::Pop, When::Always, false, true},
    {"quarnboxctl", Place::Pop, When::Always, true, false},
};
const std::size_t kProgramCount = sizeof kPrograms / sizeof kPrograms[0];

// A form is cut at its blanks, so neither a path nor an argument written here may contain one; a
// directory with a blank must come in through a mark.
const CommandRow kCommands[] = {
    {Command::StopPop, "{pop}/quarnboxctl -i {conf} shutdown 10"},
    {Command::StopSmtp, "{smtp}/quarnmtactl shutdown 10"},
    {Command::StartGuard, "/bin/sh {guard}/qg_start.sh"},
    {Command::StartPop, "/bin/sh {pop}/quarnbox_start.sh"},
    {Command::StartSmtp, "/bin/sh {smtp}/qn_start.sh"},
    {Command::StartList, "/bin/sh {list}/qc_start.sh"},
    {Command::StartImap, "/bin/sh {pop}/quarnfolio_start.sh"},
    {Command::FixInetd, "/bin/sh ./fixinetd.sh"},
};
const std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

namespace {

constexpr int kStopWaitMs = 30000;  // a server given to end after its stop request
// At this pace a wait of kStopWaitMs makes about 600 checks.
constexpr int kPollMs = 50;
constexpr std::size_t kPidLineMax = 99;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Returns a reference into s, which must outlive its use. The line after the switch covers a value
// outside the enumeration and falls back to the POP directory.
const std::string& place_dir(const Setup& s, Place p) {
    switch (p) {
        case Place::Pop:
            return s.pop_dir;
        case Place::Smtp:
            return s.smtp_dir;
        case Place::List:
            return s.list_dir;
        case Place::Guard:
            return s.guard_dir;
    }
    return s.pop_dir;
}

bool program_wanted(const Setup& s, When w) {
    switch (w) {
        case When::Always:
            return true;
        case When::Smtp:
            return s.smtp;
        case When::List:
            return s.list;
        case When::Guard:
            return s.guard;
        case When::Imap:
            return s.imap;
    }
    return false;
}

int install_programs(Setup& s) {
    int n = 0;
    for (std::size_t i = 0; i < kProgramCount; ++i) {
        const ProgramRow& p = kPrograms[i];
        if (!program_wanted(s, p.when)) continue;
        auto copy = [&](const std::string& dir) {
            return p.if_present ? do_ifexist_execopy(p.name, dir) : do_execopy(p.name, dir);
        };
        // The sum takes in the copy made to the program's own place; the extra one for exe_path,
        // as with quarnmtactl, is not added.
        n += copy(place_dir(s, p.place));
        if (p.exe_too) copy(s.exe_path);
    }
    return n;
}

std::vector<std::string> command_words(Command c, const Setup& s) {
    // A command without a row keeps the empty form and yields no words at all.
    const char* form = "";
    for (std::size_t i = 0; i < kCommandCount; ++i)
        if (kCommands[i].id == c) form = kCommands[i].form;
    const struct {
        const char* mark;
        const std::string* value;
    } marks[] = {{"{pop}", &s.pop_dir},
                 {"{smtp}", &s.smtp_dir},
                 {"{list}", &s.list_dir},
                 {"{guard}", &s.guard_dir},
                 {"{conf}", &s.conf}};
    std::vector<std::string> words;
    std::string f = form;
    std::size_t pos = 0;
    while (pos < f.size()) {
        std::size_t blank = f.find(' ', pos);
        if (blank == std::string::npos) blank = f.size();
        // The word is cut out before its marks are replaced. With /opt/my mail as the POP
        // directory, "{pop}/quarnboxctl" becomes the single argument "/opt/my mail/quarnboxctl";
        // replacing first would split it in two.
        std::string w = f.substr(pos, blank - pos);
        for (const auto& m : marks) {
            const std::size_t at = w.find(m.mark);
            // Replaces the first occurrence of a mark, which is enough as long as no word in the
            // table uses the same mark twice.
            if (at != std::string::npos) w.replace(at, std::string(m.mark).size(), *m.value);
        }
        // Two blanks in a row in a form would give an empty word, which is dropped here.
        if (!w.empty()) words.push_back(w);
        pos = blank + 1;
    }
    return words;
}

std::string command_line(Command c, const Setup& s) {
    std::string line;
    for (const std::string& w : command_words(c, s)) line += (line.empty() ? "" : " ") + shq(w);
    return line;
}

int run_command(Command c, const Setup& s) { return send_cmd(command_words(c, s)); }

// Callers may pass what read_pid returned without testing it: the 0 for a missing file is refused
// here. That matters before a kill, where 0 would address the caller's own process group.
bool process_is(pid_t pid, std::string_view program) {
    // 1 is no server's (a pid file holding it asks the watchdog for a
    // manual restart).
    if (pid <= 1) return false;
    // The guard:: prefix is needed; without it the call would come back to this function.
    return guard::process_is(pid, program) || guard::process_is(pid, std::string(program) + "_old");
}

pid_t read_pid(const std::string& path) {
    std::string text;
    if (!read_file(path, text, 65536)) return 0;
    const std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    if (text.size() > kPidLineMax) text.resize(kPidLineMax);
    // strtol skips leading blanks and stops at the first character that is no digit, so "1234 x"
    // gives 1234 and plain text gives 0. Negative numbers and ones too large for a pid fail the
    // range test below and become 0 as well.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > 0 && v < 0x7fffffff ? static_cast<pid_t>(v) : 0;
}

bool wait_gone(pid_t pid, std::string_view program, int ms) {
    // The steady clock is used so that setting the system time during the wait neither shortens
    // nor prolongs it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Checks before it sleeps, so a process that has already ended costs no delay. A number taken
    // over by a different program counts as gone too.
    while (process_is(pid, program)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleep_ms(kPollMs);
    }
    return true;
}

// Sends no signal and does not wait: the request is a file holding the current time in seconds,
// placed in the watchdog directory. wait_servers_stopped does the waiting.
void shutdown_quarncast(const Setup& s) {
    const std::string path = join(s.guard_dir, "quarncast.exit");
    const std::string text = std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    if (!write_file(path, text, 0, 0, 0644))
        xpmsg("Can't create quarncast exit file {%s}\n", path.c_str());
}

void shutdown_quarnguard(const Setup& s) {
    const std::string pidf = join(s.guard_dir, "quarnguard.pid");
    if (!exists(pidf)) return;
    const pid_t pid = read_pid(pidf);
    // A pid file left behind by a process that has ended is removed without a question, and
    // nothing is signalled. If the administrator declines to stop a running one, its file stays.
    if (!process_is(pid, "quarnguard")) {
        xpmsg("No quarnguard process runs as %s says; removing that old pid file\n", pidf.c_str());
        ::unlink(pidf.c_str());
        return;
    }
    if (!user_ok("Shall I stop quarnguard process", 1)) return;
    if (::kill(pid, SIGTERM) != 0) sys_error("kill");
    if (!wait_gone(pid, "quarnguard", kStopWaitMs))
        xpmsg("quarnguard (pid %d) has not ended yet\n", static_cast<int>(pid));
    ::unlink(pidf.c_str());
}

void start_quarnguard(const Setup& s) {
    if (!s.guard) return;
    const std::string pidf = join(s.guard_dir, "quarnguard.pid");
    // An existing watchdog is left running, so calling this again does no harm. A stale pid file
    // does not prevent the start, because the process behind the number is checked.
    if (exists(pidf) && process_is(read_pid(pidf), "quarnguard")) return;
    xpmsg("\n");
    run_command(Command::StartGuard, s);
}

// Asks nothing to stop, it just waits. The servers are taken in turn with up to 30 seconds each,
// so three that hang hold it up for about a minute and a half.
void wait_servers_stopped(const Setup& s) {
    for (const char* name : {"quarnbox", "quarnmta", "quarncast"}) {
        const pid_t pid = read_pid(join(s.guard_dir, std::string(name) + ".pid"));
        if (!process_is(pid, name)) continue;
        xpmsg("Waiting for %s (pid %d) to stop\n", name, static_cast<int>(pid));
        if (!wait_gone(pid, name, kStopWaitMs))
            xpmsg("%s (pid %d) has not stopped; going on all the same\n", name,
                  static_cast<int>(pid));
    }
}

std::string submit_pid_file(const Setup& s) {
    // The name follows the command being replaced: a stub path of /usr/sbin/submit leads to
    // /var/run/submit.pid.
    return sys("/var/run/" + base_name(s.stub_path) + ".pid");
}

std::string submit_init_script(const Setup& s) {
    const InitLayout l = init_layout();
    // For a command called submit this is "submit" in the init directory under the lsb layout and
    // "submit.init" otherwise.
    return join(l.init_dir, base_name(s.stub_path) + (l.lsb ? "" : ".init"));
}

void stop_submit_daemon(const Setup& s, const std::string& question) {
    const std::string pidf = submit_pid_file(s);
    const pid_t pid = read_pid(pidf);
    if (pid <= 0) return;
    const std::string name = base_name(s.stub_path);
    // Unlike the watchdog's, a pid file that names no running daemon is reported and left in
    // place.
    if (!process_is(pid, name)) {
        xpmsg("%s names no running %s process; nothing to stop\n", pidf.c_str(), name.c_str());
        return;
    }
    // An empty question means the caller has decided already, and the daemon is stopped without
    // asking.
    if (!question.empty() && !user_ok(question, 1)) return;
    if (::kill(pid, SIGTERM) != 0) sys_error("kill");
    if (!wait_gone(pid, name, kStopWaitMs))
        xpmsg("%s (pid %d) has not ended yet\n", name.c_str(), static_cast<int>(pid));
    ::unlink(pidf.c_str());
}

void install_stub(Setup& s, bool upgrade) {
    const std::string& path = s.stub_path;
    if (path.empty()) return;
    const std::string old = path + "_old";
    const std::string name = base_name(path);
    if (!is_file("quarnsubmit")) {
        xpmsg("quarnsubmit not in distribution so not copying it\n");
        return;
    }
    auto put_stub = [&]() {
        xmsg("Copy quarnsubmit --> %s\n", path.c_str());
        if (!copy_to("quarnsubmit", path, 0, 0, kProgramMode)) {
            sys_error("Cannot write to (" + path + ") ");
            return false;
        }
        xpmsg("Chmod'ing quarnsubmit stub to 0755\n");
        return true;
    };
    // The saved original shows that an earlier run did the renaming, so only the stub is
    // refreshed. Renaming again would put the old stub over the original and lose it.
    if (exists(old)) {
        xpmsg("Updating quarnsubmit stub\n");
        if (put_stub() && upgrade)
            xpmsg("Your old %s exe is still located at %s\n", name.c_str(), old.c_str());
        return;
    }
    xpmsg(
        "\nThe system's mail submission command %s will be replaced by a stub\n"
        "that hands mail to QUARNMTA, so that commands like mail keep working.\n"
        "The original is saved as %s",
        path.c_str(), old.c_str());
    xpmsg(upgrade ? " as we need to replace the %s daemon.\n" : ".\n", name.c_str());
    const char* q = upgrade ? "Shall I rename %s as %s and replace it with the stub"
                            : "Shall I rename %s as %s and replace it with a stub";
    if (!user_ok(question_text(q, path, old), 1)) return;
    // A command that does not exist needs no saving, and the stub is simply put there. If the
    // rename fails the function ends before the copy, so the original is not overwritten.
    if (exists(path) && ::rename(path.c_str(), old.c_str()) != 0) {
        sys_error("Rename " + path + " to " + old);
        return;
    }
    if (!put_stub()) return;
    // The daemon must not come back at the next boot either.
    const std::string init = submit_init_script(s);
    // ENOENT means there was no init script to put aside, which is no error.
    if (::rename(init.c_str(), (init + "_old").c_str()) != 0 && errno != ENOENT)
        xpmsg("Error renaming %s\n", base_name(init).c_str());
}

}  // namespace qnsetup
