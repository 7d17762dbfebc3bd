// qn_outbound.cpp - a test program that writes queue files of the test's
// own for the outbound side of the SMTP server.
//
//   qn_outbound queue -i <settings> --msg <file> [--from <revpath>]
//               [--flags <n>] [--envid <id>] [--count <n>]
//               --to <path>[,<orcpt>[,<notify>]] ...
//       writes one queue pair (count pairs) with que_add, as end-of-data
//       processing would, and prints the queue number of the last.
//
// The system tests and the outbound benchmark write the queue this way
// before they start the server, which takes the files into its queue at
// start-up and sends them to the test's peers.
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
            "[--flags <n>] [--envid <id>] [--count <n>] --to <path>[,<orcpt>[,<notify>]] ...\n");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "queue") == 0) return queue_one(argc, argv);
    return usage();
}
