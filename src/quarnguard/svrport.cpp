// svrport.cpp - the watchdog's administration port (see svrport.h).
//
// The slots, the reading of request lines, the challenges and the wrong-
// answer counts are the shared port unit's (shared/adminport.h); this unit
// has its own listener (so that a refused peer is told why), the verbs,
// the replies that wait (a wrong answer's delay, a start under way, a saved
// file not yet on disk), the file transfers and the live log listeners.
#include "quarnguard/svrport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "common/match.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/minion.h"
#include "shared/adminport.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/syncpool.h"

namespace guard {

namespace {

// Bounds the time one pass of the poll loop spends on new connections; the others wait in the
// listen backlog for the next pass.
constexpr int kAcceptsPerPass = 8;
constexpr const char* kSettingsName = "quarn.conf";

// What a client waits for, beyond what the port unit keeps.
struct Client {
    // Work that finishes later, a start or a save, remembers this number and compares it before it
    // touches the slot, because the slot may by then belong to another connection.
    unsigned serial = 0;       // a new one for every connection in the slot
    // Milliseconds on the qn::clock_ms() clock; 0 means that no reply is being held back.
    long long hold_until = 0;  // a wrong answer's reply is due then
    std::string held_reply;
    bool starting = false;         // a start under way answers later
    bool syncing = false;          // a saved file on its way to the disk
    std::deque<std::string> held;  // lines that came meanwhile
    // A file being received by "save".
    bool receiving = false;
    // Open only between "save" and its end. save_end hands it to a SaveJob and sets this to -1, so
    // that exactly one of the two closes it.
    int save_fd = -1;
    std::string save_tmp, save_path, save_name;
    int save_lines = 0;
    std::size_t save_bytes = 0;
    bool save_too_big = false;
};

// A saved file from its "dataend" to its rename and the directory's sync.
struct SaveJob {
    // Slot and serial together name the connection that asked. The job outlives that connection:
    // the file is still put in place when the client has gone, and only the reply is dropped.
    int slot;
    unsigned serial;
    int fd;  // the new file, then its directory
    std::string tmp, path, name;
    bool renamed = false;
};

// All state of the port lives here. The client vector is indexed by slot number and has as many
// entries as limits() gives the port. Wrong answers are counted by peer, apart from the slots, so
// that a reconnect does not start the count again.
struct SvrState {
    std::unique_ptr<qn::AdminPort> port;
    int listen_fd = -1;
    int listen_index = -1;
    qn::GuessBar guesses{kSvrGuessWindow};
    std::vector<Client> client = std::vector<Client>(kSvrSlots);
    unsigned next_serial = 1;
    std::map<int, SaveJob> saves;
    int next_job = 1;
    bool in_listener = false;
};

SvrState& S() {
    static SvrState s;
    return s;
}

// Keeps client text on one line of the log or of a reply: control bytes, tab, CR and LF among
// them, become '?', so "a\tb" shows as "a?b". Bytes from 0x80 up pass unchanged.
std::string printable(std::string_view t) {
    std::string s(t);
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return s;
}

// A reply line: cut at kSvrReplyMax characters, then CR LF.
void reply(int slot, const std::string& text) {
    if (!S().port) return;
    std::string t = text.substr(0, kSvrReplyMax);
    S().port->send(slot, t + "\r\n");
}

// A reply that names client text.
template <class... A>
void replyf(int slot, const char* fmt, A... args) {
    // The buffer holds kSvrReplyMax characters and the final zero, so snprintf cuts at the same
    // length as reply(). Pass C strings for %s, not std::string.
    char buf[kSvrReplyMax + 1];
    std::snprintf(buf, sizeof buf, fmt, args...);
    reply(slot, buf);
}

// While this holds, handle_line queues what the client sends. Whoever clears the last of the three
// conditions must call release(), or the queued lines stay there.
bool held(const Client& c) { return c.hold_until > 0 || c.starting || c.syncing; }

// --- the peers and the listener ---------------------------------------------------------

bool peer_allowed(const std::string& ip) {
    const std::vector<std::string>& ips = G().conf.manager_ips;
    // An empty list does not mean everybody: without manager_ip_address lines only the local host
    // may connect.
    if (ips.empty()) return ip == "127.0.0.1";
    for (const std::string& p : ips)
        if (qn::lib_matchip(p, ip)) return true;
    return false;
}

void accept_clients() {
    SvrState& s = S();
    for (int k = 0; k < kAcceptsPerPass; ++k) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted accept uses up one of the turns of this pass, which keeps the loop
            // bounded.
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log("*** Error *** accept: %s", std::strerror(errno));
            return;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        if (!peer_allowed(ip)) {
            log("** Rejected connection from %s", ip);
            static const char sorry[] = "Sorry. You're not allowed to connect here.\r\n";
            // Sent straight to the socket because a refused peer never gets a slot. The result is
            // ignored, since the connection is closed either way, and MSG_NOSIGNAL prevents a
            // SIGPIPE if the peer has already left.
            [[maybe_unused]] ssize_t w = send(fd, sorry, sizeof sorry - 1, MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        if (s.port->adopt(fd, ip) < 0)
            log("** Refused connection from %s: every slot is taken", ip);
    }
}

// --- replies that wait ----------------------------------------------------------------

void handle_line(int slot, std::string_view line);

// Works on the lines a client sent while its reply waited.
void release(int slot) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    // Tested again for each line, since a line may itself start a new wait, such as a second wrong
    // password, or close the slot. What is left then stays queued for the next release.
    while (!held(c) && !c.held.empty() && S().port && S().port->in_use(slot)) {
        // Copied and removed before it is handled: handling it can close the slot, and on_closing
        // resets the whole Client, queue included.
        const std::string line = c.held.front();
        c.held.pop_front();
        handle_line(slot, line);
    }
}

// --- files ------------------------------------------------------------------------------------

// Sends a file's text as data lines and "dataend".
void send_text(int slot, std::string_view text) {
    // An empty line still produces one "data " line, because the inner loop runs at least once.
    // "a\n\nb" goes out as "data a", "data ", "data b" and "dataend", and a final line feed adds
    // no extra line.
    std::string out;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        // A long line goes in pieces, none of them cut.
        do {
            out += "data ";
            out.append(line.substr(0, kSvrDataMax));
            out += "\r\n";
            line.remove_prefix(std::min(line.size(), kSvrDataMax));
        } while (!line.empty());
    }
    out += "dataend\r\n";
    S().port->send(slot, out);
}

// The whole file at path (at most kSvrFileMax bytes): 0, or an errno value.
int read_file(const std::string& path, std::string& text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat below then
    // turns away whatever is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    if (static_cast<unsigned long long>(st.st_size) > kSvrFileMax) {
        close(fd);
        return EFBIG;
    }
    text.clear();
    char buf[65536];
    ssize_t n;
    // The size is checked again here because the file may grow after fstat. The loop stops soon
    // after the limit is passed, and the caller gets EFBIG.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kSvrFileMax)
        text.append(buf, static_cast<std::size_t>(n));
    const int err = n < 0 ? errno : 0;
    close(fd);
    if (text.size() > kSvrFileMax) return EFBIG;
    return err;
}

