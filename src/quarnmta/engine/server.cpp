// server.cpp - start-up, full reload, orderly stop and the exit handler of
// the SMTP server.
//
// Start-up order matters: the listening sockets are opened while the server
// is still attached to the terminal, so that a port that cannot be opened is
// reported there; the pid file is written only after the detach, so that it
// names the daemon.  A server that cannot listen leaves the pid file of the
// server that holds the port alone.  Every fatal start-up error ends the
// process with a non-zero status.
#include "quarnmta/engine/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/chanops.h"
#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/pidfile.h"
#include "common/profile.h"
#include "common/sysutil.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/delivery/lockwait.h"
#include "quarnmta/delivery/program.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/dns/mxcache.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loop.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/names.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/ras.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/engine/tls.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/archive.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/send.h"
#include "quarnmta/rules/rules.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/lock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_MAIN;
constexpr int kFatalStatus = 1;
constexpr int kTidyNamesPerPass = 1024;  // work-directory names an ended worker's tidy reads a pass

void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void sayf(const char* fmt, const char* arg) {
    printf(fmt, arg);
    fflush(stdout);
}

[[noreturn]] void fatal(const char* text) {
    say(text);
    do_die();
}

void check_various_or_die() {
    int r = qn::lib_checkvarious();
    if (r == 1) fatal("*** FATAL *** Invalid drop_path setting(s)\n");
    if (r != 0) fatal("*** FATAL *** vdomain setting with same domain as a host_domain entry\n");
}

void read_switches() {
    ServerState& s = server();
    const char* ld = qn::qnc_get(qn::M_LOG_DATA);
    s.logdata = strcasecmp(ld, "true") == 0 ? 2 : strcasecmp(ld, "some") == 0 ? 1 : 0;
    s.logmime = strcasecmp(qn::qnc_get(qn::M_LOG_MIME), "true") == 0 ? 1 : 0;
    s.disable_dns_cache = qn::qnc_true(qn::M_DISABLE_DNS_CACHE);
}

std::string dump_name(int n) {
    char buf[32];
    snprintf(buf, sizeof buf, "quarnmtadump%d.log", n);
    return std::string(qn::qnc_get(qn::M_LOG_PATH)) + buf;
}

void open_dump(const char* mode) {
    if (!qn::qnc_true(qn::M_DUMP_DATA)) return;
    std::string name = dump_name(1);
    // Session data of every connection: for the administrator's eyes only.
    FILE* f = priv_open(name.c_str(), mode);
    if (!f) {
        XMSG(4, "*** ERROR *** Couldn't open data dump (%s)\n", strerror(errno));
        return;
    }
    qn::log_set_data_stream(f);
}

int in_child() { return server().schizo; }
void die_hook() { do_die(); }
// The crash dump stops the delivery programs and, with them, the other loops.
void kill_robots_and_loops() {
    robot_genocide_now();
    loops_kill_now();
}

// The shared disk-sync pool logs and records its descriptor through us.
int sync_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sync_msg(const char* fmt, ...) {
    constexpr int kLogModule = qn::LM_SYS;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    XMSG(4, "*** Error *** %s", buf);
    return 0;
}
void sync_opened(int fd) {
    PIPEOPEN_M(fd);
    loop_add_wake(fd);  // open for the rest of the process
}

void count_dns(int kind) { stats_add(ST_DNS, kind, 0); }

// The libraries reach the server only through these; every one is set here,
// before anything can call them.
void install_hooks() {
    qn::ChanOps ops;
    ops.write = tcp_write;
    ops.isclosing = tcp_isclosing;
    qn::chan_set_ops(ops);
    qn::LogHooks log;
    log.write_stats = write_stats;
    log.check_archive = check_archive;
    qn::log_set_hooks(log);
    qn::quarnguard_set_hooks(qn::PidHooks{die_hook, in_child});
    qn::CrashHooks crash;
    crash.kill_auth = lookup_killall_now;
    crash.kill_robots = kill_robots_and_loops;
    crash.kill_vrobot = cmd_vrobot_kill;
    crash.in_child = in_child;
    qn::sig_set_hooks(crash);
    qn::SyncHooks sync;
    sync.msg = sync_msg;
    sync.opened = sync_opened;
    qn::sync_set_hooks(sync);
}

