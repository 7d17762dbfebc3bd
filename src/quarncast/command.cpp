// command.cpp - the mail command parser, access rules and moderation
// forwards (see command.h).
//
// Owns the unrecognised-command flag, which outlives a message: the next
// join request forwarded to a moderator carries it.  The commands are rows
// of a table of verb, command and whether it counts as carried out.
#include "quarncast/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarncast/digest.h"
#include "quarncast/handlers.h"
#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "shared/text.h"

namespace cast {

namespace {

// Stands in for a password or activation code in what goes to the log; its length is fixed, so it
// gives nothing away about the length of the word it covers.
constexpr const char* kHidden = "*****";

// State that lives across messages rather than in Msg. The flag is raised by read_commands on an
// unknown command and lowered by forward_subscribe once it has used it.
struct CommandState {
    bool reply_bounce = false;
};

CommandState& C() {
    static CommandState s;
    return s;
}

struct Verb {
    const char* word;
    Cmd cmd;
    bool counts;  // a blank line after it ends the reading
};

// verb_of compares these words exactly with a first word already put in lower case, so a new entry
// must be lower case too. Its command also needs a row in kHandlers. With send and get not
// counting, "get a", a blank line and "get b" runs both, while "who", a blank line and "get b"
// stops at the blank.
const Verb kVerbs[] = {
    {"subscribe", C_SUBSCRIBE, true},
    {"signon", C_SUBSCRIBE, true},
    {"join", C_SUBSCRIBE, true},
    {"sub", C_SUBSCRIBE, true},
    {"unsubscribe", C_UNSUBSCRIBE, true},
    {"leave", C_UNSUBSCRIBE, true},
    {"signoff", C_UNSUBSCRIBE, true},
    {"unsub", C_UNSUBSCRIBE, true},
    {"password", C_PASSWORD, true},
    {"help", C_HELP, true},
    {"info", C_HELP, true},
    {"digest", C_DIGEST, true},
    {"holiday", C_HOLIDAY, true},
    {"who", C_WHO, true},
    {"enumerate", C_WHO, true},
    {"review", C_WHO, true},
    {"index", C_INDEX, true},
    {"dir", C_INDEX, true},
    {"activate", C_ACTIVATE, true},
    {"send", C_SEND, false},
    {"get", C_SEND, false},
    {"lists", C_LISTS, true},
    {"status", C_STATUS, true},
    {"test_digest", C_TEST_DIGEST, true},
    {"test_removed", C_TEST_REMOVED, true},
};

// Used as the format string of rmsg, with the offending word for its single conversion. A literal
// percent sign added to this text would have to be doubled.
const char kUnknownReply[] =
    "Unknown list command (%.200s), stopping processing\nValid commands:\n\tjoin\t\t\tJoin the "
    "list\n\tdigest true/false\tRequest digest version\n\tleave [address]\t\tLeave the "
    "list\n\tlists\t\t\tReturns all lists on this host\n\tdir\t\tReturns list of files available "
    "for retrieval\n\tget filename\t\tReturns a file\n\tget n-m\t\tReturns old messages to the "
    "list\n\thelp\t\tSend detailed help\n\twho\t\tReturn list of users on this list\n\tend\t\tStop "
    "processing commands (or blank line)\nSome commands are only available to members or "
    "moderators of the list\nNote: you may have to turn off 'html/mime' formatting before posting "
    "a command.";

// What each command of the table runs.
using Handler = void (*)(LIST*, Msg&, const CommandLine&);
// Gives the handlers, whose parameter lists differ, one common signature: each lambda picks the
// fields of the parsed line its handler takes.
struct HandlerRow {
    Cmd cmd;
    Handler run;
};

const HandlerRow kHandlers[] = {
    {C_SUBSCRIBE,
     [](LIST* l, Msg& m, const CommandLine& c) { c_subscribe(l, m, c.arg1, c.arg2, c.text); }},
    {C_UNSUBSCRIBE,
     [](LIST* l, Msg& m, const CommandLine& c) { c_unsubscribe(l, m, c.arg1, c.arg2); }},
    {C_PASSWORD, [](LIST*, Msg&, const CommandLine&) {}},
    {C_HELP, [](LIST* l, Msg& m, const CommandLine& c) { c_help(l, m, c.arg1); }},
    {C_DIGEST, [](LIST* l, Msg& m, const CommandLine& c) { c_digest(l, m, c.arg1); }},
    {C_HOLIDAY, [](LIST* l, Msg& m, const CommandLine& c) { c_holiday(l, m, c.arg1); }},
    {C_WHO, [](LIST* l, Msg& m, const CommandLine& c) { c_who(l, m, c.arg1); }},
    {C_INDEX, [](LIST* l, Msg& m, const CommandLine& c) { c_index(l, m, c.arg1); }},
    {C_ACTIVATE, [](LIST* l, Msg& m, const CommandLine& c) { c_activate(l, m, c.arg1, c.arg2); }},
    {C_SEND, [](LIST* l, Msg& m, const CommandLine& c) { c_send(l, m, c.arg1, c.arg2); }},
    {C_LISTS, [](LIST* l, Msg& m, const CommandLine&) { c_lists(l, m); }},
    {C_STATUS, [](LIST* l, Msg&, const CommandLine&) { c_status(l); }},
    {C_TEST_DIGEST, [](LIST* l, Msg& m, const CommandLine&) { c_test_digest(l, m); }},
    {C_TEST_REMOVED, [](LIST* l, Msg& m, const CommandLine&) { c_test_removed(l, m); }},
};

bool starts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The test for an empty password comes first, so a list without one can't be approved by any word,
// whatever the comparison makes of empty text.
bool password_ok(const std::string& given, const std::string& password) {
    return !password.empty() && strcmpnc(given, password) == 0;
}

const Verb* verb_of(const std::string& word) {
    for (const Verb& v : kVerbs)
        if (word == v.word) return &v;
    return nullptr;
}

// Each kind of access has a list option of its own. The return after the switch covers a value
// outside the enumeration, which is then judged by the posting rule.
ListOption rule_option(Access kind) {
    switch (kind) {
        case A_POST:
            return L_ACCESS_POST;
        case A_JOIN:
            return L_ACCESS_JOIN;
        case A_WHO:
            return L_ACCESS_WHO;
        case A_GET:
            return L_ACCESS_GET;
    }
    return L_ACCESS_POST;
}

// Applies when the list leaves the option empty: posting then needs membership, while joining, who
// and get are open. access_test uses it; access_forward doesn't, and so treats an unset rule as
// not moderated.
const char* default_rule(Access kind) { return kind == A_POST ? "member" : "anyone"; }

// The forward to the moderator being written (fwd.txt); nullptr (logged)
// when it cannot be made.
FILE* forward_open(const std::string& path) {
    FILE* f = open_private_stream(path);
    if (!f) emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
    return f;
}

// Closes the forward, mails it to the first moderator and removes it, so
// that the password it may hold does not stay behind.
bool forward_send(LIST* list, FILE* f, const std::string& path) {
    // Buffered text may reach the disk only at the close, so a failure here means the forward may
    // be incomplete. It is then deleted instead of mailed.
    if (!close_private_stream(f)) {
        emsg("Could not write temp file (%.200s) %.200s", path.c_str(), std::strerror(errno));
        std::remove(path.c_str());
        return false;
    }
    const std::string& pw = l_str(list, L_PASSWORD);
    // Done before email_file, because the text about to be mailed can contain this password.
    if (!pw.empty()) smtp_secret(pw);
    const int r = email_file(path, l_str(list, L_MODERATOR), "", list);
    // Runs whether or not the mailing worked, so a failed forward is not kept for a later try; the
    // caller learns of it from the result, where 0 from email_file means success.
    std::remove(path.c_str());
    return r == 0;
}

}  // namespace

// Returns what follows the first n words, with the blanks before it dropped, or "" when nothing
// follows. For "approve pw join x" and n = 2, the first pass stops at 7, the second at 10, and the
// final skip lands on 11, giving "join x".
std::string after_words(std::string_view washed, int n) {
    std::size_t p = 0;
    for (int i = 0; i < n; ++i) {
        p = washed.find_first_not_of(" \t", p);
        if (p == std::string_view::npos) return "";
        p = washed.find_first_of(" \t", p);
        if (p == std::string_view::npos) return "";
    }
    p = washed.find_first_not_of(" \t", p);
    return p == std::string_view::npos ? "" : std::string(washed.substr(p));
}

// --- lines -------------------------------------------------------------------------

CommandLine parse_command_line(std::string_view washed) {
    CommandLine c;
    c.text = std::string(washed.substr(0, kCommandText));
    c.words = token_split(washed, " \t", kCommandTokens);
    if (!c.words.empty()) qn::lower_in_place(c.words[0]);
    if (c.words.size() > 1) c.arg1 = c.words[1].substr(0, kCommandArgMax);
    if (c.words.size() > 2) c.arg2 = c.words[2].substr(0, kCommandArgMax);
    return c;
}

// Gives the line as it may be logged. "approve pw join" becomes "approve ***** join", and in
// "activate who code" the third word is hidden. A line with nothing to hide comes back as its
// text; a masked one is rebuilt from the words, so runs of blanks shrink to one.
std::string loggable_line(const CommandLine& c) {
    std::vector<std::string> w = c.words;
    if (w.empty()) return c.text;
    std::size_t secret = 0;  // index of the word to hide, 0 for none
    // The prefix covers "approve" and "approved" alike, matching the test read_commands makes. The
    // two must change together, or a password would be written to the log.
    if (starts(w[0], "approv"))
        secret = 1;
    else if (w[0] == "activate")
        secret = 2;
    else if (w[0] == ">" && w.size() > 1 && qn::lower(w[1]) == "activate")
        secret = 3;
    if (secret == 0) return c.text;
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i) out += ' ';
        out += i == secret ? kHidden : w[i];
    }
    return out.substr(0, kCommandText);
}

