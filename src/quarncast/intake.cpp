// intake.cpp - list mail intake and the message pipeline (see intake.h).
//
// Owns the lock id the dot-locks were last set up with.
#include "quarncast/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quarncast/bounce.h"
#include "quarncast/command.h"
#include "quarncast/distrib.h"
#include "quarncast/log.h"
#include "quarncast/message.h"
#include "quarncast/qnsvr.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/statefile.h"
#include "quarncast/tpl.h"
#include "shared/listdrop.h"
#include "shared/lock.h"

namespace cast {

namespace {

// Takes the mail waiting on disk for a list or command address and runs each message through one
// pipeline. list_scan handles the single files of the intake directory, then the drop file:
// drop_rename claims it under a lock as a ".old" file, split_drop cuts it into messages, and
// process_file reads the headers, sorts out bounces and too frequent senders, runs the commands
// and gives list mail to handle_post. A ".pos" file records how far the drop file has been
// handled, so that a stopped run can go on from there.
struct IntakeState {
    std::string lock_id;  // the id dotlock_setid was given last
    bool lock_set = false;
};

IntakeState& I() {
    static IntakeState s;
    return s;
}

// Dot-locks follow lock_id as the SMTP server's delivery does.
void dotlock_follow_setting() {
    IntakeState& s = I();
    const std::string id = qn::qnc_get(qn::M_LOCK_ID);
    // lock_set lets the first call through even when the setting is empty and so equals the fresh
    // lock_id.
    if (s.lock_set && id == s.lock_id) return;
    qn::dotlock_setid(id.c_str(), dmsg_cb, dmsg_cb);
    s.lock_id = id;
    s.lock_set = true;
}

// Declared apart from its definition to carry the attribute, with which the compiler checks the
// arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, f);
    // Text beyond 1199 characters is cut, not overrun.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void select_log(const LIST* list) {
    // Without a list, or without separate logs, the log chosen before stays in use.
    if (list && ini_true(qn::I_QUARNCAST_SEPARATE_LOGS)) log_setlist(l_str(list, L_LIST));
}

// Gives 0 or an error number. "/a/b.old" leads to "/a", "/b.old" to "/", and a bare "b.old" to the
// current directory.
int sync_directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int e = qnsvr_wait_sync(fd, false);
    ::close(fd);
    return e;
}

bool read_pos(const std::string& path, long& offset) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::string line;
    bool cut = false;
    const bool got = read_line(f, line, 40, cut);
    std::fclose(f);
    // Only a short line of digits counts as a record. With anything else the caller begins the
    // drop file anew, so a damaged record cannot send it to a wrong offset.
    if (!got || cut || line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
        return false;
    offset = std::atol(line.c_str());
    return true;
}

// The number is written by way of a second file. The caller must stop when this fails, since
// messages handled without a record would be handled again.
bool write_pos(const std::string& path, long offset) {
    std::string err;
    if (write_state_file(path, path + ".tmp", std::to_string(offset) + "\n", err)) return true;
    emsg("Could not record the progress through the drop file in %.200s: %.200s", path.c_str(),
         err.c_str());
    return false;
}

FILE* open_message(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The type is then checked on
    // the open descriptor, so it is the type of the very file that will be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A successful fstat leaves errno without meaning here, and callers put errno into their
        // log line.
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    // The stream owns the descriptor only once fdopen has succeeded; until then it must be closed
    // by hand.
    if (!f) ::close(fd);
    return f;
}

void count_arrival(LIST* list, ScanMode mode, long long size) {
    switch (mode) {
        case M_LIST:
            stats_add(list, S_LIST, size);
            break;
        case M_REQUEST:
        case M_MAISER:
            stats_add(list, S_REQUESTS, size);
            break;
        case M_BOUNCE:
            stats_add(list, S_BOUNCES, size);
            break;
    }
}

