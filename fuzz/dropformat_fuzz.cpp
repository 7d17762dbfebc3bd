// dropformat_fuzz.cpp - a message as an mbox holds it.
//
// The message's lines come from the client.  Whatever they hold, the mbox
// copy must keep them apart from the next message: no line of the copy
// reads "From " (only the separator the writer adds does), the body keeps
// every line of the message (one leading dot less, one quoting '>' more),
// and the result does not depend on how the message is cut into pieces.
// (A message file never holds a line of a lone dot.)  The first input
// byte chooses the form (mbox or maildir) and the piece size.
#include <string>
#include <string_view>
#include <vector>

#include "common/maillib.h"
#include "fuzz_util.h"
#include "quarnmta/delivery/drop.h"
#include "shared/clock.h"

namespace {

std::string run(const std::string& msg, bool mbox, size_t piece) {
    mta::DropFormatOptions o;
    o.mbox = mbox;
    o.revpath = "<a@b.test>";
    o.rcpt = "<c@mail.example.test>";
    o.vdomain_host = "mail.example.test";
    o.vdomain_rcpt = "virtual.test";
    qn::maillib_reset_for_test();  // the same message id every time
    mta::DropFormat f(o);
    std::string out;
    for (size_t i = 0; i < msg.size(); i += piece)
        f.feed(msg.data() + i, std::min(piece, msg.size() - i), out);
    f.finish(out);
    return out;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t lf = s.find('\n');
        out.push_back(s.substr(0, lf));
        s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1000000000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool mbox = data[0] & 1;
    const size_t piece = 1 + (data[0] >> 1) % 64;
    const std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
    // A line of a lone dot never reaches a message file: it ends the data.
    for (std::string_view l : lines(msg))
        if (l == ".") return 0;
    const std::string whole = run(msg, mbox, msg.size() + 1);
    FUZZ_CHECK(run(msg, mbox, piece) == whole);
    for (std::string_view l : lines(whole)) FUZZ_CHECK(l.substr(0, 5) != "From ");

    // The body: every line of the message after its header, changed only
    // at its start.
    const size_t p = msg.find("\n\n");
    const size_t in_at = !msg.empty() && msg[0] == '\n' ? 1 : p == std::string::npos ? p : p + 2;
    if (in_at == std::string::npos) return 0;
    const size_t q = whole.find("\n\n");
    FUZZ_CHECK(q != std::string::npos);
    std::vector<std::string_view> in = lines(std::string_view(msg).substr(in_at));
    std::vector<std::string_view> out = lines(std::string_view(whole).substr(q + 2));
    FUZZ_CHECK(in.size() == out.size());
    for (size_t i = 0; i < in.size(); i++) {
        std::string_view a = in[i], b = out[i];
        if (!a.empty() && a[0] == '.') a.remove_prefix(1);
        if (b.size() > a.size()) {
            FUZZ_CHECK(b.size() == a.size() + 1 && b[0] == '>');
            b.remove_prefix(1);
        }
        FUZZ_CHECK(a == b);
    }
    return 0;
}
