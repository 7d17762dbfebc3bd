// boxctl.h - quarnboxctl, the POP-side administration command: its command
// line and its local commands.
//
// An administrator runs it once per task, by hand or from cron:
//
//     quarnboxctl [-i inifile] [-port n] [-dom host] [-fast] [-passwd pw] command [args]
//
// It loads the shared settings file the way the POP3 server does (the
// identity file names it; -i names another), keeps the administration
// password file ctlpass.dat (pass), writes bulletins (bulletin), prints the
// POP statistics report (stats, popstats.h) and the SMTP log statistics
// (statistics, smtpstats.h), and hands every other command word to the
// POP3 server as a manager command (mgrclient.h).  Everything it says goes
// to standard output; it keeps no log and never detaches.
//
// Exit status: 0 after a command that ran (also when the server answered
// with an error), 1 when the settings cannot be loaded, the server cannot
// be reached or gives no challenge, or a report file cannot be written,
// 255 when the server's greeting is not the suite's.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace boxctl {

constexpr std::size_t kIniNameMax = 127;
constexpr int kPromptMax = 99;        // characters of the password answer
constexpr int kDomainLineMax = 510;   // characters of the bulletin's domain list
constexpr int kBulletinLineMax = 99;  // characters of one piece of bulletin text
constexpr int kBlocktestDefault = 10;

struct Options {
    std::string ini;  // -i, ".conf" added when it has no '.'
    bool ini_too_long = false;
    std::string port;  // -port
    std::string dom;   // -dom
    bool fast = false;
    bool have_passwd = false;
    std::string passwd;  // -passwd
    int command = 0;     // argv index of the command word (argc when none)
};

// The options in their fixed order, each at most once.
void parse_options(int argc, char** argv, Options& o);

enum class Command {
    Stats,
    Statistics,
    Pass,
    Help,
    Bulletin,
    Slow,
    BlockTest,
    XUsers,
    XTest,
    Manager,
};
// The local command a lower-cased command word names (Manager for none).
Command find_command(const std::string& word);

int boxctl_main(int argc, char** argv);

// The local commands, on the loaded settings.
int cmd_pass(const char* password, std::FILE* out);
void cmd_help(std::FILE* out);
void cmd_bulletin(std::FILE* in, std::FILE* out);
// The wildcard the stats command reads for its argument (none: nullptr).
std::string stats_wildcard(const char* arg);
// Every argument followed by one blank.
std::string statistics_text(const std::vector<std::string>& args);

void print_usage(std::FILE* out);

}  // namespace boxctl
