// store.cpp - the settings store: value lists, getters and store operations.
//
// Owns the values read from quarn.conf: for every setting (a row of the
// catalogue) one value list per block, block 0 being the global level and
// blocks 1 upward the domain blocks of the file.  Code reads a value by the
// setting's id through the getters; the current block (qnc_set_did) decides
// whose values they return, with the global values and then the row's
// default behind it.  The reader (reader.cpp) fills the store through
// qnc_put and qnc_putn; a reload empties it with qnc_clear first.
//
// The getters run many times per message and per log line, so their
// answers are remembered for the block they were asked in: the first value
// of a setting (with its "true" test and its number), counts, joined lists
// and the synthesised vdomain lines.  Every change of the store moves a
// generation number on, which drops everything remembered at once; a change
// of the current block is seen by the block each answer was kept for.
// Messages go to three callbacks (qnc_emsg); serious ones are also gathered
// for qnc_serrors, which is all the SMTP server looks at.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "conf/store_internal.h"
#include "shared/text.h"

namespace qn {
namespace {

using conf::Level;
using conf::message;

constexpr int kLastSetting = INI_NSETTINGS;  // ids 0 to INI_NSETTINGS have value lists
constexpr int kRoomStep = 100;               // blocks of room added at a time
constexpr size_t kCallbackCut = 505;         // longest text handed to a callback
constexpr size_t kGatheredCut = 510;         // longest serious message gathered
constexpr size_t kListBuf = 2000;            // qnc_get_list result with its terminator
constexpr size_t kUniqueWordMax = 1999;      // first word compared for F_UNIQUE

// One value list: the values of one setting in one block, in the order they
// were stored.  Each text lives in its own allocation so that a pointer a
// getter handed out stays valid while other values are appended.
using ValueList = std::vector<std::unique_ptr<std::string>>;
// The lists of one setting, indexed by block; a null entry is an empty list.
using BlockLists = std::vector<std::unique_ptr<ValueList>>;

// Which store an answer was remembered for: the block asked for and the
// generation of the store's values.  Generation 0 is never current.
struct MemoKey {
    int did = -1;
    unsigned gen = 0;
};

struct CountMemo {
    MemoKey key;
    int count = 0;
};

struct ListMemo {
    MemoKey key;
    std::string text;
};

// The first value as qnc_getn(id, 0) answers it, and what qnc_true and
// qnc_nget make of it, each worked out the first time it is asked.
struct FirstMemo {
    MemoKey key;
    const char* value = nullptr;
    signed char is_true = -1;  // -1: not worked out yet
    bool has_number = false;
    double number = 0;
};

// Where the last synthesised vdomain line was found, so that reading lines
// 0, 1, 2, ... resumes instead of walking from block 1 each time.
struct VdomMemo {
    bool valid = false;
    int n = 0;      // line number asked for
    int block = 1;  // block holding it
    int base = 0;   // number of the block's first line
};

struct Store {
    bool allocated = false;
    std::vector<BlockLists> val;  // rows 0 to 419
    int did = 0;                  // current block
    int next_did = 1;             // next free block number
    int room = kRoomStep;         // blocks each value array has room for
    std::string gathered;
    qnc_msgfn on_error = nullptr;
    qnc_msgfn on_info = nullptr;
    qnc_msgfn on_debug = nullptr;

    // Remembered answers, dropped on every change (gen moves on).
    unsigned gen = 1;
    std::array<CountMemo, INI_NROWS> counts{};
    std::array<ListMemo, INI_NROWS> lists{};
    std::array<FirstMemo, INI_NROWS> firsts{};
    VdomMemo vdom;
    bool vdom_count_valid = false;
    int vdom_count = 0;

