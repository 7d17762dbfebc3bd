// conffile.cpp - the settings file of qnsetup: generation, reading back and
// the commenting out of manager_password (see conffile.h).
#include "qnsetup/conffile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "qnsetup/ask.h"
#include "qnsetup/files.h"
#include "shared/ctlpass.h"

namespace qnsetup {

namespace {

// Builds the settings file from a Setup and the templates, and reads an existing one back into a
// Setup. Writing goes heading, generated block, then template lines, all into one AtomicFile whose
// commit replaces the old file at the end. Lines are recognised by their lower-cased first word,
// which decides what is dropped from a template and what is commented out in an old file. Reading
// goes through the shared settings reader, which keeps its state between calls, so values are
// copied into the Setup before it is cleared. The empty function here swallows the reader's
// messages.
void quiet(const char*) {}

// "127.0.0.1," in front of an address list that does not hold it yet.
std::string with_loopback(const std::string& list) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        if (list.compare(pos, comma - pos, "127.0.0.1") == 0) return list;
        // After the last item comma equals the list size, so pos ends one past it and the loop
        // stops.
        pos = comma + 1;
    }
    return "127.0.0.1," + list;
}

// One line of the block: fmt with its "%s" replaced by value, never cut.
void line(std::string& out, std::string_view fmt, const std::string& value) {
    // The value is inserted as plain text, not through printf, so a '%' inside a path or name
    // stays as it is. Only the first "%s" of fmt is replaced.
    const std::size_t at = fmt.find("%s");
    out.append(fmt.substr(0, at));
    // Without a "%s" the whole fmt has been appended already. Going on would compute npos + 2,
    // which wraps round to 1 and would append most of fmt a second time.
    if (at == std::string_view::npos) return;
    out += value;
    out.append(fmt.substr(at + 2));
}

// Turns a null result into an empty string, so that callers can build a std::string from it or
// look at its first character without a test.
const char* nodefault(int id) {
    const char* v = qn::qnc_get_nodefault(id);
    return v ? v : "";
}

}  // namespace

std::string settings_heading() {
    return "# This file contains the configuration settings for QUARNBOX, QUARNMTA,QuarnCast and "
           "QUARNFOLIO.\n"
           "# Blank lines and lines starting with # are comments.\n"
           "# Include files by adding a new line '#include filename'\n"
           "# The Manual and the files q*_set.htm in the quarnmta_path directory contain full\n"
           "#\tdescriptions of settings\n"
           "# The file, qn_conf.htm has a complete list of all settings.\n";
}

