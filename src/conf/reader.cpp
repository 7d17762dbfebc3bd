// reader.cpp - the reader of quarn.conf and its include files.
//
// Fills the settings store (store.cpp) from a settings file: one setting and
// its value per line, '#' comments, "#include" lines nested up to 10 levels
// below the top file, domain blocks (domain ... end_domain) and the legacy
// one-line vdomain definitions, synonyms, comma lists and multi-valued
// settings, refusal of duplicate lines.  At the end of the top file it applies
// the fallbacks between settings, the path macros and the use_drop_dir rule,
// and qnc_read then checks the settings every domain block needs.
//
// Problems in the file do not stop the read: each one is a serious message
// (gathered for qnc_serrors, which the servers print or log at start-up and
// reload) and the store holds everything that could be read.  Only a missing
// top file, storage that cannot be had, a missing required value and too many
// domain blocks change the result.
//
// qnc_combine flattens a settings file with its includes into one file in
// time slices, so that a server can prepare a reload without stalling.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "conf/store_internal.h"

namespace qn {
namespace {

using conf::Level;
using conf::message;

constexpr size_t kLineMax = 1996;     // characters of one line read at a time
constexpr int kMaxIncludeDepth = 10;  // include levels below the top file
constexpr int kFastStartLines = 2000;
constexpr int kFallbackSteps = 10;    // longest fallback chain that is followed
constexpr int kFallbackAbandon = 12;  // step at which a fallback loop is reported

int default_max_vdomain() { return conf::int_of(ini[M_MAX_VDOMAIN].dflt); }

constexpr const char kFastText[] = "-fast so not reading rest of config file to check for errors\n";

// The flattening in progress: the open input files (the top file first, then
// one per include level), and the output.
struct Combine {
    bool active = false;
    std::vector<FILE*> in;
    std::vector<std::string> names;  // path of each open input file
    FILE* out = nullptr;
};

struct Reader {
    int domains = 0;                    // domain blocks made by this read
    int limit = default_max_vdomain();  // most domain blocks allowed (max_vdomain)
    bool host_set = false;              // quarnbox_host given, or taken from host_domain
    bool echo = false;                  // printall seen: echo every line (never cleared)
    bool nocheck = false;               // fast start: 2000 lines per file
    Combine comb;
};

Reader& rd() {
    static Reader r;
    return r;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line as a 1997-byte fgets buffer takes it: at most kLineMax
// characters, up to and including the newline.  False at the end.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while (line.size() < kLineMax && (c = getc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

// One whole physical line, however long.  False at the end.
bool read_physical_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

// The word of text that begins at or after pos (blanks and tabs skipped).
std::string word_at(const std::string& text, size_t pos, size_t* end = nullptr) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    size_t e = pos;
    while (e < text.size() && !is_blank(text[e]) && text[e] != '\n') ++e;
    if (end) *end = e;
    return text.substr(pos, e - pos);
}

void too_many_domains() {
    const Reader& r = rd();
    if (r.limit == default_max_vdomain())
        message(Level::Serious,
                "Too many virtual domains.  Try increasing the max_vdomain setting.  The current "
                "setting is %d, but more virtual domains than that are specified in the conf "
                "file.  Note that if you have specified a max_vdomain line, this needs to appear "
                "in your conf file before your vdomain lines, not below them.",
                r.limit);
    else
        message(Level::Serious,
                "Too many virtual domains.  Try increasing the max_vdomain setting.  The current "
                "setting is %d, but more virtual domains than that are specified in the conf "
                "file.",
                r.limit);
}

void put_in_block(int id, int did, const std::string& text) {
    int keep = qnc_get_did();
    qnc_set_did(did);
    conf::put_first(id, text.c_str(), Level::Serious);
    qnc_set_did(keep);
}

// A legacy line "vdomain prefix suffix-or-ip domain [drop_path]" makes a
// domain block of its own; the block being read stays current.
void legacy_vdomain(const std::string& value) {
    if (value.empty()) {
        message(Level::Serious, "vdomain line blank or null");
        return;
    }
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t s = value.find_first_not_of(" \t\n", pos);
        if (s == std::string::npos) break;
        size_t e = value.find_first_of(" \t\n", s);
        if (e == std::string::npos) e = value.size();
        words.push_back(value.substr(s, e - s));
        pos = e;
    }
    if (words.empty()) {
        message(Level::Serious, "vdomain line (no prefix) ignored = %s", value.c_str());
        return;
    }
    if (words.size() < 2) {
        message(Level::Serious, "vdomain line (no suffix or to_ip) ignored = %s", value.c_str());
        return;
    }
    if (words.size() < 3) {
        message(Level::Serious, "vdomain line (no domain) ignored = %s", value.c_str());
        return;
    }
    int b = conf::new_block();
    if (b == 0) return;
    put_in_block(D_PREFIX, b, words[0]);
    put_in_block(D_TO_IP, b, words[1]);
    put_in_block(D_SUFFIX, b, words[1]);
    put_in_block(D_DOMAIN, b, words[2]);
    put_in_block(M_DROP_PATH, b, words.size() > 3 ? words[3] : std::string());
}

// Stores the value of one line into the current block.
void store_line(int id, const std::string& key, const std::string& value) {
    uint32_t flags = ini[id].flags;
    if (flags & F_COMMA_SEP) {
        // One blank on each side of a comma belongs to the separator.
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            size_t end = comma == std::string::npos ? value.size() : comma;
            std::string piece = value.substr(start, end - start);
            if (comma != std::string::npos && !piece.empty() && piece.back() == ' ')
                piece.pop_back();
            qnc_putn(id, piece.c_str());
            if (comma == std::string::npos) break;
            start = comma + 1;
            if (start < value.size() && value[start] == ' ') ++start;
        }
    } else if (flags & F_MULTI) {
        qnc_putn(id, value.c_str());
    } else if (conf::block_first(id, qnc_get_did())) {
        message(Level::Serious, "Duplicate lines for non  multi setting %d {%s=%s} ignored",
                qnc_get_did(), key.c_str(), value.c_str());
    } else {
        conf::put_first(id, value.c_str(), Level::Serious);
    }
}

