// startup.cpp - start scripts, watch files, the init script, rc.local and
// inetd.conf (see startup.h).
#include "qnsetup/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "conf/mailid.h"
#include "qnsetup/ask.h"
#include "qnsetup/conffile.h"
#include "qnsetup/files.h"
#include "qnsetup/programs.h"

namespace qnsetup {

namespace {

struct LinkRow {
    const char* level;
    const char* name;
};
// By init's convention a K link is called with "stop" and an S link with "start", in ascending
// order of the number. So levels 0, 1 and 6 stop the servers and 2, 3 and 5 start them, while
// level 4 gets no link. Keep this in step with Default-Start and Default-Stop in init_script_text.
constexpr LinkRow kLinks[] = {{"0", "K30quarn"}, {"1", "K30quarn"}, {"6", "K30quarn"},
                              {"2", "S60quarn"}, {"3", "S80quarn"}, {"5", "S80quarn"}};

// Splits text into lines, each with its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\nb" gives "a\n" and "b",
    // so joining the parts gives the text back byte for byte. Empty text gives no lines, and no
    // part is ever empty, which rclocal_add relies on when it looks at a last character.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string_view body_of(std::string_view line) {
    // The order matters for "\r\n": the '\r' is the last character only once the '\n' has gone.
    // Marks and commands therefore compare equal in files with either line end.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool ends_with(std::string_view s, std::string_view p) {
    // The size test comes first because s.size() - p.size() would wrap round for a line shorter
    // than the mark.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The first word separated by blanks and tabs, lower-cased.
std::string service_word(std::string_view line) { return first_word(body_of(line)); }

// Both spellings of the service occur in inetd.conf. The word must already be in lower case, as
// service_word returns it. A line starting with "#pop3" does not match, so it is not commented out
// a second time.
bool is_pop_service(const std::string& w) { return w == "pop3" || w == "pop-3"; }

// The environment lines of a script: the settings' /etc, and the root
// prefix the installation was made under.
std::string env_lines() {
    // A script started at boot does not inherit the installer's environment, so the values are
    // written into its text. QUARN_ROOT is left out when there is no prefix.
    std::string out = "QUARN_ETC=" + shq(etc_dir()) + "; export QUARN_ETC\n";
    const std::string root = qn::sys_root();
    if (!root.empty()) out += "QUARN_ROOT=" + shq(root) + "; export QUARN_ROOT\n";
    return out;
}

// Replaces a file that is not the suite's own with new text, keeping its
// owner and mode.
bool replace_keeping_owner(const std::string& path, const std::string& text) {
    // The owner and mode are read before the write. A missing file gives false, so this never
    // creates one. The mask 07777 drops the file type bits but keeps the permissions, which
    // matters for rc.local as it may have to stay executable.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return write_file(path, text, st.st_uid, st.st_gid, st.st_mode & 07777);
}

}  // namespace

// Quotes a word for the shell, but only where needed: /usr/bin stays as it is, "a b" becomes 'a
// b', and an empty word becomes '' so that it still counts as an argument. rclocal_lines searches
// rc.local for the quoted form, so a change to the quoting would make it miss lines written
// earlier.
std::string shq(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
        if (!ok) plain = false;
    }
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

InitLayout init_layout() {
    InitLayout l;
    // init.d directly under /etc is chosen only when rc.d/init.d is absent. When neither exists
    // the rc.d layout is returned all the same, and make_quarn_init then stops at the missing
    // directory.
    if (!is_dir(etc("rc.d/init.d")) && is_dir(etc("init.d"))) {
        l.init_dir = etc("init.d");
        // init_links appends "rc3.d/..." without a separator, so rc_base must end in '/' in both
        // layouts.
        l.rc_base = etc("");
        l.rc_local = etc("rc.local");
        l.lsb = true;
        return l;
    }
    l.init_dir = etc("rc.d/init.d");
    l.rc_base = etc("rc.d/");
    l.rc_local = etc("rc.d/rc.local");
    // Without an rc.d directory, an rc.local directly under /etc is the one to edit.
    if (!is_dir(etc("rc.d")) && exists(etc("rc.local"))) l.rc_local = etc("rc.local");
    return l;
}

std::string init_script_path(const InitLayout& l) {
    return join(l.init_dir, std::string(qn::mailid_get(qn::MID_NAME_LOWER)) + ".init");
}

std::vector<std::pair<std::string, std::string>> init_links(const InitLayout& l) {
    std::vector<std::pair<std::string, std::string>> out;
    // Relative, so that the link also holds under a root prefix. From /etc/rc.d/rc3.d it leads to
    // /etc/rc.d/init.d, and from /etc/rc3.d to /etc/init.d, so one target serves both layouts.
    const std::string target = "../init.d/" + base_name(init_script_path(l));
    for (const LinkRow& r : kLinks)
        out.emplace_back(l.rc_base + "rc" + r.level + ".d/" + r.name, target);
    return out;
}

// Must run once the directories are final and before the scripts, watch files or rc.local lines
// are made, as they all take their paths from here. The paths are filled in for products that are
// not installed too, so callers go by the flags and not by an empty path.
void build_script_paths(Setup& s) {
    s.pop_start = join(s.pop_dir, "quarnbox_start.sh");
    s.imap_start = join(s.pop_dir, "quarnfolio_start.sh");
    s.smtp_start = join(s.smtp_dir, "qn_start.sh");
    s.list_start = join(s.list_dir, "qc_start.sh");
    s.guard_start = join(s.guard_dir, "qg_start.sh");
    s.pid_removal = "rm -f " + shq(s.guard_dir) + "/*.pid";
}

std::string start_script_text(const std::string& dir, const std::string& program) {
    // The cd makes the server's own directory its working directory, which is also where a core
    // file goes unless the kernel is set otherwise. ulimit raises or caps the size of such a file
    // and has to come before the program, which inherits it.
    return "cd " + shq(dir) + "\n" + "ulimit -c 20000\n" + env_lines() + shq(join(dir, program)) +
           "\n";
}

// The rows point at members of s, so build_script_paths must have run before. A script that cannot
// be written is reported and gives 0 in the end, but the remaining ones are still tried.
int make_start(Setup& s) {
    struct Row {
        bool wanted;
        const std::string* dir;
        const char* program;
        const std::string* script;
    } rows[] = {
        {true, &s.pop_dir, "quarnbox", &s.pop_start},
        {s.smtp, &s.smtp_dir, "quarnmta", &s.smtp_start},
        {s.list, &s.list_dir, "quarncast", &s.list_start},
        {s.guard, &s.guard_dir, "quarnguard", &s.guard_start},
    };
    int ok = 1;
    for (const Row& r : rows) {
        if (!r.wanted) continue;
        xmsg("Copy %s --> %s\n", base_name(*r.script).c_str(), r.script->c_str());
        if (!write_file(*r.script, start_script_text(*r.dir, r.program), 0, 0, kProgramMode)) {
            sys_error(*r.script);
            ok = 0;
        }
    }
    // The IMAP script is not generated but copied from the distribution, and the outcome of the
    // copy does not change the result.
    if (s.imap) do_ifexist_execopy("quarnfolio_start.sh", s.pop_dir);
    return ok;
}

std::string watch_file_text(const Setup& s, const std::string& script, const std::string& name) {
    // The log and pid files are both named after the server, so "quarnmta" gives quarnmta.log in
    // log_path and quarnmta.pid in guard_dir. The ".pid" ending and the directory must match
    // pid_removal, which clears these files before the watchdog starts.
    return "exec " + shq(script) + "\n" + "time " + std::to_string(kWatchTime) + "\n" + "rest " +
           std::to_string(kWatchRest) + "\n" + "sysadmin " + s.sysadmin + "\n" + "logfile " +
           join(s.log_path, name + ".log") + "\n" + "pidf " + join(s.guard_dir, name + ".pid") +
           "\n";
}

// Writes a watch file for each wanted server, its exec line naming the script from make_start.
// Unlike make_start it stops at the first failure, so later servers are then left without one. It
// does not look at s.guard itself.
int make_dot_wats(Setup& s) {
    struct Row {
        bool wanted;
        const char* name;
        const std::string* script;
    } rows[] = {
        {true, "quarnbox", &s.pop_start},
        {s.list, "quarncast", &s.list_start},
        {s.smtp, "quarnmta", &s.smtp_start},
    };
    for (const Row& r : rows) {
        if (!r.wanted) continue;
        const std::string path = join(s.guard_dir, std::string(r.name) + ".wat");
        // The watchdog runs the exec line as root: only root may change it.
        if (!write_file(path, watch_file_text(s, *r.script, r.name), 0, 0, 0644)) {
            xpmsg("Cant open %s\n", path.c_str());
            return 0;
        }
    }
    return 1;
}

std::string init_script_text(const Setup& s, bool lsb) {
    const std::string name = qn::mailid_get(qn::MID_NAME);
    std::string t = "#!/bin/sh\n";
    // Tools that order init scripts by their dependencies read this block, and they expect the
    // BEGIN and END lines in exactly this form. The levels repeat those of kLinks.
    if (lsb) {
        t += "### BEGIN INIT INFO\n";
        t += "# Provides:          " + std::string(qn::mailid_get(qn::MID_NAME_LOWER)) + "\n";
        t += "# Required-Start:    $local_fs $remote_fs $network $syslog\n";
        t += "# Required-Stop:     $local_fs $remote_fs $network $syslog\n";
        t += "# Default-Start:     2 3 5\n";
        t += "# Default-Stop:      0 1 6\n";
        t += "# Short-Description: " + name + " mail servers\n";
        t += "### END INIT INFO\n";
    }
    t += "#\n";
    t += "# Startup / shutdown script for " + name + " servers\n#\n#\n";
    // Placed ahead of the case so that the start and the stop commands both inherit the variables.
    // The quarnguard program is run directly below, not through its start script, and has no other
    // source for them here.
    t += env_lines();
    t += "# Start or stop ?\n";
    t += "case \"$1\" in\n";
    t += "  start)\n";
    t += "        # start servers\n";
    t += "        echo -n \"Starting " + name + " servers: \"\n";
    t += "        echo\n";
    // With the watchdog only the watchdog is started, and it runs the servers named in its watch
    // files. Pid files left from before a crash or reboot are removed first, since they name
    // processes that no longer exist.
    if (s.guard) {
        t += "        " + s.pid_removal + "\n";
        t += "        " + shq(join(s.guard_dir, "quarnguard")) + "\n";
    } else {
        t += "        " + shq(s.pop_start) + "\n";
        if (s.smtp) t += "        " + shq(s.smtp_start) + "\n";
        if (s.list) t += "        " + shq(s.list_start) + "\n";
        if (s.imap) t += "        " + shq(s.imap_start) + "\n";
    }
    t += "        ;;\n";
    t += "  stop)\n";
    t += "        # stop servers\n";
    t += "        echo -n \"Stoping " + name + " servers: \"\n";
    t += "        echo\n";
    t += "        " + command_line(Command::StopPop, s) + "\n";
    if (s.smtp) t += "        " + command_line(Command::StopSmtp, s) + "\n";
    if (s.list)
        t += "        cp " + shq(join(s.guard_dir, "quarncast.pid")) + " " +
             shq(join(s.guard_dir, "quarncast.exit")) + "\n";
    t += "        ;;\n";
    t += "  *)\n";
    t += "        echo -n \"Usage: " + name + " {start|stop}\"\n";
    t += "        echo\n";
    t += "        exit 1\n";
    t += "esac\n\nexit 0\n";
    return t;
}

int make_quarn_init(Setup& s) {
    const InitLayout l = init_layout();
    const std::string path = init_script_path(l);
    // Checked first so that nothing is announced or written on a system without this directory.
    if (!is_dir(l.init_dir)) {
        xpmsg("Cant open %s\n", path.c_str());
        return 0;
    }
    xpmsg("Updating %s\n", path.c_str());
    if (!write_file(path, init_script_text(s, l.lsb), 0, 0, kProgramMode)) {
        xpmsg("Cant open %s\n", path.c_str());
        return 0;
    }
    for (const auto& [link, target] : init_links(l)) {
        // EEXIST is normal when the installer runs again, and the link found there is kept
        // whatever it points to. Other failures are reported for each link but do not change the
        // result, as the script itself is in place.
        if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
            xpmsg("Failed to create symbolic link to %s\n", base_name(path).c_str());
    }
    return 1;
}

// --- inetd.conf ------------------------------------------------------------

Services services_of(const Setup& s) {
    Services sv;
    sv.smtp = s.smtp;
    sv.imap = s.imap;
    // The fields are in inetd.conf order: service, socket type, protocol, wait flag, user,
    // program, arguments. inetd runs tcpd, which checks the caller and then starts quarnfolio,
    // named as its argument. The line carries its own line end because inetd_comment puts it
    // straight in front of the old text.
    sv.imap_line = "imap\tstream\ttcp\tnowait\troot\t" + sys("/usr/sbin/tcpd") + "\t" +
                   join(s.pop_dir, "quarnfolio") + "\n";
    return sv;
}

std::string inetd_comment(std::string_view text, const Services& sv,
                          std::vector<std::string>& notes, bool& changed) {
    std::string out;
    // Set here, so callers need not initialise it, while notes is only appended to. A line is
    // disabled by putting kInetdMark in front and leaving the rest untouched, line end included,
    // which lets inetd_restore bring it back exactly.
    changed = false;
    bool after_added = false, have_added = false;
    for (std::string_view l : lines_of(text)) {
        // Read before after_added is updated, so it tells whether the previous line was the
        // kInetdAdded mark. The line after that mark is the suite's own imap entry and must not be
        // commented out when the installer runs again.
        const bool ours = after_added;
        after_added = body_of(l) == kInetdAdded;
        if (after_added) have_added = true;
        const std::string w = service_word(l);
        const char* note = nullptr;
        if (!ours && is_pop_service(w))
            note = "Commenting out pop-3 or pop3 line from inetd.conf\n";
        else if (!ours && sv.smtp && w == "smtp")
            note = "Commenting out smtp line from inetd.conf\n";
        else if (!ours && sv.imap && w == "imap")
            note = "Commenting out imap line from inted.conf\n";
        if (note) {
            notes.push_back(note);
            out += kInetdMark;
            changed = true;
        }
        out += l;
    }
    // An existing mark means that the entry was added by an earlier run, so a second one is not
    // put in.
    if (sv.imap && !have_added) {
        // At the top, so that taking it out again gives the file back as it
        // was, whatever its last line ends with.
        out = std::string(kInetdAdded) + "\n" + sv.imap_line + out;
        notes.push_back("Creating a new imap line in inetd.conf\n");
        changed = true;
    }
    return out;
}

// Undoes inetd_comment without needing to know what was installed: it goes by the two marks alone.
// The kInetdAdded line is dropped, and every line that starts with kInetdMark loses it.
std::string inetd_restore(std::string_view text, std::vector<std::string>& notes, bool& changed) {
    std::string out;
    changed = false;
    bool drop_next = false;
    for (std::string_view l : lines_of(text)) {
        if (drop_next) {
            drop_next = false;
            // The line after the mark goes only if it still is an imap entry. Otherwise someone
            // has edited the file, and the line falls through to the normal handling, so a
            // commented-out pop3 line in that place is still restored.
            if (service_word(l) == "imap") {
                notes.push_back("Removing previously added imap line from inetd.conf\n");
                continue;
            }
        }
        if (body_of(l) == kInetdAdded) {
            drop_next = true;
            changed = true;
            continue;
        }
        if (starts_with(l, kInetdMark)) {
            const std::string_view rest = l.substr(std::string_view(kInetdMark).size());
            const std::string w = service_word(rest);
            // The service only selects the message. A marked line of another service is restored
            // too, without a note.
            if (is_pop_service(w))
                notes.push_back("Restoring pop-3 or pop3 line from inetd.conf\n");
            else if (w == "smtp")
                notes.push_back("Restoring smtp line from inetd.conf\n");
            else if (w == "imap")
                notes.push_back("Restoring original imap line in inetd.conf\n");
            out += rest;
            changed = true;
            continue;
        }
        out += l;
    }
    return out;
}

namespace {

// Replaces inetd.conf with text, its old form kept as inetd.conf_old.
bool replace_inetd(const std::string& path, const std::string& text) {
    // The backup comes first, and if it fails inetd.conf is not touched.
    if (!keep_backup(path, path + "_old")) {
        sys_error(path + "_old");
        return false;
    }
    if (!replace_keeping_owner(path, text)) {
        sys_error(path);
        return false;
    }
    return true;
}

void reload_inetd(const Setup& s) {
    // The script is looked for in the current directory, that of the distribution set. Without it
    // inetd is not told, and the administrator has to reload it as the messages say.
    if (exists("fixinetd.sh")) run_command(Command::FixInetd, s);
}

}  // namespace

void fix_inetd(Setup& s) {
    const std::string path = etc("inetd.conf");
    std::string text;
    // A system without inetd.conf has nothing to adjust, so this ends without a message.
    // restore_inetd logs the same case.
    if (!read_file(path, text)) return;
    std::vector<std::string> notes;
    bool changed;
    const std::string out = inetd_comment(text, services_of(s), notes, changed);
    for (const std::string& n : notes) xpmsg("%s", n.c_str());
    // The test for a change comes first, so a run that finds nothing to do leaves both inetd.conf
    // and the inetd.conf_old of an earlier run alone. The reload below is reached only after a
    // successful write.
    if (!changed || !replace_inetd(path, out)) return;
    xpmsg("Modified %s, Before %s will run inetd process must reload .conf file\n", path.c_str(),
          s.dapps.c_str());
    xpmsg(
        "I will try to send it a -HUP signal using two approaches, due to variations in ps "
        "parameters.\n");
    xpmsg(
        "If both fail %s will give a cant bind error on startup and you will have to do it by "
        "hand :-)\n",
        s.dapps.c_str());
    reload_inetd(s);
}

// The product flags shape only the messages. What is restored depends on the marks in the file, so
// it also works when the distribution at hand differs from the one installed.
void restore_inetd(Setup& s) {
    xpmsg("Scannting inetd.conf for ");
    if (s.smtp) xpmsg("#smtp ");
    if (s.imap) xpmsg("#imap imap ");
    xpmsg("#pop3 and #pop-3 lines...\n");
    const std::string path = etc("inetd.conf");
    std::string text;
    if (!read_file(path, text)) {
        log_error("Error opening inetd.conf\n");
        return;
    }
    std::vector<std::string> notes;
    bool changed;
    const std::string out = inetd_restore(text, notes, changed);
    for (const std::string& n : notes) xpmsg("%s", n.c_str());
    if (!changed || !replace_inetd(path, out)) return;
    xpmsg(
        "Modified %s, Before original %s server will run inetd process must reload .conf "
        "file\n",
        path.c_str(), s.dent.c_str());
    xpmsg(
        "I will try to send it a -HUP signal using two approaches, due to variations in ps "
        "parameters.\n");
    xpmsg("If both fail you will have to persuade the inetd process to reload inetd.conf :-)\n");
    reload_inetd(s);
}

// --- rc.local --------------------------------------------------------------

std::vector<std::string> rclocal_lines(std::string_view text, const Setup& s,
                                       std::vector<std::string>& notes) {
    // Works in two passes: the first notes which start commands the file already has, the second
    // builds the missing ones. The text is not changed here; rclocal_add does that with the
    // result. The names are quoted because this is how they stand in the file.
    const std::string pop = shq(s.pop_start), imap = shq(s.imap_start), smtp = shq(s.smtp_start),
                      list = shq(s.list_start), guard = shq(s.guard_start);
    bool have_pop = false, have_imap = false, have_smtp = false, have_guard = false,
         have_rm = false;
    for (std::string_view l : lines_of(text)) {
        const std::string_view b = body_of(l);
        // The command must start the line and be followed by its end, a blank or a tab. So
        // "/x/qn_start.sh.old" does not count as /x/qn_start.sh, and neither does a line commented
        // out with '#'.
        auto begins = [&](const std::string& p) {
            return starts_with(b, p) &&
                   (b.size() == p.size() || b[p.size()] == ' ' || b[p.size()] == '\t');
        };
        if (begins(pop) && !have_pop) {
            have_pop = true;
            notes.push_back("QUARNBOX startup lines already appended\n");
        }
        if (begins(imap) && !have_imap) {
            have_imap = true;
            notes.push_back("QUARNFOLIO startup lines already appended\n");
        }
        if (begins(smtp) && !have_smtp) {
            have_smtp = true;
            notes.push_back("QUARNMTA startup lines already appended\n");
        }
        if (begins(guard) && !have_guard) {
            have_guard = true;
            notes.push_back("QUARNGUARD startup lines already appended\n");
        }
        if (begins(s.pid_removal) && !have_rm) {
            have_rm = true;
            notes.push_back("QUARNGUARD remove .pids startup line already appended\n");
        }
    }
    std::vector<std::string> add;
    // Nothing to add when POP and each wanted one of SMTP and IMAP have a line. With the watchdog
    // the file normally has no POP line, so this test lets the code go on and have_guard decides
    // below: a file that already has the guard line, and the IMAP line if wanted, still gives an
    // empty result.
    if (!(!have_pop || (s.smtp && !have_smtp) || (s.imap && !have_imap))) return add;
    // With the watchdog the server lines are left out, because it starts those servers itself and
    // they would otherwise be started twice.
    if (!s.guard && !have_pop) {
        add.push_back("#\tStartup the QUARNBOX mail server");
        add.push_back(pop);
    }
    // Does not depend on s.guard: make_dot_wats writes no watch file for the IMAP server, so it
    // needs its own line either way.
    if (s.imap && !have_imap) {
        add.push_back("#\tStartup the QUARNFOLIO mail server");
        add.push_back(imap);
    }
    if (!s.guard && s.smtp && !have_smtp) {
        add.push_back("#\tStartup the QUARNMTA mail server");
        add.push_back(smtp);
        if (s.list) {
            add.push_back("#\tStartup the QUARNCAST list server");
            add.push_back(list);
        }
    }
    if (s.guard && !have_guard) {
        add.push_back("#\tStartup the QUARNGUARD process");
        // The removal must stand before the guard line, so that old pid files are gone when the
        // watchdog starts. It is left out if the file already has it.
        if (!have_rm) add.push_back(s.pid_removal);
        add.push_back(guard);
    }
    return add;
}

std::string rclocal_add(std::string_view text, const std::vector<std::string>& lines) {
    if (lines.empty()) return std::string(text);
    std::string block;
    // Every line gets the mark, the "#" headings included, because rclocal_remove finds the block
    // by this mark alone.
    for (const std::string& l : lines) block += l + kRcMark + "\n";
    const std::vector<std::string_view> ls = lines_of(text);
    // A script that ends with "exit 0" (Debian's does) never reaches what
    // follows it.
    std::size_t at = ls.size();
    for (std::size_t i = ls.size(); i-- > 0;) {
        std::string_view b = body_of(ls[i]);
        while (!b.empty() && (b.front() == ' ' || b.front() == '\t')) b.remove_prefix(1);
        while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
        if (b.empty() || b.front() == '#') continue;
        if (b == "exit 0" || b == "exit") at = i;
        break;
    }
    // A last line without its line end keeps its place at the end, so that
    // taking the block out again gives the file back as it was.
    if (at == ls.size() && !ls.empty() && ls.back().back() != '\n') at = ls.size() - 1;
    std::string out;
    for (std::size_t i = 0; i < ls.size(); ++i) {
        if (i == at) out += block;
        out += ls[i];
    }
    // Covers the place after the last line, which the loop does not reach, and an empty file, for
    // which it does not run at all.
    if (at == ls.size()) out += block;
    return out;
}

std::string rclocal_remove(std::string_view text, std::vector<std::string>& removed) {
    std::string out;
    for (std::string_view l : lines_of(text)) {
        const std::string_view b = body_of(l);
        // The mark must be at the very end of the line. Such lines are dropped whole and handed
        // back without the mark for the messages, while the others are copied byte for byte with
        // their line ends.
        if (ends_with(b, kRcMark)) {
            removed.emplace_back(b.substr(0, b.size() - std::string_view(kRcMark).size()));
            continue;
        }
        out += l;
    }
    return out;
}

void do_startup(Setup& s) {
    const std::string path = init_layout().rc_local;
    std::string text;
    if (!read_file(path, text)) {
        // A missing rc.local is no error, and none is created. errno must be tested right after
        // read_file, before another call can change it.
        if (errno != ENOENT) sys_error(path);
        return;
    }
    std::vector<std::string> notes;
    const std::vector<std::string> add = rclocal_lines(text, s, notes);
    for (const std::string& n : notes) xpmsg("%s", n.c_str());
    // Nothing is written when all lines are there, so repeated runs leave the file as it is.
    if (add.empty()) return;
    for (const std::string& l : add) xpmsg("Appending:\n   %s\n", l.c_str());
    if (!replace_keeping_owner(path, rclocal_add(text, add))) {
        sys_error(path);
        return;
    }
    // Set only after the file has been written, so it stays false on every other way out.
    s.appended = true;
}

void undo_startup(Setup& s) {
    (void)s;
    // The marks identify the lines, not the paths in s, so the block is found even if the
    // directories have changed since the installation.
    const std::string path = init_layout().rc_local;
    std::string text;
    if (!read_file(path, text)) {
        if (errno != ENOENT) sys_error(path);
        return;
    }
    std::vector<std::string> removed;
    const std::string out = rclocal_remove(text, removed);
    // Without a marked line the text is unchanged, and the file is not written again.
    if (removed.empty()) return;
    for (const std::string& l : removed) xpmsg("Removing %s\n", l.c_str());
    if (!replace_keeping_owner(path, out)) sys_error(path);
}

}  // namespace qnsetup
