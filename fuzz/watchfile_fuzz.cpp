// watchfile_fuzz.cpp - libFuzzer target of the watchdog's watch-file reader
// and pid-file values.
//
// Input: a watch file's text.  Whatever it holds: no value carries a line
// feed or a NUL byte, or is longer than a line may be; rest never passes its limit; the paths have
// no backslash; the disable mark is set exactly when a line begins with "disable true"; a reload
// never changes the start line or the pid file and clears the disable mark first; and a pid file of
// the same text reads as one consistent kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "quarnguard/watchfile.h"

namespace {

using fuzzutil::fail;

void check_value(const std::string& v) {
    FUZZ_CHECK(v.size() <= guard::kWatchLineMax);
    FUZZ_CHECK(v.find('\n') == std::string::npos);
    FUZZ_CHECK(v.find('\0') == std::string::npos);
}

// Whether a line of the file (as the reader cuts it) starts with text.
bool some_line_starts(std::string_view in, std::string_view text) {
    while (true) {
        const std::size_t lf = in.find('\n');
        std::string_view line = in.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = line.substr(0, guard::kWatchLineMax);
        if (line.find('\0') == std::string_view::npos && line.substr(0, text.size()) == text)
            return true;
        if (lf == std::string_view::npos) return false;
        in.remove_prefix(lf + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    guard::WatchData w;
    guard::watch_parse(in, w, false);
    for (const std::string* v : {&w.exec, &w.sysadmin, &w.logfile, &w.pidf}) check_value(*v);
    FUZZ_CHECK(w.rest <= guard::kRestMax);
    FUZZ_CHECK(w.logfile.find('\\') == std::string::npos);
    FUZZ_CHECK(w.pidf.find('\\') == std::string::npos);
    FUZZ_CHECK(w.disable == some_line_starts(in, "disable true"));
    FUZZ_CHECK(w.has_exec || w.exec.empty());

    guard::WatchData r;
    r.exec = "/start";
    r.pidf = "/p.pid";
    r.disable = true;
    guard::watch_parse(in, r, true);
    FUZZ_CHECK(r.exec == "/start" && r.pidf == "/p.pid");
    FUZZ_CHECK(r.disable == some_line_starts(in, "disable true"));
    FUZZ_CHECK(r.rest <= guard::kRestMax);

    const guard::PidValue p = guard::pid_parse(in);
    switch (p.state) {
        case guard::PidState::Running:
            FUZZ_CHECK(p.value >= 2 && p.value != guard::kSilentPid);
            break;
        case guard::PidState::ManualRestart:
            FUZZ_CHECK(p.value == 1);
            break;
        case guard::PidState::Silent:
            FUZZ_CHECK(p.value == guard::kSilentPid);
            break;
        case guard::PidState::Dead:
            FUZZ_CHECK(p.value <= 0);
            break;
        case guard::PidState::Missing:
            fail("a pid file's text read as missing");
    }
    return 0;
}
