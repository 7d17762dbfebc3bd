// hashdir.cpp - hashed user directories and the file-safe form of user
// names.
//
// The hash name (the user name without its invalid characters and dots,
// ASCII letters lower-cased) picks the hash directories; the encoded name is
// the file name.  Beyond the configured invalid set, '/', NUL and the control
// bytes count as invalid for both, and a leading '.' of the encoded name is
// escaped: a set configured without '/' would otherwise let a name such as
// "../x" climb out of the mail directory, and control bytes in file names end
// up in logs and shells.  Level 1 and level 3 directories are letters and
// digits by construction; level 2 takes characters of the hash name, which
// then hold neither '/' nor '.'.
#include "shared/hashdir.h"

#include <cstdio>

#include "shared/codec.h"
#include "shared/text.h"

namespace qn {

namespace {

bool is_invalid(char c, std::string_view invalid) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return true;
    return invalid.find(ascii_lower(c)) != std::string_view::npos;
}

std::string hash_name(std::string_view user, std::string_view invalid) {
    std::string h;
    for (char c : user)
        if (c != '.' && !is_invalid(c, invalid)) h += ascii_lower(c);
    return h;
}

std::string hash_dirs(const std::string& h, int level) {
    std::string out;
    switch (level) {
        case 1: {
            // Signed bytes and a remainder that keeps the sign: a name that
            // starts with bytes above 127 can give a character before 'a'
            // (never below 'H').  Existing mailboxes sit there.
            int sum = 0;
            for (std::size_t i = 0; i < h.size() && i < 4; ++i)
                sum += static_cast<signed char>(h[i]);
            out += static_cast<char>('a' + sum % 26);
            break;
        }
        case 2:
            out += h[0];
            out += '/';
            out += h.size() > 1 ? h[1] : h[0];
            break;
        case 3: {
            unsigned even = 0, odd = 0;
            for (std::size_t i = 0; i < h.size() && i < kHashLevel3Span; ++i) {
                unsigned& t = i % 2 == 0 ? even : odd;
                t = (t + static_cast<unsigned char>(h[i])) % 256;
            }
            auto pair = [&out](unsigned t) {
                out += static_cast<char>('a' + t / 10);
                out += static_cast<char>('0' + t % 10);
            };
            out += "n_";
            pair(even);
            out += '/';
            pair(odd);
            break;
        }
        default:
            break;
    }
    return out;
}

}  // namespace

std::string encode_invalid(std::string_view user, std::string_view invalid, int /*spare*/) {
    std::string out;
    for (std::size_t i = 0; i < user.size(); ++i) {
        const char c = user[i];
        const auto u = static_cast<unsigned char>(c);
        if (c != ',' && !is_invalid(c, invalid) && !(i == 0 && c == '.')) {
            out += c;
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, ",%02x", u <= 127 ? u : 256 - u);
            out += esc;
        }
        if (out.size() > kHashMax) return {};
    }
    return out;
}

int hash_new(std::string& dir, std::string_view user, std::string_view invalid, int level,
             int append, std::string* userpart, int /*old_scheme*/) {
    auto refuse = [&] {
        dir.clear();
        if (userpart) userpart->clear();
        return 0;
    };
    if (dir.empty() || user.empty() || level < 0 || level > kHashLevelMax) return refuse();
    const std::string h = hash_name(user, invalid);
    const std::string enc = encode_invalid(user, invalid);
    if (h.empty() || enc.empty()) return refuse();

    std::string out = dir;
    if (out.back() != '/' && out.back() != '\\') out += '/';
    out += hash_dirs(h, level);
    if (append) {
        out += '/';
        out += enc;
    }
    if (out.size() > kHashMax) return refuse();
    dir = std::move(out);
    if (userpart) *userpart = enc;
    return 1;
}

int encode_last(std::string& path, std::string_view invalid) {
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view last = std::string_view(path).substr(start);
    std::string enc = encode_invalid(last, invalid);
    if ((enc.empty() && !last.empty()) || start + enc.size() > kHashMax) {
        path.clear();
        return 0;
    }
    path.replace(start, std::string::npos, enc);
    return 1;
}

std::string decode_invalid(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',' && i + 2 < text.size()) {
            out += static_cast<char>(decode_hexbyte(text.substr(i + 1, 2)));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string inf_path(std::string_view drop_path) {
    std::string path(drop_path.substr(0, kInfDropMax));
    path += "_inf";
    return path;
}

}  // namespace qn