// Drops an unfinished upload: the temporary file is removed and the old file has not been touched.
// It can be called when nothing is open, as both the descriptor and the name are tested first.
void save_abort(Client& c) {
    if (c.save_fd >= 0) close(c.save_fd);
    if (!c.save_tmp.empty()) unlink(c.save_tmp.c_str());
    c.save_fd = -1;
    c.save_tmp.clear();
    c.receiving = false;
}

void save_done(int id, uint32_t, int err);

// The new file is on disk: it takes the old one's place, and the directory
// is synced before the client hears of it.
void save_synced(SaveJob& j, int err) {
    close(j.fd);
    j.fd = -1;
    Client& c = S().client[static_cast<std::size_t>(j.slot)];
    // False when the client has left, even if a new one sits in the same slot. The rename goes
    // ahead all the same; only the replies depend on this.
    const bool same = S().port && S().port->in_use(j.slot) && c.serial == j.serial;
    if (err != 0 || rename(j.tmp.c_str(), j.path.c_str()) != 0) {
        // Saved before the log and unlink calls, which may change errno. A failed sync is handled
        // as a failed rename, so data that may not be on disk does not replace the old file.
        const int e = err ? err : errno;
        log("Could not rename (%s) (%s) ", j.tmp.c_str(), std::strerror(e));
        unlink(j.tmp.c_str());
        if (same) replyf(j.slot, "error could not rename file %s", j.path.c_str());
        return;
    }
    log("Renamed to (%s)", j.path.c_str());
    const std::size_t slash = j.path.rfind('/');
    // The name up to and including the last slash: "/etc/quarn.conf" gives "/etc/".
    const std::string dir = slash == std::string::npos ? "." : j.path.substr(0, slash + 1);
    j.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    j.renamed = true;
    // Without a descriptor the directory cannot be synced, but the rename has been done, so the
    // client is told of success.
    if (j.fd < 0) {
        if (same) reply(j.slot, "ok file saved");
        return;
    }
    const int id = S().next_job++;
    // A second job under a new id, now for the directory. It is entered before the request so that
    // save_done can find it however soon the call comes, and its presence keeps the client
    // waiting.
    S().saves[id] = j;
    qn::sync_request(j.fd, false, save_done, id, 0);
}