// Hides the second word after the marker, the one read_commands takes as the activation code.
// "quarncast_activate bob 4711 x" turns into "quarncast_activate bob ***** x". With fewer than two
// blanks after the marker there is no second word, and the subject is returned unchanged.
std::string loggable_subject(std::string_view subject) {
    const std::size_t at = subject.find("quarncast_activate");
    if (at == std::string_view::npos) return std::string(subject);
    const std::size_t b1 = subject.find(' ', at);
    if (b1 == std::string_view::npos) return std::string(subject);
    const std::size_t b2 = subject.find(' ', b1 + 1);
    if (b2 == std::string_view::npos) return std::string(subject);
    const std::size_t b3 = subject.find(' ', b2 + 1);
    std::string out(subject.substr(0, b2 + 1));
    out += kHidden;
    if (b3 != std::string_view::npos) out += subject.substr(b3);
    return out;
}

// --- the reading ----------------------------------------------------------------------

ReadResult read_commands(FILE* f, ScanMode mode, const std::string& password, Msg& m,
                         const CommandRunner& run) {
    ReadResult r;
    std::string line;
    bool cut = false;
    auto next_line = [&]() {
        if (!read_line(f, line, kBodyLineMax, cut)) return false;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return true;
    };
    // Skips to the first line starting with "--" and then past the empty line that ends that
    // part's headers. If no such pair exists, the skip consumes the file and no command is read.
    if (qn::lower(m.h_content_type).find("alternative") != std::string::npos) {
        // Commands are read from the first part's text.
        bool dashes = false;
        while (next_line()) {
            if (starts(line, "--")) dashes = true;
            if (dashes && line.empty()) break;
        }
    }
    // Moderator rights, the collected reply and these flags start fresh for each message; without
    // this, an approval given in one message would carry over to the next.
    list_setmod(false);
    rmsg_free();
    m.sendlog = false;
    m.strip_password = false;
    bool carried = false;
    while (next_line()) {
        // Control bytes inside a line (a lone CR) separate words as blanks do.
        for (char& ch : line)
            if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) ch = ' ';
        std::string washed = wash_html(line);
        // Blank lines before the first counted command are passed over by the test for no words
        // further down, so leading empty lines in a mail do no harm.
        if (washed.empty() && carried) {
            rmsg("%s", "");
            rmsg("--QUARNCAST-Command--> (Blank Line, End of commands)");
            rmsg("%s", "");
            r.stopped = true;
            break;
        }
        CommandLine c = parse_command_line(washed);
        if (c.words.empty()) continue;
        r.last_word = c.words[0];
        // A list post is mostly text, so just its first line with words can be a command, and each
        // path below leaves the loop. Here "join" or "who" is ordinary text; only subscribe,
        // unsubscribe, leave and the approval line are recognised.
        if (mode == M_LIST) {
            r.stopped = true;
            if (starts(c.words[0], "approv")) {
                if (c.words.size() > 1 && password_ok(c.words[1], password)) {
                    list_setmod(true);
                    m.isapproved = true;
                    m.strip_password = true;
                    imsg("Found approved string with the list password (command.cpp:%d)", __LINE__);
                } else {
                    imsg("Found approved string but it was wrong");
                }
                // Set for a wrong password as well as a right one, unlike strip_password, which
                // needs the right one.
                m.remove_approve = true;
                break;
            }
            dmsg("mode == M_LIST,");
            if (c.words[0] == "subscribe") {
                ++r.commands;
                run(C_SUBSCRIBE, c);
                m.donesub = true;
            } else if (c.words[0] == "unsubscribe" || c.words[0] == "leave") {
                ++r.commands;
                run(C_UNSUBSCRIBE, c);
                m.donesub = true;
            }
            break;
        }
        // Ends before any command is run, so text quoted in a bounce can't subscribe or remove
        // anybody.
        if (mode == M_BOUNCE) {
            imsg("Find which user bounce was from by examining body of message");
            r.stopped = true;
            break;
        }
        // After a missing or wrong password c is still the approval line. It matches no verb and
        // so reaches the "approv" test near the end of the loop, which stops the reading before
        // later lines can run.
        if (starts(c.words[0], "approv")) {
            if (c.words.size() < 2) {
                imsg("Wrong password - none supplied");
                rmsg("Incorrect password sorry - you must supply a password after 'approve'");
            } else if (!password_ok(c.words[1], password)) {
                imsg("Wrong password");
                rmsg("Incorrect password sorry");
            } else {
                list_setmod(true);
                m.isapproved = true;
                imsg("Found approved string with the list password (command.cpp:%d)", __LINE__);
                // The rest of the line is parsed as a command of its own: "approve pw join x" goes
                // on as "join x". With nothing after the password, the approval stays in force for
                // the lines that follow.
                washed = after_words(washed, 2);
                c = parse_command_line(washed);
                if (c.words.empty()) continue;
                r.last_word = c.words[0];
            }
        }
        // Computed after the approval step, so an accepted password is already gone from c. The
        // log calls below must use this form, not c.text.
        const std::string shown = loggable_line(c);
        rmsg_hidden("--QUARNCAST-Command--> " + c.text.substr(0, 200),
                    "--QUARNCAST-Command--> " + shown.substr(0, 200));
        imsg("--QUARNCAST-Command %.200s", shown.c_str());
        {
            std::string now;
            for (std::size_t i = 0; i < c.words.size(); ++i) now += (i ? " " : "") + c.words[i];
            if (shown != c.text) now = shown;
            imsg("--QUARNCAST-Command-now %.200s", now.c_str());
        }
        // An activation in the subject takes the place of the body's commands: it is looked for
        // once a body line with words has been read, and that line is not run. For
        // "quarncast_activate bob 4711", b1 is 18 and b2 is 22, so arg1 is "bob" and arg2, with no
        // third blank, runs to the end as "4711". Without a second blank the body line is handled
        // as usual.
        const std::size_t act = m.h_subject.find("quarncast_activate");
        if (act != std::string::npos) {
            imsg("Looks like subject activation %.200s", loggable_subject(m.h_subject).c_str());
            const std::size_t b1 = m.h_subject.find(' ', act);
            const std::size_t b2 =
                b1 == std::string::npos ? std::string::npos : m.h_subject.find(' ', b1 + 1);
            if (b2 != std::string::npos) {
                const std::size_t b3 = m.h_subject.find(' ', b2 + 1);
                CommandLine a;
                a.arg1 = m.h_subject.substr(b1 + 1, b2 - b1 - 1).substr(0, kCommandArgMax);
                a.arg2 = m.h_subject.substr(b2 + 1, b3 == std::string::npos ? b3 : b3 - b2 - 1)
                             .substr(0, kCommandArgMax);
                a.words = {"activate"};
                // Two blanks in a row in the subject give an empty argument, and a tab can sit
                // inside one. Such values are kept out of words, whose entries are otherwise
                // non-empty and free of blanks.
                for (const std::string* w : {&a.arg1, &a.arg2})
                    if (!w->empty() && w->find_first_of(" \t") == std::string::npos)
                        a.words.push_back(*w);
                // The text leaves the arguments out, so whatever prints it doesn't show the code.
                a.text = "activate";
                imsg("Found subject activation (%.90s) (%.90s)", a.arg1.c_str(), kHidden);
                ++r.commands;
                run(C_ACTIVATE, a);
                r.stopped = true;
                break;
            }
        }
        const std::string& word = c.words[0];
        if (const Verb* v = verb_of(word)) {
            run(v->cmd, c);
            ++r.commands;
            if (v->counts) carried = true;
            continue;
        }
        // Accepts an activate line quoted in a reply, as in "> activate bob 4711". The quote mark
        // is a word of its own, so the arguments sit one place further on than the parser assumed
        // and are set again. The second word is lowered here because the parser lowers only the
        // first.
        if (word == ">" && c.words.size() > 3 && qn::lower(c.words[1]) == "activate") {
            CommandLine a = c;
            a.arg1 = c.words[2].substr(0, kCommandArgMax);
            a.arg2 = c.words[3].substr(0, kCommandArgMax);
            run(C_ACTIVATE, a);
            ++r.commands;
            carried = true;
            continue;
        }
        // Steps over MIME boundaries and headers such as "Content-Type:", so that the first part
        // of a multipart mail can be read without being taken for an unknown command.
        if (starts(word, "--") || starts(word, "content")) continue;
        r.stopped = true;
        if (word == "end" || word == "exit" || word == "stop") break;
        if (starts(word, "approv")) {
            rmsg("Invalid password sorry, command rejected");
            break;
        }
        // Left standing when the message is done; forward_subscribe reads it later and then sends
        // from the list's bounce address.
        C().reply_bounce = true;
        rmsg(kUnknownReply, printable(word).c_str());
        break;
    }
    return r;
}

