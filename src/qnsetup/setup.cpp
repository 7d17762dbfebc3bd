// setup.cpp - the start of qnsetup: the installation state, what the
// distribution holds, the old settings file of POP-only installations and
// the menu (see setup.h).
#include "qnsetup/setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "qnsetup/conffile.h"
#include "qnsetup/files.h"
#include "quarnboxctl/console.h"
#include "shared/companion.h"
#include "shared/version.h"

namespace qnsetup {

namespace {

// A name without a directory, so it is looked up in the current directory, where the distribution
// set is unpacked.
constexpr const char* kIdentityFile = "mail_server.id";

// Help counts only as the sole argument. "qnsetup -h x" fails this test, so qnsetup_main prints
// the usage to stderr and ends with kExitFail.
bool only_help(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
}

// The old POP-only settings file becomes the settings file; false when
// both exist or the rename fails (the message printed).
bool take_old_conf(const Setup& s) {
    // Without an old file there is nothing to take over, which is also the state after an earlier
    // successful rename, so a second run passes here.
    if (!exists(s.old_conf)) return true;
    // Checked before the rename because rename() silently replaces an existing target, which would
    // lose the current settings. ENOENT from the rename is accepted as well: the old file has gone
    // since the check, so nothing is left to take over.
    if (exists(s.conf)) {
        xpmsg("Error: Found both %s and %s\n", s.old_conf.c_str(), s.conf.c_str());
    } else if (::rename(s.old_conf.c_str(), s.conf.c_str()) == 0 || errno == ENOENT) {
        return true;
    } else {
        xpmsg("Rename %s to %s failed\n", s.old_conf.c_str(), s.conf.c_str());
    }
    // Reached from both failures, as the way out by hand is the same for each. The false result
    // makes qnsetup_main end before the menu, so no step runs on half of the settings.
    xpmsg("       The settings from quarnbox.conf must be added to quarn.conf\n");
    xpmsg("       then delete quarnbox.conf and restart quarnbox\n");
    return false;
}

int menu(Setup& s) {
    const std::string product = s.dapps;
    xpmsg("\nDefaults are shown in square brackets [thus] Just press Enter to accept default.\n");
    xpmsg("Please read the installation notes at %s before you go on.\n",
          qn::mailid_get(qn::MID_SUPPORT_URL));
    xpmsg("\nOptions:\n");
    xpmsg(" 1 Install %s mail server\n", product.c_str());
    xpmsg(" 2 Upgrade from earlier version of %s\n", product.c_str());
    xpmsg(" 3 Remove %s server and associated files\n", product.c_str());
    xpmsg(" 4 Quit without installing\n");
    // The default follows from the settings file: when one exists the suite counts as installed
    // and Enter means upgrade, otherwise install. The choice stays in s.menu, where
    // fresh_install() and the closing messages read it.
    s.menu =
        user_int_ask(" Enter option (1,2,3,4) ", exists(s.conf) ? kMenuUpgrade : kMenuInstall, 4);
    xmsg("Install option %d\n", s.menu);
    int status = kExitOk;
    switch (s.menu) {
        case kMenuInstall:
            status = do_setup(s);
            break;
        case kMenuUpgrade:
            // A result of 1 means that a full installation must follow. s.menu remains
            // kMenuUpgrade during that do_setup, so fresh_install() is false there, and the status
            // comes from do_setup. Any other result leaves kExitOk.
            if (do_upgrade(s) == 1) status = do_setup(s);
            break;
        case kMenuRemove:
            status = do_remove(s);
            break;
        default:
            xpmsg("No action peformed\n");
            break;
    }
    if (s.menu == kMenuInstall || s.menu == kMenuUpgrade) {
        xpmsg("If any files could not be copied then that is probably ok. ");
        xpmsg("They may simply have been left out of the distribution set. ");
        xpmsg("Otherwise ask %s for help.\n", qn::mailid_get(qn::MID_SUPPORT_EMAIL));
    }
    if (s.menu == kMenuUpgrade)
        xpmsg(
            "\nNB: If any executable, e.g. qnadmin, quarnboxctl or quarnmtactl, did not copy you "
            "should upgrade it manually.\n");
    // The range test takes in items 1 to 3 and leaves out 4, which did nothing worth looking up in
    // the log.
    if (s.menu >= kMenuInstall && s.menu <= kMenuRemove)
        xpmsg("\nThis install/upgrade/remove has been logged to the file %s \n", kLogName);
    return status;
}

}  // namespace

// Constructed on the first call and kept until the process ends. setup_reset assigns to this same
// object, so references taken earlier stay valid and see the new values.
Setup& setup() {
    static Setup s;
    return s;
}

std::string sys(const std::string& abs) { return qn::sys_path(abs); }

std::string etc(const std::string& name) { return qn::mailid_root(name.c_str()); }

std::string etc_dir() { return trim_sep(etc("")); }

void setup_reset() {
    Setup& s = setup();
    // Assigning a fresh Setup brings back the member initialisers of setup.h, such as pop = true
    // and dapps = "QUARNBOX", before the paths are filled in. pop_dir, log_path and the start
    // script paths stay empty here and must be set by later steps.
    s = Setup{};
    s.conf = qn::mailid_config();
    s.old_conf = etc("quarnbox.conf");
    s.exe_path = sys("/usr/bin");
    s.smtp_default = trim_sep(tcpc::install_dir());
    s.smtp_dir = s.smtp_default;
    s.list_dir = sys("/usr/local/quarncast");
    s.guard_dir = join(s.smtp_default, "quarnguard");
    s.work_path = sys("/var/quarn");
    s.drop_path = sys("/var/spool/mail");
    s.authent_process = sys("/usr/local/quarnbox/authent");
    s.stub_path = sys("/usr/sbin/sendmail");
}

// Expects a state fresh from setup_reset: smtp, guard and list are only switched on here, never
// off, and the product names are appended to. With every template and the IMAP server present,
// dapps becomes "QUARNMTA/QUARNBOX/QUARNCAST/QUARNFOLIO" and dent "POP3 or SMTP or IMAP". Without
// the SMTP template pop_dir stays empty.
void find_products(Setup& s) {
    s.imap = exists("quarnfolio.exe") || exists("quarnfolio");
    if (exists(kSmtpTemplate)) {
        s.smtp = s.guard = true;
        s.dent = "POP3 or SMTP";
        s.dapps = "QUARNMTA/QUARNBOX";
        s.pop_dir = s.smtp_dir;
    }
    // Without the watchdog no directory of its own is used, but guard_dir still needs a value
    // because pid file paths are built from it.
    if (!s.guard) s.guard_dir = s.smtp_dir;
    // The list server sends through the SMTP server and comes with it.
    if (s.smtp && exists(kListTemplate)) {
        s.list = true;
        s.dapps += "/QUARNCAST";
    }
    if (s.imap) {
        s.dent += " or IMAP";
        s.dapps += "/QUARNFOLIO";
    }
}

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: qnsetup [-h]\n"
                 "Installs, upgrades or removes the Quarn mail servers.  Run it as root in the\n"
                 "directory of the distribution set; it asks its questions on standard output\n"
                 "and reads the answers from standard input, and logs them to %s.\n"
                 "  -h   print this usage and end\n",
                 kLogName);
}

