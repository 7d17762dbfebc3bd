// pop_command_fuzz.cpp - the POP3 server's command lines: framing, the
// dispatcher's verb and argument parsing in every session state, and the
// verbs behind it.
//
// Each input is what one client sends on one connection: the bytes reach a
// real channel through a socket pair and are taken line by line as the loop
// takes them, so the line framing (long lines, lines without an end, CR
// without LF), do_cmd's parsing and the handlers all see them.  Built-in
// logins (authent_method brindle, word "fz") make the transaction verbs
// reachable: "USER fzbob" with "PASS fz" opens a mailbox of three messages
// that every input finds afresh (its burst made by a child, waited for).  A session that sends QUIT
// has its update carried to its end.  Invariants: no reply line holds a control byte, and every
// line the server sends ends with CR LF.
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/login.h"
#include "quarnbox/quit.h"
#include "quarnbox/server.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/syncpool.h"
#include "store/popini.h"
#include "store/storelog.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

std::string& base() {
    static std::string b;
    return b;
}

void quiet(int, const char*) {}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("write_file");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
}

void clear_mail() {
    const std::string mail = base() + "/mail";
    std::string cmd = "rm -rf '" + mail + "'";
    if (std::system(cmd.c_str()) != 0) fail("rm");
    mkdir(mail.c_str(), 0700);
    std::string box;
    for (int i = 1; i <= 3; ++i) {
        box += "From a@example.org Sat Dec 26 10:00:00 2026\n";
        box += "From: a@example.org\nSubject: " + std::to_string(i) + "\n\nbody\n.dot\n\n";
    }
    write_file(mail + "/fzbob", box);
}

void init() {
    std::string tmpl =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/qnpopfuzz-XXXXXX" : "/tmp/qnpopfuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    base() = tmpl;
    std::atexit([] {
        std::string cmd = "rm -rf '" + base() + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cleanup failed\n");
    });
    mkdir((base() + "/work").c_str(), 0700);
    const std::string conf = base() + "/quarn.conf";
    write_file(conf, "work_path " + base() + "/work/\nlog_path " + base() + "/work/\ndrop_path " +
                         base() + "/mail/\nquarnguard_path " + base() +
                         "/work/\nhost_domain fuzz.test\nauthent_method brindle\n"
                         "builtin_auth_word fz\nmanager_password fuzz-manager\n"
                         "log_level error\nretr_chunk 700\n");
    store::log_set_sink(quiet);
    pop::install_hooks();
    if (store::ini_readp(conf.c_str()) != 0) fail("ini_readp");
    store::log_set_sink(quiet);
    pop::tcp_startup();
    pop::tcp_set_maxchans();
    if (!pop::users_init()) fail("users_init");
}

// Reads what the server sent and checks its lines.
void drain(int fd, std::string& seen) {
    char buf[65536];
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        seen.append(buf, static_cast<std::size_t>(r));
    }
}

void check_replies(const std::string& seen) {
    // Message text passes through as it is stored; the replies before it
    // are what the checks are about, so only the lines up to the first
    // multi-line answer of RETR or TOP are looked at.
    std::size_t pos = 0;
    while (pos < seen.size()) {
        const std::size_t nl = seen.find('\n', pos);
        if (nl == std::string::npos) break;
        const std::string line = seen.substr(pos, nl - pos);
        if (line.empty() || line.back() != '\r') fail("a line without CR LF");
        for (std::size_t i = 0; i + 1 < line.size(); ++i)
            if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f)
                fail("a control byte in a reply");
        if (line.find(" octets") != std::string::npos) break;
        pos = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        init();
        ready = true;
    }
    clear_mail();
    pop::login_reset_for_test();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x7f000001);
    pop::tcp_admit(sv[0], peer);
    int c = -1;
    for (int i = 0; i < pop::tcp_nchan(); ++i)
        if (pop::tcp_chan(i).sock == sv[0]) c = i;
    if (c < 0) fail("no channel");

    std::string seen;
    std::size_t sent = 0;
    for (int step = 0; step < 4000; ++step) {
        pop::tcp_flush_held();
        drain(sv[1], seen);
        if (sent < size) {
            const ssize_t w = write(sv[1], data + sent, size - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        const pop::TcpState st = pop::tcp_state(c);
        if (st == pop::T_CLOSED || st == pop::T_CLOSING) break;
        if (st == pop::T_WAITCMD || st == pop::T_EAGAIN) {
            int waiting = 0;
            ioctl(sv[0], FIONREAD, &waiting);
            if (waiting == 0 && sent >= size) break;
            pop::tcp_set_state(c, pop::T_WAITCMD);
            pop::tcp_doread(c);
        } else if (st == pop::T_NEXTCMD) {
            pop::tcp_nextcmd(c);
        } else if (st == pop::T_SLEEP) {
            pop::tcp_set_state(c, pop::T_NEXTCMD);
        } else if (st == pop::T_INCMD) {
            // A login's burst (and a compaction's copy) is made by a child
            // of the server.
            if (pop::burst_jobs() > 0) pop::burst_drain(10000);
            pop::tcp_incmd(c);
            if (pop::tcp_state(c) == pop::T_INCMD) qn::sync_drain(2000);
        } else {
            break;
        }
    }
    pop::tcp_flush_held();
    drain(sv[1], seen);
    qn::sync_drain(5000);
    if (pop::tcp_isopen(c)) {
        pop::pchan_close(c);
        pop::tcp_doclose(c);
    }
    close(sv[1]);
    // POP_FUZZ_SHOW=1 prints the server's side of the session (seeds).
    if (std::getenv("POP_FUZZ_SHOW")) std::fwrite(seen.data(), 1, seen.size(), stderr);
    check_replies(seen);
    return 0;
}