// The order of the appended lines is the order in the file. Optional settings are left out
// altogether when their flag or value is not set, so a missing line means that the reader's own
// default applies, unless a template supplies the key.
std::string settings_block(const Setup& s) {
    std::string b;
    b += "\n# -------- QNSETUP generated settings -----------\n";
    b += "# Path for QUARNBOX installation\n";
    line(b, "quarnbox_path %s\n\n", s.pop_dir);
    b += "# Path for work files\n";
    line(b, "work_path %s\n\n", s.work_path);
    b += "# Path for log files\n";
    line(b, "log_path %s\n", s.log_path);
    b += "# Logging level, one of debug,info or error\n";
    b += "log_level info\n\n";
    b += "# Path for drop files\n";
    line(b, "drop_path %s\n\n", s.drop_path);
    b += "# Path for bin directories\n";
    line(b, "bin_path %s\n\n", s.bin_path);
    b += "# Number of Slave processes for handling burst to bin files asynchronously\n";
    b += "slave_number 4\n\n";
    b += "# Slave process should be used for bursting drop files larger than this (in bytes)\n";
    b += "slave_burst_size 500000\n\n";
    if (s.guard) {
        b += "# Path for quarnguard files - quarnguard monitors and restarts "
             "quarnmta,quarnbox,quarncast and quarnfolio processes\n";
        line(b, "quarnguard_path %s\n\n", s.guard_dir);
    }
    // The value is text, not a flag. For "false" no line is written, and since the POP and SMTP
    // templates drop the key too, neither of them brings it back.
    if (s.lookup_names != "false") {
        b += "# Perform reverse DNS lookups to enable ipname checking etc. -CAN BE SLOW\n";
        line(b, "lookup_names %s\n\n", s.lookup_names);
    }
    b += "# Username/password authentication method \n";
    line(b, "authent_method %s\n\n", s.authent_method);
    if (s.external) {
        b += "# An external routine for authentication (and optionally drop file "
             "specification)\n";
        line(b, "authent_process %s\n", s.authent_process);
        b += "# Recommended setting when running external authentication \n";
        b += "# (this means that ALL domains will have usernames of the form, user@domain\n";
        b += "# in the user database).\n";
        b += "authent_domain true\n\n";
    }
    b += "# All drop file names get lowercased  \n";
    b += "# DO NOT CHANGE this setting unless you know what you are doing!.\n";
    b += "# This should only be changed when using with a case sensitive authent module\n";
    b += "# It MUST be on if using brnauth.\n";
    line(b, "# Ask %s before you change it.\n", qn::mailid_get(qn::MID_SUPPORT_EMAIL));
    b += "lowercase_dropfile true\n";
    b += "# All passwords get lowercased before POP login \n";
    b += "# Turn this on only when every user's password is in lower case, for mail\n";
    b += "# clients that change the case of what their users type: a password with\n";
    b += "# capitals in it can no longer be used once it is on.\n";
    b += "#lowercase_password true\n\n";
    if (s.limit_access) {
        b += "# Valid usernames for connection\n";
        line(b, "valid_users %s\n\n", s.valid_users);
        if (!s.user_ip_name.empty()) {
            b += "# Valid ip names for connection\n";
            line(b, "user_ip_name %s\n\n", s.user_ip_name);
        }
        b += "# Valid ip addresses for connection\n";
        // The loopback address is put in front here, so restricting access by address does not
        // shut out connections from the machine itself.
        line(b, "user_ip_address %s\n\n", with_loopback(s.user_ip_address));
    }
    if (!s.manager_ip_name.empty()) {
        b += "# Valid ip names for manager connections - Quarnboxctl requires that\n";
        b += "# you add this machine's ipaddress to the list!\n";
        line(b, "manager_ip_name %s\n\n", s.manager_ip_name);
    }
    // The test comes before with_loopback, which would turn an empty list into a line of its own.
    // With no address given, no manager_ip_address line is written.
    if (!s.manager_ip_address.empty()) {
        b += "# Valid ip addresses for manager connections\n";
        line(b, "manager_ip_address %s\n\n", with_loopback(s.manager_ip_address));
    }
    b += "# Method of hashing drop file directories or none\n";
    line(b, "hash_spool %s\n\n", std::to_string(s.hash_spool));
    if (s.group_check) {
        b += "# Check group ownership of drop files and set group ownership of users mail files "
             "to\n";
        b += "check_gid mail\n\n";
    }
    if (s.smtp && !s.smtp_dir.empty()) {
        b += "# The path quarnmta was installed to\n";
        line(b, "quarnmta_path %s\n\n", s.smtp_dir);
    }
    if (s.smtp) {
        b += "# The email address of the email system administrator\n";
        line(b, "sysadmin %s\n\n", s.sysadmin);
        b += "# List of domains which are local - starting with the MAIN domain of this "
             "machine\n";
        // The main domain has to be the first host_domain line, as the text written above it says;
        // the further domains follow in their stored order, up to kDomainsMax.
        line(b, "host_domain %s\n", s.domain);
        for (std::size_t i = 0; i < s.domains.size() && i < kDomainsMax; ++i)
            line(b, "host_domain %s\n", s.domains[i]);
        b += "\n# List of gateways for email\n";
        for (std::size_t i = 0; i < s.gateways.size() && i < kGatewaysMax; ++i) {
            // The first empty slot ends the list, so a gateway stored after a gap is not written.
            if (s.gateways[i].empty()) break;
            // Slot 0 holds only a host and gets the wildcard here, while later slots already hold
            // their full text. With s.gateway set, the slots "relay1" and "sales relay2" become
            // "gateway * relay1" and "gateway sales relay2". find_config takes the wildcard off
            // again, so both places must change together.
            if (i == 0) {
                if (s.gateway) line(b, "gateway * %s\n", s.gateways[0]);
            } else {
                line(b, "gateway %s\n", s.gateways[i]);
            }
        }
        b += "\n";
        b += "\n# Anti-Relaying Settings (see SPAM section of the manual for other ways to do "
             "this)\n";
        line(b, "forward_from_ip %s\n\n", s.forward_from_ip);
        if (s.external) {
            b += "# users can relay if they authenticate to QUARNMTA\n";
            b += "auth_allow relay\n\n";
        }
        // find_config reads this path back into stub_path, which is how a later run learns which
        // command was replaced.
        if (!s.stub_path.empty()) {
            b += "# The system's mail submission command that the quarnsubmit stub replaces\n";
            b += "# (its original is kept with _old appended)\n";
            line(b, "quarnsubmit_stub %s\n\n", s.stub_path);
        }
    }
    if (s.smtp && s.list) {
        b += "# Path for QUARNCAST installation\n";
        line(b, "quarncast_path %s\n\n", s.list_dir);
    }
    b += "# ----------- End of QNSETUP generated settings\n\n";
    return b;
}

