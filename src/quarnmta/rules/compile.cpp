// compile.cpp - the rules file reader, tokenizer and statement compiler.
//
// dfilter_compile reads varaviz.rul (and the files it includes) into
// statements: physical lines joined by trailing backslashes, comments
// dropped, each statement split into tokens, variables ("$name") put in,
// "+" joins made, assignments kept in the compile's variable list.  Every
// other statement becomes a LINE of the program: an action, an if with its
// condition, else, end, a call, or a recipients block.  Bad statements are
// reported on the engine's error output and skipped; only a call that does
// not compile (and a name table that overflows) abandons the whole compile,
// since the rules after it would run without an effect the author asked for.
//
// Everything a statement holds is bounded where it is read: a physical line
// at kPhysLineMax characters, a statement at kStmtMax, kTokensMax tokens,
// joined tokens at kTokenTextMax.  A statement past a bound is refused.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "quarnmta/rules/rules_internal.h"

namespace mta {

// Sized by A_COUNT and meant to follow the order of the action codes. An extra name does not
// compile, but a forgotten one leaves a null pointer at the end without any message.
const char* const actions[A_COUNT] = {
    "A_NONE",     "A_ACCEPT",       "A_REJECT", "A_THEN", "A_ELSE", "A_ENDIF",    "SETFLAG",
    "CLEARFLAG",  "PRINT",          "SET",      "ADD",    "SUB",    "SCORE_ONE",  "SCORE_ALL",
    "RECIPIENTS", "RECIPIENTS_END", "FORWARD",  "CALL",   "DROP",   "REDIRECT_CC"};
const char* const operators[4] = {"and", "lessthan", "greaterthan", "equals"};

namespace {

// What TokenArray::at answers for a position outside the statement. Parsers can look ahead without
// checking the count, since this text equals no keyword or bracket they test for.
const std::string kNullToken = "(NULL_TOKEN)";

// Each of these characters is a token of its own even without blanks around it, so "a>=b" gives
// the four tokens a, >, = and b.
bool is_delim(char c) {
    return c == '(' || c == ')' || c == '!' || c == ',' || c == '<' || c == '>' || c == '=' ||
           c == '+';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Var {
    std::string var, val;
};

// One physical source being read, with the stream it owns.
struct Source {
    qn::MonFile f;
    std::string name;
};

// The state of one compile, handed to every statement routine. The program is owned by
// dfilter_compile; this only points to it.
struct Compile {
    FPROG* prog = nullptr;
    // Counts physical lines over all sources together and is not reset at an include, so after an
    // included file the number is larger than the position in the outer file.
    int lineno = 0;
    std::vector<Var> vars;  // oldest first; looked up from the newest
    std::string lastphys;   // the statement's last physical line
    // Set when a call fails to compile; the reading loop then stops and no program is returned.
    bool abandon = false;
};

Var* var_find(Compile& cs, std::string_view name) {
    for (auto it = cs.vars.rbegin(); it != cs.vars.rend(); ++it)
        if (it->var == name) return &*it;
    return nullptr;
}

// Reads one physical line of at most kPhysLineMax characters; the line
// feed that ends it is consumed, a NUL ends the text as it would in C.
bool read_physical(FILE* f, std::string& line) {
    line.clear();
    int ch = 0;
    bool any = false;
    bool nul = false;
    while (line.size() < kPhysLineMax && (ch = getc(f)) != EOF) {
        any = true;
        // An empty line also answers true, with an empty text; false is kept for the end of the
        // file with nothing read. A last line without a line feed still counts.
        if (ch == '\n') return true;
        if (ch == '\0') nul = true;
        // After a NUL the characters are still consumed up to the line feed, so the next read
        // starts at a fresh line.
        if (!nul) line.push_back(static_cast<char>(ch));
    }
    return any;
}

FILE* open_source(const std::string& name) {
    DfState& s = df();
    if (!s.confine.empty()) {
        if (const int e = df_confined(name, s.confine); e != 0) {
            // Puts the refusal in errno, so callers can report it with strerror just like a failed
            // open.
            errno = e;
            return nullptr;
        }
    }
    return FOPEN_M(name.c_str(), "r");
}

}  // namespace

// Answers 0 if path lies below dir, otherwise an errno value. Both are resolved first, so symbolic
// links and ".." are judged by where they lead; a file that does not exist fails here already.
int df_confined(const std::string& path, const std::string& dir) {
    char rp[PATH_MAX], rd[PATH_MAX];
    if (!realpath(path.c_str(), rp)) return errno ? errno : ENOENT;
    if (!realpath(dir.c_str(), rd)) return errno ? errno : ENOENT;
    std::string p = rp, d = rd;
    // The closing slash makes the prefix test end at a path component: "/etc/rules2/a" is not
    // taken to be below "/etc/rules". A root directory already ends in one.
    if (d.empty() || d.back() != '/') d += '/';
    return p.compare(0, d.size(), d) == 0 ? 0 : EACCES;
}

namespace {

// --- statement parts --------------------------------------------------------------

EXP* comp_exp(Compile& cs, const TokenArray& ta, int& u, std::vector<EXP>& list);

// Recognises an action at token u and, if it is one, fills l and moves u past it. It is used both
// for whole statements and for the action behind an if condition. False means no action was found,
// or a 'then' with tokens after it.
bool find_action(Compile& cs, LINE& l, const TokenArray& ta, int& u) {
    const std::string& k = ta.at(u);
    const int n = ta.count();
    auto text = [&](int action) {
        // These actions take two tokens, the keyword and its text. If the text is missing, the
        // reason becomes the null token's text.
        l.action = action;
        l.reason = ta.at(u + 1);
        u += 2;
        return true;
    };
    // Counts from the keyword: in "set ( NAME , 5 )" the name is at u + 2, the number at u + 4,
    // and 6 tokens are used. The forms without a number use 4 and leave l.p2 untouched.
    auto flag = [&](int action, int used) {
        const int idx = df_flag_findadd(*cs.prog, ta.at(u + 2));
        l.action = action;
        // When the name table is full, the 0 is only a filler: the lookup has also set g_overflow,
        // and the program is thrown away after this statement.
        l.p1 = idx < 0 ? 0 : idx;
        if (used == 6) l.p2 = df_atoi(ta.at(u + 4));
        u += used;
        return true;
    };
    if (k == "accept") return text(A_ACCEPT);
    if (k == "forward" || k == "redirect") return text(A_FORWARD);
    if (k == "redirect_cc") return text(A_REDIRECT_CC);
    if (k == "reject" || k == "bounce") return text(A_REJECT);
    if (k == "drop") return text(A_DROP);
    if (k == "print") return text(A_PRINT);
    if (k == "then") {
        if (u != n - 1) {
            df_err("'then' must be the last statement on the line\n");
            return false;
        }
        l.action = A_THEN;
        u += 1;
        return true;
    }
    if (k == "recipients") {
        l.action = A_RECIPIENTS;
        u += 1;
        return true;
    }
    if (k == "setflag") return flag(A_SETFLAG, 4);
    if (k == "clearflag") return flag(A_CLEARFLAG, 4);
    if (k == "score_one") return flag(A_SCORE_ONE, 4);
    if (k == "score_all") return flag(A_SCORE_ALL, 4);
    if (k == "set") return flag(A_SET, 6);
    if (k == "add") return flag(A_ADD, 6);
    if (k == "sub") return flag(A_SUB, 6);
    return false;
}

// Compiles one function call or number, with an optional leading '!', and appends it to list. On
// success u stands behind the expression; on null a message has been given and nothing was
// appended. The returned pointer is good only until the next append, so callers set binop before
// they ask for another expression.
EXP* comp_exp(Compile& cs, const TokenArray& ta, int& u, std::vector<EXP>& list) {
    const int n = ta.count();
    if (u >= n) {
        df_err("No expression on line %d\n", cs.lineno);
        return nullptr;
    }
    const int start = u;
    EXP e;
    if (ta.at(u) == "!") {
        e.isnot = 1;
        u++;
        if (u >= n) {
            df_err("Invalid expression on line %d %.90s...\n", cs.lineno, ta.at(start).c_str());
            return nullptr;
        }
    }
    const std::string& name = ta.at(u);
    for (int row = 0; row < kFnCount; row++) {
        if (name != flist[row].name) continue;
        const int narg = flist[row].narg;
        // Brackets and commas sit at fixed places. For "match ( a , b )" with narg 2, the comma is
        // at u + 3, the closing bracket at u + 1 + 2 * 2 = u + 5, and the next token at u + 2 * 2
        // + 2 = u + 6. Since every argument is one token, "+" joins must be done before this.
        bool shape = ta.at(u + 1) == "(";
        if (narg == 0) {
            shape = shape && ta.at(u + 2) == ")";
        } else {
            for (int a = 1; a < narg; a++) shape = shape && ta.at(u + 1 + 2 * a) == ",";
            shape = shape && ta.at(u + 1 + 2 * narg) == ")";
        }
        if (!shape) {
            df_err("Invalid expression braces on line %d %.90s...\n", cs.lineno, name.c_str());
            return nullptr;
        }
        const std::string* args[4] = {&ta.at(u + 2), &ta.at(u + 4), &ta.at(u + 6), &ta.at(u + 8)};
        // Slots past the argument count would otherwise show tokens that belong to the rest of the
        // statement.
        for (int a = narg; a < 4; a++) args[a] = &kNullToken;
        e.fn = row;
        if (!flist[row].compile(*cs.prog, e, args)) {
            df_err("Cant compile expression on line %d %.90s...\n", cs.lineno, name.c_str());
            return nullptr;
        }
        u = narg == 0 ? u + 3 : u + 2 * narg + 2;
        list.push_back(std::move(e));
        return &list.back();
    }
    if ((!name.empty() && name[0] >= '0' && name[0] <= '9') ||
        (name.size() > 1 && name[0] == '-' && name[1] >= '0' && name[1] <= '9')) {
        // A bare number becomes a call of "constant", which is row 0 of flist. The minus sign is
        // no delimiter, so "-5" arrives as one token.
        e.fn = 0;
        const std::string* args[4] = {&name, &kNullToken, &kNullToken, &kNullToken};
        flist[0].compile(*cs.prog, e, args);
        u += 1;
        list.push_back(std::move(e));
        return &list.back();
    }
    df_err("No such function (%.40s) on line %d\n", name.c_str(), cs.lineno);
    df_err("Invalid expression on line %d %.90s...\n", cs.lineno, ta.at(start).c_str());
    return nullptr;
}

// The comparison is kept on the expression to its left and applies to the one that follows it in
// the list. -1 means the token is no comparison.
int binop_of(const std::string& t) {
    if (t == "<") return O_LESSTHAN;
    if (t == ">") return O_GREATERTHAN;
    if (t == "=") return O_EQUALS;
    return -1;
}

// if ( E [op E] ) [and ( E [op E] )]... action
bool comp_if(Compile& cs, const TokenArray& ta, LINE& l) {
    if (ta.at(1) != "(") {
        df_err("If must be followed by left bracket not (%.40s)\n", ta.at(1).c_str());
        return true;
    }
    // Expressions of all bracket groups go into one flat list. "if (size() > 1000) and (ishtml())
    // then" gives size with greaterthan, then 1000, then ishtml; the "and" itself leaves no entry.
    int u = 2;
    for (;;) {
        EXP* e = comp_exp(cs, ta, u, l.elist);
        // False is answered only for an expression that does not compile, which lets dispatch put
        // a never entered block in its place. The other errors are reported and answer true, so
        // the line is still added.
        if (!e) return false;
        const std::string& t = ta.at(u);
        const int op = u < ta.count() ? binop_of(t) : -1;
        if (op >= 0) {
            e->binop = op;
            u++;
            continue;
        }
        if (u < ta.count() && t == ")") {
            u++;
            if (u < ta.count() && ta.at(u) == "and") {
                u++;
                if (ta.at(u) != "(") {
                    df_err("If must be followed by left bracket not (%.40s)\n", ta.at(u).c_str());
                    return true;
                }
                u++;
                continue;
            }
            break;
        }
        df_err("If exp must be followed by right bracket not (%.40s)\n", t.c_str());
        return true;
    }
    if (u >= ta.count()) df_err("Expecting action, e.g. reject,accept,then..\n");
    // At the end of the statement this sees the null token and fails, and the line is kept with no
    // action, so its place in the program is not lost.
    if (!find_action(cs, l, ta, u)) {
        df_err("Unknown action (%.40s)\n", ta.at(u).c_str());
        l.action = A_NULL;
    }
    return true;
}

// call E [op E] [) and ( E ...]
bool comp_call(Compile& cs, const TokenArray& ta, LINE& l) {
    int u = 1;
    for (;;) {
        EXP* e = comp_exp(cs, ta, u, l.elist);
        if (!e) return false;
        const int op = u < ta.count() ? binop_of(ta.at(u)) : -1;
        if (op >= 0) {
            e->binop = op;
            u++;
            continue;
        }
        if (u < ta.count() && ta.at(u) == ")") {
            u++;
            if (u < ta.count() && ta.at(u) == "and") {
                u++;
                if (ta.at(u) != "(") {
                    df_err("If must be followed by left bracket not (%.40s)\n", ta.at(u).c_str());
                    break;
                }
                u++;
                continue;
            }
        }
        break;
    }
    // A call has no action of its own; its expressions are there for their effects and the line
    // only carries them.
    l.action = A_NULL;
    return true;
}

// A name without a leading '$' is refused. This also catches statements such as "abc = 1", which
// dispatch takes for assignments because of the second token.
void var_set(Compile& cs, const std::string& name, const std::string& value) {
    if (name.empty() || name[0] != '$') {
        df_err("Variable name must begin with $ (%.90s) line %d\n", name.c_str(), cs.lineno);
        return;
    }
    if (Var* v = var_find(cs, name)) {
        df_err("Duplicate definition of variable (%.90s) line %d\n", name.c_str(), cs.lineno);
        // A second definition is reported but still takes effect for the statements after it.
        // Being updated in place, a name appears once in the list.
        v->val = value;
        return;
    }
    cs.vars.push_back(Var{name, value});
}

void comp_assign(Compile& cs, const TokenArray& ta) {
    // The statement was substituted and joined already; substituting again
    // would change nothing but repeat the messages.
    std::string value;
    // Values stand at the even positions from 2 on, with a "+" between them. "$x =" has none and
    // defines $x as the empty text.
    for (int i = 2; i < ta.count(); i += 2) {
        const std::string& v = ta.tok[static_cast<size_t>(i)];
        if (v.size() + value.size() + 100 > kTokenTextMax) {
            df_tr("dfilter: Line too long in assign\n");
            // Both early returns leave before var_set, so a variable defined earlier keeps its old
            // value.
            return;
        }
        value += v;
        if (i + 1 < ta.count() && ta.at(i + 1) != "+") {
            df_tr("dfilter: Missing '+' in assignment\n");
            return;
        }
    }
    var_set(cs, ta.at(0), value);
}

// Takes a copy of the text, since the view points into the buffer that the reading loop clears for
// the next statement.
void add_line(Compile& cs, LINE&& l, std::string_view text) {
    l.lineno = cs.lineno;
    l.src.assign(text.substr(0, kExcerpt));
    cs.prog->lines.push_back(std::move(l));
}

// Decides by the first tokens what a statement is. Actions are tried first; else, call and end
// come before the count check because else and end may stand alone. Any statement with "=" as
// second token is an assignment, tested before if.
void dispatch(Compile& cs, TokenArray& ta, std::string_view text) {
    {
        LINE l;
        int u = 0;
        if (find_action(cs, l, ta, u)) {
            add_line(cs, std::move(l), text);
            return;
        }
    }
    const std::string& first = ta.at(0);
    if (first == "else") {
        LINE l;
        l.action = A_ELSE;
        add_line(cs, std::move(l), text);
        return;
    }
    if (first == "call") {
        LINE l;
        if (!comp_call(cs, ta, l)) {
            // A failed call stops the whole compile, while a failed if only loses its own block.
            cs.abandon = true;
            return;
        }
        add_line(cs, std::move(l), text);
        return;
    }
    // A bare "end" closes its block like "end if" does.
    if (first == "end") {
        LINE l;
        l.action = ta.at(1) == "recipients" ? A_RECIPIENTS_END : A_END;
        add_line(cs, std::move(l), text);
        return;
    }
    if (ta.count() < 2) {
        df_err("Invalid statement %.40s\n", first.c_str());
        return;
    }
    if (ta.at(1) == "=") {
        comp_assign(cs, ta);
        return;
    }
    if (first == "if") {
        LINE l;
        if (comp_if(cs, ta, l)) {
            add_line(cs, std::move(l), text);
            return;
        }
        // A block whose condition failed to compile is kept as one that is
        // never entered, so that its else and end still pair up.
        if (cs.lastphys.find("then") == std::string::npos) return;
        // Reached only when the last physical line contains "then", that is, when the if opens a
        // block; a one-line if has no else or end to pair with and is just dropped. The condition
        // 0 compiles to a constant that is false, and the line keeps the text of the failed
        // statement for its source excerpt.
        TokenArray never;
        df_token("if (0) then", never);
        LINE z;
        if (comp_if(cs, never, z)) add_line(cs, std::move(z), text);
        return;
    }
    df_err("Invalid statement (%.40s)\n", first.c_str());
}

// Takes one complete statement through tokens, variables, joins and dispatch, in that order.
// Variables have to go in before the joins, as a joined text no longer shows where a name stood:
// with $d set to "a.com", "*@" + $d becomes "*@a.com".
void statement(Compile& cs, std::string_view text) {
    const std::string_view excerpt = text.substr(0, kExcerpt);
    df_tr("dfilter: Compile %.55s%s\n", std::string(excerpt).c_str(),
          excerpt.size() > 55 ? "..." : "");
    if (text.size() > kStmtMax) {
        df_err("Statement too long, on line %d,  %.40s\n", cs.lineno, std::string(excerpt).c_str());
        return;
    }
    TokenArray ta;
    const int n = df_token(text, ta);
    if (n == -1) {
        df_err("Terminating quote missing, on line %d,  %.40s\n", cs.lineno,
               std::string(excerpt).c_str());
        return;
    }
    if (n == -2) {
        df_err("Too many tokens, on line %d,  %.40s\n", cs.lineno, std::string(excerpt).c_str());
        return;
    }
    // The count is tested first so that tok[0] exists. It may be an empty quoted text, for which
    // [0] reads the terminating NUL and the statement goes on.
    if (n == 0 || ta.tok[0][0] == '#') return;
    // Substitution, with the compile's variables.
    for (int i = 1; i < ta.count(); i++) {
        std::string& t = ta.tok[static_cast<size_t>(i)];
        // The loop starts at token 1, so the name on the left of an assignment is not replaced by
        // its old value. Quoted text is left alone, which makes "$x" in quotes plain text. A
        // replaced token is not looked up again.
        if (ta.quoted[static_cast<size_t>(i)] || t.empty() || t[0] != '$') continue;
        if (Var* v = var_find(cs, t)) {
            t = v->val;
        } else {
            // An unknown name is only traced and stays in the statement as literal text.
            df_tr("dfilter: Undefined variable, line %d variable %.90s\n", cs.lineno, t.c_str());
        }
    }
    df_concat(ta);
    dispatch(cs, ta, text);
}

}  // namespace

const std::string& TokenArray::at(int i) const {
    if (i < 0 || i >= count()) return kNullToken;
    return tok[static_cast<size_t>(i)];
}

// Splits text into ta, dropping what it held. Answers the token count, -1 for a quote that is not
// closed, or -2 for too many tokens; after a negative answer ta holds only the tokens read so far.
int df_token(std::string_view text, TokenArray& ta) {
    ta.tok.clear();
    ta.quoted.clear();
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) i++;
        if (i >= n) break;
        // Checked once a further token is known to start, so exactly kTokensMax tokens are
        // accepted, even with trailing blanks.
        if (static_cast<int>(ta.tok.size()) >= kTokensMax) return -2;
        std::string t;
        if (text[i] == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                const char c = text[i];
                if (c == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (c == '\\' && i + 1 < n) {
                    const char x = text[i + 1];
                    if (x == '"' || x == 'r' || x == 'n' || x == '\\') {
                        t.push_back(x == 'r' ? '\r' : x == 'n' ? '\n' : x);
                        i += 2;
                        continue;
                    }
                }
                t.push_back(c);
                i++;
            }
            if (!closed) return -1;
            // An empty pair of quotes still makes a token, so "" can be passed as an argument.
            ta.tok.push_back(std::move(t));
            ta.quoted.push_back(1);
            continue;
        }
        // A quote is looked for only at the start of a token: in abc"d the quote is part of the
        // word.
        if (is_delim(text[i])) {
            t.push_back(text[i++]);
        } else {
            while (i < n && !is_space(text[i]) && !is_delim(text[i])) t.push_back(text[i++]);
        }
        ta.tok.push_back(std::move(t));
        ta.quoted.push_back(0);
    }
    return ta.count();
}