// The background steps run in this order at the end of every pass.
void lookup_idle_some() {
    for (int i = 0; i < 20; i++)
        if (!lookup_idle()) break;
}

void syncs_done() { sync_collect(); }
void lockwaits_done() { lockwait_collect(); }

void resolver_release(int c) { mx_freechan(RESOLVER_ID_BASE + c); }

}  // namespace

void server_wire() {
    // The resolver's answers count in the daily statistics, whose reports
    // show the queue's files and retry table.
    mx_set_counter(count_dns);
    StatsQueue q;
    q.filecount = que_filecount;
    q.printrty = send_printrty;
    static_assert(SEND_RTY_MAX == kStatsRetries);
    q.rtysent = [] { return send_rtysent().data(); };
    stats_set_queue(q);
    loop_reset();
    // Descriptor sources, after the listeners: the authentication
    // processes, the resolver, the disk-sync pool, the delivery programs,
    // the virus robot.
    loop_add_source(lookup_setfd, lookup_probe_bad);
    loop_add_source(mx_setfd, mx_probe_bad);
    loop_add_source(sync_setfd, nullptr);
    if (loops_many()) loop_add_source(lockwait_setfd, nullptr);
    loop_add_source(robot_setfd, nullptr);
    loop_add_source(cmd_vrobot_setfd, nullptr);
    // Disk syncs that finished resume their requesters first, so that the
    // replies they allow leave with this pass.
    loop_add_background(syncs_done, kNoProfileSlot);
    if (loops_many()) loop_add_background(lockwaits_done, kNoProfileSlot);
    loop_add_background(misc_background, qn::PF_QUE);
    // A worker sends the first attempts of its own new pairs; the queue is
    // the first loop's.
    loop_add_background(send_background, qn::PF_SEND);
    loop_add_background(mx_bkgnd, qn::PF_MX_BKGND);
    loop_add_background(lookup_idle_some, kNoProfileSlot);
    loop_add_background(robot_tryemall, qn::PF_ROBOT);
    // The loops' messages, signals, ends and starts; the queue's and
    // ETRN's messages between the loops.
    if (loops_many()) loop_add_background(loops_background, kNoProfileSlot);
    que_loops_wire();
    etrn_loops_wire();
    // A closed channel's own lookups are withdrawn.
    loop_add_release(resolver_release);
    // An outbound transaction hears of its channel's close.
    loop_add_outbound_close(send_step, send_isfree);
    InboundHandler in;
    in.event = cmd_event;
    in.chanstate = cmd_getchanstate;
    in.awaiting_auth = cmd_awaiting_auth;
    in.recentpop = cmd_recentpop;
    in.removefiles = chan_poolfiles;
    in.maskcontrol = cmd_maskcontrol;
    loop_set_inbound(in);
}

namespace {

// A file that cannot be loaded now is reported by housekeeping, which tries
// again every 900 seconds.
void load_domusers() {
    const char* file = qn::qnc_get(qn::M_DOMUSERS);
    if (!file[0]) return;
    std::string reason;
    domuser_reload(file, reason);
}

}  // namespace

ServerState& server() {
    static ServerState s;
    return s;
}

FILE* server_datadump() { return qn::log_data_stream(); }

const char* qn_getconf() { return server().cfile.c_str(); }

int lib_detach() {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    if (setsid() < 0) return -1;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return 0;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    return 0;
}

void do_die() {
    qn::log_close_all();
    server().realexit = 1;
    exit(kFatalStatus);
}

void myexit() {
    ServerState& s = server();
    if (s.realexit == 2) return;
    if (s.realexit != 1) abort();
    // The pid file is the first loop's.
    if (!s.pretendcrash && loops_first()) qn::quarnguard_unpacify();
    qn::dotlock_exit();
    lookup_killall();
    robot_genocide();
    cmd_vrobot_kill();
    // No loop pass follows to end the children's grace times.
    qn::child_exit_all();
}