    // Static results of the getters that cannot point into the store.
    std::string ini_get_buf;
    std::string vdom_line;
};

#if defined(__clang__)
// clang 14 over libstdc++ 12 cannot make std::string in a constant
// expression: there the store is made on first use.
Store& st() {
    static Store s;
    return s;
}
#else
// Made before any code runs (no start-up order to get wrong), so that
// the getters reach it without a guard.
constinit Store g_store{};

Store& st() { return g_store; }
#endif

bool valid_setting(int id) { return id >= 0 && id <= kLastSetting; }

bool current(const MemoKey& k) { return k.gen == st().gen && k.did == st().did; }
void make_current(MemoKey& k) { k = MemoKey{st().did, st().gen}; }

const ValueList* list_of(int id, int did) {
    Store& s = st();
    if (!s.allocated || !valid_setting(id)) return nullptr;
    const BlockLists& bl = s.val[id];
    if (did < 0 || static_cast<size_t>(did) >= bl.size()) return nullptr;
    const ValueList* l = bl[did].get();
    return (l && !l->empty()) ? l : nullptr;
}

// The list getn reads: the current block's, else the global one.
const ValueList* used_list(int id) {
    const ValueList* l = list_of(id, st().did);
    if (!l && st().did != 0) l = list_of(id, 0);
    return l;
}

ValueList& writable_list(int id, int did) {
    BlockLists& bl = st().val[id];
    if (static_cast<size_t>(did) >= bl.size()) bl.resize(did + 1);
    if (!bl[did]) bl[did] = std::make_unique<ValueList>();
    return *bl[did];
}

std::string cut_line(const std::string& text, size_t max) {
    std::string out = text.substr(0, max);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

// Runs of blanks and tabs become one blank, unless the setting keeps them.
std::string collapse(const char* text, bool keep) {
    if (keep) return text;
    std::string out;
    bool in_run = false;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out += *p;
            in_run = false;
        }
    }
    return out;
}

// The integer test of F_INT settings: the number read from the start of the
// text, written in decimal, must occur in the text.
bool int_ok(const std::string& v, int& n) {
    n = conf::int_of(v.c_str());
    return v.find(std::to_string(n)) != std::string::npos;
}

// --- synthesised vdomain lines -----------------------------------------

struct VdomBlock {
    const std::string* prefix = nullptr;
    const std::string* suffix = nullptr;
    const std::string* to_ip = nullptr;
    const std::string* drop = nullptr;
    const std::string* domain = nullptr;
    const ValueList* aliases = nullptr;
    int per_name = 0;  // lines per name: suffix and/or a differing to_ip
    int names = 0;     // the domain and its aliases
};

[[noreturn]] void malformed_vdomain() {
    static const char text[] = "Malformed VDOMAIN block within quarn.conf";
    message(Level::Serious, "%s", text);
    // The server has no callbacks installed and is about to end: say why
    // where an administrator running it by hand can see it.
    fprintf(stderr, "%s\n", text);
    exit(1);
}

// False at the first block without a domain, where the lines end.
bool vdom_block(int b, VdomBlock& vb) {
    vb.domain = conf::block_first(D_DOMAIN, b);
    if (!vb.domain) return false;
    vb.prefix = conf::block_first(D_PREFIX, b);
    vb.suffix = conf::block_first(D_SUFFIX, b);
    vb.to_ip = conf::block_first(D_TO_IP, b);
    vb.drop = conf::block_first(M_DROP_PATH, b);
    vb.aliases = list_of(D_ALIAS, b);
    vb.per_name =
        (vb.suffix ? 1 : 0) + ((vb.to_ip && (!vb.suffix || *vb.to_ip != *vb.suffix)) ? 1 : 0);
    if (vb.per_name == 0) malformed_vdomain();
    vb.names = 1 + (vb.aliases ? static_cast<int>(vb.aliases->size()) : 0);
    return true;
}

int vdom_count() {
    Store& s = st();
    if (s.vdom_count_valid) return s.vdom_count;
    int total = 0;
    VdomBlock vb;
    for (int b = 1; b < s.room && vdom_block(b, vb); ++b) total += vb.per_name * vb.names;
    s.vdom_count = total;
    s.vdom_count_valid = true;
    return total;
}

const char* vdom_getn(int n) {
    Store& s = st();
    if (n < 0) return nullptr;
    int b = 1, base = 0;
    if (s.vdom.valid && n >= s.vdom.n) {
        b = s.vdom.block;
        base = s.vdom.base;
    }
    VdomBlock vb;
    for (; b < s.room && vdom_block(b, vb); ++b) {
        int lines = vb.per_name * vb.names;
        if (n < base + lines) {
            s.vdom = VdomMemo{true, n, b, base};
            if (!vb.prefix) return nullptr;
            int k = n - base;
            int name_i = k / vb.per_name;
            bool suffix_line = (k % vb.per_name == 0) && vb.suffix;
            const std::string& name = name_i == 0 ? *vb.domain : *(*vb.aliases)[name_i - 1];
            const std::string& where = suffix_line ? *vb.suffix : *vb.to_ip;
            s.vdom_line = *vb.prefix + " " + where + " " + name + " ";
            if (vb.drop) s.vdom_line += *vb.drop;
            return s.vdom_line.c_str();
        }
        base += lines;
    }
    return nullptr;
}

int count_why(int id, const char** word) {
    Store& s = st();
    if (!valid_setting(id)) {
        *word = "one";
        return 0;
    }
    if (!s.allocated) {
        *word = "!VAL";
        return 0;
    }
    if (id == M_VDOMAIN) {
        *word = "vdomain";
        return vdom_count();
    }
    CountMemo& m = s.counts[id];
    if (current(m.key)) {
        *word = "xn and last did";
        return m.count;
    }
    const ValueList* own = list_of(id, s.did);
    int count;
    if (!own && ini[id].dflt) {
        *word = "this bit";
        count = 1;
    } else {
        *word = "real value of i";
        count = own ? static_cast<int>(own->size()) : 0;
    }
    make_current(m.key);
    m.count = count;
    return count;
}

int clamp_number(double v, const char* who, int id) {
    if (!valid_setting(id)) return -1;
    if (std::isnan(v)) return 0;
    if (v > static_cast<double>(INT_MAX)) {
        message(Level::Error, "%s: value overflow returned %d instead of %f", who, INT_MAX, v);
        return INT_MAX;
    }
    if (v < static_cast<double>(INT_MIN)) {
        message(Level::Error, "%s: value overflow returned %d instead of %f", who, INT_MIN, v);
        return INT_MIN;
    }
    return static_cast<int>(v);
}

template <typename Equal>
int find_block(int id, const char* text, Equal equal) {
    Store& s = st();
    if (!s.allocated || !valid_setting(id) || !text) return 0;
    const BlockLists& bl = s.val[id];
    for (size_t b = 1; b < bl.size(); ++b) {
        if (!bl[b]) continue;
        for (const auto& v : *bl[b])
            if (equal(*v)) return static_cast<int>(b);
    }
    return 0;
}

}  // namespace