// A post after its commands: too large, already a join or leave, sent,
// forwarded to the moderator, or refused.
void handle_post(LIST* list, FILE* f, Msg& m, long long size) {
    const long long max = list_max_size(list);
    // Size comes before standing, so a sender entitled to post is held to it as well. A post of
    // exactly the limit passes.
    if (size > max) {
        rmsg("Your post bounced as it was too large %d>%d", static_cast<int>(size),
             static_cast<int>(max));
        rmsg_send(list, m.h_user);
        return;
    }
    if (m.donesub) {
        imsg("NOT attempting to POST message as already actioned subscribe command within post.");
        return;
    }
    std::string why;
    if (access_test(list, m, m.h_user, A_POST, why)) {
        // The list of refused addresses is emptied before sending, so what it holds afterwards
        // comes from this post; the later call keeps it from reaching the next one.
        refused_clear();
        list_send(list, f, m);
        if (l_true(list, L_BOUNCE_REMOVE)) {
            if (!refused_list().empty()) {
                // Works on a copy, so the removal does not depend on the shared list staying
                // unchanged.
                const WordList refused = refused_list();
                list_remove_lots(list, refused, "Invalid local address");
            }
            imsg("Removed lots of users quickly\n");
        }
        refused_clear();
        return;
    }
    // Reached only when access_test said no: here forwarding is the second choice, while for a
    // join it is asked about first.
    if (access_forward(list, m, m.h_user, A_POST)) {
        forward_post(list, m, f);
        rmsg("Your POST has been forwarded to the moderator.");
    } else {
        rmsg("Sorry, you are not authorized to post messages to this list");
        rmsg("Reason (%.200s) ", why.c_str());
        rmsg("Subject: %s", loggable_subject(m.h_subject).c_str());
    }
    rmsg_send(list, m.h_user);
}

}  // namespace

// --- scanning -------------------------------------------------------------------------

bool list_scan(LIST* list, const std::string& address, ScanMode mode) {
    scan_flurr(list, address, mode);
    // A shutdown asked for during the single files leaves the drop file untouched for the next
    // scan.
    if (!shutdown_requested()) scan_drop(list, address, mode);
    if (list) list_remove_now(list);
    return true;
}

std::string intake_dir(const LIST* list, const std::string& address) {
    if (!qn::list_drop_word_ok(address)) return "";
    if (!list) return file_list("in/" + address);
    const std::string& domain = l_str(list, L_DOMAIN);
    if (!domain.empty() && !qn::list_drop_word_ok(domain)) return "";
    return file_list("in/" + address + "@" + domain);
}

void scan_flurr(LIST* list, const std::string& address, ScanMode mode) {
    const std::string dir = intake_dir(list, address);
    if (dir.empty()) return;
    // The names are gathered once, so a file that arrives during the loop waits for the next scan.
    WordList files = dir_scan(dir + "/*.*");
    for (const std::string& path : files) {
        // Tested between files, so a message once begun is finished.
        if (shutdown_requested()) break;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            dmsg("%.200s is not a regular file, left alone", path.c_str());
            continue;
        }
        imsg("Processing %s\n", path.c_str());
        process_file(list, path, mode);
    }
    dir_free(files);
    if (list) list_remove_now(list);
}

std::string drop_file(const LIST* list, const std::string& address) {
    return list_drop_path(list, address);
}

