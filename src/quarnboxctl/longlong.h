// longlong.h - the decimal two-word counters of the SMTP log statistics.
//
// Byte totals of a month outgrow 32 bits, and the report prints them
// exactly: a counter is First, the low nine decimal digits (0 to 10^9 - 1),
// and Second, the multiples of 10^9.  A First below zero is the mark of the
// report's "minus infinity" element (AddL of -1 to a zero counter), which
// prints as "strange"; a negative Second prints as "overflow".
//
//     LongLong b{};
//     StringToLL(b, "000001234");     // First 1234, Second 0
//     AddLL(total, b);
//     char buf[32];
//     PrintLL(buf, sizeof buf, total, 11);
#pragma once

#include <cstddef>

namespace boxctl {

constexpr int LongSize = 9;
constexpr long MaxLong = 1000000000L;  // 10^LongSize

struct LongLong {
    long First = 0;
    long Second = 0;
};

// The base is a constant here; kept for the callers that set it up first.
void InitLL();
void SetLL(LongLong& c, long high, long low);
void AddLL(LongLong& a, const LongLong& b);
void AddL(LongLong& c, long n);
int CompareLL(const LongLong& a, const LongLong& b);
// Up to 18 digits (the leading run of digits of text); 0 and c unchanged
// for more.
int StringToLL(LongLong& c, const char* text);
double CastLLtoDouble(const LongLong& c);
// Right-aligned in width (longer values are not cut); the characters
// written (at most size - 1).
int PrintLL(char* buf, std::size_t size, const LongLong& c, int width);

}  // namespace boxctl