// --- unit internals shared with the reader -------------------------------

namespace conf {

void message(Level level, const char* fmt, ...) {
    Store& s = st();
    try {
        va_list ap;
        va_start(ap, fmt);
        std::string text = vstrprintf(fmt, ap);
        va_end(ap);
        if (level == Level::Serious) s.gathered += cut_line(text, kGatheredCut);
        qnc_msgfn fn = (level == Level::Serious || level == Level::Error) ? s.on_error
                       : level == Level::Info                             ? s.on_info
                                                                          : s.on_debug;
        if (fn) fn(cut_line(text, kCallbackCut).c_str());
    } catch (const std::bad_alloc&) {
        // Nothing sensible is left to report with.
    }
}

bool ensure_arrays() {
    Store& s = st();
    if (s.allocated) return true;
    try {
        std::vector<BlockLists> val(kLastSetting + 1);
        for (BlockLists& bl : val) bl.resize(s.room);
        s.val = std::move(val);
    } catch (const std::bad_alloc&) {
        s.val.clear();
        message(Level::Serious, "ini_val_arrays: Can't allocate %d bytes for val array aborting",
                static_cast<int>(s.room * sizeof(void*)));
        return false;
    }
    s.allocated = true;
    forget();
    return true;
}

int new_block() {
    Store& s = st();
    if (!ensure_arrays()) return 0;
    int b = s.next_did;
    if (b >= s.room) {
        int room = s.room;
        while (b >= room) room += kRoomStep;
        try {
            for (BlockLists& bl : s.val)
                if (bl.size() < static_cast<size_t>(room)) bl.resize(room);
        } catch (const std::bad_alloc&) {
            message(Level::Serious,
                    "grow_val_arrays: Can't allocate %d bytes for val array aborting",
                    static_cast<int>(room * sizeof(void*)));
            return 0;
        }
        s.room = room;
    }
    s.next_did = b + 1;
    forget();
    return b;
}

int next_block() { return st().next_did; }

const std::string* block_first(int id, int did) {
    const ValueList* l = list_of(id, did);
    return l ? (*l)[0].get() : nullptr;
}

int put_first(int id, const char* text, Level notint_level) {
    Store& s = st();
    if (!valid_setting(id)) return QNC_BADID;
    if (!ensure_arrays()) return QNC_BADID;
    uint32_t flags = ini[id].flags;
    try {
        std::string v = collapse(text ? text : "", flags & F_KEEPBLANKS);
        if ((flags & F_DIR) && !v.empty() && v.back() != '/' && v.back() != '\\') v += '/';
        int n;
        if ((flags & F_INT) && !int_ok(v, n)) {
            // Refused: the previous value (or none) stays.
            message(notint_level, "qnc_put: F_INT value too large %s becomes %d\n", v.c_str(), n);
            return QNC_NOTINT;
        }
        ValueList& l = writable_list(id, s.did);
        if (l.empty())
            l.push_back(std::make_unique<std::string>(std::move(v)));
        else
            l[0] = std::make_unique<std::string>(std::move(v));
    } catch (const std::bad_alloc&) {
        message(Level::Error, "qnc_put: no memory for strdup");
        return QNC_NOMEM;
    }
    forget();
    return QNC_OK;
}

void forget() {
    Store& s = st();
    if (++s.gen == 0) {
        // Wrapped: no remembered answer may look current again.
        for (CountMemo& m : s.counts) m.key = MemoKey{};
        for (ListMemo& m : s.lists) m.key = MemoKey{};
        for (FirstMemo& m : s.firsts) m.key = MemoKey{};
        s.gen = 1;
    }
    s.vdom.valid = false;
    s.vdom_count_valid = false;
}

void reset_store() {
    qnc_clear();
    Store& s = st();
    s.room = kRoomStep;
    s.on_error = s.on_info = s.on_debug = nullptr;
}

int int_of(const char* text) {
    const char* p = text ? text : "";
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace conf

// --- getters -------------------------------------------------------------

namespace {

const char* lookup_value(int id, int n) {
    const ValueList* l = used_list(id);
    if (!l) return n == 0 ? ini[id].dflt : nullptr;
    if (n < 0 || static_cast<size_t>(n) >= l->size()) return nullptr;
    return (*l)[n]->c_str();
}

// The remembered first value of a setting that has value lists, looked up
// when the store or the current block changed since.  The vdomain lines
// are made in a buffer that the next line overwrites: never remembered.
FirstMemo* first_memo(int id) {
    Store& s = st();
    if (!s.allocated || !valid_setting(id) || id == M_VDOMAIN || id >= C_LAST) return nullptr;
    FirstMemo& m = s.firsts[id];
    if (!current(m.key)) {
        m = FirstMemo{};
        m.value = lookup_value(id, 0);
        make_current(m.key);
    }
    return &m;
}

double parse_number(int id, const char* p);

}  // namespace

const char* qnc_getn(int id, int n) {
    Store& s = st();
    // A bad id or an empty store answers the empty text for the first value
    // and nothing after it, so that walks "until no value" end.
    if (id < 0 || id > C_LAST || !s.allocated || id == C_LAST) return n == 0 ? "" : nullptr;
    if (id == M_VDOMAIN) return vdom_getn(n);
    if (n == 0)
        if (const FirstMemo* m = first_memo(id)) return m->value;
    const ValueList* l = used_list(id);
    if (!l) return n == 0 ? ini[id].dflt : nullptr;
    if (n < 0 || static_cast<size_t>(n) >= l->size()) return nullptr;
    return (*l)[n]->c_str();
}

const char* qnc_sgetn(int id, int n) {
    const char* v = qnc_getn(id, n);
    return v ? v : "";
}

const char* qnc_get(int id) { return qnc_sgetn(id, 0); }

const char* ini_get(int id) {
    Store& s = st();
    if (valid_setting(id) && (ini[id].flags & F_DIR)) {
        if (const std::string* own = conf::block_first(id, s.did)) {
            s.ini_get_buf = *own;  // held whole: a cut directory would name another one
            if (!s.ini_get_buf.empty() &&
                (s.ini_get_buf.back() == '/' || s.ini_get_buf.back() == '\\'))
                s.ini_get_buf.pop_back();
            return s.ini_get_buf.c_str();
        }
    }
    return qnc_get(id);
}

const char* qnc_get_nodefault(int id) {
    const std::string* v = conf::block_first(id, st().did);
    return v ? v->c_str() : nullptr;
}

int qnc_true(int id) {
    if (!valid_setting(id)) return 0;
    FirstMemo* m = first_memo(id);
    if (!m) return strcmpnc(qnc_get(id), "true") == 0 ? 1 : 0;
    if (m->is_true < 0) m->is_true = strcmpnc(m->value ? m->value : "", "true") == 0 ? 1 : 0;
    return m->is_true;
}

int qnc_n(int id) {
    const char* word;
    return count_why(id, &word);
}

int qnc_why(int id, std::string& word) {
    const char* w;
    int n = count_why(id, &w);
    word = w;
    return n;
}

const char* qnc_get_list(int id) {
    Store& s = st();
    if (!valid_setting(id)) {
        message(Level::Error, "qnc_get_list: Invalid id passed %d", id);
        return "";
    }
    if (!(ini[id].flags & F_MULTI))
        message(Level::Error, "qnc_get_list: Not F_MULTI %s", ini[id].name);
    if (!(ini[id].flags & F_COMMA_SEP))
        message(Level::Error, "qnc_get_list: Not F_COMMA_SEP %s", ini[id].name);
    ListMemo& m = s.lists[id];
    if (current(m.key)) return m.text.c_str();
    m.text.clear();
    if (s.allocated) {
        // Whole values only: a value cut in the middle would be a different
        // pattern, so joining stops before a value that does not fit.
        int limit = id == M_VDOMAIN ? qnc_n(id) : INT_MAX;
        bool first = true;
        for (int i = 0; i < limit; ++i) {
            const char* v = qnc_getn(id, i);
            if (!v) {
                if (id == M_VDOMAIN) continue;
                break;
            }
            size_t add = strlen(v) + (first ? 0 : 1);
            if (m.text.size() + add > kListBuf - 1) {
                message(Level::Error, "qnc_get_list: list of %s cut at %d characters", ini[id].name,
                        static_cast<int>(m.text.size()));
                break;
            }
            if (!first) m.text += ',';
            m.text += v;
            first = false;
        }
    }
    if (m.text.empty()) message(Level::Debug, "qnc_get_list: returned empty list");
    make_current(m.key);
    return m.text.c_str();
}

namespace {

double parse_number(int id, const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && strchr("0123456789.-+", *p)) ++p;
    std::string number(start, p);
    while (*p == ' ' || *p == '\t') ++p;
    double v = number.empty() ? 0.0 : strtod(number.c_str(), nullptr);
    switch (*p) {
        case 'k':
        case 'K':
            return v * 1000.0;
        case 'm':
        case 'M':
            return v * 1000000.0;
        case 'b':
        case 'B':
            return v;
        default:
            break;
    }
    if (valid_setting(id)) {
        if (ini[id].flags & F_THOUSANDS) return v * 1000.0;
        if (ini[id].flags & F_MILLIONS) return v * 1000000.0;
    }
    return v;
}

}  // namespace

double qnc_nget(int id) {
    FirstMemo* m = first_memo(id);
    if (!m) return parse_number(id, qnc_get(id));
    if (!m->has_number) {
        m->number = parse_number(id, m->value ? m->value : "");
        m->has_number = true;
    }
    return m->number;
}

int qnc_bget(int id) { return clamp_number(qnc_nget(id), "qnc_bget", id); }
int qnc_kget(int id) { return clamp_number(qnc_nget(id) / 1000.0, "qnc_kget", id); }
int qnc_mget(int id) { return clamp_number(qnc_nget(id) / 1000000.0, "qnc_mget", id); }

// --- domain blocks -------------------------------------------------------

int qnc_set_did(int d) {
    Store& s = st();
    if (d < 0 || d >= s.room) {
        s.did = 0;
        return 0;
    }
    s.did = d;
    return 1;
}

int qnc_get_did() { return st().did; }

void qnc_set_domain(const char* name) {
    Store& s = st();
    s.did = 0;
    if (!name) return;
    for (int b = 1; b < s.room; ++b) {
        const std::string* d = conf::block_first(D_DOMAIN, b);
        if (d && *d == name) {
            s.did = b;
            return;
        }
    }
}

int qnc_find_did(int id, const char* text) {
    if (!text || !*text) return 0;
    return find_block(id, text, [text](const std::string& v) { return v == text; });
}

int qnc_findnc_did(int id, const char* text) {
    if (!text || !*text) return 0;
    return find_block(id, text,
                      [text](const std::string& v) { return strcmpnc(v.c_str(), text) == 0; });
}

int qnc_match_did(int id, const char* text) {
    return find_block(id, text ? text : "", [text](const std::string& v) {
        return conf::match_wild(v.c_str(), text) != 0;
    });
}

// --- rows ----------------------------------------------------------------

int qnc_find(const char* name) {
    if (!name) return -1;
    for (int i = 0; i <= kLastSetting; ++i)
        if (ini[i].name && strcmp(ini[i].name, name) == 0) return i;
    for (int i = 0; syn[i].name; ++i)
        if (strcmp(syn[i].name, name) == 0) return syn[i].id;
    return -1;
}

const char* qnc_name(int id) { return valid_setting(id) ? ini[id].name : ""; }

const char* qnc_default(int id) { return (valid_setting(id) && ini[id].dflt) ? ini[id].dflt : ""; }

int qnc_fallback(int id) { return valid_setting(id) ? ini[id].fid : 0; }

long qnc_flags(int id) { return valid_setting(id) ? static_cast<long>(ini[id].flags) : -1; }

const char* qnc_help(int id) {
    if (!valid_setting(id)) return "";
    if (ini[id].flags & F_INTERNAL) return "brindle-internal";
    return ini[id].help ? ini[id].help : "";
}

// --- store operations ----------------------------------------------------

int qnc_put(int id, const char* text) { return conf::put_first(id, text, Level::Error); }

int qnc_putn(int id, const char* text) {
    Store& s = st();
    if (!valid_setting(id)) return QNC_BADID;
    if (!conf::ensure_arrays()) return QNC_NOMEM;
    uint32_t flags = ini[id].flags;
    try {
        std::string v = collapse(text ? text : "", flags & F_KEEPBLANKS);
        if ((flags & F_DIR) && !v.empty() && v.back() != '/') v += '/';
        int n;
        if ((flags & F_INT) && !int_ok(v, n)) {
            message(Level::Serious, "qnc_put: F_INT value too large %s becomes %d\n", v.c_str(), n);
            return QNC_NOTINT;
        }
        if (flags & F_UNIQUE) {
            std::string word = v.substr(0, std::min(v.find_first_of(" \t\r"), kUniqueWordMax));
            if (const ValueList* own = list_of(id, s.did)) {
                for (const auto& have : *own) {
                    if (have->compare(0, word.size(), word) == 0) {
                        message(Level::Serious,
                                "qnc_put: %s F_UNIQUE duplicate value ignored {%s} matches {%s}",
                                ini[id].name, word.c_str(), have->c_str());
                        return QNC_DUPLICATE;
                    }
                }
            }
        }
        writable_list(id, s.did).push_back(std::make_unique<std::string>(std::move(v)));
    } catch (const std::bad_alloc&) {
        message(Level::Serious, "qnc_put: no memory for malloc");
        return QNC_NOMEM;
    }
    conf::forget();
    return QNC_OK;
}

int qnc_remove(int id) {
    Store& s = st();
    if (!valid_setting(id)) {
        message(Level::Error, "qnc_remove: invalid index = %d", id);
        return -1;
    }
    if (s.allocated) {
        BlockLists& bl = s.val[id];
        for (size_t b = 1; b < bl.size(); ++b) bl[b].reset();
        if (!bl.empty()) bl[0].reset();
    }
    conf::forget();
    return 0;
}

int qnc_removen(int id, int n) {
    Store& s = st();
    if (!valid_setting(id)) {
        message(Level::Error, "qnc_removen: invalid index = %d", id);
        return -1;
    }
    if (!s.allocated || static_cast<size_t>(s.did) >= s.val[id].size() || !s.val[id][s.did] ||
        s.val[id][s.did]->empty())
        return 0;
    ValueList& l = *s.val[id][s.did];
    if (n < 0 || static_cast<size_t>(n) >= l.size()) return 1;
    l.erase(l.begin() + n);
    conf::forget();
    return 0;
}

void qnc_clear() {
    Store& s = st();
    s.val.clear();
    s.val.shrink_to_fit();
    s.allocated = false;
    s.gathered.clear();
    s.next_did = 1;
    s.did = 0;
    conf::forget();
}

const char* qnc_serrors() { return st().gathered.c_str(); }

int qnc_read_keep(const char* path) {
    Store& s = st();
    // The values of the last good read wait here while the file is read
    // anew; a read that fails puts them back whole.
    struct Kept {
        bool allocated;
        std::vector<BlockLists> val;
        int did, next_did, room;
    } kept{s.allocated, std::move(s.val), s.did, s.next_did, s.room};
    s.val.clear();
    s.allocated = false;
    s.next_did = 1;
    s.did = 0;
    conf::forget();
    const int rc = qnc_read(path);
    if (rc != 0) {
        s.val = std::move(kept.val);
        s.allocated = kept.allocated;
        s.did = kept.did;
        s.next_did = kept.next_did;
        s.room = kept.room;
        conf::forget();
    }
    return rc;
}

void qnc_emsg(qnc_msgfn error, qnc_msgfn info, qnc_msgfn debug) {
    Store& s = st();
    s.on_error = error;
    s.on_info = info;
    s.on_debug = debug;
}

}  // namespace qn
