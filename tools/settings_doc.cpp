// settings_doc.cpp - the settings reference, written from the settings
// catalogue (conf/catalogue.cpp): docs/settings.md and the page quarn.conf(5).
//
//   qn_settings_doc markdown      the reference in Markdown, on standard output
//   qn_settings_doc man           the manual page, on standard output
//   qn_settings_doc write ROOT    both files into the source tree at ROOT
//   qn_settings_doc check ROOT    exit 1, naming the command that renews
//                                 them, when a checked-in copy differs
//
// The catalogue is the one description of every key: its default, fallback,
// marks and help text.  Both documents are made from it and from the short
// account of the file's syntax below, and nothing else (no date, no host, no
// build path), so the same catalogue always gives the same bytes and the
// check can run in every build.  tools/gen-settings-doc.sh builds this
// program and runs "write".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "conf/catalogue.h"
#include "conf/ini_ids.h"
#include "shared/version.h"

namespace {

using qn::ini;

// Turns the settings catalogue into a Markdown reference and a manual page. markdown() and man()
// each build a whole document in memory from the same fixed text blocks and the same sorted rows,
// and differ in markup and escaping. main prints one of them, writes both below a root directory,
// or compares both with the files there. Writing and checking walk one table that pairs a path
// with the function that makes its text, so they cover the same files.
constexpr const char* kMarkdownPath = "docs/settings.md";
constexpr const char* kManPath = "man/man5/quarn.conf.5";
// The name is printed inside both documents as well as in the check message, so changing it makes
// the checked-in copies stale.
constexpr const char* kRenew = "tools/gen-settings-doc.sh";

// --- the account of the file, in a markup both writers understand ----------
//
// A block is a paragraph, or a list item when it begins with "- ".  Text in
// backticks is a key, a file or a value: code in Markdown, bold on the page.

const char* const kIntro[] = {
    "Every program of the suite that reads the settings file reads `quarn.conf` with one "
    "shared reader, and every setting it knows is a row of one catalogue. The file to read "
    "is the one the identity file `/etc/mail_server.id` names in its `config` line "
    "(`/etc/quarn.conf` when it names none); `quarnmta`, `quarnbox` and `quarnaide` take "
    "another with `-i file`. When the environment variable `QUARN_ETC` names a directory, "
    "the fixed `/etc` paths of the suite are looked up there instead. `quarngate` does not "
    "use the reader: it scans `/etc/quarn.conf` for `quarnmta_path` alone.",
};

// Nothing ties these rules to the reader's code: when the reader's behaviour or its limits change,
// the text has to be edited by hand. Each entry keeps its leading "- ", by which both writers
// recognise a list item.
const char* const kSyntax[] = {
    "- One setting per line: its key, blanks or tabs, and the value, which runs to the end "
    "of the line (leading and trailing blanks are dropped). A key without a value is "
    "ignored. Keys are compared exactly, letter case included.",
    "- A line whose first word begins with `#` is a comment; there are no comments after a "
    "value, so a `#` later in a line belongs to the value.",
    "- `#include file` (in any letter case) reads another settings file in its place; "
    "includes nest up to 10 levels below the top file.",
    "- A setting that holds one value takes the first line that gives it; a second line is "
    "refused with a message. A setting marked \"several lines\" collects one value per "
    "line; a \"comma list\" also splits each line at its commas.",
    "- `domain name` opens a domain block and `end_domain` closes it: the values given "
    "inside override the global ones for mail of that domain. Every block needs its "
    "`drop_path` and `prefix`. At most `max_vdomain` blocks are read; that line must stand "
    "before them. The one-line `vdomain prefix suffix-or-ip domain [drop_path]` makes a "
    "block too.",
    "- A setting with a fallback that is left unset takes the value of its fallback setting "
    "(or that setting's default); its own default is then not used.",
    "- A path macro: the key of another setting written inside the value (or the default) "
    "of certain settings is replaced by that setting's value when the file has been read, "
    "so `users_file work_path/users.idx` follows `work_path`.",
    "- A number that a program reads as a size or a count may end in `k` (thousands), `m` "
    "(millions) or `b` (as written); a plain number in a setting marked \"thousands\" or "
    "\"millions\" is taken in that unit.",
    "- Directories are stored with a trailing `/`.",
    "- Problems in the file (an unknown key, a duplicate line, an include that cannot be "
    "opened) do not stop the read: the servers print or log each one and use what could "
    "be read. A missing file, a missing required value and too many domain blocks stop "
    "the start.",
};

// The quoted words are those that kinds() and sides() put out. A word added or renamed there needs
// its explanation here, or readers of the table meet a term without a meaning.
const char* const kColumns[] = {
    "The kind of a setting: \"comma list\" (several values, each line split at its commas), "
    "\"several lines\" (one value per line), \"directory\", \"thousands\" and \"millions\" "
    "(the unit of a plain number), \"integer\", \"blanks kept\" (runs of blanks are not "
    "collapsed), \"required\", \"required in domain blocks\", \"domain block\" (a key of a "
    "domain block), \"internal\" (kept for the suite itself; leave it alone). The side is "
    "the part of the suite the catalogue marks the setting for: SMTP (`quarnmta`), POP "
    "(`quarnbox` and its companions), list (the list server), IMAP (an outside IMAP "
    "server); settings of programs not built yet are read and kept all the same.",
};

// --- rows -------------------------------------------------------------------------

bool is_domain_key(int id) {
    // Membership is a list of ids, unlike the other kinds, which come from flag bits. A new key
    // for domain blocks has to be added here to be marked as one.
    switch (id) {
        case qn::D_PREFIX:
        case qn::D_SUFFIX:
        case qn::D_DOMAIN:
        case qn::D_TO_IP:
        case qn::D_ALIAS:
        case qn::D_FORCE_USERNAME_CONVERSION:
            return true;
        default:
            return false;
    }
}

// Every named row, by key.
std::vector<const qn::INI*> rows() {
    std::vector<const qn::INI*> v;
    // Counting starts at 1 because id 0 means "no setting": a fid of 0 marks a row without a
    // fallback. Rows with a null or empty name are gaps in the table and get no entry.
    for (int id = 1; id < qn::INI_NROWS; ++id)
        if (ini[id].name && ini[id].name[0]) v.push_back(&ini[id]);
    // strcmp orders by byte value and does not depend on the locale, so the rows come out in the
    // same order on every machine, which the byte-for-byte check relies on.
    std::sort(v.begin(), v.end(),
              [](const qn::INI* a, const qn::INI* b) { return std::strcmp(a->name, b->name) < 0; });
    return v;
}

const char* key_of(int id) {
    // An id outside the table, or one whose row has no name, shows as "?" in the document instead
    // of reading past the array or passing a null pointer on.
    return id > 0 && id < qn::INI_NROWS && ini[id].name ? ini[id].name : "?";
}

std::vector<std::string> kinds(const qn::INI& r) {
    std::vector<std::string> k;
    // A row with both flags is called a comma list and nothing more, since that kind also collects
    // several lines. With F_DIR set as well the result is "comma list", "directory". The order of
    // the tests is the order of the words in print.
    if (r.flags & qn::F_COMMA_SEP)
        k.emplace_back("comma list");
    else if (r.flags & qn::F_MULTI)
        k.emplace_back("several lines");
    if (r.flags & qn::F_DIR) k.emplace_back("directory");
    if (r.flags & qn::F_THOUSANDS) k.emplace_back("thousands");
    if (r.flags & qn::F_MILLIONS) k.emplace_back("millions");
    if (r.flags & qn::F_INT) k.emplace_back("integer");
    if (r.flags & qn::F_KEEPBLANKS) k.emplace_back("blanks kept");
    if (r.flags & qn::F_REQUIRED) k.emplace_back("required");
    if (r.flags & qn::F_REQ_DOMAIN) k.emplace_back("required in domain blocks");
    if (is_domain_key(r.id)) k.emplace_back("domain block");
    if (r.flags & qn::F_INTERNAL) k.emplace_back("internal");
    return k;
}

// A setting may belong to several sides, so the tests are independent. An empty result leaves an
// empty cell in Markdown, while the manual page drops the fact altogether.
std::vector<std::string> sides(const qn::INI& r) {
    std::vector<std::string> s;
    if (r.flags & qn::F_SMTP) s.emplace_back("SMTP");
    if (r.flags & qn::F_POP) s.emplace_back("POP");
    if (r.flags & qn::F_LIST) s.emplace_back("list");
    if (r.flags & qn::F_IMAP) s.emplace_back("IMAP");
    return s;
}

// The separator goes in front of each string once something has been written, so "SMTP" and "POP"
// with ", " give "SMTP, POP" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// The help text as a sentence: capital first letter, full stop at the end.
std::string sentence(const char* help) {
    std::string s = help ? help : "";
    // Without this return, back() would be called on an empty string, which is undefined.
    if (s.empty()) return s;
    // The range test touches plain ASCII letters and ignores the locale. A help text "port to
    // listen on" comes out as "Port to listen on."
    if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    if (s.back() != '.') s += '.';
    return s;
}

// --- Markdown ---------------------------------------------------------------------

// Text for a table cell: no line break, no column bar.
std::string md_cell(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Table rows are split at bars even inside code spans, so md_code sends its text through
        // here too. A raw line break would end the row early.
        if (c == '|')
            out += "\\|";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// A value shown as code; a backtick inside needs a longer fence.
std::string md_code(std::string_view s) {
    if (s.find('`') == std::string_view::npos) return "`" + md_cell(s) + "`";
    // The blanks inside the double fence keep a backtick at either end of the value apart from the
    // fence; Markdown drops one blank on each side when it renders the code.
    return "`` " + md_cell(s) + " ``";
}

void md_blocks(std::ostream& o, const char* const* blocks, std::size_t n) {
    bool list = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool item = std::strncmp(blocks[i], "- ", 2) == 0;
        // Neighbouring list items stay together, while any other pair of blocks gets a blank line
        // between them. The first block gets none, because the caller has already written the
        // space above it.
        if (i > 0 && !(item && list)) o << "\n";
        o << blocks[i] << "\n";
        list = item;
    }
}

// The default a fallback chain ends in: that of its last setting (the
// reader follows at most kFallbackSteps), nullptr for none.
constexpr int kFallbackSteps = 10;
const char* chain_default(const qn::INI& r) {
    const qn::INI* at = &r;
    // The step limit ends the walk when settings fall back on each other in a circle. For a chain
    // a, b, c where c has no fallback and the default 25, the walk takes two steps and 25 is
    // returned; the defaults of a and b play no part.
    for (int step = 0; at->fid && step < kFallbackSteps; ++step) {
        if (at->fid <= 0 || at->fid >= qn::INI_NROWS) return nullptr;
        at = &ini[at->fid];
    }
    // A fid still set here means the limit was reached before the chain ended, so no default can
    // be given and the document says "none".
    return at->fid ? nullptr : at->dflt;
}

std::string md_plain_default(const char* d) {
    // A null default and an empty one are different facts. Both are printed as bare words, whereas
    // a default whose own text is "none" would appear as code.
    if (!d) return "none";
    if (!d[0]) return "empty";
    return md_code(d);
}

std::string md_default(const qn::INI& r) {
    // With a fallback the row's own default is left out, since the reader does not use it. The
    // entry reads like: from `a`, else `25`.
    if (r.fid)
        return "from " + md_code(key_of(r.fid)) + ", else " + md_plain_default(chain_default(r));
    return md_plain_default(r.dflt);
}

std::string markdown() {
    std::ostringstream o;
    o << "# Settings reference\n\n"
      << "<!-- Written by " << kRenew << " from src/conf/catalogue.cpp: edit the catalogue and "
      << "run it again, never this file. -->\n\n";
    md_blocks(o, kIntro, std::size(kIntro));
    o << "\nThe same reference as a manual page: `man/man5/quarn.conf.5` (`man -l "
      << "man/man5/quarn.conf.5`).\n\n## The file\n\n";
    md_blocks(o, kSyntax, std::size(kSyntax));
    o << "\n## Settings\n\n";
    md_blocks(o, kColumns, std::size(kColumns));
    // The heading has five columns, and the loop below has to write five cells in the same order
    // for each row.
    o << "\n| setting | default | kind | side | what it does |\n|---|---|---|---|---|\n";
    for (const qn::INI* r : rows()) {
        o << "| " << md_code(r->name) << " | " << md_default(*r) << " | "
          << md_cell(joined(kinds(*r), ", ")) << " | " << md_cell(joined(sides(*r), ", ")) << " | "
          << md_cell(sentence(r->help)) << " |\n";
    }
    o << "\n## Synonyms\n\nA synonym stores into its setting exactly as the setting's own key "
      << "would.\n\n| synonym | setting |\n|---|---|\n";
    for (int i = 0; i < qn::NSYN; ++i)
        o << "| " << md_code(qn::syn[i].name) << " | " << md_code(key_of(qn::syn[i].id)) << " |\n";
    o << "\n## Path macros\n\nApplied in this order once the file has been read: where the "
      << "value (or default) of the setting holds the macro, the macro is replaced by the "
      << "value of the setting it names.\n\n| setting | macro |\n|---|---|\n";
    // These rows keep the order of the catalogue's table and are not sorted, because the text
    // above promises the order in which the macros are applied.
    for (int i = 0; i < qn::NTRAN; ++i)
        o << "| " << md_code(key_of(qn::tran[i].tid)) << " | " << md_code(qn::tran[i].t) << " |\n";
    return o.str();
}

// --- the manual page ----------------------------------------------------------------

// Text for roff: backslashes and hyphens escaped, no line that begins with
// a control character.
std::string roff(std::string_view s) {
    std::string out;
    for (char c : s) {
        // A single backslash would start a roff escape, so it is written as \e. A plain hyphen may
        // be set as a typographic one; \- keeps a minus sign that can be copied into a settings
        // file.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    // roff takes a line that starts with a dot or an apostrophe as a request. \& has no width, so
    // it shields the character without showing, even when the piece ends up in the middle of a
    // line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// A block of the shared markup: backticked text in bold.
std::string roff_text(std::string_view s) {
    std::string out;
    bool code = false;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the text after the final backtick is
    // written too. "a `b` c" is cut into three pieces and becomes "a \fBb\fR c".
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '`') {
            out += roff(s.substr(start, i - start));
            if (i < s.size()) {
                // The font switch is added after roff() has done its work, as its backslash would
                // otherwise be escaped and printed. Backticks have to come in pairs within a
                // block, or the bold runs on past its end.
                out += code ? "\\fR" : "\\fB";
                code = !code;
            }
            start = i + 1;
        }
    }
    return out;
}

void man_blocks(std::ostream& o, const char* const* blocks, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The two characters "- " are skipped because .IP draws the bullet itself.
        if (std::strncmp(blocks[i], "- ", 2) == 0)
            o << ".IP \\(bu 2\n" << roff_text(blocks[i] + 2) << "\n";
        else
            o << ".PP\n" << roff_text(blocks[i]) << "\n";
    }
}