// A template line is dropped only if its key is listed here; any other key is copied after the
// block, even one the block has written. Entries must be lower case because they are compared with
// the result of first_word. The lists are static, so the returned reference stays valid after the
// call.
const std::vector<std::string>& dropped_keys(const std::string& tpl) {
    static const std::vector<std::string> pop = {
        "work_path",       "quarnguard_path",  "drop_path",          "lookup_names",
        "bin_path",        "valid_users",      "user_ip_name",       "user_ip_address",
        "manager_ip_name", "manager_password", "manager_ip_address", "authent_method",
        "authent_process", "authent_domain",   "hash_spool",         "quarnbox_path"};
    static const std::vector<std::string> smtp = {
        "work_path",       "quarnguard_path", "quarnmta_path",    "sysadmin",
        "lookup_names",    "bin_path",        "valid_users",      "user_ip_name",
        "user_ip_address", "manager_ip_name", "manager_password", "manager_ip_address",
        "authent_method",  "authent_process", "authent_domain",   "hash_spool",
        "quarnbox_path",   "quarnsubmit_stub"};
    // Some of these keys, such as administrator and myname, are not written by settings_block, so
    // the list template's lines for them do not reach the settings file in any form.
    static const std::vector<std::string> list = {
        "work_path",  "quarnguard_path", "administrator", "myname", "authent_process",
        "hash_spool", "quarncast_path",  "smtp",          "domain"};
    static const std::vector<std::string> none;
    if (tpl == kPopTemplate) return pop;
    if (tpl == kSmtpTemplate) return smtp;
    if (tpl == kListTemplate) return list;
    return none;
}

// CR is not a separator, so a line holding only CR LF has the word "\r"; template_line tests for
// that. "  Work_Path /x" gives "work_path", and a line of blanks gives an empty string. A
// commented key keeps its '#', as in "#work_path", and so does not match the key itself.
std::string first_word(std::string_view line) {
    std::size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t' || line[b] == '\n')) ++b;
    std::size_t e = b;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\n') ++e;
    std::string w(line.substr(b, e - b));
    // Only A to Z are changed, by arithmetic, so the result does not depend on the locale.
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return w;
}

bool template_line(std::string_view line, const std::vector<std::string>& dropped,
                   std::string& out) {
    std::string_view body = line;
    // The line end is taken off here and put back below, so a last line without one gets it and
    // the next template starts on a line of its own.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    const std::string key = first_word(body);
    // Blank lines, including those with a DOS line end, are reduced to a bare LF.
    if (key.empty() || key == "\r") {
        out = "\n";
        return true;
    }
    // On a dropped key out is left as it was, so the caller must not write it after a false
    // result.
    for (const std::string& k : dropped)
        if (key == k) return false;
    out = std::string(body) + "\n";
    return true;
}

