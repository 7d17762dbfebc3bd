// admit_test.cpp - the door of the POP3 server past its limits: a
// connection beyond the 1024 slots, and a socket above the descriptor
// table, are told that the server is full and closed, never written into a
// slot.  Connections are socket pairs handed to tcp_admit as accepted
// sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarnbox/server.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/popini.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Hands one end of a socket pair to tcp_admit, as if it had just been accepted, and reads from the
// other end what the client is told. load() has to run first in each test, because the limits come
// from a settings file and the slots and counters are reset there. Both tests then compare the
// number of busy slots before and after a refusal, to show that none was taken. The sink here
// discards log lines.
void quiet(int, const char*) {}

constexpr char kFull[] = "-ERR Sorry server is full, try later\r\n";

class AdmitTest : public ::testing::Test {
  protected:
    // Writes the settings with the test's own lines at the end, loads them and only then sets up
    // the slots and their limit, which depend on them.
    void load(const std::string& extra) {
        dir_ = testutil::make_tmpdir("qnpopadmit-");
        ASSERT_FALSE(dir_.empty());
        const std::string conf = dir_ + "/quarn.conf";
        testutil::write_file(conf, "work_path " + dir_ + "/\nlog_path " + dir_ +
                                       "/\nquarnguard_path " + dir_ +
                                       "/\nhost_domain door.test\nmanager_password door-manager\n"
                                       "log_level error\n" +
                                       extra);
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // Filling 1024 slots takes two descriptors per connection, 2048 in all, more than a common
        // soft limit allows. The raised limit stays in force for the rest of the process.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        store::log_set_sink(quiet);
        pop::install_hooks();
        ASSERT_EQ(store::ini_readp(conf.c_str()), 0);
        // Set again, so that the test stays quiet even if loading the settings changed the sink.
        store::log_set_sink(quiet);
        pop::admit_reset_for_test();
        pop::stats_reset_for_test();
        pop::tcp_startup();
        pop::tcp_set_maxchans();
    }
    void TearDown() override {
        pop::tcp_startup();
        pop::admit_reset_for_test();
        for (int fd : peers_) close(fd);
        testutil::remove_tree(dir_);
    }
    // A new connection; its client end.
    int admit() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(0x7f000001);
        // The server side belongs to tcp_admit from here on and is not closed by the test; the
        // client end is kept for TearDown.
        pop::tcp_admit(sv[0], peer);
        peers_.push_back(sv[1]);
        return sv[1];
    }
    // Takes only what has already arrived and never waits, so anything the server still holds back
    // must be flushed first.
    static std::string all_of(int fd) {
        std::string got;
        char buf[256];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<std::size_t>(r));
        return got;
    }
    std::string dir_;
    std::vector<int> peers_;
};

TEST_F(AdmitTest, AConnectionBeyondTheSlotsIsToldTheServerIsFull) {
    load("max_sessions 0\nmax_sessions_override 2000\n");
    // The configured limit must not be lower than the slot count, or connections would be turned
    // away before the slots run out.
    ASSERT_GE(pop::tcp_get_maxchans(), pop::MAX_CHANS);
    for (int i = 0; i < pop::MAX_CHANS; ++i) admit();
    EXPECT_EQ(pop::tcp_busy_chans(), pop::MAX_CHANS);
    const int late = admit();
    EXPECT_EQ(all_of(late), kFull);
    EXPECT_EQ(pop::tcp_busy_chans(), pop::MAX_CHANS);
    EXPECT_EQ(pop::bcons(6), 1);
    // Its socket is closed: the client sees the end.
    char b;
    // The refusal was already read above, so 0 means end of stream. This call blocks: a socket
    // left open would hang the test here.
    EXPECT_EQ(recv(late, &b, 1, 0), 0);
}

TEST_F(AdmitTest, ASocketAboveTheDescriptorTableIsRefused) {
    load("dtablesize 64\n");
    ASSERT_EQ(pop::mygetdtablesize(), 64);
    std::vector<int> filler;
    // dup returns the lowest free number, so this plugs every gap below 60. If 60 is free, the
    // pair made in admit() gets 60 and 61, both under the table size of 64.
    while (true) {
        const int fd = dup(0);
        if (fd >= 60) {
            close(fd);
            break;
        }
        filler.push_back(fd);
    }
    const int ok = admit();
    // The greeting is held output and reaches the client only after this call.
    pop::tcp_flush_held();
    EXPECT_EQ(all_of(ok).substr(0, 4), "+OK ") << "below the table: admitted and greeted";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Asks for a copy numbered 70 or higher, beyond the table of 64. The original is closed next,
    // leaving the copy as the only server end.
    int high = fcntl(sv[0], F_DUPFD, 70);
    close(sv[0]);
    ASSERT_GE(high, 64);
    const int before = pop::tcp_busy_chans();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    pop::tcp_admit(high, peer);
    EXPECT_EQ(all_of(sv[1]), kFull);
    EXPECT_EQ(pop::tcp_busy_chans(), before);
    close(sv[1]);
    for (int fd : filler) close(fd);
}

}  // namespace
