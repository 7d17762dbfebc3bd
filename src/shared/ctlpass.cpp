// ctlpass.cpp - the hidden administration password and the challenge hash.
//
// The scrambler XORs the password (and its terminator) with a key stream of
// MD5 blocks of the host name and a block counter; the same operation
// reveals it.  The challenge answer is the first 24 bits of HMAC-MD5 of the
// challenge's decimal text under the password.
#include "shared/ctlpass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "shared/codec.h"

namespace qn {

namespace {

// Stores the administration password hidden under the host's name and computes challenge answers
// from a password. Saving appends the terminator, scrambles, writes hexadecimal to a temporary
// file and renames it over the old one; reading undoes these steps in reverse. Both directions
// share one XOR routine, so they must see the same host name, which the override held here
// replaces when it is not empty.
std::string& host_override() {
    static std::string h;
    return h;
}

std::string host_name() {
    if (!host_override().empty()) return host_override();
    char name[256];
    if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    // gethostname may leave a name it had to cut without a terminator.
    name[sizeof name - 1] = 0;
    return name;
}

// XOR of data with the key stream of host.
std::string scramble(std::string_view data, const std::string& host) {
    std::string out(data);
    Md5Digest block{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A new key block starts every 16 bytes: byte 20 is XORed with byte 4 of block 1. Changing
        // the hashed text would make existing files unreadable.
        if (i % kMd5Len == 0) block = md5_digest(host + ":ctlpass:" + std::to_string(i / kMd5Len));
        out[i] = static_cast<char>(out[i] ^ static_cast<char>(block[i % kMd5Len]));
    }
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string path_of(const char* dir) {
    std::string d = dir ? dir : "";
    return d.empty() ? std::string("ctlpass.dat") : d + "/ctlpass.dat";
}

}  // namespace

int get_pass(std::string& pass, const char* dir) {
    const std::string path = path_of(dir);
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return kPassNoFile;
    char line[kPassLineMax + 1];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return kPassUnreadable;
    std::string hidden;
    for (std::size_t i = 0; line[i] && line[i + 1]; i += 2) {
        const int a = hexval(line[i]), b = hexval(line[i + 1]);
        // The line feed, or any other character that is not a lower-case digit, ends the data.
        if (a < 0 || b < 0) break;
        hidden += static_cast<char>(a * 16 + b);
    }
    if (hidden.empty()) return kPassUnreadable;
    std::string plain = scramble(hidden, host_name());
    const std::size_t nul = plain.find('\0');
    if (nul != std::string::npos) plain.erase(nul);
    pass = plain;
    return kPassOk;
}

int save_pass(const char* pass, const char* dir) {
    const std::string path = path_of(dir);
    // The terminator is hidden too, so "secret" gives 7 bytes and 14 digits, and an empty or null
    // password still gives one byte, which get_pass can tell from an empty line.
    const std::string data(pass ? pass : "", pass ? std::strlen(pass) + 1 : 1);
    const std::string hidden = scramble(data, host_name());
    std::string line;
    char hex[3];
    for (char c : hidden) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        line += hex;
    }
    line += '\n';
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kPassNoFile;
    // The mode given to open counts only for a file it creates; a leftover temporary file would
    // keep its own.
    bool ok = fchmod(fd, 0600) == 0;
    // ok stands last so that each call runs even after a failure, and the descriptor is closed in
    // every case.
    ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ok;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return kPassUnreadable;
    }
    // Syncing the directory makes the rename itself last through a crash. A path without a slash
    // means ".", and one directly under the root means "/".
    const std::size_t slash = path.rfind('/');
    const std::string d = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return kPassOk;
}

int lib_hash(const char* password, int challenge) {
    const Md5Digest d = md5_keyed(std::to_string(challenge), password ? password : "");
    // The first byte is the highest: 1, 2, 3 give 65536 + 512 + 3 = 66051.
    return (d[0] << 16) | (d[1] << 8) | d[2];
}

void ctlpass_set_host_for_test(const char* host) { host_override() = host ? host : ""; }

}  // namespace qn