// Called once for the file and once for the directory; j.renamed tells the two apart. An id that
// is no longer in the map is ignored.
void save_done(int id, uint32_t, int err) {
    auto it = S().saves.find(id);
    if (it == S().saves.end()) return;
    // Copied and erased first, because save_synced may add the follow-up job to the same map, and
    // the search below must not find the finished one.
    SaveJob j = it->second;
    S().saves.erase(it);
    if (!j.renamed) {
        save_synced(j, err);
    } else {
        close(j.fd);
        Client& c = S().client[static_cast<std::size_t>(j.slot)];
        if (S().port && S().port->in_use(j.slot) && c.serial == j.serial)
            reply(j.slot, err == 0 ? "ok file saved" : "error could not rename file " + j.path);
    }
    Client& c = S().client[static_cast<std::size_t>(j.slot)];
    // The wait ends only when this connection has no job left. After the file's sync the directory
    // job is normally still in the map, so syncing stays set; after a failed rename there is none,
    // and the queued lines run at once.
    if (c.serial == j.serial &&
        S().saves.end() == std::find_if(S().saves.begin(), S().saves.end(), [&](const auto& e) {
            return e.second.slot == j.slot && e.second.serial == j.serial;
        })) {
        c.syncing = false;
        release(j.slot);
    }
}

// Checks the upload and hands it on. The client gets an error at once or, when the file is
// accepted, an answer only after save_done, with its further lines queued until then.
void save_end(int slot) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    log("Closing file (%s)", c.save_path.c_str());
    c.receiving = false;
    const bool settings = c.save_name == kSettingsName;
    if (c.save_too_big) {
        log("Not over-writing file as it is longer than %zu bytes", kSvrFileMax);
        save_abort(c);
        reply(slot, "error file too large");
        return;
    }
    // Guards the settings file alone against being replaced by a broken-off or nearly empty
    // upload. The other files may have any number of lines.
    if (settings && c.save_lines < kSvrConfLinesMin) {
        log("Not over-writing file as we only wrote %d lines", c.save_lines);
        save_abort(c);
        reply(slot, "error file too short");
        return;
    }
    // The descriptor and the temporary name pass to the job. They are cleared in the client so
    // that a later save_abort cannot close or remove what the job still needs.
    SaveJob j{slot, c.serial, c.save_fd, c.save_tmp, c.save_path, c.save_name, false};
    c.save_fd = -1;
    c.save_tmp.clear();
    c.syncing = true;
    const int id = S().next_job++;
    S().saves[id] = j;
    qn::sync_request(j.fd, false, save_done, id, 0);
}

void save_line(int slot, std::string_view line) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    // Any line that does not begin with "dataend" counts as data, whatever its first word.
    if (line.substr(0, 7) == "dataend") {
        save_end(slot);
        return;
    }
    // Skips the five characters of "data ". A line of five characters or fewer is written as an
    // empty line.
    const std::string_view text = line.size() > 5 ? line.substr(5) : std::string_view();
    // The 1 is the line feed added below. Once the limit is passed, the remaining lines are
    // swallowed up to "dataend", where save_end answers; otherwise they would be taken for
    // commands.
    if (c.save_too_big || c.save_bytes + text.size() + 1 > kSvrFileMax) {
        c.save_too_big = true;
        return;
    }
    std::string out(text);
    out += '\n';
    // A short write counts as a failure too. The upload is dropped first, so that on_closing finds
    // receiving false and does not abort it a second time.
    if (write(c.save_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        log("Error reading on socket %s, Pending %d (%s)", std::strerror(errno), c.save_lines,
            c.save_path.c_str());
        save_abort(c);
        S().port->close_slot(slot);
        return;
    }
    c.save_bytes += out.size();
    ++c.save_lines;
}

