// gate_request_fuzz.cpp - libFuzzer target of quarngate: the users file
// reader and the request lines.
//
// Input: up to the first NUL byte the users file, the rest request lines
// (split at LF).  Whatever both hold, the index is built, every request
// gets exactly one answer line ("+DATA" lines of a search or help before
// it), no answer carries a control byte (help's tabs aside) or more than
// the bounded user name, attributes and words.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarngate/gate.h"
#include "quarngate/gate_internal.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

std::string& dir() {
    static std::string d;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/gatefuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary directory");
    dir() = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string users = in.substr(0, nul);
    const std::string reqs = nul == std::string::npos ? "" : in.substr(nul + 1);
    {
        FILE* f = fopen((dir() + "/users.dat").c_str(), "w");
        if (!f) fail("cannot write the users file");
        fwrite(users.data(), 1, users.size(), f);
        fclose(f);
    }
    gate::gate_reset_for_test();
    gate::gst().open_attempts = 1;
    gate::gst().pause = [](int) {};
    gate::GateOptions o;
    o.path = dir();
    if (gate::gate_start(o) != 1) fail("the index was not built");
    std::size_t pos = 0;
    // Enough requests per input to reach every answer; each one may write the log.
    for (int n = 0; n < 100 && pos <= reqs.size() && !reqs.empty(); ++n) {
        std::size_t lf = reqs.find('\n', pos);
        if (lf == std::string::npos) lf = reqs.size();
        const std::string line = reqs.substr(pos, lf - pos);
        pos = lf + 1;
        std::string out;
        const bool go_on = gate::gate_request(line, out);
        if (out.empty() || out.back() != '\n') fail("an answer without its line end");
        // Every line but the last is a data line; the last is the answer.
        std::size_t start = 0;
        int answers = 0;
        while (start < out.size()) {
            const std::size_t e = out.find('\n', start);
            const std::string l = out.substr(start, e - start);
            start = e + 1;
            const bool data_line = l.rfind("+DATA ", 0) == 0;
            if (!data_line) ++answers;
            if (l.size() > 2 * gate::kLineMax + gate::kInfoMax + 64) fail("an answer too long");
            for (std::size_t i = 0; i < l.size(); ++i) {
                const auto u = static_cast<unsigned char>(l[i]);
                if ((u < 0x20 && !(u == '\t' && data_line)) || u == 0x7f)
                    fail("a control byte in an answer");
            }
        }
        if (answers != 1) fail("not exactly one answer line");
        if (!go_on) break;
    }
    return 0;
}
