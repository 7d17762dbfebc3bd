// pop_child_reply_fuzz.cpp - what a child of the POP3 server (an
// authentication process or a slave) writes back, as the line collector
// gathers it pass by pass.
//
// The input's first byte picks the collector's limit (the slaves' 200 or
// the authentication processes' 1000 bytes, or a small one), the second how
// the rest is cut into reads; every read is handed to the collector as a
// pass would, through a real pipe for the first chunk.  Invariants: the
// buffer never reaches the limit, a line is complete exactly when the
// buffer ends with a line feed, and a complete line is taken (the buffer
// cleared) as the callers take it.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "quarnbox/spawn.h"
#include "store/storelog.h"

namespace {
void quiet(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        store::log_set_sink(quiet);
        ready = true;
    }
    FuzzedDataProvider in(data, size);
    static const int limits[] = {200, 1000, 10, 2};
    const int limit = limits[in.ConsumeIntegralInRange<int>(0, 3)];
    const int step = in.ConsumeIntegralInRange<int>(1, 300);
    std::string buf;
    bool first = true;
    while (in.remaining_bytes() > 0) {
        const std::string chunk = in.ConsumeBytesAsString(static_cast<size_t>(step));
        int r;
        if (first) {
            first = false;
            int p[2];
            if (pipe2(p, O_NONBLOCK) != 0) return 0;
            const ssize_t w = write(p[1], chunk.data(), chunk.size());
            (void)w;
            r = pop::lib_sp_bread(p[0], buf, limit);
            close(p[0]);
            close(p[1]);
        } else {
            r = pop::spawn_collect(buf, chunk.data(), chunk.size(), limit);
        }
        FUZZ_CHECK(r == 0 || r == 1);
        FUZZ_CHECK(buf.size() < static_cast<size_t>(limit));
        FUZZ_CHECK((r == 1) == (!buf.empty() && buf.back() == '\n'));
        if (r == 1) buf.clear();
    }
    return 0;
}
