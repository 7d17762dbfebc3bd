// external.cpp - the external virus checker, the hold, and the external
// processor, which meet the server through side files of the message file.
//
// The message file "m_%d.tmp" has its side files beside it, ".tmp"
// replaced: ".vir" (the files to scan), ".dly" (a hold), ".dmn" (the hand-off
// to the external processor) and ".rdy" (the processor's answer).  A
// hand-off file lists the recipients and the extracted files; it is written
// under ".vi2" and renamed into place, so an outside program never reads a
// half-written one.  The scanner runs once per extracted file, one after
// the other, each started from a poll; a scanner that deletes its file has
// found it infected, and a file known as infected from an earlier message is
// deleted without running the scanner.
//
// The background pass polls every kExternPollSecs seconds.  The channel
// stays paused all the while; a check whose channel went away is dropped.
// A scanner that cannot run, or dies by a signal, gives the message a
// temporary failure.
//
// Owns the list of pending checks.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"
#include "shared/clock.h"
#include "shared/fdio.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_VIRUS;

enum class ExtState { ready_wait, scan_next, scanning, hold };

struct ExtNode {
    int id = 0;
    int chan = 0;
    uint32_t gen = 0;
    ExtState state = ExtState::ready_wait;
    long long hold = 0;
    std::string cmd;      // the checker command taken when the check was made
    bool failed = false;  // a scan did not end cleanly (an exit status, a signal)
};

struct ExternUnit {
    std::list<ExtNode> external1;  // newest first
    long long lastextern = 0;
    int nextid = 1;
};

ExternUnit& E() {
    static ExternUnit u;
    return u;
}

ExtNode* find_node(int id) {
    for (ExtNode& n : E().external1)
        if (n.id == id) return &n;
    return nullptr;
}

ExtNode* node_of(int c) {
    for (ExtNode& n : E().external1)
        if (n.chan == c) return &n;
    return nullptr;
}

void remove_node(int id) {
    E().external1.remove_if([id](const ExtNode& n) { return n.id == id; });
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The text after the first '_' of a path's file name: the attachment name.
std::string attachment_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t us = file.find('_');
    return us == std::string::npos ? file : file.substr(us + 1);
}

// The side file's lines (each cut at kSideLineMax); false when it cannot be
// read.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    close(fd);
    lines.clear();
    size_t p = 0;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        if (e == std::string::npos) e = all.size();
        std::string l = all.substr(p, e - p);
        if (l.size() > kSideLineMax) l.resize(kSideLineMax);
        lines.push_back(std::move(l));
        p = e + 1;
    }
    return true;
}

// Writes text as side file ext of channel c through ".vi2" and a rename.
bool write_side(int c, const char* ext, const std::string& text) {
    const std::string scratch = side_file(c, ".vi2");
    const std::string path = side_file(c, ext);
    chan_madefile(c, WF_VI2);
    unlink(scratch.c_str());
    const int fd =
        open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!qn::write_all(fd, text)) {
        const int e = errno;
        close(fd);
        unlink(scratch.c_str());
        errno = e;
        return false;
    }
    if (close(fd) != 0 || rename(scratch.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(scratch.c_str());
        errno = e;
        return false;
    }
    return true;
}

unsigned side_bit(const char* ext) {
    if (strcmp(ext, ".vir") == 0) return WF_VIR;
    if (strcmp(ext, ".dmn") == 0) return WF_DMN;
    if (strcmp(ext, ".dly") == 0) return WF_DLY;
    if (strcmp(ext, ".rdy") == 0) return WF_RDY;
    return WF_VI2;
}

// Moves side file from to side file to; the processor takes over.
bool to_processor(ExtNode& n, const char* from) {
    // An answer left from an earlier message of the channel is no answer.
    DUPREMOVE(side_file(n.chan, ".rdy").c_str());
    chan_madefile(n.chan, WF_DMN | WF_RDY);
    if (rename(side_file(n.chan, from).c_str(), side_file(n.chan, ".dmn").c_str()) != 0)
        return false;
    n.state = ExtState::ready_wait;
    return true;
}