// --- the verbs --------------------------------------------------------------------------------

using Words = std::vector<std::string>;

// The record of a service name (the last one, as minion_findpid takes it),
// without the log lines of the search.
const mlist* record_of(const std::string& service) {
    // The search goes on after a match so that the last record wins. The record belongs to
    // G().list; use the pointer at once and do not keep it for later.
    const mlist* found = nullptr;
    for (const auto& r : G().list)
        if (service_name(r->pidf) == service) found = r.get();
    return found;
}

void cmd_password(int slot, const Words& w) {
    qn::AdminPort& port = *S().port;
    Client& c = S().client[static_cast<std::size_t>(slot)];
    const std::string peer = port.peer(slot);
    const time_t now = qn::clock_now();
    // The challenge is spent before the answer is looked at, so each one serves for a single
    // attempt, right or wrong.
    const int challenge = port.spend_challenge(slot);
    flog("** Password check of client %d for challenge %d", slot, challenge);
    bool right = false;
    // Once a peer has used up its guesses, even a correct answer is refused, without reading the
    // password and without adding to the count.
    if (S().guesses.count(peer, now) < kSvrGuesses && w.size() > 1) {
        std::string pw;
        const std::string dir = with_slash(G().conf.work_path);
        if (qn::get_pass(pw, dir.c_str()) == qn::kPassOk && !pw.empty()) {
            const std::string& a = w[1];
            char* end = nullptr;
            errno = 0;
            // At most ten characters, all of them part of the number: "123x" leaves end on the x
            // and fails. For a longer answer end stays null, which the test below refuses.
            const long v = a.size() <= 10 ? std::strtol(a.c_str(), &end, 10) : -1;
            right = errno == 0 && end && *end == '\0' && !a.empty() &&
                    v == qn::lib_hash(pw.c_str(), challenge);
        }
        if (!right) S().guesses.wrong(peer, now);
    }
    if (right) {
        port.set_authenticated(slot, true);
        reply(slot, "ok Password correct");
        return;
    }
    log("** Wrong password sent");
    // A wrong answer also ends a login that this connection already had.
    port.set_authenticated(slot, false);
    // Paid by this client alone: its reply, and whatever it sends next, waits.
    c.hold_until = qn::clock_ms() + kSvrPenaltyMs;
    // Kept until svr_tick finds the delay over. Only this slot waits; the poll loop goes on
    // serving the others.
    c.held_reply =
        "error Password incorrect, do you have matching versions of quarnguard and qnadmin?";
}

void cmd_start(int slot, const Words& w) {
    const std::string service = w.size() > 1 ? w[1] : "";
    const std::string shown = printable(service);
    const int pid = minion_findpid(service, false);
    const mlist* m = record_of(service);
    if (!m || pid == -100) {
        log("*** Warning *** Couldn't figure out how to start %s", shown.c_str());
        replyf(slot, "err Could not find service (%s) ", shown.c_str());
        return;
    }
    // A pid on record is not enough: the process must also pass minion_isalive, so that a stale
    // pid does not block a new start.
    if (pid >= 2 && minion_isalive(pid, m->pidf)) {
        log("** Start requested for alive service (%s)", shown.c_str());
        replyf(slot, "ok Service (%s) already running", shown.c_str());
        return;
    }
    Client& c = S().client[static_cast<std::size_t>(slot)];
    const unsigned serial = c.serial;
    // Set before the spawn so that a callback made during that call can clear it; set afterwards,
    // it would leave the client waiting for good.
    c.starting = true;
    const bool begun = minion_spawnpid(service, [slot, serial, shown](mlist&, bool started) {
        Client& cl = S().client[static_cast<std::size_t>(slot)];
        // The callback holds slot and serial by value and looks the client up anew. If the
        // connection has ended meanwhile, the result of the start is dropped.
        if (cl.serial != serial || !S().port || !S().port->in_use(slot)) return;
        cl.starting = false;
        if (started) {
            log("** Start service (%s)", shown.c_str());
            replyf(slot, "ok Service (%s) started", shown.c_str());
        } else {
            log("*** Warning *** Could not start %s", shown.c_str());
            replyf(slot, "err Could start service (%s) ", shown.c_str());
        }
        release(slot);
    });
    if (!begun) {
        c.starting = false;
        log("*** Warning *** Could not start %s", shown.c_str());
        replyf(slot, "err Could start service (%s) ", shown.c_str());
    }
}

