// qn_outbound.cpp - a test program that drives the outbound side of the
// SMTP server with queue files of the test's own.
//
//   qn_outbound queue -i <settings> --msg <file> [--from <revpath>]
//               [--flags <n>] [--envid <id>] [--count <n>]
//               --to <path>[,<orcpt>[,<notify>]] ...
//       writes one queue pair (count pairs) with que_add, as end-of-data
//       processing would, and prints the queue number of the last;
//   qn_outbound run -i <settings> [--feed] [<queue number> ...]
//       starts the server as quarnmta -nofork does, takes the queue files of
//       the work directory into the queue, gives each file named (every file
//       when none is) a send slot towards its first recipient's domain and
//       runs the loop until the exit file stops it.  It prints "scheduler:
//       real" when the queue index can hand out work, else "scheduler:
//       stand-in" (then a finished file is not followed by another over the
//       same connection).  The server's own driver is held (as the control
//       command "suspend" holds it), so that only the named files are sent.
//       With --feed the files are not started all at once but while fewer
//       than max_send transactions are in progress, as the server's driver
//       would hand them out (for the benchmark of bench/).
//
// The system tests use it to reach real peers and a real name server with
// the real client before the rest of the queue's road is there.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/fwddata.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/send.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: qn_outbound queue -i <settings> --msg <file> [--from <revpath>] "
            "[--flags <n>] [--envid <id>] --to <path>[,<orcpt>[,<notify>]] ...\n"
            "       qn_outbound run -i <settings> [<queue number> ...]\n");
    return 2;
}

int queue_one(int argc, char** argv) {
    std::string conf, msg, from = "<>", envid;
    int flags = 0, count = 1;
    mta::fwdchain rcpts;
    std::vector<mta::fwddata> list;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "-i") {
            conf = v;
        } else if (k == "--msg") {
            msg = v;
        } else if (k == "--from") {
            from = v;
        } else if (k == "--flags") {
            flags = atoi(v.c_str());
        } else if (k == "--envid") {
            envid = v;
        } else if (k == "--count") {
            count = atoi(v.c_str());
        } else if (k == "--to") {
            mta::fwddata f;
            size_t c1 = v.find(',');
            f.path = v.substr(0, c1);
            if (c1 != std::string::npos) {
                size_t c2 = v.find(',', c1 + 1);
                f.orcpt =
                    v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
                if (c2 != std::string::npos) f.flags = atoi(v.c_str() + c2 + 1);
            }
            f.uinfo = "None";
            list.push_back(f);
        } else {
            return usage();
        }
    }
    if (conf.empty() || msg.empty() || list.empty()) return usage();
    qn::fd_init();
    if (qn::qnc_read(conf.c_str()) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", conf.c_str(), qn::qnc_serrors());
        return 1;
    }
    // The work directory and its hashed subdirectories, as start-up makes them.
    if (!qn::lib_checkdirs()) {
        fprintf(stderr, "directories of %s are not usable\n", conf.c_str());
        return 1;
    }
    for (int i = 0; i < count; i++) {
        rcpts.clear();
        for (auto it = list.rbegin(); it != list.rend(); ++it) rcpts.push_front(*it);
        int r = mta::que_add(msg.c_str(), "client.test", from.c_str(), rcpts, 0, flags,
                             envid.empty() ? nullptr : envid.c_str(), nullptr);
        if (r != 1) {
            fprintf(stderr, "que_add gave %d\n", r);
            return 1;
        }
    }
    printf("%d\n", mta::que_files().last);
    return 0;
}

std::string first_domain(int n) {
    mta::QueEnvelope env;
    if (!mta::que_read_idx(mta::file_qidx(n), env) || env.paths.empty()) return "";
    // The chain runs from the last line to the first.
    const mta::fwddata* first = nullptr;
    for (const auto& f : env.paths) first = &f;
    std::string d = qn::path_next(first->path.c_str());
    for (char& c : d) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

int run(int argc, char** argv) {
    std::vector<char*> args = {argv[0]};
    std::vector<int> numbers;
    bool feed = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--feed") == 0) {
            feed = true;
        } else if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            args.push_back(argv[i]);
            args.push_back(argv[++i]);
        } else {
            numbers.push_back(atoi(argv[i]));
        }
    }
    static char nofork[] = "-nofork";
    args.push_back(nofork);
    args.push_back(nullptr);
    if (mta::server_start(static_cast<int>(args.size()) - 1, args.data()) != 0) return 1;
    mta::server().suspend = 1;
    mta::que_memorize();
    std::vector<int> all;
    for (int n = 1; n < mta::QUE_RESERVED; n++)
        if (mta::que_query(n)) {
            mta::que_readin(n, 400000, nullptr);
            all.push_back(n);
        }
    std::string dst;
    printf("scheduler: %s\n", mta::que_next(dst, 0) >= 0 ? "real" : "stand-in");
    if (numbers.empty()) numbers = all;
    size_t next = 0;
    auto start_next = [&] {
        int n = numbers[next++];
        std::string d = first_domain(n);
        int slot = d.empty() ? -1 : mta::send_new(n, d.c_str(), 0);
        if (!feed) printf("qfile %d to %s in slot %d\n", n, d.c_str(), slot);
        if (slot >= 0) mta::send_step(slot, "");
    };
    if (!feed) {
        while (next < numbers.size()) start_next();
        fflush(stdout);
        mta::tcp_wait();
    }
    fflush(stdout);
    const int limit =
        std::clamp(qn::qnc_bget(qn::M_MAX_SEND), mta::SEND_BUSY_MIN, mta::SEND_BUSY_MAX);
    mta::tcp_read_timeouts();
    for (;;) {
        while (next < numbers.size() && mta::send_nbusy() < limit) start_next();
        mta::tcp_wait_pass();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "queue") == 0) return queue_one(argc, argv);
    if (strcmp(argv[1], "run") == 0) return run(argc, argv);
    return usage();
}