// Ends the check of node n: the node goes first, then the message.
void finish(int id, int c, const std::string& reply, const char* reason, bool refused) {
    remove_node(id);
    cmd_msgfinish(c, reply, reason, refused);
}

void pass(int id, int c) {
    remove_node(id);
    cmd_msgpass(c);
}

// After the last file of a scan, or the hold, with nothing removed: the
// processor takes over, or delivery.
bool after_checks(ExtNode& n, const char* from) {
    if (qn::qnc_true(qn::M_EXTERNAL_PROCESSOR)) {
        if (to_processor(n, from)) return false;
        XMSG(4, " in=%02d: Couldn't externalise channel: %s", n.chan, qn::filemsg());
        finish(n.id, n.chan, kTempExternal, "Command delayed: DATA Couldn't externalise channel",
               false);
        return true;
    }
    pass(n.id, n.chan);
    return true;
}

const char* const kDaemonRejected = "Command rejected: DATA External daemon rejected message";

int check_ready(ExtNode& n) {
    std::vector<std::string> lines;
    const std::string rdy = side_file(n.chan, ".rdy");
    if (!read_lines(rdy, lines) || lines.empty() || (lines.size() == 1 && lines[0].empty()))
        return 0;
    std::string first = lines[0];
    const size_t cr = first.find('\r');
    if (cr != std::string::npos) first.resize(cr);
    DUPREMOVE(rdy.c_str());
    DUPREMOVE(side_file(n.chan, ".dmn").c_str());
    const int c = n.chan;
    if (!first.empty() && (first[0] == '5' || first[0] == '4')) {
        finish(n.id, c, qn::printable(first) + "\r\n", kDaemonRejected, true);
        return 1;
    }
    if (first.starts_with("XXX ")) {
        finish(n.id, c, "250 " + qn::printable(first.substr(4)) + "\r\n",
               "Command rejected: DATA External daemon vanished message", true);
        return 1;
    }
    pass(n.id, c);
    return 1;
}

// Parses "|size fingerprint path".
bool parse_entry(const std::string& e, std::string& size, std::string& print, std::string& path) {
    if (e.empty() || e[0] != '|') return false;
    const size_t b1 = e.find(' ', 1);
    if (b1 == std::string::npos) return false;
    const size_t b2 = e.find(' ', b1 + 1);
    if (b2 == std::string::npos) return false;
    size = e.substr(1, b1 - 1);
    print = e.substr(b1 + 1, b2 - b1 - 1);
    path = e.substr(b2 + 1);
    return true;
}

// The end of scanning: what the scanner left decides.
int scan_over(ExtNode& n) {
    const int c = n.chan;
    CChan* ch = chan_get(c);
    const std::string tmp = qn::file_tmp(c);
    if (!ch) return 0;
    if (!exists(tmp)) {
        XMSG(1, " in=%02d: %s has vanished during virus scanning process", c, tmp.c_str());
        finish(n.id, c, "571 This message has been rejected due to content\r\n", kDaemonRejected,
               true);
        return 1;
    }
    if (n.cmd.find("$MESSAGE") == std::string::npos) {
        const datalist* gone = nullptr;
        for (const datalist& d : ch->content.mime.attachedfiles) {
            if (!exists(d.string1)) {
                cmd_flag_fp(d.string2, attachment_of(d.string1), d.num1);
                gone = &d;
            } else if (server().logmime) {
                XMSG(4, " in=%02d: Extracted file %s remained after scan", c, d.string1.c_str());
            }
        }
        if (gone) {
            const std::string name = attachment_of(gone->string1);
            XMSG(1, " in=%02d: %s has vanished during virus scanning process", c,
                 gone->string1.c_str());
            finish(n.id, c,
                   "571 This message has been rejected due to its attachment: " +
                       qn::printable(name.substr(0, 200)) + " (possible virus)\r\n",
                   kDaemonRejected, true);
            return 1;
        }
    } else if (!n.failed) {
        XMSG(1, " in=%02d: Message scan finished, message appears to be clean", c);
    }
    if (n.failed) {
        // Nothing was taken, but a scanner that failed has not said the
        // message is clean.
        finish(n.id, c, kTempScanFailed, "Command delayed: DATA Virus scanner failed", false);
        return 1;
    }
    return after_checks(n, ".vir") ? 1 : 0;
}