// Runs the body's commands through kHandlers, then decides whether the collected reply is mailed.
// A command without a row in that table does nothing here, though read_commands still counts it.
bool process_body(LIST* list, FILE* f, ScanMode mode, Msg& m) {
    const CommandRunner runner = [&](Cmd cmd, const CommandLine& c) {
        for (const HandlerRow& h : kHandlers)
            if (h.cmd == cmd) {
                h.run(list, m, c);
                return;
            }
    };
    const ReadResult r = read_commands(f, mode, l_str(list, L_PASSWORD), m, runner);
    tpl_set_sender(m.h_user);
    if (list) set_template_variables(list);
    dmsg("processing message...");
    // The list option silences the reply except after "who", whose answer is the reply itself. A
    // blank line doesn't change last_word, so "who" followed by a blank still gets its answer.
    if (l_true(list, L_NO_PROCESSED_MESSAGE) && r.last_word != "who") {
        dmsg("no processed message for this list");
    } else if ((mode == M_REQUEST || mode == M_MAISER || m.sendlog) && !m.sent_cookie) {
        rmsg_send(list, m.h_user);
        dmsg("sent processed message for this list");
    }
    m.sent_cookie = false;
    imsg("Done processing");
    return true;
}

bool reply_bounce() { return C().reply_bounce; }