std::string man_plain_default(const char* d) {
    if (!d) return "none";
    if (!d[0]) return "empty";
    // Only the value goes through roff(); the font switches around it have to stay raw. The result
    // is therefore finished roff text and must not be escaped again by a caller.
    return std::string("\\fB") + roff(d) + "\\fR";
}

std::string man_default(const qn::INI& r) {
    if (r.fid)
        return std::string("the value of \\fB") + roff(key_of(r.fid)) + "\\fR, else " +
               man_plain_default(chain_default(r));
    return man_plain_default(r.dflt);
}

std::string man() {
    std::ostringstream o;
    // Lines that begin with .\" are comments to roff. The title line carries qn::kVersion, so a
    // new version makes the checked-in page stale even when no setting has changed, while the
    // Markdown stays the same.
    o << ".\\\" Written by " << kRenew << " from src/conf/catalogue.cpp: edit the catalogue\n"
      << ".\\\" and run it again, never this file.\n"
      << ".TH QUARN.CONF 5 \"\" \"Quarn " << qn::kVersion << "\" \"File Formats\"\n"
      << ".SH NAME\nquarn.conf \\- settings file of the Quarn mail server suite\n"
      << ".SH SYNOPSIS\n.B /etc/quarn.conf\n.SH DESCRIPTION\n";
    man_blocks(o, kIntro, std::size(kIntro));
    o << ".SS The file\n";
    man_blocks(o, kSyntax, std::size(kSyntax));
    o << ".SH SETTINGS\n";
    man_blocks(o, kColumns, std::size(kColumns));
    for (const qn::INI* r : rows()) {
        // What the setting is, then its facts on a line of their own:
        // "SMTP; comma list; default 25".
        std::vector<std::string> facts;
        // Sides and kinds are escaped one by one here, because man_default() returns text with
        // font switches in it; escaping the joined line would print those switches.
        if (const auto s = sides(*r); !s.empty()) facts.push_back(roff(joined(s, ", ")));
        if (const auto k = kinds(*r); !k.empty()) facts.push_back(roff(joined(k, ", ")));
        facts.push_back("default " + man_default(*r));
        // .TP takes the next input line as the tag, so the key stands alone on the line after it.
        // The .br then forces the facts onto a new line under the help text.
        o << ".TP\n.B " << roff(r->name) << "\n"
          << roff(sentence(r->help)) << "\n.br\n"
          << joined(facts, "; ") << "\n";
    }
    o << ".SH SYNONYMS\nA synonym stores into its setting exactly as the setting's own key "
      << "would.\n";
    for (int i = 0; i < qn::NSYN; ++i)
        o << ".TP\n.B " << roff(qn::syn[i].name) << "\nthe same as \\fB"
          << roff(key_of(qn::syn[i].id)) << "\\fR\n";
    o << ".SH PATH MACROS\nApplied in this order once the file has been read: where the value "
      << "(or default) of the setting holds the macro, the macro is replaced by the value of "
      << "the setting it names.\n";
    for (int i = 0; i < qn::NTRAN; ++i)
        o << ".TP\n.B " << roff(key_of(qn::tran[i].tid)) << "\nmay hold \\fB" << roff(qn::tran[i].t)
          << "\\fR\n";
    o << ".SH FILES\n.TP\n.B /etc/mail_server.id\nthe identity file: its \\fBconfig\\fR line "
      << "names the settings file\n.TP\n.B /etc/quarn.conf\nthe settings file when the "
      << "identity file names none\n.SH ENVIRONMENT\n.TP\n.B QUARN_ETC\na directory that "
      << "takes the place of \\fB/etc\\fR in the suite's fixed paths\n.SH SEE ALSO\n"
      << ".BR quarnmta (8),\n.BR quarnbox (8),\n.BR quarnaide (8),\n.BR quarngate (8)\n";
    return o.str();
}

