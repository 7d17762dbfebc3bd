// auth.cpp - the POP side's password methods and the login cache.
#include "store/auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <string_view>
#include <vector>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "store/idxfile.h"
#include "store/storelog.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace store {

namespace {

// The position in this table is the method's id, which get_auth_id returns and get_auth_name
// takes, so reordering the names changes what an id means.
const char* const kMethods[kAuthMethods] = {"brindle", "kerberos", "unix_user", "nt_user",
                                            "external"};

// find_vline adds two bytes to this, for the line feed and the terminator, so fgets can take 999
// characters and the line feed in one read.
constexpr std::size_t kPwLineMax = 999;

struct CacheEntry {
    std::string user;
    qn::Md5Digest digest{};
    std::string home;
    int uid = -1;
    int gid = -1;
};

struct AuthState {
    std::array<std::forward_list<CacheEntry>, kAuthBuckets> buckets;
    int count = 0;
    int next_evict = 1;
    std::string key;  // drawn on first use
};

AuthState& st() {
    static AuthState s;
    return s;
}

// Draws the key on the first call and keeps it for later ones. digest_of uses it both for storing
// and for comparing, so a key that changed under a filled cache would leave its entries
// unmatchable.
const std::string& cache_key() {
    AuthState& s = st();
    if (s.key.empty()) {
        std::array<char, 32> k{};
        if (getrandom(k.data(), k.size(), 0) != static_cast<ssize_t>(k.size())) {
            // No randomness to be had: a key nobody outside the process can know
            // in advance is still better than none.
            long long sec = 0;
            long usec = 0;
            qn::clock_read(sec, usec);
            std::snprintf(k.data(), k.size(), "%lld.%ld.%d.%p", sec, usec,
                          static_cast<int>(getpid()), static_cast<void*>(&s));
        }
        // The length is passed because the random bytes may hold zeros, which would otherwise end
        // the key early.
        s.key.assign(k.data(), k.size());
    }
    return s.key;
}

qn::Md5Digest digest_of(const char* password) {
    return qn::md5_keyed(password ? password : "", cache_key());
}

// Adds up the bytes of the name as signed values, so bytes above 127 count as negative and the
// remainder can be negative too; adding kAuthBuckets brings it back into 0 to 999. "bob" gives 98
// + 111 + 98 = 307, and a sum of -148 gives bucket 852.
int bucket_of(const std::string& user) {
    int sum = 0;
    for (char c : user) sum += static_cast<signed char>(c);
    sum %= kAuthBuckets;
    return sum < 0 ? sum + kAuthBuckets : sum;
}

// Gathers the differences of all bytes and tests once at the end, so the time taken does not show
// where two digests first differ.
bool digest_equal(const qn::Md5Digest& a, const qn::Md5Digest& b) {
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

void cache_drop(const std::string& user) {
    AuthState& s = st();
    auto& b = s.buckets[static_cast<std::size_t>(bucket_of(user))];
    const auto before = std::distance(b.begin(), b.end());
    b.remove_if([&user](const CacheEntry& e) { return e.user == user; });
    s.count -= static_cast<int>(before - std::distance(b.begin(), b.end()));
}

// Stores an accepted login. An entry the user already has is changed in place, so a user has at
// most one and the count stays the same.
void cache_add(const std::string& user, const char* password, const std::string& home, int uid,
               int gid) {
    AuthState& s = st();
    auto& b = s.buckets[static_cast<std::size_t>(bucket_of(user))];
    for (CacheEntry& e : b)
        if (e.user == user) {
            e.digest = digest_of(password);
            e.home = home;
            e.uid = uid;
            e.gid = gid;
            return;
        }
    b.push_front(CacheEntry{user, digest_of(password), home, uid, gid});
    ++s.count;
    // Whole buckets are emptied, starting at next_evict, until at most kAuthCacheMax entries
    // remain. The bucket just added to can be the one emptied, which costs that user a real check
    // next time.
    while (s.count > kAuthCacheMax) {
        auto& victim = s.buckets[static_cast<std::size_t>(s.next_evict)];
        s.count -= static_cast<int>(std::distance(victim.begin(), victim.end()));
        victim.clear();
        s.next_evict = (s.next_evict + 1) % kAuthBuckets;
    }
}

// crypt() of password with the stored hash as salt equals the hash.
bool crypt_ok(const char* password, const std::string& hash) {
    struct crypt_data cd;
    // crypt_r needs its work area zeroed before the first use.
    std::memset(&cd, 0, sizeof cd);
    const char* c = crypt_r(password ? password : "", hash.c_str(), &cd);
    // Some crypt libraries report failure by a string beginning with '*' instead of a null
    // pointer; neither counts as a match.
    if (!c || c[0] == '*') return false;
    const std::size_t n = std::strlen(c);
    if (n != hash.size()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < n; ++i) d |= static_cast<unsigned char>(c[i] ^ hash[i]);
    return d == 0;
}

// One line of a domain password file split into its seven fields; false for
// a line with fewer fields or without its line feed.
bool split_pwline(const char* line, vpasswd& out) {
    std::string_view l(line);
    if (l.empty() || l.back() != '\n') return false;
    l.remove_suffix(1);
    std::string f[7];
    // The first six fields end at a colon and the seventh takes the rest, further colons included:
    // "joe:H:5:6:Joe:/m/joe:a:b" gives pw_uid 5 and pw_shell "a:b".
    for (int i = 0; i < 7; ++i) {
        const std::size_t c = l.find(':');
        if (i < 6 && c == std::string_view::npos) return false;
        f[i] = std::string(l.substr(0, i < 6 ? c : l.size()));
        l = i < 6 ? l.substr(c + 1) : std::string_view();
    }
    out.pw_name = f[0];
    out.pw_passwd = f[1];
    out.pw_uid = std::atoi(f[2].c_str());
    out.pw_gid = std::atoi(f[3].c_str());
    out.pw_gecos = f[4];
    out.pw_dir = f[5];
    out.pw_shell = f[6];
    return true;
}

// The line of local in the domain password file path, with uid and gid
// from the file's owner (or the forced ones).  0 no such line, 1 found, -1
// the file cannot be opened.
int find_vline(const std::string& path, const std::string& local, vpasswd& out, bool first) {
    File f = open_read(path);
    if (!f) {
        filemsg("Could not open (%s) (%s)", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) return -1;
    char line[kPwLineMax + 2];
    while (std::fgets(line, sizeof line, f.get())) {
        vpasswd v;
        // Lines that do not split are passed over, and the name must match exactly, letter case
        // included; the first such line wins.
        if (!split_pwline(line, v) || v.pw_name != local) continue;
        // Overrides the ids split_pwline read from the line. The forced settings below replace
        // each one separately, so a forced uid alone leaves the file's group in place.
        v.pw_uid = static_cast<int>(st.st_uid);
        v.pw_gid = static_cast<int>(st.st_gid);
        if (!first)
            log_debug("umowner2 using uid gid %d %d %s\n", v.pw_uid, v.pw_gid, path.c_str());
        const char* fu = qn::qnc_get(qn::M_FORCE_UID);
        const char* fg = qn::qnc_get(qn::M_FORCE_GID);
        if (fu && *fu) {
            v.pw_uid = std::atoi(fu);
            log_info(first ? "V2umowner: Force uid %d\n" : "Vumowner: Force uid %d\n", v.pw_uid);
        }
        if (fg && *fg) {
            v.pw_gid = std::atoi(fg);
            log_info(first ? "V2umowner: Force gid %d\n" : "Vumowner: Force gid %d\n", v.pw_gid);
        }
        out = std::move(v);
        return 1;
    }
    return 0;
}

// The domain password file of a stored name and its local part, or false.
bool vdomain_file(const std::string& user, std::string& path, std::string& local) {
    const std::string domain = get_vdn_dom(user, local);
    if (domain.empty()) return false;
    path = vpath_get(domain);
    return !path.empty();
}

}  // namespace

int get_auth_id(std::string& name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int i = 0; i < kAuthMethods; ++i)
        if (name == kMethods[i]) return i;
    return -1;
}

const char* get_auth_name(int id) {
    if (id < 0 || id >= kAuthMethods) return "";
    return kMethods[id];
}

int auth_method_id() {
    // The setting is copied because get_auth_id changes its argument.
    std::string m = qn::qnc_get(qn::M_AUTHENT_METHOD);
    return get_auth_id(m);
}

int max_auth() {
    const int n = std::atoi(qn::qnc_get(qn::M_AUTHENT_NUMBER));
    return n > kAuthMax ? kAuthMax : n;
}

int checkup(const char* user, const char* password) {
    const std::string word = qn::qnc_get(qn::C_BUILTIN_AUTH_WORD);
    // An empty word has to stop here: comparing zero characters below would accept any user name
    // together with an empty password.
    if (word.empty() || !user || !password) return 0;
    if (std::strncmp(user, word.c_str(), word.size()) != 0) return 0;
    return word == password;
}

int auth_lookup(const char*, const char*) { return 0; }

// A name with a domain password file is decided by that file: when it cannot be opened or has no
// such line the answer is 0, without a try at the system accounts. Other names are looked up in
// the system's database.
int auth_user_apop(const char* user, const char* password, std::string& home, int& uid, int& gid) {
    const std::string u = user ? user : "";
    std::string path, local;
    if (vdomain_file(u, path, local)) {
        vpasswd v;
        const int found = find_vline(path, local, v, true);
        if (found < 0) return 0;
        if (found == 0) {
            log_info("User (%s) not found in password file (%s)", local.c_str(), path.c_str());
            return 0;
        }
        if (v.pw_passwd.empty()) {
            log_info("POP does not allow accounts without passwords");
            return 0;
        }
        if (!crypt_ok(password, v.pw_passwd)) {
            log_info("VPassword failed for user (%s) \n", u.c_str());
            return 0;
        }
        uid = v.pw_uid;
        gid = v.pw_gid;
        return 1;
    }
    struct passwd pwbuf;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    // The strings pw points to lie in buf, so buf must outlive their last use. A lookup that fails
    // and one that finds nobody are both refused.
    if (getpwnam_r(u.c_str(), &pwbuf, buf.data(), buf.size(), &pw) != 0 || !pw) {
        log_info("Account doesn't exist (%s)", u.c_str());
        return 0;
    }
    if (!pw->pw_passwd) {
        log_info("User %s QUARNBOX does not allow accounts without passwords", u.c_str());
        return 0;
    }
    // These are written before the password is checked, so a caller may use them only when 1 is
    // returned.
    home = std::string(pw->pw_dir ? pw->pw_dir : "").substr(0, kHomeMax);
    uid = static_cast<int>(pw->pw_uid);
    gid = static_cast<int>(pw->pw_gid);
    std::string hash = pw->pw_passwd;
    // "x" is the usual mark for a hash kept in the shadow file. The hash is cleared first, so a
    // failed shadow lookup ends at the empty test below.
    if (hash == "x") {
        // The hash lives in the shadow file on this system.
        struct spwd spbuf;
        struct spwd* sp = nullptr;
        std::vector<char> sbuf(16384);
        hash.clear();
        if (getspnam_r(u.c_str(), &spbuf, sbuf.data(), sbuf.size(), &sp) == 0 && sp && sp->sp_pwdp)
            hash = sp->sp_pwdp;
    }
    if (hash.empty()) {
        log_info("POP does not allow accounts without passwords");
        return 0;
    }
    if (!crypt_ok(password, hash)) {
        log_info("Password failed for user (%s) \n", u.c_str());
        return 0;
    }
    return 1;
}

// Answers from the cache when user and digest both match, without reading the password files. A
// different digest is not yet a refusal: the real check decides, so a new password is accepted at
// once and replaces the old digest.
int auth_user(const char* user, const char* password, std::string& home, int& uid, int& gid) {
    const std::string u = user ? user : "";
    AuthState& s = st();
    const qn::Md5Digest d = digest_of(password);
    for (const CacheEntry& e : s.buckets[static_cast<std::size_t>(bucket_of(u))])
        if (e.user == u && digest_equal(e.digest, d)) {
            home = e.home;
            uid = e.uid;
            gid = e.gid;
            return 1;
        }
    if (!auth_user_apop(user, password, home, uid, gid)) {
        cache_drop(u);
        return 0;
    }
    cache_add(u, password, home, uid, gid);
    return 1;
}

// Like auth_user_apop, this does not go on to the system's accounts when a domain file lacks the
// user. The entry in out is written only when true is returned.
bool vgetpwnam(const std::string& user, vpasswd& out) {
    std::string path, local;
    if (vdomain_file(user, path, local)) {
        const int found = find_vline(path, local, out, false);
        if (found <= 0) {
            log_info("User (%s) not found in password file2 (%s)", local.c_str(), path.c_str());
            return false;
        }
        return true;
    }
    struct passwd pwbuf;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pwbuf, buf.data(), buf.size(), &pw) != 0 || !pw) return false;
    out.pw_name = pw->pw_name ? pw->pw_name : "";
    out.pw_passwd = pw->pw_passwd ? pw->pw_passwd : "";
    out.pw_gecos = pw->pw_gecos ? pw->pw_gecos : "";
    out.pw_dir = pw->pw_dir ? pw->pw_dir : "";
    out.pw_shell = pw->pw_shell ? pw->pw_shell : "";
    out.pw_uid = static_cast<int>(pw->pw_uid);
    out.pw_gid = static_cast<int>(pw->pw_gid);
    return true;
}

void auth_user_cache_free() {
    AuthState& s = st();
    for (auto& b : s.buckets) b.clear();
    s.count = 0;
}

int auth_cache_count() { return st().count; }

bool auth_cache_has(const std::string& user) {
    for (const CacheEntry& e : st().buckets[static_cast<std::size_t>(bucket_of(user))])
        if (e.user == user) return true;
    return false;
}

// The entries go together with the key, because digests made under the old key could not match
// again; the next cache_key call draws the new one.
void auth_reset_for_test() {
    auth_user_cache_free();
    st().next_evict = 1;
    st().key.clear();
}

}  // namespace store