void cmd_stop(int slot, const Words& w) {
    const std::string service = w.size() > 1 ? w[1] : "";
    const std::string shown = printable(service);
    const int pid = minion_findpid(service, true);
    const mlist* m = record_of(service);
    if (!m || pid == -100) {
        log("*** Warning *** Couldn't figure out how to stop %s", shown.c_str());
        replyf(slot, "err Could not find service (%s) ", shown.c_str());
        return;
    }
    // Here -100 has been dealt with above, so any other negative pid is reported as a service that
    // is already stopped.
    if (pid < 0) {
        log("** Stop requested for shutdown service (%s)", shown.c_str());
        replyf(slot, "ok Service (%s) already stopped", shown.c_str());
        return;
    }
    if (!minion_isalive(pid, m->pidf)) {
        log("** Stop requested for dead service (%s) ", shown.c_str());
        replyf(slot, "ok Service (%s) already stopped", shown.c_str());
        return;
    }
    // The request is written and the reply follows at once; nothing here waits for the process to
    // end.
    write_exit_request(m->pidf);
    log("** Stop service (%s)", shown.c_str());
    replyf(slot, "ok service (%s) stopped ", shown.c_str());
}

void cmd_send(int slot, const Words& w) {
    const std::string name = w.size() > 1 ? w[1] : "";
    log("** Send file %s", printable(name).c_str());
    // The client's word is only compared with fixed names, never used as a path. The log is not
    // among them and can be had through "tail" alone.
    const std::string path = svr_file_of(name);
    if (path.empty()) {
        reply(slot, "error cannot send that file");
        return;
    }
    std::string text;
    if (const int err = read_file(path, text)) {
        replyf(slot, "error cannot read file (%s) %s", path.c_str(), std::strerror(err));
        return;
    }
    send_text(slot, text);
}

void cmd_tail(int slot, const Words& w) {
    const std::string name = w.size() > 1 ? w[1] : "";
    const long n = w.size() > 2 ? std::atol(w[2].c_str()) : 0;
    log("** Tail file %s (%ld)", printable(name).c_str(), n);
    if (name != "quarn.log") {
        reply(slot, "error cannot send that file");
        return;
    }
    const std::string path = log_file();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // From open or from fstat, whichever failed, and saved before close can change it.
        const int e = errno;
        if (fd >= 0) close(fd);
        replyf(slot, "error cannot read file (%s) %s", path.c_str(), std::strerror(e));
        return;
    }
    // For a log of 1000 bytes, n = 20 starts at 980. With n zero, negative or not below the size
    // it starts at 0, and the next step then keeps only the last kSvrFileMax bytes. The start may
    // fall in the middle of a line.
    long long from = 0;
    if (n > 0 && n < st.st_size) from = st.st_size - n;
    if (st.st_size - from > static_cast<long long>(kSvrFileMax))
        from = st.st_size - static_cast<long long>(kSvrFileMax);
    std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), from);
    close(fd);
    // The read may give less than was asked, or fail; only what came is sent, and after a failure
    // just "dataend".
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    send_text(slot, text);
}