int check_virus(ExtNode& n) {
    const int c = n.chan;
    std::vector<std::string> lines;
    const std::string vir = side_file(c, ".vir");
    if (!read_lines(vir, lines)) return 0;
    std::string take;
    size_t files = lines.size();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == "FILES:") {
            files = i;
            break;
        }
    // After a scan that failed, what the scanner left decides at once.
    for (size_t i = files + 1; !n.failed && i < lines.size();) {
        if (lines[i].empty()) {
            i++;
            continue;
        }
        const std::string e = lines[i];
        lines.erase(lines.begin() + static_cast<long>(i));
        std::string size, print, path;
        if (!parse_entry(e, size, print, path)) {
            take = e;
            break;
        }
        if (strcasecmp(print.c_str(), "msg") != 0 &&
            cmd_check_fp(print, attachment_of(path), atoi(size.c_str()))) {
            unlink(path.c_str());
            XMSG(1, " in=%02d: %s (size %s) was reported as infected by a previous scan", c,
                 path.c_str(), size.c_str());
            continue;
        }
        take = path;
        break;
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (!write_side(c, ".vir", text)) return 0;
    if (take.empty()) return scan_over(n);
    CChan* ch = chan_get(c);
    if (!ch) return 0;
    std::string rcpt = "unknown";
    if (!ch->txn.fwdfirst.empty()) {
        const fwddata& f = ch->txn.fwdfirst.front();
        rcpt = !f.rcpt.empty() ? f.rcpt : f.path;
    }
    n.state = ExtState::scanning;
    if (!virus_start(c, n.cmd.c_str(), take.c_str(), ch->txn.revpath.c_str(), rcpt.c_str(),
                     cmd_virusdone)) {
        XMSG(4, " in=%02d: Virus scanner could not be run on %s", c, take.c_str());
        finish(n.id, c, kTempScanner, "Command delayed: DATA Virus scanner could not be run",
               false);
        return 1;
    }
    return 0;
}

int check_delay(ExtNode& n) {
    const int c = n.chan;
    CChan* ch = chan_get(c);
    if (!ch) return 0;
    if (!exists(qn::file_tmp(c))) {
        finish(n.id, c, "571 This message has been rejected due to content\r\n", kDaemonRejected,
               true);
        return 1;
    }
    for (const datalist& d : ch->content.mime.attachedfiles) {
        if (exists(d.string1)) continue;
        const std::string name = attachment_of(d.string1);
        cmd_virus_bounce(c, name.c_str());
        finish(n.id, c, "250 Message accepted\r\n", kDaemonRejected, true);
        return 1;
    }
    return after_checks(n, ".dly") ? 1 : 0;
}

int check_node(int id) {
    ExtNode* n = find_node(id);
    if (!n) return 0;
    if (!cmd_msgwaiting(n->chan) || tcp_chan_gen(n->chan) != n->gen) {
        remove_node(id);
        return 1;
    }
    switch (n->state) {
        case ExtState::hold:
            return qn::clock_now() >= n->hold ? check_delay(*n) : 0;
        case ExtState::ready_wait:
            return check_ready(*n);
        case ExtState::scan_next:
            return check_virus(*n);
        case ExtState::scanning:
            return 0;
    }
    return 0;
}

}  // namespace

