// qn_cast.cpp - a driver of the list server's units for the system tests
// and the benchmark: it reads the settings and lists.dat as quarncast does
// and then runs one piece of the list server's work.
//
//   qn_cast send -ini conf [-list name] [-from addr] [-count n] msgfile [rcpt ...]
//       email_message of msgfile to the recipients (or to n members
//       m<i>@members.test); prints "result <r> seconds <s>".
//   qn_cast respond -ini conf -list name rcpt template
//       respond_file: the list's template mail to rcpt.
//   qn_cast hash word challenge
//       prints lib_hash of the word and the challenge (what a client answers).
//   qn_cast password -ini conf word
//       saves the administration password in work_path's ctlpass.dat.
//   qn_cast scan -ini conf [-list name] address
//       one intake scan of the address (the list's short name, or it with
//       "-request" or "-bounce"; without a list the command robot's):
//       its intake directory and drop file; prints "seconds <s>".
//   qn_cast churn -ini conf -list name
//       writes the list's info.dat and users.lst anew, one after the other,
//       for ever, printing "wrote <n>" after each pair (the crash test kills
//       it in the middle of a write).
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarncast/intake.h"
#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "quarncast/users.h"
#include "shared/ctlpass.h"
#include "shared/lang.h"
#include "shared/syncpool.h"

namespace {

int quiet(const char*, ...) { return 0; }
void opened(int) {}

int usage() {
    std::fprintf(
        stderr,
        "usage: qn_cast send|respond|scan|churn|password -ini conf [-list name] [-from addr] "
        "[-count n] args...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    if (what == "hash" && argc == 4) {
        std::printf("%d\n", qn::lib_hash(argv[2], std::atoi(argv[3])));
        return 0;
    }
    std::string ini, listname, from;
    long count = -1;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-ini" && i + 1 < argc)
            ini = argv[++i];
        else if (a == "-list" && i + 1 < argc)
            listname = argv[++i];
        else if (a == "-from" && i + 1 < argc)
            from = argv[++i];
        else if (a == "-count" && i + 1 < argc)
            count = std::atol(argv[++i]);
        else
            rest.push_back(a);
    }
    qn::lang_init();
    qn::SyncHooks h;
    h.msg = quiet;
    h.opened = opened;
    qn::sync_set_hooks(h);
    cast::set_conf_name(ini);
    if (!cast::ini_read(cast::quarn_conf())) {
        std::fprintf(stderr, "qn_cast: settings cannot be read\n");
        return 1;
    }
    if (what == "password") {
        if (rest.empty()) return usage();
        const std::string dir = cast::ini_get(qn::M_WORK) + "/";
        return qn::save_pass(rest[0].c_str(), dir.c_str()) == qn::kPassOk ? 0 : 1;
    }
    cast::cache_init();
    cast::tcp_set_bind(cast::ini_get(qn::I_QUARNCAST_BIND));
    if (!cast::read_lists(cast::file_list("lists.dat"))) {
        std::fprintf(stderr, "qn_cast: lists.dat cannot be read\n");
        return 1;
    }
    cast::LIST* list = listname.empty() ? nullptr : cast::list_find_name(listname);
    if (!listname.empty() && !list) {
        std::fprintf(stderr, "qn_cast: no list %s\n", listname.c_str());
        return 1;
    }
    if (list) cast::set_cur_list_name(cast::l_nameonly(list) + "-request");

    if (what == "send") {
        if (rest.empty()) return usage();
        FILE* f = std::fopen(rest[0].c_str(), "r");
        if (!f) {
            std::perror(rest[0].c_str());
            return 1;
        }
        std::vector<std::string> rcpts(rest.begin() + 1, rest.end());
        for (long i = 0; i < count; ++i) rcpts.push_back("m" + std::to_string(i) + "@members.test");
        const auto t0 = std::chrono::steady_clock::now();
        const int r = cast::email_message(f, rcpts, from, cast::smtp_host(), list);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fclose(f);
        qn::sync_drain(-1);
        std::printf("result %d seconds %.3f\n", r, s);
        return 0;
    }
    if (what == "scan") {
        if (rest.empty()) return usage();
        const std::string& a = rest[0];
        cast::ScanMode mode = list ? cast::M_LIST : cast::M_MAISER;
        if (list && a.size() > 8 && a.compare(a.size() - 8, 8, "-request") == 0)
            mode = cast::M_REQUEST;
        if (list && a.size() > 7 && a.compare(a.size() - 7, 7, "-bounce") == 0)
            mode = cast::M_BOUNCE;
        const auto t0 = std::chrono::steady_clock::now();
        cast::list_scan(list, a, mode);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        qn::sync_drain(-1);
        std::printf("seconds %.3f\n", s);
        return 0;
    }
    if (what == "respond") {
        if (rest.size() < 2 || !list) return usage();
        // As when the member's own mail asked for it: the member is the sender.
        cast::tpl_set_sender(rest[0]);
        const int r = cast::respond_file(list, rest[0], rest[1]);
        qn::sync_drain(-1);
        std::printf("result %d\n", r);
        return 0;
    }
    if (what == "churn") {
        if (!list) return usage();
        cast::UserChain chain;
        for (long n = 1;; ++n) {
            list->upto = static_cast<int>(n);
            cast::stats_add(list, cast::S_SENT, n);
            if (!cast::list_write_info(list)) return 1;
            cast::users_add(chain, "member" + std::to_string(n) + "@x.test",
                            "Member " + std::to_string(n), "", false, false, false);
            if (!cast::users_write(list, chain)) return 1;
            std::printf("wrote %ld\n", n);
            std::fflush(stdout);
        }
    }
    return usage();
}