namespace {

// Copies one template into the settings file being written; false when
// the file could not be written.
bool copy_template(const std::string& tpl, AtomicFile& out, const Setup& s, bool required) {
    // A template that does not open is reported but does not stop the run: the result is true and
    // the settings file is completed without it. The required flag only selects the name shown in
    // the message.
    std::FILE* in = qn::myfopen(tpl.c_str(), "r");
    if (!in) {
        sys_error(required ? "quarnbox.conf" : tpl);
        return true;
    }
    const std::vector<std::string>& dropped = dropped_keys(tpl);
    bool ok = true;
    std::string l, text;
    bool long_line = false;
    // A failed write ends the loop through ok, and the caller then gives up the whole file.
    while (ok && read_bounded_line(in, l, kTemplateLineMax, long_line)) {
        if (long_line) {
            xpmsg("A line of %s is longer than %zu characters and is left out\n", tpl.c_str(),
                  kTemplateLineMax);
            // The line is left out rather than written cut, since a shortened value would still be
            // read as a setting. read_bounded_line has consumed it up to its LF, so the next pass
            // starts on a fresh line.
            continue;
        }
        if (!template_line(l, dropped, text)) {
            if (tpl == kPopTemplate && first_word(l) == "manager_password")
                xpmsg("manager_password is an obsolete setting and should be removed from %s\n",
                      s.conf.c_str());
            continue;
        }
        ok = out.write(text);
    }
    std::fclose(in);
    return ok;
}

}  // namespace

int make_quarnbox_conf(Setup& s) {
    // The template is looked up under its bare name, so the current directory must be the one that
    // holds the distribution. The test runs before anything is opened, so without the POP template
    // neither the settings file nor the password file is touched.
    if (!exists(kPopTemplate)) {
        errno = ENOENT;
        sys_error("quarnbox.conf");
        return 0;
    }
    AtomicFile out;
    if (!out.open(s.conf)) {
        sys_error(s.conf);
        return 0;
    }
    xpmsg("Writing customized config file for QUARNMTA/QUARNBOX/QUARNCAST\n");
    bool ok = out.write(settings_heading()) && out.write(settings_block(s));
    // The password is stored only after the temporary settings file could be created. A failure
    // here leaves ok alone: the settings file is still written, and the message names the command
    // that sets the password later.
    if (qn::save_pass(s.password.c_str(), s.work_path.c_str()) != qn::kPassOk) {
        xpmsg(
            "The manager password could not be stored in %s: set it later with the command\n"
            "    quarnboxctl pass <password>\n",
            join(s.work_path, "ctlpass.dat").c_str());
    } else {
        xpmsg("The manager password is kept scrambled (not encrypted) in %s (mode 0600)\n",
              join(s.work_path, "ctlpass.dat").c_str());
    }
    ok = ok && copy_template(kPopTemplate, out, s, true);
    if (ok && s.smtp) ok = copy_template(kSmtpTemplate, out, s, false);
    if (ok && s.list) ok = copy_template(kListTemplate, out, s, false);
    // When ok is false commit is not called, and the destructor of out removes the temporary file,
    // leaving the old settings file in place.
    if (!ok || !out.commit(0, 0, kConfMode)) {
        sys_error(s.conf);
        return 0;
    }
    return 1;
}