// Gives the working file to read, or an empty string. An empty reason then means that there is
// simply no drop file, while a filled one says what stood in the way.
std::string drop_rename(const std::string& drop, std::string& reason) {
    reason.clear();
    const std::string working = drop + ".old";
    const std::string pos = working + ".pos";
    struct stat st;
    if (lstat(working.c_str(), &st) == 0) {
        // A working file with content is left from a run that did not finish. It goes first, and
        // newer mail stays in the drop file, as renaming that now would overwrite the unread rest.
        if (S_ISREG(st.st_mode) && st.st_size > 0) return working;
        if (::unlink(working.c_str()) != 0) {
            reason = fmt("Can't remove empty file (%.200s) (%.200s) ", working.c_str(),
                         std::strerror(errno));
            return "";
        }
    }
    // A progress record without its working file is left from a run that
    // finished; the next working file starts from its beginning.
    std::string err;
    if (lstat(pos.c_str(), &st) == 0 && !remove_state_file(pos, err)) {
        reason = fmt("Can't remove empty file (%.200s) (%.200s) ", pos.c_str(), err.c_str());
        return "";
    }
    if (lstat(drop.c_str(), &st) != 0) {
        if (errno != ENOENT)
            reason = fmt("Can't open file (%.200s) (%.200s)", drop.c_str(), std::strerror(errno));
        return "";
    }
    if (!S_ISREG(st.st_mode)) {
        reason = fmt("Can't open file (%.200s) (%.200s)", drop.c_str(), "not a regular file");
        return "";
    }
    if (st.st_size == 0) {
        reason = "File is empty";
        return "";
    }
    dotlock_follow_setting();
    const bool dotlocking = !I().lock_id.empty();
    // One of two locks is used: the dot-lock when a lock id is set, otherwise a lock on the open
    // file. Neither waits long, as a busy drop file can be taken at the next scan.
    if (dotlocking) {
        qn::DotlockTry t;
        const qn::DotlockStatus r =
            qn::dotlock_try(drop.c_str(), qn::kDotlockMinWait, kDropDotlockStale, t);
        if (r != qn::DL_HELD) {
            qn::dotlock_abandon(t);
            reason = fmt("Cant lock file, must be being written %.200s",
                         r == qn::DL_ERROR ? "(the dot-lock cannot be made)" : "(dot-locked)");
            return "";
        }
    }
    auto unlock_dot = [&]() {
        if (dotlocking) qn::dotlock_free_nowrite(drop.c_str());
    };
    const int fd = ::open(drop.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A drop file that vanished since the first look is no error, so the reason stays empty;
        // the dot-lock still has to be given back.
        if (errno != ENOENT)
            reason = fmt("Can't open file (%.200s) (%.200s)", drop.c_str(), std::strerror(errno));
        unlock_dot();
        return "";
    }
    bool flocked = false;
    if (!dotlocking) {
        if (qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock) != 0) {
            reason = fmt("Cant lock file, must be being written %.200s", std::strerror(errno));
            ::close(fd);
            return "";
        }
        flocked = true;
    }
    // Undoes whichever lock was taken. From here on each way out must call it, or the drop file
    // would stay locked.
    auto release = [&]() {
        if (flocked && qn::myflock(fd, qn::kLockUnlock) != 0)
            emsg("mdrop_check: Cant unlock drop.old file {%.200s}", working.c_str());
        ::close(fd);
        unlock_dot();
    };
    struct stat fs, ls;
    // The lock belongs to the open file, but the rename goes by name. A different inode or device
    // means that the name now leads to another file, which this lock does not cover.
    if (fstat(fd, &fs) != 0 || lstat(drop.c_str(), &ls) != 0 || fs.st_ino != ls.st_ino ||
        fs.st_dev != ls.st_dev) {
        reason = fmt("Cant lock file, must be being written %.200s", "(it was replaced)");
        release();
        return "";
    }
    if (std::rename(drop.c_str(), working.c_str()) != 0) {
        reason = fmt("Cant rename %.200s as %.200s %.200s", drop.c_str(), working.c_str(),
                     std::strerror(errno));
        release();
        return "";
    }
    // The rename is on disk before any of its messages is acted on.
    if (const int e = sync_directory_of(working))
        emsg("Could not sync the directory of %.200s: %.200s", working.c_str(), std::strerror(e));
    release();
    return working;
}

// Failures end the copy without a word and do not hold up the mail.
void file_backup(const std::string& working) {
    long long limit = std::atoll(ini_get(qn::I_QUARNCAST_BACKUP_SIZE).c_str());
    // Zero, which is also what a missing or unreadable number gives, stands for the default; a
    // negative size turns the backup off.
    if (limit == 0) limit = kBackupDefault;
    if (limit < 0) return;
    const std::string b1 = working + "_b1";
    const std::string b2 = working + "_b2";
    FILE* in = std::fopen(working.c_str(), "r");
    if (!in) return;
    const int fd = ::open(b1.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fclose(in);
        return;
    }
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        std::size_t done = 0;
        // write may take fewer bytes than offered, so the rest is offered again; an interrupted
        // call is simply repeated.
        while (done < n) {
            const ssize_t w = ::write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        if (done < n) break;
    }
    std::fclose(in);
    ::close(fd);
    // The size is tested after appending, so the first backup may pass the limit by up to one drop
    // file before it is moved. With a limit of 1000, a file of 900 that gains 300 becomes the
    // second backup at 1200, and the next copy starts afresh.
    if (file_size(b1) > limit) {
        std::remove(b2.c_str());
        std::rename(b1.c_str(), b2.c_str());
    }
}