void cmd_save(int slot, const Words& w) {
    const std::string name = w.size() > 1 ? w[1] : "";
    std::string path = svr_file_of(name);
    if (path.empty()) {
        replyf(slot, "error could not open THAT file (%s)", printable(name).c_str());
        return;
    }
    // A settings file that is a link stays one: its target is replaced.
    if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    Client& c = S().client[static_cast<std::size_t>(slot)];
    // In the same directory as the target, so that the later rename stays within one file system
    // and swaps the file in one step.
    const std::string tmp = path + "_new";
    struct stat old;
    const bool had = stat(path.c_str(), &old) == 0;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        had ? (old.st_mode & 07777) : 0644);
    if (fd < 0) {
        replyf(slot, "error could not open file %s", std::strerror(errno));
        return;
    }
    // The mode given to open is reduced by the umask, so the old file's mode is set again here;
    // its owner and group are carried over only when running as root. The results are ignored, as
    // the save goes on without them.
    if (had) {
        [[maybe_unused]] int r = fchmod(fd, old.st_mode & 07777);
        if (geteuid() == 0) r = fchown(fd, old.st_uid, old.st_gid);
    }
    // No reply is sent on success. From now on handle_line gives every line of this client to
    // save_line, until "dataend" or a failure.
    c.receiving = true;
    c.save_fd = fd;
    c.save_tmp = tmp;
    c.save_path = path;
    c.save_name = name;
    c.save_lines = 0;
    c.save_bytes = 0;
    c.save_too_big = false;
}

void cmd_date(int slot, const Words& w) {
    const std::string name = w.size() > 1 ? w[1] : "";
    const std::string path = svr_file_of(name);
    if (path.empty()) {
        replyf(slot, "error not allowed to examine that file (%s)", printable(name).c_str());
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        replyf(slot, "error could not open file %s", path.c_str());
        return;
    }
    replyf(slot, "ok date %d for file", static_cast<int>(st.st_mtime));
    log("Sent date of %d for (%s)", static_cast<int>(st.st_mtime), path.c_str());
}

void cmd_sendlog(int slot, const Words&) {
    qn::AdminPort& port = *S().port;
    int live = 0;
    // Counts the slot that asks as well, if it is already live.
    for (int i = port.first_client_slot(); i < port.slots(); ++i) live += port.live(i) ? 1 : 0;
    if (live >= kSvrListenersMax) {
        reply(slot, "err too many logfile updates going out already");
        return;
    }
    // Sent before the slot goes live, so that the client sees the ok before the first log entry.
    reply(slot, "ok sending logfile lines to you");
    port.set_live(slot, true);
}

void cmd_close(int slot, const Words&) {
    log("** Close channel %d", slot);
    reply(slot, "ok closing connection");
    S().port->close_slot(slot);
}

void cmd_help(int slot, const Words&) {
    reply(slot, "password xxxx\tAuthenticate connection");
    reply(slot, "start quarn|quarnbox|quarncast|quarnfolio\tStart the specified service");
    reply(slot, "send quarn.conf\tSend config file");
    reply(slot, "tail quarnpress.log 20\tSend last 20 bytes of log file");
    reply(slot, "close\tClose this manager link");
    reply(slot, "ok\t\tStatus message for successfull command");
    reply(slot, "error\tStatus for failed command");
}

struct Verb {
    const char* name;
    void (*run)(int slot, const Words& w);
};

// In the order they are compared; "password" is the only one answered
// before the login.
const Verb kVerbs[] = {
    {"password", cmd_password}, {"start", cmd_start}, {"stop", cmd_stop}, {"send", cmd_send},
    {"tail", cmd_tail},         {"save", cmd_save},   {"date", cmd_date}, {"sendlog", cmd_sendlog},
    {"close", cmd_close},       {"help", cmd_help},
};

void do_request(int slot, std::string_view line) {
    qn::AdminPort& port = *S().port;
    // Goes through request_log_text because the raw line may hold a password answer, and the live
    // listeners receive log entries too.
    log("** svr request (%s)", request_log_text(line).c_str());
    const SvrRequest r = parse_request(line);
    if (r.too_many) log("*** Warning *** Too many tokens in this header line");
    if (r.words.empty()) return;
    const std::string& verb = r.words[0];
    // Tested before the verb is looked up, so a client without a login gets the same answer for
    // known and unknown verbs.
    if (verb != "password" && !port.authenticated(slot)) {
        reply(slot, "error NOT AUTHORIZED YET");
        return;
    }
    // These words are a client's own status lines. They are taken without a reply, so that two
    // ends cannot go on answering each other.
    if (verb == "sending") return;
    if (verb == "ok" || verb == "error") {
        log("%s", printable(line).c_str());
        return;
    }
    for (const Verb& v : kVerbs)
        if (verb == v.name) {
            v.run(slot, r.words);
            return;
        }
    reply(slot, "error unknown command, try help");
}

