// longlong.cpp - the decimal two-word counters.
#include "quarnboxctl/longlong.h"

#include <cstdio>

namespace boxctl {

void InitLL() {}

// The caller keeps low within 0 to MaxLong - 1; nothing is carried over here.
void SetLL(LongLong& c, long high, long low) {
    c.Second = high;
    c.First = low;
}

// Taking MaxLong off at once lets the sign tell whether there is a carry: 999999999 + 1 gives 0,
// so First is 0 and Second goes up by one. One carry is enough while both First parts are below
// MaxLong.
void AddLL(LongLong& a, const LongLong& b) {
    a.First = a.First + b.First - MaxLong;
    if (a.First < 0)
        a.First += MaxLong;
    else
        ++a.Second;
    a.Second += b.Second;
}

// An n of several times MaxLong is carried by the loop: 2500000000 on a zero counter leaves First
// 500000000 and Second 2. A negative n borrows nothing from Second.
void AddL(LongLong& c, long n) {
    long t = c.First + n - MaxLong;
    while (t >= MaxLong) {
        t -= MaxLong;
        ++c.Second;
    }
    if (t < 0) {
        c.First = t + MaxLong;
    } else {
        c.First = t;
        ++c.Second;
    }
}

int CompareLL(const LongLong& a, const LongLong& b) {
    if (a.Second != b.Second) return a.Second > b.Second ? 1 : -1;
    if (a.First != b.First) return a.First > b.First ? 1 : -1;
    return 0;
}

int StringToLL(LongLong& c, const char* text) {
    int n = 0;
    while (text[n] >= '0' && text[n] <= '9') ++n;
    if (n > 2 * LongSize) return 0;
    long high = 0, low = 0;
    // The last nine digits go to low and the rest to high: "1234567890" gives high 1 and low
    // 234567890. Text with no leading digit gives zero and still returns 1.
    const int split = n > LongSize ? n - LongSize : 0;
    for (int i = 0; i < split; ++i) high = high * 10 + (text[i] - '0');
    for (int i = split; i < n; ++i) low = low * 10 + (text[i] - '0');
    c.First = low;
    c.Second = high;
    return 1;
}

double CastLLtoDouble(const LongLong& c) {
    return static_cast<double>(c.First) + static_cast<double>(c.Second) * MaxLong;
}

int PrintLL(char* buf, std::size_t size, const LongLong& c, int width) {
    if (!buf || size == 0) return 0;
    int n;
    if (c.Second < 0)
        n = std::snprintf(buf, size, "%*s", width, "overflow");
    else if (c.First < 0)
        n = std::snprintf(buf, size, "%*s", width, "strange");
    else if (c.Second != 0)
        n = std::snprintf(buf, size, "%*ld%09ld", width > LongSize ? width - LongSize : 0, c.Second,
                          c.First);
    else
        n = std::snprintf(buf, size, "%*ld", width, c.First);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, which may exceed the buffer.
    if (static_cast<std::size_t>(n) >= size) n = static_cast<int>(size - 1);
    return n;
}

}  // namespace boxctl
