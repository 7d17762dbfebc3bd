// version.h - the one version text of the suite and the facts of the build.
//
// Every program prints the same version word.  Where a start-up line,
// a -version answer or a log header shows when the program was built or on
// what system it runs, it shows the real ones: the date this library was
// compiled and the system's own name, never a fixed text.
//
//     printf("quarnmta %s (%s, %s)\n", qn::kVersion, qn::build_date(),
//            qn::system_name());
#pragma once

namespace qn {

constexpr const char* kVersion = "3.1a";

// The compiler's date of the build, "Mmm dd yyyy" (as __DATE__ gives it).
const char* build_date();
// The operating system's name as uname(2) gives it ("Linux"); "Unix" when
// uname fails.
const char* system_name();

}  // namespace qn
