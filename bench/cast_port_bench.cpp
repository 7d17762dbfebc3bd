// cast_port_bench.cpp - the list server's work while its administration
// port is full: does a client that trickles its request hold the list
// passes up?
//
// In one process, as quarncast runs them: the administration port opened on
// a free port, then list passes, each the send of a prepared post to a set
// of members (batched) through the SMTP sink.  First passes with no client
// on the port, then with 19 clients connected, 18 silent and one sending a
// byte of a request line every two seconds (a child process holds them).
// Prints the median and the longest pass of each round.
//
//   cast_port_bench <settings file> <post file> <members> <passes>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "shared/ctlpass.h"
#include "shared/lang.h"
#include "shared/syncpool.h"

namespace {

int quiet(const char*, ...) { return 0; }
void opened(int) {}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// 19 clients: 18 silent, one trickling a byte every two seconds.
pid_t start_clients(int port) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<int> fds;
    for (int i = 0; i < 19; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
        fds.push_back(fd);
    }
    const char line[] = "xtrauth and a long request that never ends ";
    for (std::size_t i = 0;; ++i) {
        sleep(2);
        if (send(fds[0], line + i % (sizeof line - 1), 1, MSG_NOSIGNAL) < 0) _exit(0);
    }
}

void round_of(const char* what, FILE* post, const std::vector<std::string>& members,
              cast::LIST* list, int passes) {
    std::vector<double> t;
    for (int i = 0; i < passes; ++i) {
        const double t0 = now_s();
        cast::email_message(post, members, "bench-bounce@bench.test", cast::smtp_host(), list);
        t.push_back(now_s() - t0);
    }
    std::sort(t.begin(), t.end());
    std::printf("%s: %d passes of %zu members, median %.3f s, longest %.3f s, clients %d\n", what,
                passes, members.size(), t[t.size() / 2], t.back(), cast::qnsvr_port()->clients());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: cast_port_bench settings post members passes\n");
        return 2;
    }
    qn::lang_init();
    qn::SyncHooks h;
    h.msg = quiet;
    h.opened = opened;
    qn::sync_set_hooks(h);
    cast::set_conf_name(argv[1]);
    if (!cast::ini_read(cast::quarn_conf()) || !cast::read_lists(cast::file_list("lists.dat"))) {
        std::fprintf(stderr, "cast_port_bench: settings or lists.dat cannot be read\n");
        return 1;
    }
    cast::cache_init();
    cast::LIST* list = cast::list_find_name("bench");
    FILE* post = std::fopen(argv[2], "r");
    if (!list || !post || !cast::qnsvr_init(0)) {
        std::fprintf(stderr, "cast_port_bench: no list bench, post or port\n");
        return 1;
    }
    std::vector<std::string> members;
    for (int i = 0; i < std::atoi(argv[3]); ++i)
        members.push_back("m" + std::to_string(i) + "@members.test");
    const int passes = std::atoi(argv[4]);
    round_of("no clients", post, members, list, passes);
    const pid_t kids = start_clients(cast::qnsvr_port()->bound_port());
    // Let the clients in: the port is served during the sends' waits.
    for (int i = 0; i < 20 && cast::qnsvr_port()->clients() < 19; ++i) cast::qnsvr_sleep(0);
    round_of("19 clients, one trickling", post, members, list, passes);
    kill(kids, SIGKILL);
    waitpid(kids, nullptr, 0);
    std::fclose(post);
    return 0;
}