void df_var_replace(TokenArray&, int) {}

// Replaces every chain of tokens linked by "+" with one token. For a + b + c the inner loop
// appends b with j = 2 and c with j = 4, then i jumps to 4 and the next round starts behind c.
// Tokens outside a chain keep their quoted mark.
int df_concat(TokenArray& ta) {
    TokenArray out;
    const int n = ta.count();
    for (int i = 0; i < n; i++) {
        if (i + 1 < n && ta.at(i + 1) == "+") {
            std::string joined = ta.at(i);
            int j = i;
            while (j + 1 < n && ta.at(j + 1) == "+") {
                // A "+" at the very end has nothing to join.
                if (j + 2 < n) joined += ta.at(j + 2);
                j += 2;
            }
            // Cuts silently; an assignment has a tighter check of its own in comp_assign.
            if (joined.size() > kTokenTextMax) joined.resize(kTokenTextMax);
            out.tok.push_back(std::move(joined));
            out.quoted.push_back(1);
            i = j;
            continue;
        }
        out.tok.push_back(ta.at(i));
        out.quoted.push_back(ta.quoted[static_cast<size_t>(i)]);
    }
    ta = std::move(out);
    return ta.count();
}

namespace {

// Answers the index of name, adding it if it is new. Indexes stay valid for the life of the
// program because names are only appended. The search runs before the limit is checked, so known
// names are still found in a full table.
int findadd(std::vector<std::string>& table, std::string_view name, size_t limit, size_t reserve,
            int& overflow, const char* msg) {
    std::string key(name.substr(0, kNameMax));
    qn::lower_in_place(key);
    // "Subject:" and "subject" thus share one entry.
    if (const size_t colon = key.find(':'); colon != std::string::npos) key.resize(colon);
    for (size_t i = 0; i < table.size(); i++)
        if (table[i] == key) return static_cast<int>(i);
    // The reserve leaves slots that rules cannot take. With a limit of 10 and a reserve of 3, rule
    // names stop at 8 entries (7 + 3 fits, 8 + 3 does not), while a caller with reserve 1 can fill
    // all 10.
    if (table.size() + reserve > limit) {
        // Sharing slot 0 with another name would make a rule test the wrong
        // value, so the name is refused and the compile with it.
        df_err("%s", msg);
        overflow = 1;
        return -1;
    }
    table.push_back(std::move(key));
    return static_cast<int>(table.size() - 1);
}

// Set when a rule's name finds no room, and cleared at the start of each compile. It is kept
// outside Compile because the lookup functions are given only the program.
int g_overflow = 0;

}  // namespace

