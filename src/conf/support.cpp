// support.cpp - small helpers of the settings unit.
//
// The bounded copy, the ASCII case-insensitive comparisons and the
// close-on-exec file opening that the reader uses and that the rest of the
// suite shares (every program links this library), and the unit's own copy
// of the full wildcard matcher behind qnc_match_did, so that the settings
// library stands without the SMTP server's matching unit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "conf/qnconf.h"
#include "conf/store_internal.h"
#include "shared/text.h"

namespace qn {
namespace {

int lower(char c) { return static_cast<unsigned char>(ascii_lower(c)); }

// Walks text and pattern together; see match_wild.
int domatch(const char* t, const char* p) {
    while (*p) {
        switch (*p) {
            case '?':
                if (!*t) return 0;
                ++t;
                ++p;
                break;
            case '*':
                while (*p == '*') ++p;
                if (!*p) return 1;
                for (;; ++t) {
                    if (domatch(t, p)) return 1;
                    if (!*t) return 0;
                }
            case '[': {
                if (!*t) return 0;
                ++p;
                bool negate = false;
                if (*p == '^') {
                    negate = true;
                    ++p;
                }
                bool found = false;
                bool have_prev = false;
                signed char prev = 0;
                const signed char c = static_cast<signed char>(*t);
                if (*p == ']' || *p == '-') {  // a member when it opens the set
                    found = *p == *t;
                    prev = static_cast<signed char>(*p);
                    have_prev = true;
                    ++p;
                }
                while (*p && *p != ']') {
                    if (*p == '-' && have_prev && p[1] && p[1] != ']') {
                        const signed char hi = static_cast<signed char>(p[1]);
                        if (c >= prev && c <= hi) found = true;
                        prev = hi;  // the upper end starts a following range
                        p += 2;
                        continue;
                    }
                    if (*p == *t) found = true;
                    prev = static_cast<signed char>(*p);
                    have_prev = true;
                    ++p;
                }
                if (*p == ']') ++p;
                if (found == negate) return 0;
                ++t;
                break;
            }
            case '\\':
                ++p;
                if (!*p || *p != *t) return 0;
                ++t;
                ++p;
                break;
            default:
                if (*p != *t) return 0;
                ++t;
                ++p;
                break;
        }
    }
    return *t == '\0';
}

}  // namespace

namespace conf {

int match_wild(const char* pattern, const char* text) {
    if (!pattern) return 0;
    if (strcmp(pattern, "*") == 0) return 1;
    if (!text || !*text) return 0;
    return domatch(text, pattern);
}

}  // namespace conf

void ncpy(char* dst, const char* src, size_t n) {
    if (!dst) return;
    if (!src) src = "";
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    dst[i] = '\0';
    dst[n] = '\0';
}

int strcmpnc(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    for (;; ++a, ++b) {
        int d = lower(*a) - lower(*b);
        if (d != 0 || !*a) return d;
    }
}

int strncmpnc(const char* a, const char* b, size_t n) {
    if (!a) a = "";
    if (!b) b = "";
    for (; n > 0; --n, ++a, ++b) {
        int d = lower(*a) - lower(*b);
        if (d != 0 || !*a) return d;
    }
    return 0;
}

int close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

FILE* myfopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    FILE* f = fopen(path, mode);
    if (f && close_on_exec(fileno(f)) < 0)
        conf::message(conf::Level::Error, "Error doing close on exit fcntl");
    return f;
}

}  // namespace qn
