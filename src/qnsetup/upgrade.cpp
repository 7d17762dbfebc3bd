// upgrade.cpp - menu items 2 and 3 of qnsetup: the upgrade of an existing
// installation and its removal.
//
// The upgrade stops the old servers, replaces the programs, start scripts
// and watch files, and keeps the settings file as it is but for commenting
// out a manager_password line (whose password moves to ctlpass.dat); it
// does not touch inetd.conf or rc.local.  The removal undoes what the
// installation did to files that are not the suite's own (inetd.conf,
// rc.local, the submission command, the init script and its links, only
// where qnsetup made the change) and removes the settings file; programs,
// mailboxes and directories stay, for the administrator to delete.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "qnsetup/conffile.h"
#include "qnsetup/files.h"
#include "qnsetup/install.h"
#include "qnsetup/programs.h"
#include "qnsetup/setup.h"
#include "qnsetup/startup.h"
#include "shared/ctlpass.h"

namespace qnsetup {

namespace {

// Opens the block of output that stop_done closes. The functions below put the pair around each
// shutdown, so whatever the shutdown prints stands under the name of the server concerned.
void stop_heading(const char* heading) {
    xpmsg("\n***\nStopping current version of %s\n", heading);
}
void stop_done() { xpmsg("***\n"); }

// The four stop functions only ask for the shutdown and look at no result. That the servers have
// really ended is left to wait_servers_stopped, which both do_upgrade and do_remove call after the
// last of them.
void stop_list(const Setup& s) {
    stop_heading("QuarnCast");
    shutdown_quarncast(s);
    stop_done();
}
void stop_pop(const Setup& s) {
    stop_heading("QUARNBOX");
    run_command(Command::StopPop, s);
    stop_done();
}
void stop_smtp(const Setup& s) {
    stop_heading("QUARNMTA");
    run_command(Command::StopSmtp, s);
    stop_done();
}
void stop_guard(const Setup& s) {
    stop_heading("QuarnGuard");
    shutdown_quarnguard(s);
    stop_done();
}

// Removes a run-level link only when it leads to the script qnsetup made.
void remove_link(const std::string& link, const std::string& target) {
    char buf[4096];
    // readlink puts no zero byte at the end, so the string is built from the returned length. A
    // missing path or a plain file gives -1 and is left alone, and a link counts as ours only when
    // its whole text equals target.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) != target) return;
    if (::unlink(link.c_str()) == 0) xpmsg("%s removed\n", link.c_str());
}

// The "_old" copy is the sign that there is an original to put back. The rename moves it over the
// stub in one step and uses the copy up, so a second run finds nothing to restore and returns
// without asking.
void restore_submit(Setup& s) {
    const std::string& path = s.stub_path;
    const std::string old = path + "_old";
    const std::string name = base_name(path);
    if (path.empty() || !exists(old)) return;
    if (!user_ok(question_text("Shall I restore the original copy of %s", name), 1)) return;
    if (::rename(old.c_str(), path.c_str()) == 0)
        xpmsg("%s restored\n", name.c_str());
    else
        xpmsg("Error restoring original %s\n", name.c_str());
    const std::string init = submit_init_script(s);
    // Tried whatever became of the rename above. ENOENT is no error here: it means that no init
    // script was set aside on this host.
    if (::rename((init + "_old").c_str(), init.c_str()) != 0 && errno != ENOENT)
        xpmsg("Error restoring %s\n", base_name(init).c_str());
}

void print_dir(const char* label, const std::string& dir) {
    if (!dir.empty()) xpmsg("     %s:    %s\n", label, dir.c_str());
}

}  // namespace

// Returns 1 only when the operator agrees to go from QUARNBOX alone to the whole suite. In that
// case QUARNBOX has been told to stop, pop_upgrade is set and smtp_dir holds the default, but no
// file has been copied. The other ways out return 0, including a failed get_uid.
int do_upgrade(Setup& s) {
    // Cleared first so that, after find_config, an empty smtp_dir means that the settings found
    // gave none. The test below relies on this to recognise an installation without QUARNMTA.
    s.smtp_dir.clear();
    find_config(s);
    if (s.smtp && s.smtp_dir.empty()) {
        s.smtp_dir = s.smtp_default;
        if (user_ok("I presume you want to upgrade from quarnbox to quarn/quarnbox/quarncast", 1)) {
            s.pop_upgrade = true;
            xpmsg("Stopping current version of QUARNBOX\n");
            run_command(Command::StopPop, s);
            return 1;
        }
        // After a no the upgrade goes on for QUARNBOX alone. These three flags guard the later
        // steps for the other servers, from stopping them to the closing hints.
        s.smtp = s.list = s.guard = false;
    }
    // Checked before the first server is stopped on this path, so a failure here leaves the old
    // servers running.
    if (!get_uid(s)) return 0;

    if (s.list) stop_list(s);
    stop_pop(s);
    if (s.smtp) stop_smtp(s);
    build_script_paths(s);
    make_quarn_init(s);
    if (s.guard) stop_guard(s);

    // Any result but kPassOk counts as having no stored password, and the operator is asked for
    // one. A password that can be read is kept without a question.
    std::string stored;
    if (qn::get_pass(stored, s.work_path.c_str()) != qn::kPassOk) {
        xpmsg("Manager passwords are now scrambled and stored in a seperate file ctlpass.dat\n");
        xpmsg("so now is a good time to change your password.\n");
        s.password = user_secret_ask("New manager password", s.old_password);
        // Cut before the empty test and the save, so what goes into ctlpass.dat is at most
        // kPasswordMax bytes long.
        if (s.password.size() > kPasswordMax) s.password.resize(kPasswordMax);
        if (s.password.empty())
            xpmsg(
                "No manager password set: set one later with the command\n"
                "    quarnboxctl pass <password>\n");
        else if (qn::save_pass(s.password.c_str(), s.work_path.c_str()) != qn::kPassOk)
            xpmsg(
                "The manager password could not be stored in %s: set it later with the "
                "command\n    quarnboxctl pass <password>\n",
                join(s.work_path, "ctlpass.dat").c_str());
    }

    xpmsg("\nCopying files...\n");
    // The servers were only told to stop further up. They must have ended before install_programs
    // replaces the programs they run from, and the directories and script paths have to be there
    // before make_start writes the scripts.
    wait_servers_stopped(s);
    make_server_dirs(s);
    build_script_paths(s);
    make_start(s);
    install_programs(s);
    if (s.guard) make_dot_wats(s);
    copy_docs(s);
    const std::string older = sys("/usr/local/bin/quarnboxctl");
    if (exists(older)) ::unlink(older.c_str());
    xpmsg("done.\n\n");
    make_bulletin_dir(s);

    if (s.smtp) {
        const std::string name = base_name(s.stub_path);
        // A pid file can outlive its process and the number may since belong to another one. So
        // the pid counts only when process_is finds the expected name behind it, and a result of 0
        // or less counts as not running.
        const pid_t pid = read_pid(submit_pid_file(s));
        if (pid > 0 && process_is(pid, name)) {
            xpmsg("It appears %s may still be running. ", name.c_str());
            xpmsg("It needs to be stopped and replaced by a stub.\n");
            stop_submit_daemon(s, question_text("Shall I just kill the %s process for now", name));
        }
        install_stub(s, true);
    }

    if (user_ok(question_text("Shall I start %s now", s.dapps), 1)) {
        start_servers(s);
        xpmsg("\nTry command:    quarnboxctl status     to check QUARNBOX is running correctly\n");
        if (s.smtp)
            xpmsg("Try command:    quarnmtactl status    to check QUARNMTA is running correctly\n");
        xpmsg("\nCheck file      %s%cquarnbox.log    for errors on startup\n", s.log_path.c_str(),
              '/');
        if (s.smtp)
            xpmsg("\nCheck file      %s%cquarnmta.log    for errors on startup\n",
                  s.log_path.c_str(), '/');
        if (s.list)
            xpmsg("\nCheck file      %s%cquarncast.log    for errors on startup\n",
                  s.log_path.c_str(), '/');
    }
    xpmsg("Update notes: %s\n", qn::mailid_get(qn::MID_UPDATES_URL));
    xpmsg("Support: %s\n", qn::mailid_get(qn::MID_SUPPORT_EMAIL));
    return 0;
}

// Each undo step reports its own failure and the removal goes on with the next, so one file that
// can't be restored doesn't keep the others in place. The result is kExitOk for a finished removal
// and for an aborted one alike.
int do_remove(Setup& s) {
    find_config(s);
    xpmsg("If users have read but 'left on server' messages they will now be stored\n");
    xpmsg("in QUARNBOX's bin files. If you are intending to revert to a traditional POP3\n");
    xpmsg("server these messages need to be put back into drop files.\n");
    xpmsg("To do this use the command:   quarnboxctl drop_all\n");
    // A yes ends the removal here, before a server is stopped or a file is changed, because
    // quarnboxctl drop_all has to be run while the installation is still in place.
    if (user_ok("Do you want to do that before we remove QUARNBOX", 0)) {
        xpmsg("QUARNBOX removal aborted.");
        return kExitOk;
    }
    stop_pop(s);
    if (s.smtp) stop_smtp(s);
    if (s.list) stop_list(s);
    if (s.guard) stop_guard(s);
    wait_servers_stopped(s);
    build_script_paths(s);

    xpmsg("\nWhen %s was installed any %s lines in the inetd.conf file where \n", s.dapps.c_str(),
          s.dent.c_str());
    xpmsg("commented out. To revert to the previous %s server these need to be restored.\n",
          s.dent.c_str());
    if (user_ok(question_text("Shall I attempt to uncomment the %s lines", s.dent), 0))
        restore_inetd(s);
    // The layout found here serves three steps: the rc.local question, which is skipped when that
    // file doesn't exist, the run-level links and the init script.
    const InitLayout l = init_layout();
    if (exists(l.rc_local) &&
        user_ok(question_text("\nShall I comment out any %s startup lines from %s", s.dapps,
                              l.rc_local),
                1))
        undo_startup(s);
    restore_submit(s);

    if (::unlink(s.conf.c_str()) == 0)
        xpmsg("%s removed\n", s.conf.c_str());
    else
        xpmsg("\nError removing %s\n", s.conf.c_str());
    for (const auto& [link, target] : init_links(l)) remove_link(link, target);
    const std::string init = init_script_path(l);
    // No message on failure, since a host without this script has nothing to remove.
    if (::unlink(init.c_str()) == 0) xpmsg("%s removed\n", init.c_str());

    xpmsg("\n%s is using files in these directories:\n", s.dapps.c_str());
    print_dir("drop files", s.drop_path);
    print_dir("quarnbox files", s.pop_dir);
    // A directory shared with one already listed is left out. With smtp_dir and pop_dir both
    // "/var/quarn", for example, it appears once, as "quarnbox files". Empty paths are dropped by
    // print_dir itself.
    if (s.smtp_dir != s.pop_dir) print_dir("Main files", s.smtp_dir);
    if (s.guard_dir != s.smtp_dir) print_dir("quarnguard files", s.guard_dir);
    if (s.list && s.list_dir != s.smtp_dir) print_dir("quarncast files", s.list_dir);
    if (s.work_path != s.pop_dir) print_dir("work files", s.work_path);
    if (s.bin_path != "drop_path") print_dir("bin files", s.bin_path);
    if (s.log_path != s.work_path) print_dir("log files", s.log_path);
    print_dir("stat files", s.stats_path);
    xpmsg("As you may have other files in these directories it is probably safest\n");
    xpmsg("for you to delete the %s files by hand.\n", s.dapps.c_str());
    xpmsg("\nRemoval complete\n");
    return kExitOk;
}

}  // namespace qnsetup
