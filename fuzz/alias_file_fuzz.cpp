// alias_file_fuzz.cpp - the alias engines' readers of alias files and of
// lists.dat, and their lookups.
//
// The input's first byte picks the engine, which file the rest becomes (the
// global alias file, a domain's alias file, or lists.dat beside a small
// fixed alias file) and the hash level of the list drop files.  After each
// build the names the input seems to define (the text before a ':' of each
// line, the value of each "list" line and its -request address) and a few
// fixed ones are looked up globally, in a domain and in any domain.  An
// answer agrees with the result, stays within its bound and carries no
// control byte but a tab; every address of a list names a file below the
// drop directory through no component that begins with '.', and holds no
// ',', ';' or blank that would split it into two targets; every line of the
// combined copy is "name:targets" ended by CR LF.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/alias_internal.h"
#include "shared/clock.h"
#include "shared/syncpool.h"

namespace {

std::string g_dir;  // the work directory of init_units

std::string path_of(const char* name) { return g_dir + name; }

void write_all(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) fuzzutil::fail("cannot write the input file");
    if (size && fwrite(data, 1, size, f) != size) fuzzutil::fail("short write");
    fclose(f);
}

void remove_files() {
    for (const char* n :
         {"aliases", "dom.aliases", "lists.dat", mta::kAliasCopy, mta::kAliasCopyTmp})
        unlink(path_of(n).c_str());
}

bool clean(const std::string& s) {
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t') return false;
    }
    return true;
}

// The names the input may define.
std::vector<std::string> names_in(const uint8_t* data, size_t size) {
    std::vector<std::string> out = {"postmaster", "POSTMASTER", "listserv", "a"};
    std::string line;
    for (size_t i = 0; i <= size && out.size() < 40; i++) {
        if (i < size && data[i] != '\n') {
            line += static_cast<char>(data[i]);
            continue;
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0 && colon < 200)
            out.push_back(line.substr(0, colon));
        const size_t p = line.find_first_not_of(" \t");
        if (p != std::string::npos && line.compare(p, 5, "list ") == 0) {
            std::string name = line.substr(p + 5, 200);
            name = name.substr(0, name.find('@'));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
            out.push_back(name);
            out.push_back(name + "-request");
        }
        line.clear();
    }
    return out;
}

void check_answer(const std::string& name, const char* domain) {
    std::string n = name, out = "x";
    const int rc = mta::get_alias(n, out, domain);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(rc == (out.empty() ? 0 : 1));
    FUZZ_CHECK(out.size() <= mta::kAliasLineMax + 300);
    FUZZ_CHECK(clean(out));
}

// Every address of every list lands below the drop directory, in a file the
// resolution takes as one target.
void check_lists() {
    FILE* f = fopen(path_of("lists.dat").c_str(), "rb");
    if (!f) return;
    mta::ListsDat l;
    mta::lists_parse(f, "lists.dat", l);
    fclose(f);
    const std::string dir = mta::lists_dropdir(l);
    for (const mta::ListDef& d : l.lists)
        for (const char* suffix : {"", "-request", "-bounce"}) {
            const std::string t = mta::lists_target(dir, d, d.name + suffix);
            if (t.empty()) continue;
            FUZZ_CHECK(t.compare(0, dir.size(), dir) == 0);
            const std::string below = t.substr(dir.size());
            FUZZ_CHECK(!below.empty() && below[0] != '.');
            FUZZ_CHECK(below.find("/.") == std::string::npos);
            FUZZ_CHECK(below.find_first_of(",; \t") == std::string::npos);
            FUZZ_CHECK(clean(below));
        }
}

void check_copy() {
    FILE* f = fopen(path_of(mta::kAliasCopy).c_str(), "rb");
    if (!f) return;  // a build that could not write it knows nothing
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    fclose(f);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = text.substr(start, end - start);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(line.find(':') != std::string::npos && line.find(':') > 0);
        FUZZ_CHECK(line.size() <= mta::kAliasLineMax + 300);
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    g_dir = qn::qnc_get(qn::M_WORK);
    mkdir(path_of("drop").c_str(), 0700);
    atexit([] {
        remove_files();
        rmdir(path_of("drop").c_str());
    });
    qn::clock_set_for_test(1700000000);
    qn::qnc_put(qn::M_SYSADMIN, "admin@mail.example.test");
    qn::qnc_put(qn::M_DROP_PATH, path_of("drop/").c_str());
    qn::qnc_put(qn::I_QUARNCAST_PATH, g_dir.c_str());
    qn::qnc_put(qn::I_QUARNCAST_ROBOT, "listserv");
    qn::qnc_put(qn::M_INVALID_CHARS, ":*?");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    data++;
    size--;
    remove_files();
    const char* fixed = "a: b@x.test\n";
    switch ((flags >> 1) % 3) {
        case 0:
            write_all(path_of("aliases"), data, size);
            break;
        case 1:
            write_all(path_of("aliases"), reinterpret_cast<const uint8_t*>(fixed), strlen(fixed));
            write_all(path_of("dom.aliases"), data, size);
            break;
        default:
            write_all(path_of("aliases"), reinterpret_cast<const uint8_t*>(fixed), strlen(fixed));
            write_all(path_of("lists.dat"), data, size);
            break;
    }
    fuzzutil::setting(qn::M_USE_OLD_ALIAS, flags & 1 ? "false" : "true");
    fuzzutil::setting(qn::M_ALIAS_FILE, path_of("aliases").c_str());
    fuzzutil::setting(qn::M_ALIAS_FILE_DOMAIN,
                      ("*.dom.test " + path_of("dom.aliases") + " suffix").c_str());
    const char level[2] = {static_cast<char>('0' + ((flags >> 3) & 3)), 0};
    fuzzutil::setting(qn::M_HASH_SPOOL, level);

    mta::alias_init(1);
    // The copy's sync comes back as it would to the server's loop, so
    // that the copy takes its place and its descriptor is closed.
    qn::sync_drain(5000);
    if (!(flags & 1)) check_copy();
    if ((flags >> 1) % 3 == 2) check_lists();
    for (const std::string& name : names_in(data, size)) {
        check_answer(name, nullptr);
        check_answer(name, "x.dom.test");
        check_answer(name, "nocare");
    }
    // No file of the work directory is left open.
    FUZZ_CHECK(fuzzutil::open_fds_below(g_dir) == 0);
    return 0;
}