int find_config(Setup& s) {
    if (!is_file(s.conf)) {
        errno = ENOENT;
        sys_error("Could not read quarnbox_conf");
        return 0;
    }
    // The settings held by the reader are cleared before reading, so values from an earlier file
    // cannot mix with those of this one.
    qn::qnc_emsg(quiet, quiet, quiet);
    qn::qnc_clear();
    if (qn::qnc_read(s.conf.c_str()) != 0) {
        sys_error("Could not read quarnbox_conf");
        return 0;
    }
    // The did is set to 0 for all the lookups below and the previous one is put back after the
    // last of them.
    const int old_did = qn::qnc_set_did(0);
    // Other paths keep the value already in s when the file lacks the key. pop_dir is emptied so
    // that its absence can be seen below and the fallback applied.
    s.pop_dir.clear();
    const struct {
        int id;
        std::string* into;
    } keys[] = {
        {qn::C_QUARNBOX_PATH, &s.pop_dir},       {qn::M_WORK, &s.work_path},
        {qn::C_BULLETIN_PATH, &s.bulletin_path}, {qn::M_LOG_PATH, &s.log_path},
        {qn::C_STATS_PATH, &s.stats_path},       {qn::M_QUARNGUARD_PATH, &s.guard_dir},
        {qn::M_QUARNMTA_PATH, &s.smtp_dir},      {qn::M_SYSADMIN, &s.sysadmin},
        {qn::I_QUARNCAST_PATH, &s.list_dir},     {qn::M_QUARNSUBMIT_STUB, &s.stub_path},
    };
    for (const auto& k : keys) {
        const std::string v = nodefault(k.id);
        // Directories lose a trailing '/', while the administrator's address and the stub's file
        // path are taken as written.
        if (v.empty()) continue;
        *k.into = k.into == &s.sysadmin || k.into == &s.stub_path ? v : trim_sep(v);
    }
    // Every gateway line fills the next slot; the first one was written
    // with the wildcard of every domain in front of its host.
    for (int i = 0; i < kGatewaysMax; ++i) {
        const char* g = qn::qnc_getn(qn::M_GATEWAY, i);
        if (!g || qn::qnc_n(qn::M_GATEWAY) <= i) break;
        std::string v = g;
        // "* relay1" becomes "relay1". If the wildcard stayed, settings_block would write "gateway
        // * * relay1" the next time.
        if (i == 0 && v.rfind("* ", 0) == 0) v = v.substr(2);
        if (v.empty()) continue;
        // Slots already present in s are overwritten in place and new ones are appended.
        if (static_cast<int>(s.gateways.size()) <= i)
            s.gateways.push_back(v);
        else
            s.gateways[i] = v;
    }
    const char* pw = qn::qnc_get_nodefault(qn::C_MANAGER_PASSWORD);
    if (pw && *pw) {
        s.old_password = pw;
        if (s.old_password.size() > kPasswordMax) s.old_password.resize(kPasswordMax);
        s.password_found = true;
    }
    // Asked before the reader is cleared. guard_dir itself cannot answer this, as it may hold a
    // value that s had before the call.
    const bool has_guard = nodefault(qn::M_QUARNGUARD_PATH)[0] != '\0';
    qn::qnc_set_did(old_did);
    qn::qnc_clear();
    if (s.log_path.empty()) s.log_path = s.work_path;
    // The old password is in s by now, so its line can be commented out. A failure in newconf is
    // reported there and does not change the result here.
    if (s.password_found) newconf(s.conf);
    // This must come before the guard_dir fallback, which uses pop_dir. A file that gives only
    // quarnmta_path /opt/q/ ends with smtp_dir, pop_dir and guard_dir all set to /opt/q.
    if (s.pop_dir.empty()) s.pop_dir = s.smtp_dir;
    // As the settings reader does, quarnguard_path falls back to the POP
    // directory.
    if (!has_guard) s.guard_dir = s.pop_dir;
    return 1;
}

// key must be in lower case, as first_word lowers what it is compared with. Running this again on
// its own result changes nothing, since a commented line now begins with '#'.
std::string comment_out_key(std::string_view text, std::string_view key, int& count) {
    std::string out;
    out.reserve(text.size() + 16);
    count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // The slice includes its LF, so line ends are copied unchanged, and a last line without
        // one is handled as well.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view l = text.substr(pos, end - pos);
        if (first_word(l) == key) {
            out += '#';
            ++count;
        }
        out += l;
        pos = end;
    }
    return out;
}

int newconf(const std::string& conf) {
    std::string text;
    if (!read_file(conf, text)) {
        sys_error(conf);
        return -1;
    }
    int count = 0;
    const std::string changed = comment_out_key(text, "manager_password", count);
    // Nothing to comment out means no rewrite, so the file keeps its owner, mode and times.
    if (count == 0) return 0;
    for (int i = 0; i < count; ++i) xpmsg("Commenting out manager_password line from quarn.conf\n");
    struct stat st;
    mode_t mode = kConfMode;
    // The mask can only take permissions away: 0600 stays 0600, and 0664 becomes 0644. If stat
    // fails, kConfMode is used.
    if (::stat(conf.c_str(), &st) == 0) mode = st.st_mode & kConfMode;
    if (!write_file(conf, changed, 0, 0, mode)) {
        sys_error(conf);
        return -1;
    }
    return 1;
}

}  // namespace qnsetup