namespace {

// A reload whose first read failed is read again kReloadRetryMs later from
// the loop's passes, never by sleeping in it.  A file that cannot be opened
// leaves the settings in force meanwhile; one that was opened but failed
// to read has emptied them, so until the second read the channels are held
// and no queue file is sent.
struct ReloadRetry {
    bool pending = false;
    std::string file;
    long long at_ms = 0;
    bool held = false;
    int suspend = 0;  // the send switch before the hold
};

ReloadRetry& retry() {
    static ReloadRetry r;
    return r;
}

void reload_settings_read(const std::string& file);

// Reads the settings file into the store: true when it was read.  A second
// failure (last) stops the server, as two failed reads always have.
bool reload_read(const std::string& file, bool last) {
    ReloadRetry& r = retry();
    FILE* probe = last ? nullptr : FOPEN_M(file.c_str(), "r");
    if (!last && !probe) {
        XMSG(4,
             "*** config file %s cannot be read (%s); the settings in force stay, reading "
             "again in %d ms",
             file.c_str(), strerror(errno), kReloadRetryMs);
        r = ReloadRetry{true, file, qn::clock_ms() + kReloadRetryMs, false, 0};
        qn::wake_at(r.at_ms);
        return false;
    }
    if (probe) FCLOSE_M(probe);
    qn::log_flags().info = qn::log_flags().debug = 0;
    qn::qnc_clear();
    mxc_age(1);
    if (qn::qnc_read(file.c_str()) == 0) return true;
    if (last) {
        say("*** FATAL *** Cannot load config file:");
        sayf("%s\n", qn::qnc_serrors());
        do_die();
    }
    XMSG(4, "*** config file %s could not be read whole (%s); reading again in %d ms", file.c_str(),
         qn::qnc_serrors(), kReloadRetryMs);
    r = ReloadRetry{true, file, qn::clock_ms() + kReloadRetryMs, true, server().suspend};
    server().suspend = 1;
    tcp_hold_all((kReloadRetryMs + 999) / 1000, nullptr, 0);
    qn::wake_at(r.at_ms);
    return false;
}

}  // namespace

void ini_reload_background() {
    ReloadRetry& r = retry();
    if (!r.pending) return;
    if (qn::clock_ms() < r.at_ms) {
        qn::wake_at(r.at_ms);
        return;
    }
    const ReloadRetry was = r;
    r = ReloadRetry{};
    if (was.held) server().suspend = was.suspend;
    XMSG(4, "*** config file %s read again", was.file.c_str());
    if (!reload_read(was.file, true)) return;
    reload_settings_read(was.file);
}

int ini_reload_pending() { return retry().pending ? 1 : 0; }

void ini_reload(const char* conffile) {
    std::string file = conffile ? conffile : server().cfile;
    XMSG(4, "*** config file began reloading on %s", qn::rcvd_date());
    if (retry().pending) {
        // A newer request replaces the one waiting; its hold stays until
        // its own time.
        if (retry().held) server().suspend = retry().suspend;
        retry() = ReloadRetry{};
    }
    if (!reload_read(file, false)) return;
    reload_settings_read(file);
}

namespace {

// The rest of a reload, once the store holds the new settings.
void reload_settings_read(const std::string& file) {
    XMSG(4, "*** Reload Done *** %s", qn::qnc_serrors());
    misc_init(1);
    qn::lang_init();
    cmd_init(1);
    cmd_vrobot_start();
    check_various_or_die();
    qn::lib_prepdomtable(1);
    qn::lib_prepfastmatchip(1);
    qn::lib_prepfastmatchipconf(qn::M_BAN_IP, 1);
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
    names_init();
    tcp_bind_out_init();
    virt_reread();
    if (!qn::lib_checkdirs()) fatal("*** FATAL *** Problems with directory access\n");
    qn::sig_refresh();
    std::string logname = qn::log_main_name();
    sayf("** Using logfile %s\n", logname.c_str());
    int was_flush = qn::log_read_flags(0);
    read_switches();
    // After the log switches, so that what the rule compiler says reaches
    // the log.
    varaviz_reload("varaviz.rul");
    qn::pf_mta_setup();
    int flush = qn::log_flags().flush;
    if (flush && !was_flush) {
        qn::log_close_main();
        qn::log_close_daily();
        say("** Using flushing logfile\n");
    } else if (!flush && was_flush) {
        sayf("** Opening logfile %s\n", logname.c_str());
        if (qn::log_open_main(0) != 0) say("Oops\n");
        qn::log_open_daily();
    }
    alias_relayhook();
    if (qn::log_flags().quiet) say("******** now running quietly\n");
    XMSG(4, "*** config file reloaded on %s", qn::rcvd_date());
    qn::log_close_data();
    open_dump("a");
    ras_checkall();
    // The other loops read the same file.
    loops_reloaded(file.c_str());
}

}  // namespace