// A setting without a value in a block, and without a global one, takes
// the value of the first setting along its chain of fallbacks that has one
// in that block, or the default of the setting where the chain ends.
void apply_fallbacks() {
    int blocks = conf::next_block();
    for (int b = 0; b < blocks; ++b) {
        for (int id = 0; id <= INI_NSETTINGS; ++id) {
            if (!ini[id].fid) continue;
            if (conf::block_first(id, b) || conf::block_first(id, 0)) continue;
            int cur = ini[id].fid;
            for (int step = 1;; cur = ini[cur].fid) {
                if (const std::string* v = conf::block_first(cur, b)) {
                    if (step <= kFallbackSteps) put_in_block(id, b, std::string(*v));
                    break;
                }
                if (!ini[cur].fid) {
                    if (step <= kFallbackSteps && ini[cur].dflt) put_in_block(id, b, ini[cur].dflt);
                    break;
                }
                if (++step >= kFallbackAbandon) {
                    message(Level::Serious, "ini_read: fid recursion for %s too deep",
                            ini[id].name);
                    break;
                }
            }
        }
    }
}

std::string global_or_default(int id) {
    if (const std::string* v = conf::block_first(id, 0)) return *v;
    return ini[id].dflt ? ini[id].dflt : "";
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Another setting's key written inside a path value stands for that
// setting's value; the first occurrence is replaced, once per table row.
void apply_path_macros() {
    for (const TRAN* t = tran; t->t; ++t) {
        const std::string* own = conf::block_first(t->tid, 0);
        if (!own && !ini[t->tid].dflt) continue;
        std::string target = own ? *own : ini[t->tid].dflt;
        size_t at = target.find(t->t);
        if (at == std::string::npos) continue;
        int macro = qnc_find(t->t);
        std::string inserted = macro >= 0 ? global_or_default(macro) : std::string();
        std::string rest = target.substr(at + strlen(t->t));
        if (!rest.empty() && is_sep(rest[0]) && !inserted.empty() && is_sep(inserted.back()))
            rest.erase(0, 1);
        // Held whole however long: a cut path would name another file.
        put_in_block(t->tid, 0, target.substr(0, at) + inserted + rest);
    }
}

// ini_get drops the separator of a stored value but not of a default, so
// "./mail/" (the default drop_path) and "./mail" (a bin_path filled from it)
// name the same directory: compare both without any trailing separators.
std::string without_separators(std::string dir) {
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
}

void apply_use_drop_dir() {
    qnc_set_did(0);
    if (qnc_true(C_USE_DROP_DIR)) return;
    if (without_separators(ini_get(C_BIN_PATH)) == without_separators(ini_get(M_DROP_PATH)))
        conf::put_first(C_USE_DROP_DIR, "true", Level::Serious);
}

int check_required() {
    int rc = 0;
    for (int id = 0; id <= INI_NSETTINGS; ++id) {
        if (!(ini[id].flags & F_REQUIRED)) continue;
        const std::string* v = conf::block_first(id, 0);
        if (!v || v->empty()) {
            message(Level::Serious, "qnc_readn: No value for required setting %s", ini[id].name);
            rc = 1;
        }
    }
    for (int b = 1; b < conf::next_block(); ++b) {
        const std::string* dom = conf::block_first(D_DOMAIN, b);
        const char* name = dom ? dom->c_str() : "";
        for (int id = 0; id <= INI_NSETTINGS; ++id) {
            if (id == D_PREFIX || !(ini[id].flags & F_REQ_DOMAIN)) continue;
            if (!conf::block_first(id, b)) {
                message(Level::Serious, "qnc_read: No value for required setting %s in domain %s",
                        ini[id].name, name);
                rc = 1;
            }
        }
        if (!conf::block_first(D_PREFIX, b)) {
            message(Level::Serious, "qnc_read: Prefix not supplied for domain %s", name);
            rc = 1;
        }
    }
    return rc;
}

void combine_close_all() {
    Combine& c = rd().comb;
    for (FILE* f : c.in) fclose(f);
    c.in.clear();
    c.names.clear();
    if (c.out) fclose(c.out);
    c.out = nullptr;
    c.active = false;
}

}  // namespace