void handle_line(int slot, std::string_view line) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    // The order counts: during an upload a line is file content, even if it reads like a command.
    // Only then is the wait tested, and a line is carried out only when neither applies.
    if (c.receiving) {
        save_line(slot, line);
        return;
    }
    if (held(c)) {
        // Limits what a waiting client can pile up in memory; one that goes beyond it is
        // disconnected, not slowed down.
        if (c.held.size() >= kSvrHeldLines) {
            log("** Client %d sends more than it waits for: closed", slot);
            S().port->close_slot(slot);
            return;
        }
        c.held.emplace_back(line);
        return;
    }
    do_request(slot, line);
}

// --- the port's hooks ------------------------------------------------------------------------

void on_connected(qn::AdminPort& port, int slot) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    // Clears whatever an earlier connection left in the slot before the new serial is given out.
    // The greeting then carries the challenge that "password" must answer.
    c = Client();
    c.serial = S().next_serial++;
    log("** Got new connection [%d] ", slot);
    char buf[64];
    std::snprintf(buf, sizeof buf, "hash %d\r\n", port.challenge(slot));
    port.send(slot, buf);
}

void on_closing(qn::AdminPort& port, int slot) {
    Client& c = S().client[static_cast<std::size_t>(slot)];
    if (c.receiving) {
        log("Error reading on socket %s, Pending %d (%s)", "connection ended", c.save_lines,
            c.save_path.c_str());
        save_abort(c);
    }
    log("** Closing socket handle %d", port.fd(slot));
    // Puts the serial back to 0. Serials are given out from 1, so a start or save still under way
    // no longer matches this slot.
    c = Client();
}

void on_port_log(bool error, const std::string& text) {
    log(error ? "*** Warning *** %s" : "** %s", text.c_str());
}

// Every log entry to the live listeners.
void to_listeners(const std::string& entry) {
    SvrState& s = S();
    // Sending to a listener can itself cause a log entry, through on_port_log for one. The flag
    // stops that entry from coming back here without end.
    if (!s.port || s.in_listener) return;
    s.in_listener = true;
    for (int i = s.port->first_client_slot(); i < s.port->slots(); ++i)
        if (s.port->live(i)) s.port->send(i, entry + "\r\n");
    s.in_listener = false;
}

qn::AdminPortLimits limits() {
    qn::AdminPortLimits l;
    l.slots = kSvrSlots;
    l.listeners = 1;
    l.line_max = kSvrLineMax;
    l.byte_wait_ms = kSvrReadLimitMs;
    l.idle_ms = kSvrReadLimitMs;
    // Room for the largest file sent as data lines.
    l.out_max = 2 * kSvrFileMax + 65536;
    return l;
}

void make_port() {
    SvrState& s = S();
    s.port = std::make_unique<qn::AdminPort>(
        limits(), qn::AdminPortHooks{on_connected,
                                     [](qn::AdminPort&, int slot, std::string_view line) {
                                         handle_line(slot, line);
                                     },
                                     on_closing, on_port_log});
    log_set_listener(to_listeners);
}

void link_loop() {
    PortLink& l = G().port;
    l.fill = [](std::vector<pollfd>& fds) {
        SvrState& s = S();
        s.listen_index = -1;
        if (s.listen_fd >= 0) {
            // The listener's place in this pass's poll array, which serve uses to find its result.
            s.listen_index = static_cast<int>(fds.size());
            fds.push_back({s.listen_fd, POLLIN, 0});
        }
        if (s.port) s.port->fill_poll(fds);
    };
    l.serve = [](const std::vector<pollfd>& fds) {
        SvrState& s = S();
        if (s.port) s.port->serve(fds);
        // The place is checked against the array's size and the descriptor before it is believed,
        // and it is cleared afterwards, so a serve without a fresh fill accepts nobody.
        if (s.listen_index >= 0 && static_cast<std::size_t>(s.listen_index) < fds.size() &&
            fds[static_cast<std::size_t>(s.listen_index)].fd == s.listen_fd &&
            (fds[static_cast<std::size_t>(s.listen_index)].revents & POLLIN))
            accept_clients();
        s.listen_index = -1;
    };
    l.expire = [] {
        if (S().port) S().port->expire();
        svr_tick();
    };
    l.wait_ms = [](int want) {
        SvrState& s = S();
        long long w = s.port ? s.port->wait_ms(want) : want;
        // Shortens the sleep so that a held reply leaves on time: with want 1000 and a reply due
        // in 300 ms the wait is at most 300. An overdue one gives a negative number, which the
        // clamp turns into 0.
        for (const Client& c : s.client)
            if (c.hold_until > 0) w = std::min(w, c.hold_until - qn::clock_ms());
        return static_cast<int>(std::clamp<long long>(w, 0, want));
    };
    l.close = [] {
        SvrState& s = S();
        if (s.port) s.port->close_all();
        if (s.listen_fd >= 0) close(s.listen_fd);
        s.listen_fd = -1;
    };
}

}  // namespace