// --- files ------------------------------------------------------------------------------

bool read_file(const std::string& path, std::string& out) {
    // Binary mode keeps the bytes as they are on disk, as the check compares them exactly. When
    // the file cannot be opened, out is left as it was.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Through a temporary name and a rename, so a reader never sees half a file.
bool write_file(const std::string& path, const std::string& text) {
    // The temporary file sits beside its target, so the rename stays within one file system and
    // replaces the old file in one step. The directory has to exist already; it is not created
    // here.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "qn_settings_doc: cannot write %s: %s\n", tmp.c_str(),
                     std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Each call stands to the left of "&& ok", so it runs even after an earlier failure. That way
    // the file is closed on every path and the first error is still remembered.
    ok = std::fflush(f) == 0 && ok;
    // fsync covers what the kernel holds, so the flush of the stdio buffer has to come before it,
    // and both before the rename that puts the new contents under the real name.
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // The rename is tried only when every step above succeeded. Otherwise the temporary file is
    // removed and the old document stays in place.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "qn_settings_doc: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

struct Output {
    const char* path;
    std::string (*make)();
};

// An entry added here is both written and checked without further change to main, though the usage
// text names its two paths separately.
const Output kOutputs[] = {{kMarkdownPath, markdown}, {kManPath, man}};

int usage() {
    std::fprintf(stderr,
                 "usage: qn_settings_doc markdown | man | write ROOT | check ROOT\n"
                 "  ROOT is the top of the source tree (%s and %s below it)\n",
                 kMarkdownPath, kManPath);
    // Status 2 sets a wrong call apart from 1, which means a stale copy or a failed write.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The argument count has to match exactly: "markdown" with a further word passes this test by,
    // matches neither write nor check below, and ends in usage().
    if (argc == 2 && std::strcmp(argv[1], "markdown") == 0) {
        std::fputs(markdown().c_str(), stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "man") == 0) {
        std::fputs(man().c_str(), stdout);
        return 0;
    }
    if (argc != 3) return usage();
    const std::string root = argv[2];
    if (std::strcmp(argv[1], "write") == 0) {
        // The first failure stops the run. A file already replaced by then keeps its new contents,
        // so the two documents can differ in age until the next run succeeds.
        for (const Output& out : kOutputs)
            if (!write_file(root + "/" + out.path, out.make())) return 1;
        return 0;
    }
    if (std::strcmp(argv[1], "check") == 0) {
        int stale = 0;
        for (const Output& out : kOutputs) {
            std::string have;
            // A copy that is missing or cannot be opened counts as stale. The loop goes on after a
            // difference, so one run names each file that needs renewing.
            if (!read_file(root + "/" + out.path, have) || have != out.make()) {
                std::printf("%s is not what the settings catalogue gives\n", out.path);
                ++stale;
            }
        }
        if (stale) std::printf("run %s and commit what it writes\n", kRenew);
        return stale ? 1 : 0;
    }
    return usage();
}