long split_drop(FILE* f, long from, const DropSplit& split) {
    if (std::fseek(f, from, SEEK_SET) != 0) return from;
    // Set by the first empty line and kept from then on. A start beyond zero lies behind a message
    // already split off, so it begins set and the resumed run cuts as an unbroken one would.
    bool marker = from != 0;
    long pos = from;    // offset of the next byte
    long start = from;  // the current message's separator line
    bool any = false;   // the current message has a line
    std::string piece;
    for (;;) {
        const long at = pos;
        bool head = true;  // the piece begins the line
        bool ended = false;
        bool cr = false;  // a CR held back from the end of the last piece
        bool got = false;
        while (!ended) {
            piece.clear();
            // The CR held back goes in front of the new piece. If a line feed follows at once it
            // is dropped as part of the line end; otherwise it is kept as text.
            if (cr) piece.push_back('\r');
            cr = false;
            int c;
            while (piece.size() < kDropPieceMax && (c = std::getc(f)) != EOF) {
                ++pos;
                got = true;
                if (c == '\n') {
                    ended = true;
                    break;
                }
                piece.push_back(static_cast<char>(c));
            }
            // A piece that stopped short without a line feed can only have met the end of the
            // file; a full piece means that the line goes on.
            const bool eof = !ended && piece.size() < kDropPieceMax;
            if (ended || eof) {
                if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            } else if (piece.back() == '\r') {
                // It may stand before the line feed of the next piece.
                piece.pop_back();
                cr = true;
            }
            // No byte was read for this line, so the file ended right after the line before it.
            if (!got) break;
            if (head) {
                // Only the start of a line can separate messages, so "From " at the start of a
                // later piece of a long line is plain text. The any test keeps a message's own
                // first line from closing it.
                if (any && marker && piece.compare(0, 5, "From ") == 0) {
                    // Called before the separator is passed on, so that line becomes the first of
                    // the next message.
                    if (!split.end(start, at)) return at;
                    start = at;
                    any = false;
                }
                if (ended && piece.empty()) marker = true;
                // One level of quoting comes off: ">From " and ">>From " alike.
                const std::size_t q = piece.find_first_not_of('>');
                // ">From " becomes "From " and ">>From " becomes ">From ". This comes after the
                // separator test, so an unquoted line cannot be taken for a new message.
                if (q > 0 && q != std::string::npos && piece.compare(q, 5, "From ") == 0)
                    piece.erase(0, 1);
                head = false;
            }
            split.text(piece);
            any = true;
            if (eof) ended = true;
        }
        if (!got) break;
        // Every line ends in a plain line feed, whatever it had before; a last line without one
        // gains it.
        split.text("\n");
    }
    if (any) split.end(start, pos);
    return pos;
}

void scan_drop(LIST* list, const std::string& address, ScanMode mode) {
    select_log(list);
    const std::string drop = drop_file(list, address);
    dmsg("Looking for drop file (%.200s) domemail (%.200s)", drop.c_str(), address.c_str());
    if (drop.empty()) return;
    std::string reason;
    const std::string working = drop_rename(drop, reason);
    if (working.empty()) {
        if (!reason.empty()) imsg("drop file: %.200s", reason.c_str());
        return;
    }
    const std::string posfile = working + ".pos";
    long offset = 0;
    if (read_pos(posfile, offset)) {
        imsg("Going on with %.200s after its first %ld bytes, handled before", working.c_str(),
             offset);
    } else {
        offset = 0;
        // A fresh working file is backed up before any message is taken from it. A resumed one
        // skips this, as its copy was made when it was begun.
        file_backup(working);
        // Nothing is handled unless progress can be recorded; the working file stays for the next
        // scan.
        if (!write_pos(posfile, 0)) return;
    }
    FILE* in = open_message(working);
    if (!in) return;
    const long size = static_cast<long>(lib_length(in));
    const std::string scan = file_list("scan.old");
    bool halted = false;
    FILE* out = nullptr;
    DropSplit split;
    split.text = [&](std::string_view piece) {
        // After a failure split_drop still reads on to the end of the current message, so the
        // pieces that come until then are dropped.
        if (halted) return;
        // The scratch file is opened by a message's first piece, because split.end has closed the
        // one before and process_file has removed it.
        if (!out && !(out = open_private_stream(scan))) {
            emsg("Could not write (%.200s) %.200s", scan.c_str(), std::strerror(errno));
            halted = true;
            return;
        }
        std::fwrite(piece.data(), 1, piece.size(), out);
    };
    split.end = [&](long, long end) {
        if (halted) return false;
        FILE* done = out;
        out = nullptr;
        // Closing can be the moment when a full disk shows, so a message that was not stored whole
        // is not processed and its offset is not recorded.
        if (!done || !close_private_stream(done)) {
            emsg("Could not write (%.200s) %.200s", scan.c_str(), std::strerror(errno));
            halted = true;
            return false;
        }
        if (end < size)
            imsg("Processing multi part drop file for (%.200s)", address.c_str());
        else
            imsg("Processing drop file for (%.200s)", address.c_str());
        process_file(list, scan, mode);
        // Recorded only after the message was handled: a stop between the two handles it a second
        // time but does not lose it.
        if (!write_pos(posfile, end)) {
            halted = true;
            return false;
        }
        if (shutdown_requested()) {
            // A shutdown after the last message leaves nothing to resume, so the working file may
            // go; with bytes left it is kept.
            halted = end < size;
            return false;
        }
        return true;
    };
    split_drop(in, offset, split);
    if (out) {
        std::fclose(out);
        std::remove(scan.c_str());
    }
    std::fclose(in);
    // The working file and its offset stay in place, and the next scan goes on from there.
    if (halted) return;
    std::string err;
    // The working file goes before its record. The other way round, a stop between the two would
    // leave a full file without an offset, and all its messages would be handled again.
    if (!remove_state_file(working, err)) {
        emsg("Could not remove %.200s: %.200s", working.c_str(), err.c_str());
        return;
    }
    remove_state_file(posfile, err);
}

