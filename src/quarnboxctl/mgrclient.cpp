// mgrclient.cpp - the manager-command client and the test dialogues.
#include "quarnboxctl/mgrclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quarnboxctl/report.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/fdio.h"
#include "store/strutil.h"

namespace boxctl {

namespace {

constexpr int kSlowChunk = 50;
// With the two extra bytes of test_slow's buffer, fgets can take 126 characters, the line feed and
// the closing zero.
constexpr int kSlowLineMax = 126;
constexpr int kTestNameLetters = 9;

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Nine digits at most, so that atoi on the same text stays within an int (999999999).
bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Written by length and not as a string, so a zero byte in the server's answer does not cut the
// output short. The flush shows each piece as it arrives.
void print_raw(std::FILE* out, const char* data, int n) {
    if (n > 0) std::fwrite(data, 1, static_cast<std::size_t>(n), out);
    std::fflush(out);
}

void pause_seconds(int seconds) {
    timespec ts{seconds, 0};
    // nanosleep puts the time still left back into ts, so a signal only interrupts the pause and
    // does not shorten it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Prints what the server sends until it closes, a wait runs out or a read
// fails.  wait 0 reads without a limit; a first answer "-ERR " then ends the
// run after one more short read.
void reply_loop(int sock, int wait, bool shutdown, int chunk, int pause, std::FILE* out) {
    // The extra byte is for the zero that tsocket_read sets behind the data; the limit on chunk
    // below keeps that write inside the buffer.
    char buf[kReplyChunk + 1];
    if (chunk > kReplyChunk) chunk = kReplyChunk;
    for (;;) {
        // The pause comes before each read, the first one included, so the server's output waits
        // unread in the meantime.
        if (pause > 0) pause_seconds(pause);
        const int n = tsocket_read(sock, buf, chunk, wait);
        if (n == 0) return;
        if (n == kReadTimedOut) {
            std::fprintf(out, "QUARNBOX connection timed out\n");
            return;
        }
        if (n < 0) {
            // During a shutdown the connection may break instead of closing in order, so a failed
            // read then ends the loop without a message.
            if (shutdown) return;
            std::fprintf(out, "%s\n", std::strerror(errno));
            std::fprintf(out, "Error %d:%s\n", n, "");
            return;
        }
        print_raw(out, buf, n);
        // Tested on each chunk, but only at its first five bytes; an "-ERR " further in is just
        // printed. With wait 0 the next read could block for good on a session the server keeps
        // open after refusing, hence the quit and a last read of at most one second.
        if (wait == 0 && n >= 5 && std::memcmp(buf, "-ERR ", 5) == 0) {
            qn::send_all(sock, "quit\r\n");
            const int m = tsocket_read(sock, buf, chunk, 1);
            if (m > 0) print_raw(out, buf, m);
            return;
        }
    }
}

// Connects and checks the greeting: the socket, or -1 with the exit
// status in status.
int open_checked(const MgrTarget& t, std::FILE* out, int& status) {
    // The failing paths leave the socket to the UniqueFd; only a greeting that passed releases it,
    // and the caller then has to own it. A failed connect or a silent server gives kExitFailed, a
    // wrong greeting kExitForeign.
    qn::UniqueFd sock(tcp_open(t, out));
    if (!sock) {
        status = kExitFailed;
        return -1;
    }
    const int g = check_response(sock.get(), t, out);
    if (g == 1) return sock.release();
    if (g == kReadTimedOut) {
        std::fprintf(out, "QUARNBOX connection timed out\n");
        status = kExitFailed;
    } else {
        status = kExitForeign;
    }
    return -1;
}

bool has_control(const std::string& s) {
    for (char c : s) {
        // Where char is signed, a byte such as 0xE4 would be -28 and count as below 0x20; the cast
        // keeps bytes from 0x80 up out of the control range.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Connects and logs in to the server's built-in test login (a user name
// that begins with the word, the word as password): the socket, or -1 with
// the exit status in status.
int test_login(const MgrTarget& t, const std::string& user, std::FILE* out, int& status) {
    // The word is put into the USER and PASS lines, where a line break inside it would start
    // another command.
    if (t.test_word.empty() || has_control(t.test_word)) {
        std::fprintf(out, "Error: builtin_auth_word is not set: there is no test login\n");
        status = kExitFailed;
        return -1;
    }
    qn::UniqueFd sock(open_checked(t, out, status));
    if (!sock) return -1;
    // The answers to USER and PASS are not read here. They stay in the stream and are printed by
    // the caller's reply_loop, ahead of the answer to the caller's own command.
    qn::send_all(sock.get(), "USER " + user + "\r\n");
    qn::send_all(sock.get(), "PASS " + t.test_word + "\r\n");
    return sock.release();
}

std::string random_name() {
    unsigned char b[kTestNameLetters];
    // When getrandom gives fewer bytes than asked for, the clock plus the index of each byte
    // stands in, so a name is still made.
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
        for (unsigned char& c : b) c = static_cast<unsigned char>(qn::clock_ms() + (&c - b));
    std::string name;
    // Each byte is folded onto a to z: 27 % 26 is 1, which gives 'b'.
    for (unsigned char c : b) name += static_cast<char>('a' + c % 26);
    return name;
}

}  // namespace

// The variable can only shorten the waits: with reply_wait 30, a value of 5 gives 5 and a value of
// 60 leaves 30. Text that is no number reads as 0 and is ignored, like any value below 1.
void apply_wait_override(MgrTarget& t) {
    const char* env = std::getenv("QUARNBOXCTL_WAIT");
    if (!env || !*env) return;
    const int w = std::atoi(env);
    if (w < 1) return;
    if (w < t.reply_wait) t.reply_wait = w;
    if (w < t.token_wait) t.token_wait = w;
}

// Tries the addresses of the host in the resolver's order and returns the first socket that
// connects, in blocking mode and owned by the caller, or -1. Each failed address is reported on
// out, and each gets the full reply_wait.
int tcp_open(const MgrTarget& t, std::FILE* out) {
    const std::string host = store::lower(t.host);
    char* end = nullptr;
    const long port = std::strtol(t.port.c_str(), &end, 10);
    if (t.port.empty() || *end || port < 1 || port > 65535) {
        std::fprintf(out, "Error: invalid port {%s}\n", printable(t.port).c_str());
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // Starts as a failure so that the general lookup below also runs when the numeric attempt is
    // skipped.
    int gai = EAI_NONAME;
    // A host that begins with a digit is first read as a plain address, without a name lookup. A
    // name such as "1mail.example" fails here and goes on to the general lookup, for which the
    // numeric flag is taken out again.
    if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
        hints.ai_flags |= AI_NUMERICHOST;
        gai = getaddrinfo(host.c_str(), t.port.c_str(), &hints, &list);
        hints.ai_flags &= ~AI_NUMERICHOST;
    }
    if (gai != 0) gai = getaddrinfo(host.c_str(), t.port.c_str(), &hints, &list);
    if (gai != 0) {
        std::fprintf(out, "%s: %s\n", printable(host).c_str(), gai_strerror(gai));
        return -1;
    }
    int sock = -1;
    for (addrinfo* a = list; a && sock < 0; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can
        // limit the wait; a blocking connect would last as long as the system's own timeout.
        const int s =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            std::fprintf(out, "Socket: %s\n", std::strerror(errno));
            std::fprintf(out, "Error: Can't connect to {%s} \n", printable(host).c_str());
            continue;
        }
        int err = 0;
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                // The deadline is fixed once, so polls repeated after a signal wait only for the
                // time left and do not start over.
                const long long deadline = qn::clock_ms() + t.reply_wait * 1000LL;
                int r;
                do {
                    const long long left = deadline - qn::clock_ms();
                    r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
                } while (r < 0 && errno == EINTR);
                // A socket that polls ready has finished connecting but may have failed; SO_ERROR
                // tells which, and leaves err at 0 on success.
                socklen_t len = sizeof err;
                if (r == 0)
                    err = ETIMEDOUT;
                else if (r < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err != 0) {
            std::fprintf(out, "%s: %s\n", printable(host).c_str(), std::strerror(err));
            close(s);
            continue;
        }
        // The reads and sends that follow expect a blocking socket: with wait 0, tsocket_read
        // would otherwise fail at once instead of waiting for data.
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
        sock = s;
    }
    freeaddrinfo(list);
    return sock;
}

// Waits up to wait seconds for data (0 waits without limit), then does one read. Returns the byte
// count, 0 when the peer has closed, -1 on a read error, or kReadTimedOut or kReadWaitFailed from
// the wait. buf must have size + 1 bytes, because a zero is set behind the data.
int tsocket_read(int sock, char* buf, int size, int wait) {
    if (wait > 0) {
        pollfd p{sock, POLLIN, 0};
        const long long deadline = qn::clock_ms() + wait * 1000LL;
        for (;;) {
            const long long left = deadline - qn::clock_ms();
            // Once the deadline has passed, poll is still called with 0, so data that is already
            // there is taken and not reported as a timeout.
            const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (r > 0) break;
            if (r == 0) return kReadTimedOut;
            if (errno != EINTR) return kReadWaitFailed;
        }
    }
    for (;;) {
        const ssize_t n = read(sock, buf, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0) buf[n] = 0;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

// Returns 1 for a greeting that fits, kReadTimedOut when none came in time, and 0 after printing
// what was received and expected. A read error counts as an empty greeting and so ends in 0 unless
// a test below passes.
int check_response(int sock, const MgrTarget& t, std::FILE* out) {
    char buf[kGreetingMax + 1];
    const int n = tsocket_read(sock, buf, kGreetingMax, t.reply_wait);
    if (n == kReadTimedOut) return kReadTimedOut;
    const std::string g(buf, n > 0 ? n : 0);
    // The comparison skips the first four bytes of the greeting and leaves out the last four
    // characters of welcome: for a welcome of 20 characters, its first 16 are compared with the
    // greeting from offset 4. A welcome of four characters or fewer makes want zero or negative,
    // and only the product name can then match.
    const int want = static_cast<int>(t.welcome.size()) - 4;
    // The size test must come first, since compare throws when its start lies beyond the end of
    // the string.
    if (g.size() >= 4 && want > 0 && g.compare(4, want, t.welcome, 0, want) == 0) return 1;
    // Second chance for a server whose greeting text was changed: the product name anywhere in it,
    // in either case, is enough.
    if (!t.product.empty() && store::lower(g).find(store::lower(t.product)) != std::string::npos)
        return 1;
    std::string shown = g.size() > 4 ? g.substr(4) : "";
    shown = shown.substr(0, shown.find_first_of("\r\n"));
    std::fprintf(out, "\nYou have tried to connect quarnboxctl to a non-%s server.\n\n",
                 t.product.c_str());
    std::fprintf(out, "Quarnboxctl received the response: %s\n", printable(shown).c_str());
    std::fprintf(out, "Quarnboxctl expected the response: %s\n", t.welcome.c_str());
    std::fprintf(out,
                 "\nQuarnboxctl will now exit.  Please ensure that you are running %s on the\n"
                 "specified server.\n",
                 t.product.c_str());
    return 0;
}

// Asks for the server's challenge and stores it in challenge, which is left unchanged on failure.
// Callers must have read the greeting already, or it would arrive here in place of the token.
bool get_token(int sock, const MgrTarget& t, std::FILE* out, int& challenge) {
    if (!qn::send_all(sock, "xtrauth\r\n")) {
        std::fprintf(out, "Error: No valid token returned\n");
        return false;
    }
    std::string line;
    bool found = false;
    char buf[kReplyChunk + 1];
    for (int attempt = 0; attempt < kTokenTries && !found; ++attempt) {
        const int n = tsocket_read(sock, buf, kReplyChunk, t.token_wait);
        if (n == kReadWaitFailed) {
            std::fprintf(out, "Select call failed");
            continue;
        }
        if (n == kReadTimedOut) {
            std::fprintf(out, "Select timeout\n");
            continue;
        }
        // A closed connection or a read error ends the tries, whereas a timeout only uses up one
        // of them.
        if (n <= 0) break;
        const std::string data(buf, n);
        if (data.back() != '\n') {
            std::fprintf(out, "waiting for rest of line\n");
            continue;
        }
        if (data.size() > 6 && starts(data, "token ")) {
            line = data;
            found = true;
        } else if (const std::size_t p = data.find("\ntoken "); p != std::string::npos) {
            // Other lines that arrived in front of the token line are shown to the user. Starting
            // at p + 1 drops the line feed, so in both cases the number begins at offset 6 of
            // line.
            std::fprintf(out, "%s\n", data.substr(0, p).c_str());
            line = data.substr(p + 1);
            found = true;
        } else {
            print_raw(out, data.data(), n);
        }
    }
    // Stays -1 when there is no token line or no digit follows "token ", which the range test
    // below turns into the error.
    long long value = -1;
    if (found) {
        const char* p = line.c_str() + 6;
        if (*p >= '0' && *p <= '9') {
            value = 0;
            // The loop stops once value has passed the largest int, so a long run of digits cannot
            // overflow it: the highest value reached is 21474836479.
            for (; *p >= '0' && *p <= '9' && value <= 0x7fffffff; ++p)
                value = value * 10 + (*p - '0');
        }
    }
    if (value < 0 || value > 0x7fffffff) {
        std::fprintf(out, "Error: No valid token returned\n");
        std::fflush(out);
        return false;
    }
    challenge = static_cast<int>(value);
    return true;
}

// Runs one command in a session of its own: checks that need no server, connect, greeting,
// challenge, then the command with the hashed answer, and the replies until the server closes. An
// empty word list does nothing and counts as success.
int manager_command(const MgrTarget& t, const std::vector<std::string>& words, std::FILE* out) {
    if (words.empty()) return kExitOk;
    const std::string word = store::lower(words[0]);
    const bool shutdown = starts(word, "shutdown");
    // These are prefix tests, and they give reply_loop a wait of 0, as such commands can be silent
    // for longer than reply_wait.
    const bool unlimited =
        starts(word, "sleep") || starts(word, "sendlog") || starts(word, "drop") || shutdown;
    const int wait = unlimited ? 0 : t.reply_wait;
    // No quit follows exactly "sendlog", or a shutdown whose first argument is a number up to
    // kShutdownNoQuitMax; a bare "shutdown" still gets one. all_digits has to stand before atoi,
    // which it keeps within range.
    const bool quit =
        !(word == "sendlog" || (shutdown && words.size() > 1 && all_digits(words[1]) &&
                                std::atoi(words[1].c_str()) <= kShutdownNoQuitMax));
    std::string command = word;
    // Only the command word was lowered; arguments keep their case.
    for (std::size_t i = 1; i < words.size(); ++i) command += " " + words[i];
    // The words go out as one line, so a CR LF inside an argument would reach the server as a
    // second command.
    if (has_control(command)) {
        std::fprintf(out, "Error: a manager command cannot hold control characters\n");
        return kExitFailed;
    }
    // "zodirovuzudu ", at most eight digits of answer, a blank, CR LF.
    if (command.size() + 24 > kCommandLineMax) {
        std::fprintf(out, "Error: the manager command is too long\n");
        return kExitFailed;
    }
    if (t.password.empty()) {
        std::fprintf(out, "Error: no manager password is set (quarnboxctl pass <password>)\n");
        return kExitFailed;
    }

    std::fprintf(out, "Trying to connect to hostname '%s'...", printable(t.host).c_str());
    std::fflush(out);
    qn::UniqueFd sock(tcp_open(t, out));
    if (!sock) {
        std::fprintf(out, "tcp_open failed for host {%s}\n", printable(t.host).c_str());
        std::fprintf(out, "QUARNBOX may not be running.\n");
        return kExitFailed;
    }
    std::fprintf(out, "connected!\n");
    const int g = check_response(sock.get(), t, out);
    if (g != 1) {
        if (g == kReadTimedOut) std::fprintf(out, "QUARNBOX connection timed out\n");
        return g == kReadTimedOut ? kExitFailed : kExitForeign;
    }
    int challenge = 0;
    if (!get_token(sock.get(), t, out, challenge)) {
        // Never the password in place of the answer.
        qn::send_all(sock.get(), "quit\r\n");
        return kExitFailed;
    }
    // What is sent is the hash of the password with this session's challenge, never the password
    // itself, so a new connection needs a new get_token.
    const std::string line = "zodirovuzudu " +
                             std::to_string(qn::lib_hash(t.password.c_str(), challenge)) + " " +
                             command + "\r\n";
    // The quit is sent right behind the command, without waiting for the answer. It asks the
    // server to close afterwards, and that close is the normal end of reply_loop.
    if (!qn::send_all(sock.get(), line) || (quit && !qn::send_all(sock.get(), "quit\r\n"))) {
        if (!shutdown) {
            std::fprintf(out, "%s\n", std::strerror(errno));
            std::fprintf(out, "Error %d:%s\n", -1, "");
        }
        return kExitOk;
    }
    reply_loop(sock.get(), wait, shutdown, kReplyChunk, 0, out);
    return kExitOk;
}

// Plays a client that reads slowly: one command from in, then its answer in pieces of at most
// kSlowChunk bytes with a pause of at least one second before each.
int test_slow(const MgrTarget& t, int seconds, std::FILE* in, std::FILE* out) {
    int status = kExitOk;
    qn::UniqueFd sock(test_login(t, t.test_word + "1", out, status));
    if (!sock) return status;
    std::fprintf(out, "Enter command:");
    std::fflush(out);
    char buf[kSlowLineMax + 2];
    std::string line;
    // At the end of input line stays empty, and a bare CR LF is sent.
    if (std::fgets(buf, sizeof buf, in)) line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Has to follow the removal of the line end, which is itself made of control characters and
    // would empty every typed line.
    if (has_control(line)) line.clear();
    qn::send_all(sock.get(), line + "\r\n");
    reply_loop(sock.get(), t.reply_wait, false, kSlowChunk, seconds < 1 ? 1 : seconds, out);
    return kExitOk;
}

// Plays a client that stops reading: it requests a message, leaves the answer untouched for the
// given seconds so that the server's output can back up, then reads it to the end.
int test_blocktest(const MgrTarget& t, int seconds, std::FILE* out) {
    int status = kExitOk;
    qn::UniqueFd sock(test_login(t, t.test_word, out, status));
    if (!sock) return status;
    qn::send_all(sock.get(), "retr 1\r\n");
    if (seconds > 0) pause_seconds(seconds);
    reply_loop(sock.get(), t.reply_wait, false, kReplyChunk, 0, out);
    return kExitOk;
}

// Adds n users one after the other, each over its own connection with its own challenge. The first
// connection, greeting or token failure ends the run, and users added before it remain; n of 0 or
// less does nothing.
int test_xusers(const MgrTarget& t, int n, bool named, std::FILE* out) {
    if (t.password.empty()) {
        std::fprintf(out, "Error: no manager password is set (quarnboxctl pass <password>)\n");
        return kExitFailed;
    }
    for (int i = 0; i < n; ++i) {
        // The numbered names are the same on every run (test0, test1, ...), while the random ones
        // let a repeated run add new users.
        const std::string name = named ? random_name() : "test" + std::to_string(i);
        std::fprintf(out, "%d ", i);
        std::fflush(out);
        int status = kExitOk;
        qn::UniqueFd sock(open_checked(t, out, status));
        if (!sock) return status;
        int challenge = 0;
        if (!get_token(sock.get(), t, out, challenge)) {
            qn::send_all(sock.get(), "quit\r\n");
            return kExitFailed;
        }
        qn::send_all(sock.get(), "zodirovuzudu " +
                                     std::to_string(qn::lib_hash(t.password.c_str(), challenge)) +
                                     " add_user " + name + "\r\n");
        qn::send_all(sock.get(), "quit\r\n");
        // Reads until the server closes or the wait runs out, so the next connection is opened
        // only after this one is done.
        reply_loop(sock.get(), t.reply_wait, false, kReplyChunk, 0, out);
    }
    return kExitOk;
}

}  // namespace boxctl