// The order matters: the log is opened before the first message, the identity file is copied
// before mailid_init, and setup_reset follows because it takes its paths from there. find_products
// then adjusts that state, and take_old_conf needs its conf and old_conf.
int qnsetup_main(int argc, char** argv) {
    if (only_help(argc, argv)) {
        usage(stdout);
        return kExitOk;
    }
    if (argc > 1) {
        usage(stderr);
        return kExitFail;
    }
    // What qnsetup runs finds the same /etc, whichever way it looks.
    ::setenv("QUARN_ETC", etc_dir().c_str(), 0);
    boxctl::console_install();
    if (!log_open(kLogName)) sys_error(kLogName);
    if (exists(kIdentityFile) && do_copy(kIdentityFile, etc_dir(), false, 0, 0, 0644) == 0)
        xpmsg("Cannot copy %s into %s\n", kIdentityFile, etc_dir().c_str());
    qn::mailid_init();
    setup_reset();
    Setup& s = setup();
    find_products(s);
    xpmsg("Setup wizard for %s V%s \n", s.dapps.c_str(), qn::kVersion);

    int status = kExitOk;
    // Another user may go on after confirming, while a refusal ends with kExitFail. Both early
    // exits still reach log_close, but skip the wait for a key.
    if (::geteuid() != 0 &&
        !user_ok("WARNING, YOU MUST BE LOGGED IN AS ROOT TO INSTALL QUARNMTA/QUARNBOX/QUARNFOLIO "
                 "continue",
                 0)) {
        status = kExitFail;
    } else if (!take_old_conf(s)) {
        status = kExitFail;
    } else {
        status = menu(s);
        xpmsg("\nPress enter (cr) to finish.\n");
        wait_key();
    }
    log_close();
    return status;
}

}  // namespace qnsetup