void set_reply_bounce(bool on) { C().reply_bounce = on; }

// --- access -----------------------------------------------------------------------------

bool access_test(LIST* list, const Msg& m, const std::string& address, Access kind,
                 std::string& reason) {
    reason.clear();
    // Password approval is tested before everything else and so overrides even access_block. The
    // block list comes next and beats every rule, including "anyone" and the moderator rule.
    if (m.isapproved) return true;
    std::string rule = qn::lower(l_str(list, rule_option(kind)));
    if (rule.empty()) rule = default_rule(kind);
    const std::string addr = qn::lower(address);
    const std::string& block = l_str(list, L_ACCESS_BLOCK);
    if (!block.empty() && match_list(block, addr)) {
        imsg("Rejecting command from access_block'ed user %.200s", addr.c_str());
        // The reason stays empty here, unlike in the other refusals, so a caller must be ready for
        // false without a text.
        return false;
    }
    dmsg("a_t: Access test,user (%.200s) (%.200s)", addr.c_str(), rule.c_str());
    char buf[400];
    if (rule == "noone") {
        reason = "this action is not allowed on this group by anyone";
        return false;
    }
    if (rule == "anyone") return true;
    if (starts(rule, "member")) {
        const USER* u = nullptr;
        // Without a list u stays null, and the address is refused as not being a member.
        if (list) u = users_find(list_users_read(list), addr);
        if (u && !u->disabled) return true;
        if (u)
            std::snprintf(buf, sizeof buf,
                          "%.200s is currently disabled so cannot post, possibly you have not "
                          "responded to the cookie yet",
                          addr.c_str());
        else
            std::snprintf(buf, sizeof buf, "%.200s is not a member of the list", addr.c_str());
        reason = buf;
        dmsg("%s", reason.c_str());
        return false;
    }
    if (starts(rule, "moderator")) {
        if (list_ismod(list, addr)) {
            dmsg("a_t: User is a moderator");
            return true;
        }
        dmsg("a_t: User is NOT the moderator");
        std::snprintf(buf, sizeof buf, "%.200s is not a list moderator", addr.c_str());
        reason = buf;
        return false;
    }
    // A pattern list; a "password" rule is one that matches nobody.
    if (!starts(rule, "password") && match_list(rule, addr)) {
        dmsg("user(%.200s) matched (%.200s)", addr.c_str(), rule.c_str());
        return true;
    }
    std::snprintf(buf, sizeof buf, "%.200s does not match the access rules for this action",
                  addr.c_str());
    reason = buf;
    imsg("a_t: Not permitting action from (%.200s) didn't match (%.200s)", addr.c_str(),
         rule.c_str());
    return false;
}