SvrRequest parse_request(std::string_view line) {
    SvrRequest r;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Only blanks were left at the end of the line; no empty word is stored.
        if (i == start) continue;
        // Reached only when there is a further word, so a line of exactly kSvrWords words does not
        // set too_many. The words already taken are kept.
        if (r.words.size() == kSvrWords) {
            r.too_many = true;
            break;
        }
        r.words.emplace_back(line.substr(start, i - start));
    }
    return r;
}

std::string request_log_text(std::string_view line) {
    // Matches the prefix alone, so the answer is masked even when the word is run together with
    // it. For the settings file, whatever follows its name is left out.
    if (line.substr(0, 8) == "password") return "password ********";
    const std::size_t at = line.find(kSettingsName);
    if (at != std::string_view::npos) return printable(line.substr(0, at)) + " config file";
    return printable(line);
}

// The full list of files a client may name in "send", "save" and "date", matched exactly. An empty
// result means refused, which is also the case for lists.dat while no quarncast_path is set.
std::string svr_file_of(const std::string& name) {
    const GuardConf& c = G().conf;
    if (name == kSettingsName) return settings_file();
    if (name == "lists.dat") return c.cast_path.empty() ? "" : with_slash(c.cast_path) + name;
    for (const char* w : {"quarnbox.wat", "quarnmta.wat", "quarncast.wat", "quarnfolio.wat"})
        if (name == w) return c.guard_path + name;
    return "";
}

// Gives 1 only when the port is listening. With nolisten, or after an error, it gives 0 and
// neither the port nor the links into the poll loop are set up.
int qnsvr_init(int port, bool nolisten) {
    if (nolisten) return 0;
    SvrState& s = S();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, kSvrBacklog) != 0) {
        // Logged before close, which could change errno.
        log("*** Error *** Could not listen on socket %s", std::strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    s.listen_fd = fd;
    make_port();
    link_loop();
    log("** Listening for qnadmin on port %d", port);
    return 1;
}

qn::AdminPort* svr_port() { return S().port.get(); }

void svr_tick() {
    SvrState& s = S();
    if (!s.port) return;
    const long long now = qn::clock_ms();
    for (int i = s.port->first_client_slot(); i < s.port->slots(); ++i) {
        Client& c = s.client[static_cast<std::size_t>(i)];
        if (c.hold_until == 0 || now < c.hold_until) continue;
        // Cleared before release, which does nothing while the client still counts as held. The
        // late reply goes out first, so the answers keep the order of the requests.
        c.hold_until = 0;
        if (!c.held_reply.empty()) reply(i, c.held_reply);
        c.held_reply.clear();
        release(i);
    }
}

// Sets up the port and its poll links without a listening socket; listen_fd stays -1, so the fill
// step adds no listener.
void svr_make_for_test() {
    make_port();
    link_loop();
}

void svr_reset_for_test() {
    SvrState& s = S();
    if (s.port) s.port->close_all();
    if (s.listen_fd >= 0) close(s.listen_fd);
    // Taken out before the port is destroyed, so that later log entries are no longer passed to
    // to_listeners.
    log_set_listener(nullptr);
    s.port.reset();
    s.listen_fd = -1;
    s.guesses.clear();
    s.client.assign(kSvrSlots, Client());
    s.saves.clear();
}

}  // namespace guard
