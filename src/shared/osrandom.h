// osrandom.h - numbers from the operating system's random source.
//
// Challenges, tokens and cookies that a peer must not guess are drawn here,
// never from a generator seeded with the time.  Each draw reads the kernel's
// source afresh, so one kind of number never tells anything of another.
//
//     int challenge = qn::random_challenge();   // -1 when the source fails
#pragma once

#include <cstddef>

namespace qn {

constexpr int kChallengeMax = 999999999;

// Fills buf with n random bytes (getrandom, else /dev/urandom); false when
// neither gives them.
bool os_random(void* buf, std::size_t n);
// A number from 1 to kChallengeMax, or -1 when the source fails.
int random_challenge();

}  // namespace qn