// Only decides; the forwarding itself is done by forward_post and forward_subscribe. True needs a
// moderated rule, no password approval and a sender who isn't a moderator, so a moderator's own
// message is not sent round for approval.
bool access_forward(const LIST* list, const Msg& m, const std::string& sender, Access kind) {
    imsg("ac: Check if we should forward msg from %.200s to moderator", sender.c_str());
    if (m.isapproved) {
        imsg("ac: No, it's already password approved");
        return false;
    }
    const std::string& rule = l_str(list, rule_option(kind));
    if (qn::iprefix(rule, "password") || qn::iprefix(rule, "moderator")) {
        imsg("ac: Yes, this is moderated ");
        if (!list_ismod(list, sender)) {
            imsg("ac: and Yes, this is NOT the moderator %.200s", sender.c_str());
            return true;
        }
        imsg("ac: but No, the message has come from the moderator %.200s", sender.c_str());
        return false;
    }
    imsg("ac: No, this is not a moderated list");
    return false;
}

// Builds a mail of three parts: a short notice, the instructions and the original message as an
// attachment. False means the file could not be made or the mailing failed.
bool forward_post(LIST* list, const Msg& m, FILE* post) {
    const std::string path = file_list("fwd.txt");
    FILE* f = forward_open(path);
    if (!f) return false;
    const std::string request = list_request(list);
    const std::string& pw = l_str(list, L_PASSWORD);
    const std::string& mods = l_str(list, L_MODERATOR);
    const std::string b = mixed_boundary();
    const char* boundary = b.c_str();
    std::fprintf(f, "From: %.200s\n",
                 l_true(list, L_FORWARD_FROM_USER) ? m.h_user.c_str() : request.c_str());
    // Written even when From names the poster, so that a moderator's plain reply goes to the
    // request address.
    std::fprintf(f, "Reply-To: %.200s\n", request.c_str());
    std::fprintf(f, "Subject: Post requiring approval\n");
    std::fprintf(f, "To: %.200s\n", mods.c_str());
    mixed_head(f, b);
    std::fprintf(f, "The attached message needs your approval to be sent to this list\n");
    std::fprintf(f, "\n");
    std::fprintf(f, "\n--%.200s\n", boundary);
    std::fprintf(f, "Content-Type: text/plain; name=\"Moderating Instructions\"\n");
    std::fprintf(f, "Content-Transfer-Encoding: 7bit\n\n");
    std::fprintf(f, "The attached message was sent to this moderated mailing list\n");
    std::fprintf(f, "to post the message forward it to %.200s\n", list_email(list).c_str());
    if (!pw.empty()) {
        std::fprintf(f, "\nYou may need to add this line to the top of the forwarded message\n");
        std::fprintf(f,
                     "\nThis will only be needed if your emailer strips the special header and "
                     "\nyour reply address doesn't match the moderator address stored in the "
                     "list\n");
        std::fprintf(f, "  approved %.200s\n", pw.c_str());
    }
    std::fprintf(f, "\n--%.200s\n", boundary);
    std::fprintf(f, "Content-Type: message/rfc822; name=\"Users Post\"\n");
    std::fprintf(f, "Content-Transfer-Encoding: 7bit\n\n");
    // The empty line before this ended the part's own headers, so this becomes the first header of
    // the attached message, directly above its original ones. An empty line after it would push
    // those into the body.
    if (!pw.empty()) std::fprintf(f, "X-QUARNCAST-Approved: %.200s\n", pw.c_str());
    // Goes back to the start of the message, since earlier reading has moved the position; the
    // stream is left further on, and a caller that still needs it must seek again.
    std::fseek(post, m.start, SEEK_SET);
    copy_rest(post, f, true);
    std::fprintf(f, "--%.200s--\n", boundary);
    return forward_send(list, f, path);
}

