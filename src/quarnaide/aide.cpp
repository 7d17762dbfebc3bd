// aide.cpp - the maintenance slave's requests: burst, expiry and the
// expiry notice.
//
// The expiry reads only the header of each large message, bounded by the
// message's own size (a header without an ending empty line never runs
// into the next message of the bin), and a header line is taken whole: the
// tail of an over-long line is dropped, never read as a line of its own,
// so no sender can plant a "Date:" line.  Nothing is written back before
// every message was looked at; then the store's own close routines rewrite
// the indexes through new files.
#include "quarnaide/aide.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "quarnaide/parsedate.h"
#include "quarnaide/slavelog.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lock.h"
#include "store/store.h"

namespace aide {

using store::log_debug;
using store::log_error;
using store::log_info;

namespace {

// Reads errno at the moment of the call, so it has to be used straight after the call that failed,
// before another library call can change the value.
const char* err() { return std::strerror(errno); }

// The bytes are compared as unsigned. The UTF-8 byte 0xC3 is 195 that way and passes, while as a
// signed char it would be -61 and be taken for a control byte.
bool has_control(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Control bytes of text that goes into a reply become '?'.
std::string printable(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return r;
}

double secs_since(long long start_ms) {
    return static_cast<double>(qn::clock_ms() - start_ms) / 1000.0;
}

void set_reason(std::string& reason, const std::string& text) {
    reason = text.substr(0, kReasonMax);
}

// The number after the first occurrence of key in text (0 when it does not
// parse); false when key does not occur.
bool param(const std::string& text, const char* key, long long& value) {
    // The key is found as plain text and includes its trailing space: in "size 50000 age 30" the
    // key "age " leaves p at "30" and gives 30.
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const char* p = text.c_str() + at + std::strlen(key);
    value = 0;
    // Twelve digits at most, so the value stays at or below 999999999999. That fits a long long
    // with room to spare, and so does the product with 86400 seconds that expire makes of an age.
    // Further digits are ignored.
    for (int n = 0; *p >= '0' && *p <= '9' && n < 12; ++p, ++n) value = value * 10 + (*p - '0');
    return true;
}

// One header line of a message: at most kHeaderLineMax characters are
// kept, the rest of a longer line is read and dropped; never more than
// left bytes are read.  false at the message's end.
bool header_line(std::FILE* f, long long& left, std::string& line) {
    line.clear();
    if (left <= 0) return false;
    int c;
    // left is tested before getc, so the first byte of the next message isn't consumed. It also
    // counts the bytes that are dropped from an over-long line, which keeps it in step with the
    // file position.
    while (left > 0 && (c = std::getc(f)) != EOF) {
        --left;
        if (line.size() < kHeaderLineMax) line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    // Empty here means that the file ended or failed before one byte was read. Callers may
    // therefore look at line[0] whenever the result is true.
    return !line.empty();
}

bool starts(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The text after "Date: " without its line end.
time_t header_date(std::string_view line) {
    // The caller has matched only the five characters "Date:", so the line may be too short to
    // hold the blank and a value. The length test gives parsedate an empty text then, where
    // substr(6) on five characters would throw.
    std::string_view v = line.size() > 6 ? line.substr(6) : std::string_view();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return parsedate(v);
}

}  // namespace

// --- the session --------------------------------------------------------------

bool slave_session(store::pop3chan& p, const std::string& user, const std::string& drop) {
    store::cmd_init_pchan(p);
    if (!store::user_name_ok(user) || drop.empty() || drop.size() > store::kPathMax ||
        has_control(drop))
        return false;
    // The name and the path go into p only after the checks above, and before set_user_store,
    // which gets nothing but p to find the store by.
    p.user = user;
    p.drop_dir = drop;
    p.pswd.clear();
    // The store's directory must be the one the POP3 server's login finds.
    if (!store::set_user_store(p)) return false;
    // No password check tells the slave whose mailbox this is: the files
    // it makes (the fresh drop file of a burst, the store's files) keep the
    // owner of the user's drop file, or of the store, as the POP3 server
    // gives them the user's own; a burst never hands a mailbox to root.
    struct stat st;
    const std::string P = drop + qn::qnc_get(qn::C_DROP_EXT);
    // lstat doesn't follow a symbolic link, so the owner of a link's target is not taken over. The
    // drop file is asked first and the store's directory only when that fails, and st belongs to
    // whichever test succeeded. When neither does, uid and gid stay as cmd_init_pchan left them.
    if ((lstat(P.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ||
        (lstat(store::bin_dir(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        p.uid = static_cast<int>(st.st_uid);
        p.gid = static_cast<int>(st.st_gid);
    }
    return true;
}

// --- burst ------------------------------------------------------------------------

int burst(const std::string& user, const std::string& drop, std::string& reason) {
    // Returns 1 when the drop file was burst, else 0 with a reason for the reply. Every way out
    // resets p through cmd_init_pchan, and a new return has to do the same.
    const long long start = qn::clock_ms();
    reason.clear();
    store::pop3chan p;
    if (!slave_session(p, user, drop)) {
        set_reason(reason, "invalid user name or drop path");
        store::cmd_init_pchan(p);
        return 0;
    }
    if (store::mdrop_check(p, store::DropLock::wait) != 0) {
        set_reason(reason, "mdrop_check failed");
        store::cmd_init_pchan(p);
        return 0;
    }
    std::string why;
    if (!store::mdrop_burst(p, &why)) {
        set_reason(reason, "mdrop_burst failed");
        store::cmd_init_pchan(p);
        return 0;
    }
    p.binf.close();
    // Logged before the reset below, because dropsize is read from p.
    log_info("Burst of %lld bytes for %s took %2.2f secs", p.dropsize, user.c_str(),
             secs_since(start));
    store::cmd_init_pchan(p);
    return 1;
}

// --- expiry -------------------------------------------------------------------------

void merge_nolfcr(std::string& summary, std::string_view line) {
    // Reduces the line to its text before the first LF or CR and adds it with one blank behind:
    // "Subject: hi\r\n" becomes "Subject: hi ".
    std::string_view l = line;
    if (const std::size_t lf = l.find('\n'); lf != std::string_view::npos) l = l.substr(0, lf);
    if (const std::size_t cr = l.find('\r'); cr != std::string_view::npos) l = l.substr(0, cr);
    l = l.substr(0, kSummaryLineMax);
    if (summary.size() >= kSummaryMax) return;
    // The summary doesn't grow beyond kSummaryMax. With three characters of room left, "Date: x"
    // adds "Dat", and the separating blank is then left out as well.
    summary.append(l.substr(0, kSummaryMax - summary.size()));
    if (summary.size() < kSummaryMax) summary += ' ';
}

namespace {

// keep passes over one message and the loop goes on; fail ends the whole expiry before anything is
// written back.
enum class Scan { expire, keep, fail };

// Looks at one message's header: whether it is old enough, and its summary.
Scan scan_message(store::pop3chan& p, int i, time_t cutoff, std::string& summary,
                  std::string& reason) {
    const store::msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    // header_line reads on from wherever openbin leaves p.binf, so this call has to come directly
    // before the loop that reads the header.
    if (!store::openbin(p, m.offset, m.bin)) {
        log_error("expire: openbin failed for %d %d", m.offset, m.bin);
        set_reason(reason,
                   "openbin failed for " + std::to_string(m.offset) + " " + std::to_string(m.bin));
        return Scan::fail;
    }
    long long left = m.size;
    std::string line;
    time_t when = 0;
    bool have_date = false;
    while (header_line(p.binf.get(), left, line)) {
        // The empty line that ends the header starts with LF or CR, both below 32, so either kind
        // of line end stops the scan before the message text.
        if (static_cast<unsigned char>(line[0]) < 32) break;
        if (starts(line, "From:") || starts(line, "Subject:")) {
            merge_nolfcr(summary, line);
        } else if (starts(line, "Date:")) {
            merge_nolfcr(summary, line);
            // The first Date line decides the age. Later ones still go into the summary but can't
            // make the message look older or younger.
            if (!have_date) {
                have_date = true;
                when = header_date(line);
            }
        }
    }
    // A time of 0 stands for a missing Date line or one that gave no time; the age is unknown then
    // and the message is kept. A date exactly at the cutoff expires, one second later is kept.
    if (when == 0 || when > cutoff) {
        log_debug("Msg %d too young to kill (message %lld, ok_time %lld)", i,
                  static_cast<long long>(when), static_cast<long long>(cutoff));
        return Scan::keep;
    }
    return Scan::expire;
}

}  // namespace

int expire(const std::string& user, const std::string& drop, const std::string& params,
           std::string& reason, ExpireResult& result) {
    // The work runs in stages: read the parameters, open the session, load both indexes, mark
    // messages in memory, write back once, send the notice. A result of 1 also covers the case
    // that nothing was old enough. After a 0, result may already count messages that were marked
    // but not removed, so it is to be used only after a 1.
    reason.clear();
    result = ExpireResult{};
    const long long start = qn::clock_ms();
    if (params.empty()) {
        log_error("expire: no params");
        set_reason(reason, "missing parameters");
        return 0;
    }
    long long size = 0, age = 0;
    if (!param(params, "size ", size)) {
        log_error("expire: no size n in {%s}", params.c_str());
        set_reason(reason, "no size in {" + printable(params) + "}");
        return 0;
    }
    if (!param(params, "age ", age)) {
        log_error("expire: no age x");
        set_reason(reason, "no age ");
        return 0;
    }
    // An age of 30 gives a cutoff 2592000 seconds before now. It is computed once, so all messages
    // of a run are measured against the same moment.
    const time_t cutoff = qn::clock_now() - static_cast<time_t>(age) * 86400;
    log_debug("Expire for %s size>%lld age>%lld days", user.c_str(), size, age);

    store::pop3chan p;
    // Common way out for errors after p exists: it records the reason, logs it and resets p. An
    // empty why leaves a reason that is already set as it stands.
    auto fail = [&](const std::string& why) {
        if (!why.empty() || reason.empty()) set_reason(reason, why);
        log_info("expire: err %s", reason.c_str());
        store::cmd_init_pchan(p);
        return 0;
    };
    if (!slave_session(p, user, drop)) return fail("invalid user name or drop path");
    if (!get_msgidx(p)) return fail("error loading msg index for " + user);
    store::binhdr bh;
    if (!store::open_bin_idx(p, bh)) return fail("open bin index failed for user " + user);
    try {
        // A negative count would turn into a huge size when cast, so it is taken as 0 and gives an
        // empty table.
        p.bins.assign(static_cast<std::size_t>(std::max(p.nbins, 0)), store::binrec{});
    } catch (const std::bad_alloc&) {
        log_error("expire: Cant allocate space for binidx");
        return fail("");
    }
    // The records start right behind the header, hence the seek to its size. The read must deliver
    // all nbins records, since the write-back works from this table; with no bins nothing is read.
    if (std::fseek(p.bidxf.get(), static_cast<long>(sizeof(store::binhdr)), SEEK_SET) != 0 ||
        (p.nbins > 0 && store::binrec_fread(p.bins.data(), p.nbins, p.bidxf.get()) != p.nbins)) {
        log_error("expire: Error reading in binidx for %s", user.c_str());
        return fail("");
    }
    p.bidxf.close();
    p.bins_loaded = true;

    str_node summaries;
    // Kept for the log line at the end, which is to show the count from before the write-back
    // whatever that does to p.nmsgs.
    const int total = p.nmsgs;
    for (int i = 0; i < p.nmsgs; ++i) {
        store::msgrec& m = p.msgs[static_cast<std::size_t>(i)];
        if (m.deleted != 0) {
            log_debug("Msg %d already deleted", i);
            continue;
        }
        // A message of exactly the given size is still a candidate: with size 50000, one of 49999
        // bytes is passed over and one of 50000 is looked at. The test comes before scan_message,
        // so small messages cost no file access.
        if (m.size < size) {
            log_debug("Msg %d size=%d too small to delete", i, m.size);
            continue;
        }
        std::string summary;
        const Scan s = scan_message(p, i, cutoff, summary, reason);
        // This hands fail the reason itself. set_reason takes a copy through substr before it
        // assigns, so source and target may be the same string.
        if (s == Scan::fail) return fail(reason);
        if (s == Scan::keep) continue;
        log_debug("expiring msg %d size=%d age=%lld days for user %s", i, m.size, age,
                  user.c_str());
        log_info("expired for %s: %s", user.c_str(), summary.c_str());
        // Added at the front, so the notice lists the messages in the reverse of their order in
        // the index.
        summaries.push_front(summary);
        // So far this is a mark in memory only. It takes effect through write_back, after the loop
        // has gone through all messages.
        m.deleted = 1;
        result.msgs++;
        result.bytes += m.size;
    }

    // When no message was marked the indexes are not rewritten, and further down no notice is
    // sent.
    if (result.msgs > 0) {
        p.clean = 0;
        if (!p.msgs_loaded || !p.bins_loaded) {
            log_error("expire: error tidying up");
            return fail("error tidying up for " + user);
        }
        int compacted = 0;
        const int written = store::write_back(p, &compacted);
        if (compacted > 0) log_info("%d bins compacted", compacted);
        if (!written) {
            log_error("expire: error tidying up");
            return fail("error tidying up for " + user);
        }
    }
    log_info("Expire of %d/%d messages for %s took %2.2f secs", result.msgs, total, user.c_str(),
             secs_since(start));
    // The notice comes after a successful write-back, so it doesn't report messages that are still
    // there. It needs p.user and p.drop_dir and must run before p is reset; if it can't be
    // delivered, the expiry still counts as done.
    if (result.msgs > 0 && qn::qnc_true(qn::M_NOTIFY_EXPIRE))
        log_to_drop(p, summaries, result.msgs);
    else if (result.msgs > 0)
        log_debug("would have notified user %s of expiry, but notify_expire is false",
                  user.c_str());
    store::cmd_init_pchan(p);
    return 1;
}

// --- the notice ------------------------------------------------------------------------

std::string makeRFCdate(const struct tm& t) {
    // Fixed English names, because mail dates require them and strftime would follow the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // The time is labelled GMT without conversion, so t has to come from gmtime_r. The double
    // modulo keeps the table index in range even for a negative field: a weekday of -1 becomes (-1
    // + 7) % 7 = 6, "Sat".
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  days[(t.tm_wday % 7 + 7) % 7], t.tm_mday, months[(t.tm_mon % 12 + 12) % 12],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace {

// The notice's body from the template: "%%s" the administrator, "%%x" the
// count, "%%m" the summaries; "%%" and any other character "%UNKNOWN TAG".
void from_template(std::FILE* f, std::string& out, const str_node& summaries, int count,
                   const std::string& sysadmin) {
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::getc(f)) != EOF) {
            if (line.size() < kTemplateLineMax) line.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        // A last line without a line end is still worked through below; only then does the outer
        // loop stop.
        if (c == EOF) more = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A tag needs all three characters within the line, so a "%%" at the very end of the
            // template is copied as it is. With a count of 3, "%%x messages" becomes "3 messages".
            if (line[i] == '%' && i + 2 < line.size() && line[i + 1] == '%') {
                const char tag = line[i + 2];
                if (tag == 's') {
                    out += sysadmin;
                } else if (tag == 'x') {
                    out += std::to_string(count);
                } else if (tag == 'm') {
                    for (const auto& s : summaries) out += s + "\n\n";
                } else {
                    out += "%UNKNOWN TAG";
                }
                // Two here and one from the loop step pass the three characters of the tag. The
                // inserted text goes straight to out and is not searched for tags again.
                i += 2;
                continue;
            }
            out += line[i];
        }
    }
    out += "\n";
}

void fixed_text(std::string& out, const str_node& summaries, int count,
                const std::string& sysadmin) {
    // Selects the wording for both sentences: 1 gives "1 old message, which has", 2 gives "2 old
    // messages, which have", with the line break after the comma.
    const bool plural = count >= 2;
    out += "Your e-mail account contained " + std::to_string(count) + " old message" +
           (plural ? "s" : "") + ",\n";
    out += std::string(" which ha") + (plural ? "ve" : "s") +
           " been expired.  Details of these messages follow.\n\n";
    for (const auto& s : summaries) out += s + "\n\n";
    out += "If you have any enquiries about the expiry process, contact " + sysadmin + ".\n\n";
}

// Lines of the notice that could pass for a separator get a '>' in front,
// as the delivery side writes them.
std::string from_quote(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        // The line end belongs to the line, and a last line without one runs to the end of the
        // text. So end is greater than pos on each pass and the loop comes to its end.
        const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string_view line(text.data() + pos, end - pos);
        std::size_t k = 0;
        while (k < line.size() && line[k] == '>') ++k;
        // Lines that already carry '>' get one more: "From x" becomes ">From x" and ">From x"
        // becomes ">>From x". Taking one '>' away therefore gives back the original in both cases.
        if (line.substr(k, 5) == "From ") out += '>';
        out.append(line);
        pos = end;
    }
    return out;
}

// With the pause between tries this comes to about ten seconds of waiting for the flock in each
// round.
constexpr int kFlockTries = 100;  // a tenth of a second apart
constexpr int kReopens = 3;       // the drop file swapped out while we waited

// Opens the drop file for appending and takes the delivery side's locks
// on it: its dot-lock, then its flock.  The descriptor, or -1.
int lock_drop(store::pop3chan& p, const std::string& P, bool& created) {
    const bool use_flock = qn::qnc_true(qn::M_USE_FLOCK);
    for (int round = 0; round < kReopens; ++round) {
        created = false;
        // O_NOFOLLOW refuses a symbolic link at this path, and O_NONBLOCK keeps the open from
        // hanging on a FIFO that has no reader. O_APPEND puts each write at the current end of the
        // file.
        const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        int fd = open(P.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            store::create_dir(P.c_str());
            // O_EXCL makes sure that created is set only for a file made right here. If another
            // process creates it first, the open fails and the notice is given up.
            fd = open(P.c_str(), flags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                created = true;
                store::umowner_fd(p, fd, P);
            }
        }
        if (fd < 0) return -1;
        struct stat fs;
        // A file with a second hard link is refused too, since appending would also change it
        // under its other name.
        if (fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_nlink != 1) {
            log_error("log_to_drop: %s is not a regular file with one link", P.c_str());
            close(fd);
            return -1;
        }
        if (qn::dotlock_get(P.c_str(), store::kDropWait, 0, store::kDropStale) != 1) {
            log_info("log_to_drop: Can't lock drop file {%s}", P.c_str());
            close(fd);
            return -1;
        }
        // Without use_flock the lock counts as held from the start and the dot-lock alone protects
        // the file.
        bool locked = !use_flock;
        for (int i = 0; !locked && i < kFlockTries; ++i) {
            if (qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock) == 0)
                locked = true;
            else
                usleep(100000);
        }
        if (!locked) {
            log_info("log_to_drop: Can't lock drop file  {%s}", P.c_str());
            qn::dotlock_free_nowrite(P.c_str());
            close(fd);
            return -1;
        }
        // A burst may have swapped the file out before the locks were ours.
        struct stat ls;
        // Compares the open file with the one that now has the name. After a swap the descriptor
        // leads to the old file, where the notice would be lost, so both locks are given up and
        // the next round opens the path afresh.
        if (fstat(fd, &fs) == 0 && lstat(P.c_str(), &ls) == 0 && fs.st_dev == ls.st_dev &&
            fs.st_ino == ls.st_ino)
            return fd;
        if (use_flock && qn::myflock(fd, qn::kLockUnlock) != 0)
            log_error("log_to_drop: Cant unlock drop file {%s}", P.c_str());
        qn::dotlock_free_nowrite(P.c_str());
        close(fd);
    }
    log_error("log_to_drop: drop file %s keeps changing", P.c_str());
    return -1;
}

}  // namespace

void log_to_drop(store::pop3chan& p, const str_node& summaries, int count) {
    // Built from the same parts as the path in slave_session, so the notice goes to the file whose
    // owner was looked up there.
    const std::string P = p.drop_dir + qn::qnc_get(qn::C_DROP_EXT);
    const std::string sysadmin = qn::qnc_get(qn::M_SYSADMIN);
    const time_t now = qn::clock_now();
    struct tm t;
    gmtime_r(&now, &t);

    std::string body = "Date: " + makeRFCdate(t) + "\n";
    body += "To: " + p.user + "\n";
    body += "From: " + sysadmin + "\n";
    body += "Subject: Expiry of old mail\n\n";
    const std::string tpl = std::string(qn::ini_get(qn::C_QUARNBOX_PATH)) + "/expire.tpl";
    log_info("using template file %s for expiry", tpl.c_str());
    // The "e" in the mode closes the file on exec. A template that can't be opened is no error;
    // the built-in text of fixed_text takes its place.
    if (std::FILE* f = std::fopen(tpl.c_str(), "re")) {
        log_info("template file %s found and opened successfully", tpl.c_str());
        from_template(f, body, summaries, count, sysadmin);
        std::fclose(f);
    } else {
        log_info("failed to open template file %s successfully - %s", tpl.c_str(), err());
        fixed_text(body, summaries, count, sysadmin);
    }

    // The whole body is ready by now, so the locks are held only for the append and not while the
    // template is read.
    bool created = false;
    const int fd = lock_drop(p, P, created);
    if (fd < 0) {
        log_error("Could not append to %s", P.c_str());
        return;
    }
    struct stat fs;
    // Taken under the locks, so no delivery that honours them can change it before the write. It
    // decides whether a blank line goes in front of the notice and is the length the file is cut
    // back to after a failed write.
    const long long old = fstat(fd, &fs) == 0 ? static_cast<long long>(fs.st_size) : 0;
    char when[32];
    // The text of ctime_r ends with a newline of its own, which finishes the separator line built
    // below.
    ctime_r(&now, when);
    // The sender must be a single word in the separator line, so blanks and control bytes are
    // replaced: "Mail Admin" becomes "Mail_Admin".
    std::string sender = sysadmin.empty() ? "MAILER-DAEMON" : sysadmin;
    for (char& c : sender)
        if (c == ' ' || static_cast<unsigned char>(c) < 0x20) c = '_';
    std::string text = old > 0 ? "\n" : "";
    text += "From " + sender + "  " + when;
    // Only the body is quoted. The separator line just added has to keep its bare "From " to start
    // a new message.
    text += from_quote(body);
    bool ok = qn::write_all(fd, text) && fsync(fd) == 0;
    if (!ok) {
        log_error("Could not append to %s - %s", P.c_str(), err());
        // What was written of a notice that did not land is taken back.
        if (ftruncate(fd, static_cast<off_t>(old)) != 0)
            log_error("log_to_drop: Cant truncate %s back to %lld bytes", P.c_str(), old);
    } else if (created) {
        // fsync on the file doesn't cover its directory entry, so for a new drop file the
        // directory is synced as well.
        store::sync_dir_of(P);
    }
    if (qn::qnc_true(qn::M_USE_FLOCK) && qn::myflock(fd, qn::kLockUnlock) != 0)
        log_error("log_to_drop: Cant unlock drop file {%s}", P.c_str());
    // Released in the reverse of the order in which lock_drop took them, and on the failure path
    // too, after the file was cut back.
    qn::dotlock_free_nowrite(P.c_str());
    close(fd);
    if (ok) log_info("expiry notice of %d messages appended to %s", count, P.c_str());
}

// --- requests --------------------------------------------------------------------------

bool aide_request(std::string_view line, std::string& reply) {
    // A request is a command, the drop path and the user name, in that order, with parameters
    // behind them for expire: "expire /var/mail/joe joe size 50000 age 30". The result is false
    // for exit alone; a refused or unknown request gets an -ERR reply and the session goes on.
    reply.clear();
    std::vector<std::string_view> w;
    std::size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t third_end = 0;
    while (i < line.size()) {
        while (i < line.size() && sep(line[i])) ++i;
        const std::size_t s = i;
        while (i < line.size() && !sep(line[i])) ++i;
        if (i > s) {
            w.push_back(line.substr(s, i - s));
            // Remembers where the user name ends, so that the parameters can be cut from the line
            // as they stand, with their inner blanks.
            if (w.size() == 3) third_end = i;
        }
    }
    // A missing word becomes an empty string, so a burst without a path ends in the refusal of
    // slave_session and not in an access beyond the list.
    auto word = [&](std::size_t k) { return std::string(k < w.size() ? w[k] : ""); };
    const std::string cmd = word(0), drop = word(1), user = word(2);
    // For the replies only; burst and expire get the name as it was received, so their checks see
    // its real bytes.
    const std::string shown = printable(user);
    if (cmd == "burst") {
        std::string why;
        if (burst(user, drop, why))
            reply = "+OK " + shown + " Burst done\n";
        else
            reply = "-ERR Burst error: " + printable(why) + "\n";
    } else if (cmd == "expire") {
        std::string params;
        if (w.size() >= 3) {
            std::string_view rest = line.substr(third_end);
            while (!rest.empty() && sep(rest.front())) rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                rest.remove_suffix(1);
            // For the example above this is "size 50000 age 30". With fewer than three words it
            // stays empty and expire answers "missing parameters".
            params = std::string(rest);
        }
        std::string why;
        ExpireResult r;
        if (expire(user, drop, params, why, r))
            reply = "+OK " + std::to_string(r.msgs) + " " + std::to_string(r.kbytes()) + " " +
                    shown + " Expire done\n";
        else
            reply = "-ERR Expire error: " + printable(why) + "\n";
    } else if (cmd == "exit") {
        log_info("QuarnAide %s Closing (%s, build date %s)", kAideVersion, kAidePlatform,
                 kAideBuildDate);
        // The reply is still empty here, so aide_serve writes nothing and ends its loop.
        return false;
    } else {
        reply = "-ERR " + shown + " Invalid command: " + printable(cmd) + "\n";
    }
    return true;
}

// --- the program -----------------------------------------------------------------------

namespace {

const char* slave_hostname() {
    static char name[191];
    static bool asked = false;
    if (asked) return name;
    // Set before the call, so a failure is remembered as well: later calls return the empty name
    // without asking or logging again.
    asked = true;
    if (gethostname(name, sizeof name - 1) != 0 && gethostname(name, sizeof name - 1) != 0) {
        log_error("tcp: Can't get host name");
        name[0] = 0;
    }
    // gethostname need not end a name that it had to cut, so the last byte, which was kept out of
    // its reach, is set to zero.
    name[sizeof name - 1] = 0;
    return name;
}

}  // namespace

int aide_start(const char* settings_file) {
    std::string conf;
    if (settings_file && *settings_file) {
        conf = settings_file;
    } else {
        qn::mailid_init();
        conf = qn::mailid_config();
    }
    store::StoreHost host;
    host.hostname = slave_hostname;
    // Installed before the settings are read, so the store code has the host name function at hand
    // from its first use.
    store::install_store_host(host);
    // The slave needs no manager password: only a load that failed ends it.
    const int r = store::ini_readp(conf.c_str());
    if (r != 0 && r != store::kIniNoManagerPassword) {
        // Goes to stderr because the log sink is set only further down, once the settings are
        // loaded.
        std::fprintf(stderr, "quarnaide: cannot load the settings file %s (%d)\n", conf.c_str(), r);
        return 1;
    }
    store::log_set_sink(slavelog_sink);
    log_sep_init();
    store::bull_init();
    store::quarnbox_ini();
    log_info("QuarnAide %s Starting (%s, build date %s)", kAideVersion, kAidePlatform,
             kAideBuildDate);
    // Every file the store makes gets its mode explicitly; anything else
    // made here stays private.
    umask(077);
    log_info("setting umask to 077");
    return 0;
}

int aide_serve(int in, int out) {
    std::string line;
    bool over = false;
    // Buffer and position outlive a single request. When one read brings several lines, they are
    // answered one after the other before the next read.
    std::vector<char> buf(4096);
    std::size_t have = 0, pos = 0;
    for (;;) {
        log_sep_append_rotate();
        line.clear();
        over = false;
        bool got = false, eof = false;
        while (!got) {
            if (pos == have) {
                const ssize_t n = read(in, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                // A read error is handled like the end of the input; only an interrupted read is
                // tried again.
                if (n <= 0) {
                    eof = true;
                    break;
                }
                have = static_cast<std::size_t>(n);
                pos = 0;
            }
            while (pos < have) {
                const char c = buf[pos++];
                if (c == '\n') {
                    got = true;
                    break;
                }
                // An over-long request is read up to its line end but refused as a whole. Running
                // its first part could carry out something other than what was asked.
                if (line.size() < kRequestMax)
                    line.push_back(c);
                else
                    over = true;
            }
        }
        // Input that ends without a newline still counts as a request: it is answered first, and
        // the eof test at the bottom then ends the loop.
        if (eof && line.empty() && !over) break;
        std::string reply;
        bool go_on = true;
        if (over)
            reply = "-ERR Invalid command: request line too long\n";
        else
            go_on = aide_request(line, reply);
        // When the reply can't be written there is nobody left to serve, so the loop ends here
        // too.
        if (!reply.empty() && !qn::write_all(out, reply)) break;
        if (!go_on || eof) break;
    }
    // Every way out of the loop leads through this call, so the dot-lock code gets its clean-up
    // whether the session ended by exit, end of input or a failed write.
    qn::dotlock_exit();
    return 0;
}

int aide_main(int argc, char** argv) {
    const char* settings = nullptr;
    // The bound i + 1 < argc lets "-i" count only when a value follows it. The inner ++i steps
    // over that value, and of several "-i" options the last one holds.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-i") == 0) settings = argv[++i];
    const int r = aide_start(settings);
    if (r != 0) return r;
    return aide_serve(0, 1);
}

}  // namespace aide