int df_header_findadd(FPROG& prog, std::string_view name) {
    return findadd(prog.headers, name, kHeadersMax, kNameReserve, g_overflow,
                   "Too many different headers in rules file");
}
int df_flag_findadd(FPROG& prog, std::string_view name) {
    return findadd(prog.flags, name, kFlagsMax, kNameReserve, g_overflow,
                   "Too many different flags in rules file");
}
// For names the engine itself needs: it may use the reserved slots, and a full table answers -1
// without marking the compile as failed.
int df_header_findadd_engine(FPROG& prog, std::string_view name) {
    int ignored = 0;
    return findadd(prog.headers, name, kHeadersMax, 1, ignored,
                   "Too many different headers in rules file");
}
int df_flag_findadd_engine(FPROG& prog, std::string_view name) {
    int ignored = 0;
    return findadd(prog.flags, name, kFlagsMax, 1, ignored,
                   "Too many different flags in rules file");
}

// Answers the finished program, or null with a reason in the error text when the file cannot be
// opened or the compile is abandoned. Bad statements other than those leave a program without
// them. A partly built program is freed on the early returns.
fprog_ptr dfilter_compile(const std::string& file) {
    DfState& s = df();
    if (file.empty()) return nullptr;
    df_info("Compiling %s\n", file.c_str());
    s.error = "No Error";
    // The file being read is on top. An include pushes its file and reading goes on there at once,
    // so its statements land exactly where the include stood; at its end the outer file continues.
    std::vector<Source> stack;
    {
        FILE* f = open_source(file);
        if (!f) {
            char buf[600];
            snprintf(buf, sizeof buf, "Can't read (%.200s) (%.200s)\n", file.c_str(),
                     strerror(errno));
            s.error = buf;
            return nullptr;
        }
        stack.push_back(Source{qn::MonFile(f), file});
    }
    auto prog = std::make_unique<FPROG>();
    prog->file = file;
    Compile cs;
    cs.prog = prog.get();
    g_overflow = 0;

    std::string text, phys;
    while (!stack.empty() && !cs.abandon && !g_overflow) {
        text.clear();
        bool got = false;
        for (;;) {
            if (!read_physical(stack.back().f.get(), phys)) break;
            cs.lineno++;
            text += phys;
            cs.lastphys = phys;
            got = true;
            const size_t lead = phys.find_first_not_of(" \t");
            const bool comment = lead != std::string::npos && phys[lead] == '#';
            // An overlong statement stops being joined, so the buffer cannot grow without bound,
            // and statement() then reports it. A comment line ending in a backslash does not pull
            // in the next line.
            if (!comment && text.size() <= kStmtMax && !text.empty() && !phys.empty() &&
                phys.back() == '\\') {
                text.pop_back();
                got = false;  // unfinished until a line without backslash
                continue;
            }
            break;
        }
        if (!got) {
            // End of a file: an unfinished statement goes with it.
            stack.pop_back();
            continue;
        }
        // Only recognised at the very start of the line. Beyond the nesting limit, which also ends
        // files that include themselves, and without a file name, the line falls through to
        // statement() and is dropped there as a comment.
        if (text.compare(0, 9, "#include ") == 0 &&
            static_cast<int>(stack.size()) - 1 < kIncludeMax) {
            std::vector<std::string> words;
            size_t p = 0;
            // Stops after two words, so text behind the file name is ignored and a name cannot
            // contain blanks, even in quotes.
            while (p < text.size() && words.size() < 2) {
                const size_t b = text.find_first_not_of(" \r\n", p);
                if (b == std::string::npos) break;
                const size_t e = text.find_first_of(" \r\n", b);
                words.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
                p = e == std::string::npos ? text.size() : e;
            }
            if (words.size() >= 2) {
                std::string name = words[1];
                if (!name.empty() && name[0] == '"') name.erase(0, 1);
                if (const size_t q = name.find('"'); q != std::string::npos) name.resize(q);
                df_tr("dfilter: include %.55s\n", name.c_str());
                FILE* f = open_source(name);
                if (f) {
                    stack.push_back(Source{qn::MonFile(f), name});
                } else {
                    // A missing include is traced and the compile goes on without it, unlike a
                    // missing main file, which ends it.
                    df_tr("dfilter: include  failed %.55s %s\n", name.c_str(), strerror(errno));
                }
                continue;
            }
        }
        statement(cs, text);
    }
    if (cs.abandon || g_overflow) {
        // The general text is used only if no message has replaced the "No Error" set at the
        // start.
        if (g_overflow && s.error == "No Error") s.error = "Name table full";
        return nullptr;
    }
    // Makes sure these flags have an index even if no rule names them. Names that rules used
    // already are found, not added twice.
    for (const char* f : {"skip_filter", "skip_from", "skip_dup"}) df_flag_findadd_engine(*prog, f);
    return prog;
}

}  // namespace mta
