// setup.h - qnsetup, the suite's installer: its installation state and
// its top-level steps.
//
// The administrator runs qnsetup as root in the directory of the
// distribution set (the programs, the settings templates qb_conf.tpl,
// qn_conf.tpl and qc_conf.tpl, the documentation).  What the templates
// present say is installed: the POP3 server always, the SMTP server and the
// watchdog with qn_conf.tpl, the list server with qc_conf.tpl as well.  A
// four-item menu leads to the installation (install.cpp), the upgrade or
// the removal (upgrade.cpp); every answer comes from standard input, so the
// whole dialogue can be scripted, and is logged to "qnsetup.log" in the
// current directory (ask.h).
//
// Every system path the installer reads or writes lies under the root
// prefix of conf/mailid.h (QUARN_ROOT; /etc through QUARN_ETC), and so do
// the paths it writes into the files it makes, so an installation under a
// prefix never touches the machine's own files.  The state below holds the
// real paths, prefix included.
//
//     return qnsetup::qnsetup_main(argc, argv);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qnsetup {

constexpr std::size_t kPasswordMax = 99;  // characters of the manager password
constexpr int kDomainsMax = 50;           // further local domains
constexpr int kGatewaysMax = 20;

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;

// Menu items.
constexpr int kMenuInstall = 1;
constexpr int kMenuUpgrade = 2;
constexpr int kMenuRemove = 3;

struct Setup {
    std::string conf;      // the settings file (the identity file's)
    std::string old_conf;  // quarnbox.conf of older POP-only installations
    std::string exe_path;  // the command-line tools
    std::string smtp_dir;  // also the POP directory of a full installation
    std::string smtp_default;
    std::string pop_dir;
    std::string list_dir;
    std::string guard_dir;  // quarnguard_path
    std::string work_path, log_path, stats_path, bulletin_path;
    std::string drop_path;
    std::string bin_path;  // "drop_path" for bins beside the drop files
    std::string authent_method = "Unix_User";
    std::string authent_process;
    std::string lookup_names = "false";

    std::string domain;      // main mail domain
    std::string host_first;  // this host's first and last address
    std::string host_last;
    std::string sysadmin;
    std::string forward_from_ip;
    std::string valid_users, user_ip_address, user_ip_name;
    std::string manager_ip_address, manager_ip_name;
    std::vector<std::string> domains;   // further local domains
    std::vector<std::string> gateways;  // the first one is the default route

    std::string password;      // the administration password
    std::string old_password;  // manager_password found in the settings file
    bool password_found = false;

    std::string stub_path;  // the system's submission command the stub replaces

    uid_t mail_uid = 0;
    gid_t mail_gid = 0;

    // What is installed.
    bool pop = true, smtp = false, list = false, guard = false, imap = false;
    // Switches.
    int hash_spool = 0;
    bool bins_beside = true;
    bool limit_access = false;
    bool append_start = true;
    bool start_servers = true;
    bool group_check = false;
    bool gateway = false;
    bool external = false;
    bool pop_upgrade = false;  // continuing an upgrade from a POP-only installation
    bool appended = false;     // start lines went into rc.local in this run

    std::string dapps = "QUARNBOX";  // product list shown in questions
    std::string dent = "POP3";       // service list of the inetd question

    // Built after the questions (startup.h).
    std::string pop_start, imap_start, smtp_start, list_start, guard_start;
    std::string pid_removal;  // "rm -f <guard>/*.pid"

    int menu = 0;
    bool fresh_install() const { return menu == kMenuInstall; }
};

// The one state of the process.
Setup& setup();
// Puts every item back to its initial value, from the identity file and
// the root prefix; the distribution is not looked at.
void setup_reset();
// Finds what the current directory's distribution installs (step 4 of the
// start): SMTP and the watchdog, the list server, the IMAP server.
void find_products(Setup& s);

// The steps of the menu.
int do_setup(Setup& s);    // item 1 (and the rest of an upgrade from POP only)
int do_install(Setup& s);  // install.cpp
int get_uid(Setup& s);     // the mail user and group; 0 when none was found
// Item 2: 1 when a full installation must follow, 0 when done.
int do_upgrade(Setup& s);
int do_remove(Setup& s);

// The whole program; the exit status.
int qnsetup_main(int argc, char** argv);
void usage(std::FILE* out);

// Paths: an absolute system path under the root prefix, and a name in the
// /etc of the root prefix.
std::string sys(const std::string& abs);
std::string etc(const std::string& name);
// The directory of the root prefix's /etc, without a trailing '/'.
std::string etc_dir();

}  // namespace qnsetup