int qn_readn(const char* path, int depth) {
    Reader& r = rd();
    if (!path) path = "";
    FILE* f = myfopen(path, "r");
    if (!f) {
        if (depth == 0) {
            message(Level::Error, "qnc_readn: Can't open config file %s", path);
            return 1;
        }
        message(Level::Serious, "qnc_readn: Can't open quarn.conf include file %s", path);
        return 0;
    }
    int result = 0;
    bool stopped = false;
    long lines = 0;
    std::string line;
    while (read_line(f, line)) {
        if (r.nocheck && ++lines > kFastStartLines) {
            message(Level::Info, "%s", kFastText);
            fputs(kFastText, stdout);
            break;
        }
        if (line.back() != '\n') {
            if (line.size() >= kLineMax) {
                line.back() = '\n';
                message(Level::Serious, "qnc_read: ini line truncated {%.*s}",
                        static_cast<int>(line.size() - 1), line.c_str());
            } else {
                message(Level::Debug, "qnc_read: missing \\n added to ini line {%s}", line.c_str());
                line += '\n';
            }
        }
        if (line.compare(0, 8, "printall") == 0) {
            r.echo = true;
            continue;
        }
        if (r.echo) printf("%d %s : %s", depth, path, line.c_str());

        size_t end = line.size();
        while (end > 0 && static_cast<unsigned char>(line[end - 1]) >= 1 &&
               static_cast<unsigned char>(line[end - 1]) <= 32)
            --end;
        line.resize(end);
        size_t kend;
        std::string key = word_at(line, 0, &kend);
        if (key.empty()) continue;

        if (key[0] == '#') {
            size_t at = line.find('#');
            if (strncmpnc(line.c_str() + at, "#include", 8) == 0) {
                std::string inc = word_at(line, kend);
                if (inc.empty()) continue;
                if (depth > kMaxIncludeDepth - 1) {
                    message(Level::Serious, "Include level too deep %d ignoring include file %s",
                            depth, inc.c_str());
                } else {
                    message(Level::Info, "Opening lvl %d include file %s", depth + 1, inc.c_str());
                    result |= qn_readn(inc.c_str(), depth + 1);
                }
            }
            continue;
        }

        int id = qnc_find(key.c_str());
        if (id < 0) {
            if (strncmpnc(key.c_str(), "end_domain", 10) == 0 ||
                strncmpnc(key.c_str(), "domain_end", 10) == 0) {
                qnc_set_did(0);
            } else if (strncmpnc(key.c_str(), "quarncast_", 10) != 0 &&
                       strncmpnc(key.c_str(), "quarnfolio_", 11) != 0) {
                message(Level::Serious, "Unknown ini file setting {%s} ignored", key.c_str());
            }
            continue;
        }

        size_t vstart = kend < end ? kend + 1 : end;  // past the key's delimiter
        while (vstart < end && is_blank(line[vstart])) ++vstart;
        std::string value = line.substr(vstart);
        while (!value.empty() && is_blank(value.back())) value.pop_back();
        if (value.empty()) continue;

        if (id == C_QUARNBOX_HOST) {
            r.host_set = true;
        } else if (id == M_HOST_DOMAIN) {
            if (!r.host_set) {
                conf::put_first(C_QUARNBOX_HOST, value.c_str(), Level::Serious);
                r.host_set = true;
            }
        } else if (id == M_MAX_VDOMAIN) {
            r.limit = conf::int_of(value.c_str());
        } else if (id == D_DOMAIN || id == M_VDOMAIN) {
            if (++r.domains > r.limit) {
                too_many_domains();
                result = -1;
                stopped = true;
                break;
            }
            if (id == M_VDOMAIN) {
                legacy_vdomain(value);
            } else if (int b = conf::new_block()) {
                qnc_set_did(b);
                conf::put_first(D_DOMAIN, value.c_str(), Level::Serious);
            }
            continue;
        }
        if (ini[id].flags & F_NEWLINE) value += '\n';
        store_line(id, key, value);
    }
    // A file that opens but cannot be read (a directory, an I/O error) must
    // not pass for a short file.
    bool unreadable = !stopped && ferror(f);
    int read_errno = errno;
    fclose(f);
    if (unreadable) {
        if (depth == 0) {
            message(Level::Serious, "qnc_readn: Error reading config file %s: %s", path,
                    strerror(read_errno));
            return 1;
        }
        message(Level::Serious, "qnc_readn: Error reading quarn.conf include file %s: %s", path,
                strerror(read_errno));
    }

    if (depth > 0) {
        if (!stopped) message(Level::Info, "Include file lvl %d finished", depth);
        return result;
    }
    if (!stopped) {
        apply_fallbacks();
        apply_path_macros();
        apply_use_drop_dir();
    }
    return result;
}

