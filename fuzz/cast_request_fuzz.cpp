// cast_request_fuzz.cpp - libFuzzer target of the list server's
// administration port: request bytes as a client sends them, through the
// shared port's line reading to the list server's verbs.
//
// Input: the bytes a client sends.  There is no password file, so no answer
// can be right: whatever the client sends, it is never logged in, never
// stops the server and never gets the live log; every line the server sends
// is one of its own replies (CR LF ended, printable, never an echo of the
// client's text); and the slot is free again once the client is gone.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/qnconf.h"
#include "fuzz_util.h"
#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/server.h"

namespace {

bool own_reply(const std::string& line) {
    static const char* const fixed[] = {"error NOT AUTHORIZED YET", "err Password wrong",
                                        "err Password incorrect",
                                        "err Password wrong or too many guesses"};
    for (const char* f : fixed)
        if (line == f) return true;
    for (const char* prefix : {"hash ", "token "}) {
        const std::size_t n = std::char_traits<char>::length(prefix);
        if (line.compare(0, n, prefix) == 0 && line.size() > n &&
            line.find_first_not_of("0123456789", n) == std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A work directory that does not exist: no password file to be read, and
    // no log file to be written, so a run leaves nothing behind.
    qn::qnc_put(qn::M_WORK, "/nonexistent/cast_request_fuzz/");
    qn::qnc_put(qn::I_QUARNCAST_LOGLVL, "warn");
    cast::log_set("warn");
    if (!cast::qnsvr_init(0)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    qn::AdminPort& port = *cast::qnsvr_port();
    const int slot = port.adopt(sv[0], "127.0.0.1");
    FUZZ_CHECK(slot > 0);
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string out;
    char buf[65536];
    std::size_t sent = 0;
    for (int round = 0; round < 64 && (sent < in.size() || round < 2); ++round) {
        if (sent < in.size()) {
            const ssize_t w = send(sv[1], in.data() + sent, in.size() - sent, MSG_DONTWAIT);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        cast::qnsvr_serve_now();
        ssize_t n;
        while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        FUZZ_CHECK(!port.authenticated(slot) && !port.live(slot));
        FUZZ_CHECK(!cast::shutdown_requested());
    }
    FUZZ_CHECK(fuzzutil::printable_lines(out));
    for (std::size_t p = 0; p < out.size();) {
        const std::size_t e = out.find("\r\n", p);
        FUZZ_CHECK(own_reply(out.substr(p, e - p)));
        p = e + 2;
    }
    close(sv[1]);
    cast::qnsvr_serve_now();
    cast::do_close(slot);
    FUZZ_CHECK(!port.in_use(slot));
    FUZZ_CHECK(port.clients() == 0);
    return 0;
}