int server_start(int argc, char** argv) {
    ServerState& s = server();
    if (argc > 1 && strcmp(argv[1], "-version") == 0) {
        qn::log_flags().quiet = 0;
        XMSG(4, "*** QUARNMTA v %s (%s)\n", kVersion, qn::log_build_words().c_str());
        return 1;
    }
    srand(static_cast<unsigned>(qn::clock_now()));
    // A worker (a loop after the first) knows it before anything is wired.
    std::vector<int> handed;
    const int worker = loops_worker_switch(argc, argv, handed);
    if (worker < 0) fatal("*** FATAL *** Malformed -loop switch\n");
    // The resolver's disk cache is every loop's: each rewrites it through a
    // temporary of its own.
    if (worker > 0) mxc_set_tmp_tag("-" + std::to_string(worker));
    loops_set_tidy(cmd_scrubtempfiles_range,
                   [] { return cmd_scrubtempfiles_step(kTidyNamesPerPass); });
    loops_set_restart_hold(que_rescanning);
    install_hooks();
    server_wire();
    qn::fd_init();
    s.cfile = qn::mailid_root("quarn.conf");
    qn::mailid_init();
    s.hideself = qn::mailid_is_product() ? 0 : 1;
    s.cfile = qn::mailid_config();
    s.nofork = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-i") == 0) {
            if (i + 1 < argc) s.cfile = argv[++i];
        } else if (strcmp(argv[i], "-nofork") == 0) {
            s.nofork = 1;
        }
    }
    if (worker) s.nofork = 1;
    s.schizo = s.pretendcrash = 0;

    sayf("** Reading %s\n", s.cfile.c_str());
    if (qn::qnc_read(s.cfile.c_str()) != 0) {
        say("*** FATAL *** Cannot load config file:");
        sayf("%s\n", qn::qnc_serrors());
        do_die();
    }
    varaviz_reload("varaviz.rul");
    qn::lib_checkoldrbl();
    send_init();
    fromip_init();
    say("** Done\n");
    check_various_or_die();
    qn::lib_prepdomtable(0);
    qn::lib_prepfastmatchip(0);
    qn::lib_prepfastmatchipconf(qn::M_BAN_IP, 0);
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 0);
    if (!qn::lib_checkdirs()) fatal("*** FATAL *** Problems with directory access\n");

    qn::log_read_flags(1);
    std::string logname = qn::log_main_name();
    sayf("** Using logfile %s\n", logname.c_str());
    // The number of loops is the first start's: a worker has it from its
    // switch, and a reload does not change it.  Only the first loop rotates
    // and starts the logs; every loop appends to them, and a worker opens
    // the files again when they were moved.
    if (!worker && loops_read_setting() > 1) server_wire();
    if (loops_many()) qn::log_set_shared(worker ? qn::LogShare::follower : qn::LogShare::owner);
    std::string feedback;
    if (!worker) qn::log_rotate_main(&feedback);
    if (!feedback.empty()) sayf("%s\n", feedback.c_str());
    read_switches();
    if (!qn::log_flags().flush) {
        sayf("** Opening logfile %s\n", logname.c_str());
        if (qn::log_open_main(worker ? 0 : 1) != 0) {
            printf("*** FATAL *** Couldn't open logfile %s\n", logname.c_str());
            do_die();
        }
        qn::log_open_daily();
    } else {
        say("** Using flushing logfile\n");
    }
    open_dump(worker ? "a" : "w");
    varaviz_log_held();
    const char* product = s.hideself ? "SMTP server" : "QUARNMTA";
    char line[200];
    snprintf(line, sizeof line,
             qn::log_flags().quiet ? "******** %s v%s is now running quietly\n"
                                   : "******** %s v%s is not running quietly\n",
             product, kVersion);
    say(line);
    const std::string build = qn::log_build_words();
    if (worker)
        XMSG(4, "*** Loop %d of %d commenced on %s (pid %d)\n", worker, loops_count(),
             qn::rcvd_date(), static_cast<int>(getpid()));
    else if (s.hideself)
        XMSG(4, "*** SMTP server v%s logfile commenced on %s (%s)\n", kVersion, qn::rcvd_date(),
             build.c_str());
    else
        XMSG(4, "*** QUARNMTA v %s logfile commenced on %s (%s)\n", kVersion, qn::rcvd_date(),
             build.c_str());
    snprintf(line, sizeof line, "*** %s started on %s\n", product, qn::rcvd_date());
    say(line);
    const char* level = qn::qnc_get(qn::M_LOG_LEVEL);
    if (strcmp(level, "info") == 0)
        XMSG(4, "** loglevel info\n");
    else if (strcmp(level, "debug") == 0)
        XMSG(4, "** loglevel debug\n");
    else
        XMSG(4, "** loglevel error\n");
    // The queue and the command processor tidy the work directory (queue
    // pairs moved to the directory layout or put aside, message files of an
    // unfinished run kept once): with the log open, so that what they did
    // is on record.
    // A bad loops setting is said once the log is open.
    loops_report_setting();
    que_init(0);
    cmd_init(0);

    tcp_startup();
    if (worker ? !tcp_init_handed(handed) : !tcp_init()) {
        // Nothing of ours runs yet: leave the pid file of whoever holds the port.
        s.realexit = 1;
        qn::log_close_all();
        exit(kFatalStatus);
    }
    if (!worker) qn::quarnguard_removepid();
    if (!qn::qnc_get(qn::M_SYSADMIN)[0]) {
        say("*** FATAL *** No sysadmin\n");
        XMSG(4, "*** FATAL *** No sysadmin\n");
        do_die();
    }
    s.suspend = s.rasmode = 0;
    ras_checkall();
    s.gotdns = bk_init();
    if (!s.gotdns) say("*** ERROR *** No valid nameservers. Running on gateways...\n");
    // A failed detach leaves the server in the foreground; it goes on.
    if (!s.nofork) (void)lib_detach();
    if (!worker && qn::quarnguard_pacify() != 0) do_die();

    qn::dotlock_exit();
    qn::fail_init();
    lookup_cacheinit();
    misc_init(0);
    qn::sig_init();
    qn::msg_init();
    virus_init();
    process_init();
    virt_init();
    robot_init();
    cmd_program_init();
    cmd_vrobot_start();
    load_domusers();
    alias_init(0);
    lookup_init();
    names_init();
    tcp_bind_out_init();
    qn::dir_start_init();
    qn::pf_mta_setup();
    qn::pf_init();
    const char* lockid = qn::qnc_get(qn::M_LOCK_ID);
    if (lockid[0]) qn::dotlock_setid(lockid, qn::msgwrap);
    qn::lang_init({.msg = qn::msgwrap});
    qn::myflock_set_fcntl(qn::qnc_true(qn::M_LOCK_FCNTL));
    XMSG(4, "Locking style is (%s)\n", qn::myflock_style());

    s.ontime = qn::clock_now();
    s.realexit = 0;
    atexit(myexit);
    std::string pem = std::string(qn::qnc_get(qn::M_WORK)) + "/server.pem";
    XMSG(4, "SSL cert file is %s", pem.c_str());
    tcp_ssl_setkey(pem.c_str(), pem.c_str());
    // Last: the workers start from a first loop that is ready.
    loops_start(s.cfile.c_str());
    return 0;
}

int mta_main(int argc, char** argv) {
    if (server_start(argc, argv) != 0) return 0;
    tcp_wait();
}

}  // namespace mta