int qnc_read(const char* path) {
    Reader& r = rd();
    conf::forget();
    r.domains = 0;
    r.limit = default_max_vdomain();
    r.host_set = false;
    if (!conf::ensure_arrays()) return 1;
    int rc = qn_readn(path, 0);
    // After a stop for too many domain blocks the block in progress is
    // incomplete by force; its checks would only add noise.
    if (rc == 0) rc = check_required();
    qnc_set_did(0);
    return rc;
}

void qn_set_nocheck(int on) { rd().nocheck = on != 0; }

int qnc_combine(const char* outfile, const char* infile, int seconds) {
    Combine& c = rd().comb;
    time_t start = time(nullptr);
    if (!c.active) {
        if (!outfile || !infile) {
            message(Level::Serious, "qnc_combine: infile or outfile = NULL");
            return -1;
        }
        FILE* in = myfopen(infile, "r");
        if (!in) {
            message(Level::Serious, "qnc_combine: Can't open input file %s: %s", infile,
                    strerror(errno));
            return -1;
        }
        FILE* out = myfopen(outfile, "w");
        if (!out) {
            int e = errno;
            fclose(in);
            message(Level::Serious, "qnc_combine: Can't open output file %s: %s", outfile,
                    strerror(e));
            return -1;
        }
        c.in.assign(1, in);
        c.names.assign(1, infile);
        c.out = out;
        c.active = true;
    }
    std::string line;
    for (;;) {
        FILE* f = c.in.back();
        if (!read_physical_line(f, line)) {
            if (ferror(f)) {
                int e = errno;
                std::string what = c.names.back();
                combine_close_all();
                message(Level::Serious, "qnc_combine: Error reading %s: %s", what.c_str(),
                        strerror(e));
                return -1;
            }
            fclose(f);
            c.in.pop_back();
            c.names.pop_back();
            if (c.in.empty()) {
                FILE* out = c.out;
                c.out = nullptr;
                c.active = false;
                if (fclose(out) != 0) {
                    message(Level::Serious, "qnc_combine: Error writting to temp file: %s",
                            strerror(errno));
                    return -1;
                }
                return 1;
            }
            message(Level::Info, "Finished lvl %d include file", static_cast<int>(c.in.size()));
            continue;
        }
        if (line.compare(0, 8, "#include") == 0) {
            size_t first_end;
            word_at(line, 0, &first_end);
            std::string inc = word_at(line, first_end);
            int level = static_cast<int>(c.in.size()) - 1;  // level of the including file
            if (inc.empty()) {
                // nothing to open
            } else if (level >= kMaxIncludeDepth) {
                message(Level::Serious, "Include level too deep %d ignoring include file %s", level,
                        inc.c_str());
            } else if (FILE* nf = myfopen(inc.c_str(), "r")) {
                c.in.push_back(nf);
                c.names.push_back(inc);
                message(Level::Debug, "Opening lvl %d include file %s", level + 1, inc.c_str());
            } else {
                message(Level::Serious, "qnc_combine: Can't open include file %s: %s", inc.c_str(),
                        strerror(errno));
            }
        } else {
            if (line.back() != '\n') line += '\n';
            if (fwrite(line.data(), 1, line.size(), c.out) != line.size()) {
                int e = errno;
                combine_close_all();
                message(Level::Serious, "qnc_combine: Error writting to temp file: %s",
                        strerror(e));
                return -1;
            }
        }
        if (time(nullptr) - start > seconds) return 0;
    }
}

void qnc_reset_for_test() {
    Reader& r = rd();
    combine_close_all();
    r.domains = 0;
    r.limit = default_max_vdomain();
    r.host_set = false;
    r.echo = false;
    r.nocheck = false;
    conf::reset_store();
}

}  // namespace qn