// --- the pipeline ---------------------------------------------------------------------

bool process_file(LIST* list, const std::string& file, ScanMode mode) {
    select_log(list);
    const long long size = file_size(file);
    count_arrival(list, mode, size);
    FILE* f = open_message(file);
    if (!f) {
        emsg("Could not read (%.200s) %.200s", file.c_str(), std::strerror(errno));
        return false;
    }
    // Secrets are cleared before and after each message, so those of one list or join do not stay
    // registered for the next.
    smtp_secrets_clear();
    const std::string& pw = l_str(list, L_PASSWORD);
    smtp_secret(pw);
    Msg m;
    list_setmod(false);
    dmsg("Processing Input File (%.200s) ", file.c_str());
    {
        std::string line, sender;
        bool cut = false;
        // A first line that cannot be read or is too long counts as no envelope line; the file is
        // then rewound and the line read again as a header.
        if (read_line(f, line, kHeaderLineMax, cut) && !cut) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m.envelope = envelope_of(line, sender);
            m.envelope_sender = sender;
        }
        if (m.envelope != E_UNKNOWN) {
            m.start = std::ftell(f);
        } else {
            std::fseek(f, 0, SEEK_SET);
            m.start = 0;
        }
    }
    process_headers(list, f, mode, m);
    tpl_set_sender(m.h_user);
    if (m.isbounce) {
        emsg("Ignoring message that appears to be a bounce (%.200s) (%.200s)", m.h_user.c_str(),
             loggable_subject(m.h_subject).c_str());
        if (l_true(list, L_BOUNCE_REMOVE)) process_bounce(list, f, mode, m);
        // In bounce mode count_arrival has already counted this message, so it is added only for
        // mail that came in by another way.
        if (mode != M_BOUNCE) stats_add(list, S_BOUNCES, size);
    } else if (dup_count(m.h_user) > max_per_hour(list)) {
        // Only a count above the limit is ignored, so a sender who just reaches it is still
        // served. No reply is made, which could keep a mail loop going.
        emsg("Too many messages from that user %.200s, ignoring message", m.h_user.c_str());
        stats_add(list, S_LOOP, size);
    } else {
        dmsg("Processing Body (%.200s) ", file.c_str());
        // Both must be filled in, so a list without a password is not approved by an empty header.
        // This comes before process_body, so the commands already see the approval.
        if (!pw.empty() && !m.h_approved.empty() && strcmpnc(m.h_approved, pw) == 0) {
            m.isapproved = true;
            imsg("Found correct X-QUARNCAST-Approved header for this list.");
        }
        process_body(list, f, mode, m);
        // The commands are read first, since they decide whether the post is still to be sent. The
        // envelope line does not count: 5000 bytes with a 60-byte envelope line are measured as
        // 4940.
        if (mode == M_LIST) handle_post(list, f, m, size - m.start);
    }
    std::fclose(f);
    std::remove(file.c_str());
    smtp_secrets_clear();
    list_setmod(false);
    return true;
}

// Forgets the lock id, so the next drop file sets up the dot-locks again.
void intake_reset_for_test() { I() = IntakeState{}; }

}  // namespace cast