std::string side_file(int c, const char* ext) {
    std::string tmp = qn::file_tmp(c);
    if (tmp.size() > 4) tmp.resize(tmp.size() - 4);
    return tmp + ext;
}

int extern_count() {
    return static_cast<int>(std::distance(E().external1.begin(), E().external1.end()));
}

void extern_reset_for_test() { E() = ExternUnit{}; }

int cmd_externalise(int c, const char* suffix, long long hold) {
    CChan* ch = chan_get(c);
    if (!ch) {
        errno = EINVAL;
        return 0;
    }
    const std::string cmd = qn::qnc_sgetn(qn::M_EXTERNAL_VIRUSCHECKER, 0);
    std::string text = "USERS:\n";
    for (const fwddata& f : ch->txn.fwdfirst)
        text += qn::printable(f.path.empty() ? "null" : f.path) + " " +
                qn::printable(f.uinfo.empty() ? "null" : f.uinfo) + "\n";
    text += "\nFILES:\n";
    if (cmd.find("$MESSAGE") != std::string::npos) {
        text += std::string("|msg msg ") + qn::file_tmp(c) + "\n";
    } else {
        for (const datalist& d : ch->content.mime.attachedfiles)
            text += "|" + std::to_string(d.num1) + " " + d.string2 + " " + d.string1 + "\n";
    }
    const bool dmn = strcmp(suffix, ".dmn") == 0;
    if (dmn) {
        DUPREMOVE(side_file(c, ".rdy").c_str());
        chan_madefile(c, WF_RDY);
    }
    chan_madefile(c, side_bit(suffix));
    if (!write_side(c, suffix, text)) return 0;
    ExtNode n;
    n.id = E().nextid++;
    n.chan = c;
    n.gen = tcp_chan_gen(c);
    if (dmn) {
        n.state = ExtState::ready_wait;
    } else if (strcmp(suffix, ".vir") == 0) {
        n.state = ExtState::scan_next;
        n.cmd = cmd;
    } else {
        n.state = ExtState::hold;
        n.hold = hold;
    }
    // The channel has been paused since its end of data.
    E().external1.push_front(std::move(n));
    qn::wake_at((qn::clock_now() + kExternPollSecs) * 1000);
    return 1;
}

void cmd_externcheck() {
    ExternUnit& u = E();
    if (u.external1.empty()) return;
    const long long now = qn::clock_now();
    if (now - u.lastextern < kExternPollSecs) {
        qn::wake_at((u.lastextern + kExternPollSecs) * 1000);
        return;
    }
    u.lastextern = now;
    virus_checkall();
    // Finishing a check resets its channel, which removes nodes: walk ids.
    std::vector<int> ids;
    for (const ExtNode& n : u.external1) ids.push_back(n.id);
    for (int id : ids) check_node(id);
    if (!u.external1.empty()) qn::wake_at((now + kExternPollSecs) * 1000);
}

void cmd_virusdone(int c, const std::string& file, int status) {
    ExtNode* n = node_of(c);
    if (!n || n->state != ExtState::scanning) {
        XMSG(4, " in=%02d: Got an unexpected 'virus scan finished' message", c);
        return;
    }
    // A scanner may exit non-zero after removing what it found; the files
    // it leaves decide (scan_over), and only with all of them there does
    // the failure count.
    if (status >= 0 && WIFSIGNALED(status)) {
        XMSG(4, " in=%02d: Virus scan for %s ended by signal %d", c, file.c_str(),
             WTERMSIG(status));
        n->failed = true;
    } else if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        XMSG(4, " in=%02d: Virus scan for %s exited with status %d", c, file.c_str(),
             WEXITSTATUS(status));
        n->failed = true;
    }
    n->state = ExtState::scan_next;
    XMSG(1, " in=%02d: Virus scan for %s finished", c, file.c_str());
}

int cmd_externscrub(int c) {
    E().external1.remove_if([c](const ExtNode& n) { return n.chan == c; });
    return 1;
}

}  // namespace mta
