// mailid.cpp - the identity file /etc/mail_server.id.
//
// Holds the identity table: the name of the settings file under /etc and the
// product wording (name, lower-case name, the maker's addresses), each with a
// default that a line of the identity file replaces.  The file is optional
// and read once per process, by mailid_init at start-up or by the first call
// that needs a value.  Programs compare the name with the product's own
// (mailid_is_product) and use neutral wording and file names when it
// differs.
//
// Every fixed /etc path of the suite is built by mailid_root, which takes the
// directory from the environment variable QUARN_ETC when it is set (else
// the etc of the root prefix QUARN_ROOT), so that tests never read or write
// the machine's /etc.
#include "conf/mailid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/qnconf.h"

namespace qn {
namespace {

constexpr int kEntries = 10;          // indexes 4 to 6 hold no key
constexpr int kLineBuf = 999;         // bytes of one line read at a time
constexpr size_t kWordMax = 199;      // characters kept of a key or a value
constexpr size_t kRootNameMax = 994;  // characters of a name under /etc

struct Entry {
    const char* key;
    const char* dflt;
};

constexpr Entry kTable[kEntries] = {
    {"config", "quarn.conf"},
    {"name", "Quarn"},
    {"name_lower", "quarn"},
    {"url", "http://www.quarn.example/"},
    {nullptr, ""},
    {nullptr, ""},
    {nullptr, ""},
    {"support_url", "http://www.quarn.example/support/"},
    {"support_email", "support@quarn.example"},
    {"updates_url", "http://www.quarn.example/updates/"},
};

struct MailId {
    bool read = false;
    std::string value[kEntries];
    std::string root_buf;
    std::string config_buf;

    MailId() { set_defaults(); }
    void set_defaults() {
        for (int i = 0; i < kEntries; ++i) value[i] = kTable[i].dflt;
    }
};

MailId& mid() {
    static MailId m;
    return m;
}

std::string etc_dir() {
    const char* env = getenv("QUARN_ETC");
    std::string dir = (env && *env) ? env : sys_path("/etc");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The first word of text at or after pos, at most kWordMax characters.
std::string word(const char* text, const char** rest) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    *rest = p;
    return std::string(s, std::min(static_cast<size_t>(p - s), kWordMax));
}

void read_file() {
    MailId& m = mid();
    m.read = true;  // first, so a missing file is not looked for again
    FILE* f = myfopen(mailid_root("mail_server.id"), "r");
    if (!f) return;
    char line[kLineBuf];
    while (fgets(line, sizeof line, f)) {
        const char* rest;
        std::string key = word(line, &rest);
        if (key.empty() || key[0] == '#') continue;
        std::string value = word(rest, &rest);
        if (value.empty()) continue;
        int found = -1;
        for (int i = 0; i < kEntries; ++i)
            if (kTable[i].key && key == kTable[i].key) found = i;
        if (found < 0) {
            printf("Invalid mail_server.id (%s %s)\n", key.c_str(), value.c_str());
            continue;
        }
        m.value[found] = value;
    }
    fclose(f);
}

}  // namespace

std::string sys_root() {
    const char* env = getenv("QUARN_ROOT");
    std::string dir = env ? env : "";
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string sys_path(std::string_view abs) { return sys_root() + std::string(abs); }

int mailid_init() {
    read_file();
    return 1;
}

const char* mailid_config() {
    MailId& m = mid();
    if (!m.read) read_file();
    m.config_buf = etc_dir() + "/" + m.value[MID_CONFIG];
    return m.config_buf.c_str();
}

const char* mailid_get(int index) {
    MailId& m = mid();
    if (index < 0 || index >= kEntries) return "";
    if (!m.read) read_file();
    return m.value[index].c_str();
}

const char* mailid_root(const char* name) {
    MailId& m = mid();
    std::string n = name ? name : "";
    if (n.size() > kRootNameMax) n.resize(kRootNameMax);
    m.root_buf = etc_dir() + "/" + n;
    return m.root_buf.c_str();
}

int mailid_is_product() { return strcmpnc(mailid_get(MID_NAME), "Quarn") == 0 ? 1 : 0; }

void mailid_reset_for_test() {
    MailId& m = mid();
    m.read = false;
    m.set_defaults();
}

}  // namespace qn