bool forward_subscribe(LIST* list, const std::string& sender, const std::string&,
                       const std::string&) {
    const std::string path = file_list("fwd.txt");
    FILE* f = forward_open(path);
    if (!f) return false;
    const std::string request = list_request(list);
    const std::string& pw = l_str(list, L_PASSWORD);
    const std::string& name = l_str(list, L_LIST);
    std::string from = request;
    // The flag is used up by one forward, and is cleared even if the mailing then fails. It
    // survives when the file can't be opened, as that returns earlier.
    if (C().reply_bounce) {
        from = list_bounce(list);
        C().reply_bounce = false;
    }
    std::fprintf(f, "From: %.200s\n", from.c_str());
    std::fprintf(f, "Subject: QUARNCAST: Subscribe request for %.200s\n", name.c_str());
    std::fprintf(f, "To: %.200s\n", l_str(list, L_MODERATOR).c_str());
    std::fprintf(f, "\n");
    // These lines form a script for read_commands. When it comes back to the request address, the
    // approval line grants moderator rights, the next line subscribes the user, and "end" stops
    // the reading before the explanation below. Without a list password the approval line is left
    // out.
    if (!pw.empty()) std::fprintf(f, "approved %.200s\n", pw.c_str());
    std::fprintf(f, "subscribe %.200s\n", sender.c_str());
    std::fprintf(f, "end\n\n-----cut here-----\n");
    std::fprintf(f, "The user %.200s has requested you add them to the list %.200s\n",
                 sender.c_str(), name.c_str());
    std::fprintf(f, "to action this request simply send the top half of this message\n");
    std::fprintf(f, "to: %.200s\n", request.c_str());
    return forward_send(list, f, path);
}

void command_reset_for_test() { C() = CommandState{}; }

}  // namespace cast
