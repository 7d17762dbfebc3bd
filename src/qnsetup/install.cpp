// install.cpp - menu item 1 of qnsetup: the questions, then the
// directories, the settings file, the programs, the start-up files, the
// submission stub and the first start.
//
// The questions can be asked again as a whole until the administrator is
// content, the earlier answers being the defaults; nothing is written
// before the last of them.  Directories that hold programs and scripts are
// root's with mode 0755 (root runs what is in them at boot); the work, log
// and bin directories belong to the mail user, 0770.
#include "qnsetup/install.h"

#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "qnsetup/conffile.h"
#include "qnsetup/files.h"
#include "qnsetup/programs.h"
#include "qnsetup/setup.h"
#include "qnsetup/startup.h"
#include "store/strutil.h"

namespace qnsetup {

namespace {

// Asks how the mail servers are to be set up and then puts them in place. do_setup handles an
// installation that already exists and settles who owns the files; do_install then looks up the
// host, repeats the questions, copies, enters the start-up lines and offers the first start. One
// Setup object carries the state: an answer is stored in it, serves as a default in the next round
// and steers the later steps. get_uid has to run before a directory is made for the mail user, and
// the directories have to be there before files are copied into them.
constexpr std::size_t kHostNameMax = 190;

std::string no_blanks(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// Two random numbers from the system's source, one after the other.
std::string random_password() {
    std::uint32_t n[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof n) {
        // getrandom may deliver fewer bytes than asked for, so each call continues at offset got
        // until all eight are there.
        const ssize_t r = ::getrandom(reinterpret_cast<char*>(n) + got, sizeof n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    // The numbers are joined in decimal without padding: 12 and 345 give "12345". The result has
    // digits only and is between 2 and 20 characters long.
    return std::to_string(n[0]) + std::to_string(n[1]);
}

std::string dotted(const unsigned char* a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// This host's canonical name and its first and last address; false when
// the name is not set or does not resolve (the message printed).
bool host_identity(std::string& canon, std::string& first, std::string& last) {
    // One byte more than gethostname is told about, and all of them zero, so the name stays
    // terminated even when it is cut off at the limit.
    char name[kHostNameMax + 1] = {0};
    if (::gethostname(name, kHostNameMax) != 0 && ::gethostname(name, kHostNameMax) != 0) {
        xpmsg(
            "gethostname() failed, check you have a local hostname defined with the hostname "
            "command\n");
        return false;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Naming one
    // socket type keeps an address from being listed once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        xpmsg("Error on gethostbyname(%s), have you configured /etc/hosts and hostname? \n", name);
        return false;
    }
    // With AI_CANONNAME the resolver puts the canonical name into the first entry of the list, so
    // res is the place to look; without one the plain host name serves.
    canon = res->ai_canonname ? res->ai_canonname : name;
    for (addrinfo* a = res; a; a = a->ai_next) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const std::string d = dotted(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
        if (first.empty()) first = d;
        last = d;
    }
    ::freeaddrinfo(res);
    return true;
}

// The address without its last number: "10.1.2.3" gives "10.1.2".
std::string net_of(const std::string& addr) {
    // Text without a dot, the empty string included, comes back unchanged.
    const std::size_t dot = addr.rfind('.');
    return dot == std::string::npos ? addr : addr.substr(0, dot);
}

// The return value is the number of the hashing type as the question in questions() lists it. The
// deeper directory is tested first, because where "s/m" exists "s" exists too and the other order
// would report 1 for both layouts.
int detected_hashing(const Setup& s) {
    if (is_dir(join(s.drop_path, "s/m"))) return 2;
    if (is_dir(join(s.drop_path, "s"))) return 1;
    return 0;
}

bool only_numeric_wild(const std::string& w) {
    for (char c : w)
        if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '*')) return false;
    return true;
}

// Runs one round of questions and leaves the answers in s. Later defaults are built from earlier
// answers, so the order of the questions cannot be changed freely. The again flag matters for the
// hashing default; elsewhere a value already in s is what marks an earlier answer.
void questions(Setup& s, const std::string& canon, bool again) {
    if (s.smtp) {
        const std::string a =
            trim_sep(user_path_ask("\nWhere shall we install the QUARNMTA server", s.smtp_dir));
        // With SMTP this one answer lays out the whole tree: /opt/q gives /opt/q/quarncast,
        // /opt/q/quarnguard, /opt/q/work and /opt/q/log, with the POP server in /opt/q itself.
        // Apart from the log directory, these are defaults that the questions below can still
        // change.
        s.smtp_dir = a;
        s.list_dir = join(a, "quarncast");
        s.pop_dir = a;
        s.guard_dir = join(a, "quarnguard");
        s.work_path = join(a, "work");
        s.log_path = join(a, "log");
    }
    if (s.list && s.list_dir != s.smtp_dir)
        s.list_dir =
            trim_sep(user_path_ask("\nWhere shall we install the QUARNCAST server", s.list_dir));
    if (s.pop_dir.empty()) s.pop_dir = s.smtp_default;
    s.pop_dir = trim_sep(user_path_ask("\nWhere shall we install the QUARNBOX server", s.pop_dir));
    // With SMTP the block above has already set a work path, so this fallback serves a setup
    // without it, where the work files are offered the POP directory.
    if (s.work_path.empty()) s.work_path = s.smtp ? s.smtp_dir : s.pop_dir;
    s.work_path = trim_sep(
        user_path_ask("\nWhere should I store the QUARNBOX/QUARNMTA work files", s.work_path));
    // The log directory has no question of its own. Without a value from the SMTP block or from
    // earlier settings it shares the work directory, so it must be settled after that answer.
    if (s.log_path.empty()) s.log_path = s.work_path;
    if (s.guard) {
        xpmsg(
            "\nQUARNGUARD monitors the QUARNMTA, QUARNBOX and QUARNCAST processes and restarts\n"
            "them when they die.  It keeps small configuration files and copies of the logs\n"
            "of dead servers in a directory of its own.\n");
        s.guard_dir = trim_sep(user_path_ask("Directory for QUARNGUARD files", s.guard_dir));
    } else {
        // Without the watchdog the pid and exit files go where
        // quarnguard_path falls back to.
        s.guard_dir = s.pop_dir;
    }

    xpmsg("\nThe main email domain should be the mail domain that resolves to this machine.\n");
    s.domain = user_ask("\n  What is the MAIN (first) email domain on this server going to be",
                        s.domain.empty() ? canon : s.domain);
    if (s.smtp) {
        s.sysadmin = user_ask("\nemail address for system administrator",
                              s.sysadmin.empty() ? "admin@" + s.domain : s.sysadmin);
        xpmsg("\nEnter domains other than %s which point at this machine for email\n",
              s.domain.c_str());
        xpmsg("You may use wildcards as part of an entry\n");
        xpmsg("Enter one name per line with blank to finish the list\n");
        // i counts the names accepted in this round and also picks the old entry offered as
        // default, so the list is edited in place. It stops at a blank answer or after kDomainsMax
        // names.
        std::size_t i = 0;
        for (; i < static_cast<std::size_t>(kDomainsMax); ++i) {
            const std::string d = user_ask("Another local domain for email",
                                           i < s.domains.size() ? s.domains[i] : "");
            if (d.empty()) break;
            if (i < s.domains.size())
                s.domains[i] = d;
            else
                s.domains.push_back(d);
        }
        // Cuts off old entries behind the point where the list was ended: with three old names and
        // a blank at the third prompt, i is 2 and two remain. The minimum makes sure the list can
        // shrink here but not grow.
        s.domains.resize(std::min(i, s.domains.size()));
    }

    // Swaps the two customary mail directories when the one in the settings is not there; a path
    // of the administrator's own is left alone. The else keeps a missing first choice from being
    // swapped back when the second is missing too.
    if (s.drop_path == sys("/var/mail") && !is_dir(s.drop_path))
        s.drop_path = sys("/var/spool/mail");
    else if (s.drop_path == sys("/var/spool/mail") && !is_dir(s.drop_path))
        s.drop_path = sys("/var/mail");
    s.drop_path = trim_sep(user_path_ask("\nPath for mail drop files", s.drop_path));

    xpmsg("\nQUARNBOX creates a user.bin directory for each user for unread msgs etc.\n");
    s.bins_beside = user_ok("Do you want to store these in the same directories as drop files",
                            s.bins_beside) == 1;
    if (s.bins_beside) {
        // The word drop_path is stored here in place of a directory. The other branch must
        // recognise it, or a change of mind in a later round would offer that word as a path.
        s.bin_path = "drop_path";
    } else {
        const std::string dflt =
            s.bin_path.empty() || s.bin_path == "drop_path" ? s.work_path : s.bin_path;
        s.bin_path = trim_sep(user_path_ask("Path for user bin directories", dflt));
        // Made for the mail user as soon as the answer is in, which is one reason why get_uid has
        // to come before the questions.
        if (!make_dir(s.bin_path, kMailDirMode, s.mail_uid, s.mail_gid)) sys_error(s.bin_path);
    }

    // Looks below drop_path, so it must wait until that question has been answered.
    const int detected = detected_hashing(s);
    if (!s.smtp)
        xpmsg(detected ? "It appears your system does use hashing\n"
                       : "It appears your system does NOT use hashing at present\n");
    xpmsg("\nWith many users, QUARNBOX can keep the drop files in hashed directories:\n");
    xpmsg("    0 no hashing\n");
    xpmsg("    1 hash is sum of first four characters modulo 26  (/a  to  /z)\n");
    xpmsg("    2 the first two characters of the user name as two directory levels (/s/m)\n");
    // A later round offers the answer of the round before. In the first round a setup with SMTP is
    // offered type 2, and one without it whatever was found on disk, so that existing drop files
    // stay where they are looked for.
    s.hash_spool = user_int_ask("What type of hashing should QUARNBOX use",
                                again    ? s.hash_spool
                                : s.smtp ? 2
                                         : detected,
                                2);

    xpmsg("\nAuthentication methods:\n    External\n    Unix_User\n    NT_User\n");
    // The answer is put into lower case before it is compared, so "External" and "EXTERNAL" both
    // select the external program. Any other method is stored in that lower-case form.
    const std::string method =
        store::lower(user_ask(question_text("What type of authentication should %s use", s.dapps),
                              s.external ? "External" : s.authent_method));
    s.external = method == "external";
    if (s.external) {
        xpmsg(
            "\nThe program must answer each check with the user's drop path, or with the\n"
            "word config to use the drop path of the settings.  The maker's own module is\n"
            "recommended.\n");
        // An empty path or the stock one is replaced by brnauth in the POP directory chosen above;
        // a program the administrator named earlier remains the default.
        if (s.authent_process.empty() || s.authent_process == sys("/usr/local/quarnbox/authent"))
            s.authent_process = join(s.pop_dir, "brnauth");
        s.authent_process =
            user_path_ask("Path and name for authentication executable to use", s.authent_process);
        s.authent_method = "External";
    } else {
        s.authent_method = method;
    }

    if (s.smtp) {
        s.gateway = user_ok("\nShould we use a gateway when sending email to external users",
                            s.gateway) == 1;
        if (s.gateway) {
            const std::string g =
                user_ask("Enter ip number or local name of gateway machine",
                         s.gateways.empty() || s.gateways[0].empty() ? "1.2.3.4" : s.gateways[0]);
            // One gateway is asked for, and it is the first entry. Further entries that came with
            // earlier settings are left untouched.
            if (s.gateways.empty())
                s.gateways.push_back(g);
            else
                s.gateways[0] = g;
        }
        xpmsg(
            "\nQUARNMTA relays mail to other hosts only for the clients it trusts;\n"
            "give the addresses of your own network.\n");
        s.forward_from_ip = no_blanks(
            user_ask("   Wildcard of IP Addresses to accept relay connections from",
                     s.forward_from_ip.empty() ? "127.0.0.1," + net_of(s.host_first) + ".*"
                                               : s.forward_from_ip));
        xpmsg(
            "\nLocal programs hand their mail to the system's mail submission command;\n"
            "it is replaced by a stub that passes the mail to QUARNMTA.\n");
        s.stub_path = user_path_ask("Path of the system's mail submission command", s.stub_path);
    }

    s.limit_access =
        user_ok("\nDo you want to place limits on user access to the QUARNBOX mail server",
                s.limit_access) == 1;
    // A no leaves the stored wildcards as they are; the flag alone records that limits are off.
    if (s.limit_access) {
        s.valid_users = user_ask("   Wildcard of usernames to accept connections from",
                                 s.valid_users.empty() ? "*" : s.valid_users);
        s.user_ip_address =
            no_blanks(user_ask("   Wildcard of IP numbers to accept connections from ",
                               s.user_ip_address.empty() ? "*" : s.user_ip_address));
        const std::string names =
            user_ask("   Wildcard of IP names to accept connections from",
                     s.user_ip_name.empty() ? "no ip name check" : s.user_ip_name);
        // The phrase offered as default stands for an empty pattern. It has to be compared before
        // no_blanks runs, which would turn it into "noipnamecheck" and store that as a pattern. A
        // real name pattern needs the clients' names, hence lookup_names.
        s.user_ip_name = names == "no ip name check" ? "" : no_blanks(names);
        if (!s.user_ip_name.empty()) s.lookup_names = "true";
    }

    // The random password is made when none is known yet. Later rounds offer the stored one, so
    // the value does not change between them.
    s.password = user_secret_ask(question_text("\nPassword for manager control of %s", s.dapps),
                                 s.password.empty() ? random_password() : s.password);
    if (s.password.size() > kPasswordMax) s.password.resize(kPasswordMax);

    xpmsg(
        "\nManager commands can be limited to clients by address or by name, for example\n"
        "    127.0.0.1,%s   or   *.mydomain.example\n",
        s.host_last.c_str());
    const std::string wild =
        no_blanks(user_ask("Limit from-address for manager control to ",
                           !s.manager_ip_name.empty()      ? s.manager_ip_name
                           : !s.manager_ip_address.empty() ? s.manager_ip_address
                                                           : "127.0.0.1"));
    // One pattern is sorted into one of two settings and the other is cleared. Were both left
    // filled, the default above, which prefers the name, could bring back an outdated pattern in
    // the next round.
    if (only_numeric_wild(wild)) {
        s.manager_ip_address = wild;
        s.manager_ip_name.clear();
    } else {
        s.manager_ip_name = wild;
        s.manager_ip_address.clear();
        s.lookup_names = "true";
    }
}

}  // namespace

// The patterns may overlap without harm to ownership: whatever they match goes to the mail user
// with kDataMode.
void copy_docs(const Setup& s) {
    for (const char* w : {"*.c", "*.h", "*.txt", "*.htm", "qb_icon*", "*.gif"})
        do_xcopy(w, s.pop_dir, false, s.mail_uid, s.mail_gid, kDataMode);
    do_xcopy("q*_conf.tpl", s.pop_dir, true, s.mail_uid, s.mail_gid, kDataMode);
}

void make_server_dirs(const Setup& s) {
    struct Row {
        bool wanted;
        const std::string* dir;
        mode_t mode;
        bool mail;
    } rows[] = {
        {s.guard, &s.guard_dir, kProgramMode, false}, {true, &s.pop_dir, kProgramMode, false},
        {s.smtp, &s.smtp_dir, kProgramMode, false},   {s.list, &s.list_dir, kProgramMode, false},
        {true, &s.work_path, kMailDirMode, true},     {true, &s.log_path, kMailDirMode, true},
    };
    // The POP and SMTP directories are often the same path. Their rows agree in mode and owner, so
    // the second one asks for nothing different.
    for (const Row& r : rows) {
        if (!r.wanted || r.dir->empty()) continue;
        // Id 0 for owner and group keeps the program directories root's; the rows marked mail take
        // the ids found by get_uid.
        if (!make_dir(*r.dir, r.mode, r.mail ? s.mail_uid : 0, r.mail ? s.mail_gid : 0))
            sys_error(*r.dir);
    }
}

void make_bulletin_dir(Setup& s) {
    // A bulletin path that is already set is respected, and nothing is made for it.
    if (!s.bulletin_path.empty()) return;
    const std::string b = join(s.work_path, "bulletins");
    if (!make_dir(b, kMailDirMode, s.mail_uid, s.mail_gid)) sys_error(b);
}

void start_servers(const Setup& s) {
    // With the watchdog installed it alone is started from here, and the separate start scripts
    // are not run.
    if (s.guard) {
        start_quarnguard(s);
        return;
    }
    run_command(Command::StartPop, s);
    if (s.smtp) run_command(Command::StartSmtp, s);
    if (s.list) run_command(Command::StartList, s);
    if (s.imap) run_command(Command::StartImap, s);
}

void print_support() {
    xpmsg("Installation notes: %s\n", qn::mailid_get(qn::MID_SUPPORT_URL));
    xpmsg("Support: %s\n", qn::mailid_get(qn::MID_SUPPORT_EMAIL));
}

// Returns 1 once a user is found and 0 when the input ends without one. It asks until getpwnam
// knows the name, and the at_eof test keeps a run without further input from asking for ever.
int get_uid(Setup& s) {
    std::string user = "mail";
    const passwd* pw = ::getpwnam(user.c_str());
    while (!pw) {
        xpmsg("\nUser %s is not in the passwd file. \n", user.c_str());
        user =
            user_ask("What username shall I use for the files and directories I create\n", "root");
        pw = ::getpwnam(user.c_str());
        if (!pw && dialogue().at_eof) return 0;
    }
    s.mail_uid = pw->pw_uid;
    s.mail_gid = pw->pw_gid;
    // The group named mail takes precedence over the user's own primary group, which stays in use
    // when there is no such group.
    if (const group* g = ::getgrnam("mail")) s.mail_gid = g->gr_gid;
    if (s.fresh_install()) {
        xpmsg(
            "\nQUARNBOX can be set to check the group ownership of drop files before reading "
            "them.\n");
        s.group_check = user_ok(
                            "Check drop files belong to group mail. (If you don't understand "
                            "this question, no should be fine.)",
                            0) == 1;
    }
    return 1;
}

int do_setup(Setup& s) {
    // Settings found on a run that is not an upgrade mean a second installation over the first.
    // The default answer is no, and declining is a normal end, not a failure.
    if (!s.pop_upgrade && exists(s.conf)) {
        if (!user_ok("QUARNMTA/QUARNBOX already installed, continue ", 0)) return kExitOk;
        find_config(s);
        // Both flags serve as default answers in do_install. Turned off, they keep a bare Return
        // from adding start-up lines a second time or starting servers that may be running.
        s.append_start = false;
        s.start_servers = false;
    }
    if (s.pop_upgrade && s.smtp) s.work_path = s.smtp_dir;
    if (!get_uid(s)) return kExitFail;
    return do_install(s);
}

int do_install(Setup& s) {
    std::string canon;
    if (!host_identity(canon, s.host_first, s.host_last)) return kExitFail;
    // The first pass runs with again false, every later one with true. A no, the default, leaves
    // the loop and the copying begins.
    for (bool again = false;; again = true) {
        questions(s, canon, again);
        xpmsg(
            "\nWe are now ready to create the configuration file and copy files to their final "
            "locations.\n");
        if (!user_ok("Do you want to change any of your answers", 0)) break;
    }

    xpmsg("\nCopying files...\n");
    if (!make_dir(sys("/usr/local"), 0755, 0, 0, false)) sys_error(sys("/usr/local"));
    if (!make_dir(s.exe_path, 0755, 0, 0, false)) sys_error(s.exe_path);
    // Comes before the settings, scripts and programs, all of which are written into these
    // directories.
    make_server_dirs(s);
    make_bulletin_dir(s);
    make_quarnbox_conf(s);
    build_script_paths(s);
    copy_docs(s);
    if (s.list) do_xcopy("join.tpl", s.list_dir, true, s.mail_uid, s.mail_gid, kDataMode);
    make_start(s);
    install_programs(s);
    if (s.guard) make_dot_wats(s);
    if (s.list) {
        // The list definitions are the administrator's once they are there.
        if (!exists(join(s.list_dir, "lists.dat")))
            do_xcopy("lists.dat", s.list_dir, true, s.mail_uid, s.mail_gid, kDataMode);
    }
    xpmsg("done.\n\n");

    if (user_ok(question_text("\nShall I comment out the current %s entries in inetd.conf", s.dent),
                1))
        fix_inetd(s);
    if (s.smtp) {
        install_stub(s, false);
        // Follows install_stub, so the running daemon's program may by now carry the name ending
        // in "_old". process_is accepts that name, and the daemon is still recognised.
        stop_submit_daemon(
            s, question_text("Shall I kill the current %s process", base_name(s.stub_path)));
    }
    // The start-up file at rc_local is the fallback for a system where no init script was made,
    // and it is used only if it exists and the administrator agrees.
    if (!make_quarn_init(s)) {
        const std::string rc = init_layout().rc_local;
        if (exists(rc) &&
            user_ok(question_text("\nShall I append startup lines for %s to %s", s.dapps, rc),
                    s.append_start)) {
            if (s.pop_upgrade) undo_startup(s);
            do_startup(s);
        }
    }
    bool start_default = s.start_servers;
    // A missing authentication program turns the default to no but does not forbid the start. The
    // local copy leaves s.start_servers as it was.
    if (s.external && !exists(s.authent_process)) {
        xpmsg(
            "\a Error: %s does not yet exist. Please create it before starting "
            "QUARNMTA/QUARNBOX \n",
            s.authent_process.c_str());
        xpmsg("\a (note it down now :-)\n");
        start_default = false;
    }
    if (user_ok(question_text("\nShall I start %s now", s.dapps), start_default)) start_servers(s);
    // When no start-up lines were entered, the administrator gets them to copy. Script paths go
    // through shq, so one with a blank in it still pastes as a single word.
    if (!s.appended) {
        xpmsg("\nRemember to place these lines in your startup script:\n");
        if (s.guard) {
            xpmsg("%s\n%s\n", s.pid_removal.c_str(), shq(s.guard_start).c_str());
        } else {
            xpmsg("%s\n", shq(s.pop_start).c_str());
            if (s.smtp) xpmsg("%s\n", shq(s.smtp_start).c_str());
            if (s.list) xpmsg("%s\n", shq(s.list_start).c_str());
            if (s.imap) xpmsg("%s\n", shq(s.imap_start).c_str());
        }
    }
    xpmsg("\n                Setup Complete\n\n");
    print_support();
    xpmsg("After starting %s\n", s.dapps.c_str());
    xpmsg("     Check        %s%cquarnbox.log          for errors during startup\n",
          s.log_path.c_str(), '/');
    if (s.smtp)
        xpmsg("     Check        %s%cquarnmta.log          for errors during startup\n",
              s.log_path.c_str(), '/');
    xpmsg("     Use command:  quarnboxctl status     to check QUARNBOX is running correctly.\n");
    if (s.smtp)
        xpmsg(
            "     Use command:  quarnmtactl status     to check QUARNMTA is running "
            "correctly.\n");
    // The results of the start commands are not looked at, so a server that failed to start does
    // not alter this value; the log files named above are where to find out.
    return kExitOk;
}

}  // namespace qnsetup
