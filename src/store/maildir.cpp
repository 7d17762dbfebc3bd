// maildir.cpp - the maildir burst: each file of the maildir one message.
//
// A pass lists at most 1000 files, stores each (header block handled as in
// the mbox burst; every line after it is body), and removes the files only
// after the index count is raised, with a progress record naming them in
// between (store/burst_internal.h): an interrupted pass loses no message
// and stores none twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "store/binidx.h"
#include "store/bull.h"
#include "store/burst.h"
#include "store/burst_internal.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/popini.h"
#include "store/storelog.h"
#include "store/strutil.h"

namespace store {

namespace {

const char* err() { return std::strerror(errno); }

// One pass; stored receives the number of files stored.
int maildir_pass(pop3chan& p, bool first_pass, int& stored) {
    // Control runs in a fixed order: open the message index, settle what an interrupted pass left,
    // list and open files, append messages and bulletins to the bins, sync, write the progress
    // record, raise the index count, remove the files. A failure before the count is raised leaves
    // this pass's files in the maildir, so a later pass can store them again.
    const long long t0 = qn::clock_ms();
    stored = 0;
    // One file is one message whatever its lines look like, so the handling of separators,
    // dot-stuffing and content length is switched off on top of the configured options.
    BurstOpts o = burst_opts();
    o.sep = 0;
    o.dotunstuff = false;
    o.content_len = false;
    if (p.midxf) {
        log_error("maildir_burst: midxf open");
        p.midxf.close();
    }
    p.bidxf.close();
    // Shared way out for failures. It closes the streams but does not touch the progress record,
    // which the next pass needs to tell whether the files it names were committed.
    auto fail = [&p](MaildirList& l) {
        l.cur.close();
        p.bidxf.close();
        p.midxf.close();
        return 0;
    };

    MaildirList list;
    msghdr mh;
    std::string reason;
    if (!burst_open_index(p, mh, &reason, "maildir", nullptr)) return fail(list);
    p.nmsgs = mh.nmsgs;
    p.hna = p.s_hna = mh.hna;
    // The count on disk before this pass; it is compared with the progress record of an earlier
    // pass and goes into the record written by this one.
    const int before = mh.nmsgs;

    // Files an interrupted pass stored already are removed, not stored again.
    std::set<std::string> done;
    MaildirProgress mp;
    if (read_maildir_progress(p, mp)) {
        // The index count shows how far the earlier pass got. With a record of before 10 and after
        // 13, a header that says 13 means the messages were committed and only the removals
        // remain; a header that says 10 means they were not, and the files stay to be stored
        // again. A negative before counts as committed without comparing. ENOENT is no error,
        // since the earlier pass may have removed the file itself.
        if (mp.before < 0 || before == mp.after) {
            for (const std::string& n : mp.names) {
                done.insert(n);
                if (unlink((p.maildir_dir + "/" + n).c_str()) != 0 && errno != ENOENT)
                    log_info("Error deleting maildir file %s", n.c_str());
            }
        }
        // The record is settled either way and must go, or its after value would be compared with
        // the counts of later passes.
        maildir_progress_clear(p);
    }

    if (p.maildir_msgs == 1) {
        std::vector<std::string> names;
        wild_find2(p.maildir_dir.c_str(), "*", names);
        // A file whose removal failed above can still turn up in the listing; leaving out the
        // names in done keeps this pass from storing it a second time.
        for (std::string& n : names)
            if (!done.count(n)) list.names.push_back(std::move(n));
        if (list.names.empty()) {
            log_info("maildir_burst: no messages in maildir now");
            // On the first pass an empty listing contradicts maildir_msgs, so the pass fails
            // unless leftovers were just removed. On a later pass it is the normal end: the flag
            // drops to 0 and the rest only adds bulletins or loads the indexes.
            if (first_pass && done.empty()) return fail(list);
            p.maildir_msgs = 0;
        } else if (!maildir_next(p, list)) {
            return fail(list);
        }
    }

    const bool bulls = bull_check(p);
    // With no files, no indexed messages and no bulletins there is nothing to store or load, so
    // the bin index is not even opened.
    if (p.maildir_msgs == 0 && p.nmsgs == 0 && !bulls) {
        p.clean = 1;
        p.midxf.close();
        log_debug("maildir_msgs=FALSE & nmsgs=0 so skipping burst and index load");
        return 1;
    }
    // New records follow the ones the header counts: with nmsgs 3 the stream is set behind the
    // header and three records. Anything an uncommitted pass wrote beyond the count is thus
    // written over.
    if (std::fseek(p.midxf.get(), sizeof(msghdr) + static_cast<long>(sizeof(msgrec)) * p.nmsgs,
                   SEEK_SET) != 0) {
        log_error("maildir_burst: Can't set to msg idx record %d", p.nmsgs);
        return fail(list);
    }
    binhdr bh;
    if (!open_bin_idx(p, bh)) return fail(list);

    std::vector<std::string> stored_names;
    long long bytes = 0;
    if (p.maildir_msgs == 0 && !bulls) {
        log_debug("maildir empty but have msgs so no burst but load indexes");
    } else {
        // This branch is also taken for bulletins alone; then no file is open and the loop below
        // is skipped.
        if (p.maildir_msgs == 1 && !list.cur) {
            log_error("Unable to find maildir files");
            return fail(list);
        }
        p.crlf_stored = qn::qnc_true(qn::M_CRLF_STORED);
        log_debug("%s maildir burst start", p.user.c_str());
        binrec br;
        if (!nextbin(p, br)) {
            log_error("maildir_burst: couldn't get next bin file, nextbin() returned false");
            return fail(list);
        }
        MessageBuilder mb(p, br, o, "maildir_burst", nullptr);
        std::vector<char> buf(kLineBufSize);
        while (list.cur) {
            mb.begin();
            LineReader lr;
            lr.f = list.cur.get();
            lr.size = list.cur_size;
            // first_seen turns true at the first line that is not blank, any when a header line
            // has been handed to the builder. A file of blank lines leaves both false.
            bool first_seen = false, any = false;
            for (;;) {
                // A result of 0 is a read error and fails the pass, a negative one is the end of
                // the file, a positive one the length of the piece read.
                const int n = myfgets(lr, buf.data(), buf.size());
                if (n == 0) return fail(list);
                if (n < 0) break;
                const std::string_view l(buf.data(), static_cast<std::size_t>(n));
                if (lr.tail) {
                    // The rest of a long line goes with its beginning.
                    if (first_seen && !mb.line_tail(l)) return fail(list);
                    continue;
                }
                if (mb.in_headers()) {
                    if (!first_seen) {
                        // Blank lines ahead of the headers are skipped, since a blank line would
                        // otherwise end the header block before it began.
                        if (empty_line(l)) continue;
                        first_seen = true;
                    }
                    any = true;
                    if (!mb.header_line(l)) return fail(list);
                    continue;
                }
                // The line that would cross the limit opens the new message: with 10 bytes of room
                // left, a line of 12 completes the current message and goes whole into the next.
                // It is passed as a header line because a message just begun is still in its
                // headers.
                if (mb.size() + n > kMsgSizeMax) {
                    log_error(
                        "maildir_burst: %s is larger than %ld bytes: the rest goes into a "
                        "message of its own",
                        list.cur_name.c_str(), kMsgSizeMax);
                    if (!mb.complete() || !switch_bin(p, br)) return fail(list);
                    mb.begin();
                    if (!mb.header_line(l)) return fail(list);
                    continue;
                }
                if (!mb.body_line(l)) return fail(list);
            }
            // Gives every non-blank file a body. A file holding only "Subject: x" gets two blank
            // lines, one to end the headers and one as body; a file that stops right after its
            // header block gets just the body line.
            if (any && (mb.in_headers() || mb.nlines() == 0)) {
                log_debug("End of maildir file, message has no body, adding blank line body.");
                const char* le = p.crlf_stored ? "\r\n" : "\n";
                if (mb.in_headers() && !mb.header_line(le)) return fail(list);
                if (mb.nlines() == 0 && !mb.body_line(le)) return fail(list);
            }
            if (!mb.complete()) return fail(list);
            if (!switch_bin(p, br)) {
                log_error("maildir_burst: couldn't get next bin file, nextbin() returned false");
                return fail(list);
            }
            // Counted only once the message is complete, so stored_names holds no file that was
            // taken in part. These names are the ones recorded and later removed.
            bytes += list.cur_size;
            stored_names.push_back(list.cur_name);
            ++stored;
            list.cur.close();
            // 0 means the list is used up or the next file was refused; in both cases the pass
            // goes on to commit the files taken so far.
            if (!maildir_next(p, list)) break;
        }
        // Bulletins go behind the mail, into the same run of bins; a negative hbna leaves them
        // out.
        if (p.hbna >= 0) {
            while (File f = bull_next(p)) {
                msgrec mr;
                if (!do_bull(std::move(f), p, br, mr)) {
                    log_error("maildir_burst: do_bull() failed");
                    return fail(list);
                }
            }
        }
        if (!write_binrec(p, br)) {
            log_error("maildir_burst: Error writing binrec for msg %d\n", p.nmsgs);
            return fail(list);
        }
    }

    mp = MaildirProgress{before, p.nmsgs, stored_names};
    // The order matters: messages and records are synced before the progress record names their
    // files, and both come before loadindexes receives the header. The count must not cover data
    // that a crash could still lose.
    if (!sync_store(p) || (!stored_names.empty() && !write_maildir_progress(p, mp))) {
        log_error("maildir_burst: Error writing msgrec for msg %d", p.nmsgs);
        return fail(list);
    }
    mh.hna = p.hna;
    // Stops where an interruption would hurt most: the progress record is written but the count is
    // not yet raised, so the next pass must store the files again.
    if (burst_crash_point() == kCrashBeforeCommit) return fail(list);
    if (!loadindexes(p, bh, mh)) return fail(list);
    if (!stored_names.empty()) {
        // Comes before the first unlink, so a pass cut short among its removals leaves a record
        // from which the next one finishes them.
        maildir_progress_commit(p);
        if (burst_crash_point() == kCrashAfterCommit) return fail(list);
        for (const std::string& n : stored_names)
            if (unlink((p.maildir_dir + "/" + n).c_str()) != 0)
                log_info("Error deleting maildir file %s", n.c_str());
        // sync_dir_of syncs the directory holding the path it is given, so the made-up name x
        // selects the maildir itself. The removals must be durable before the record is cleared,
        // or a crash could bring back a stored file with nothing to mark it as stored.
        sync_dir_of(p.maildir_dir + "/x");
        maildir_progress_clear(p);
    }
    p.clean = 1;
    list.cur.close();
    const double secs = static_cast<double>(qn::clock_ms() - t0) / 1000.0;
    if (std::strstr(qn::qnc_get_list(qn::M_POP_EVENT_LOG), "burst"))
        log_info("%s Burst of %d maildir msgs %lld bytes took %1.3f secs", p.user.c_str(), stored,
                 bytes, secs);
    else
        log_debug("burst_maildir: %s burst of %d msgs %lld bytes took %1.3f secs", p.user.c_str(),
                  stored, bytes, secs);
    return 1;
}

}  // namespace

// Opens the next listed file and judges it through its descriptor, so the file checked is the file
// read even if the name is replaced meanwhile. On 1 the stream, name and size are set and the list
// has moved on; on 0 no file is open and the position is unchanged.
int maildir_next(pop3chan& p, MaildirList& list) {
    list.cur.close();
    if (list.next >= list.names.size()) return 0;
    const std::string& name = list.names[list.next];
    const std::string path = p.maildir_dir + "/" + name;
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
    // from holding up the open before its type can be tested.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error("maildir_next: Can't open %s", path.c_str());
        return 0;
    }
    auto refuse = [fd]() {
        close(fd);
        return 0;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_error("maildir_next: Can't get fstat %s - %s", path.c_str(), err());
        return refuse();
    }
    if (!S_ISREG(st.st_mode)) {
        log_error("maildir_next: maildir file %s is not a regular file", path.c_str());
        return refuse();
    }
    const bool no_owner = p.uid == -1 || p.uid == 0 || qn::qnc_true(qn::C_CHECK_OWNER_DISABLE);
    if (no_owner) {
        log_debug("maildir_nxt: Not checking owner of %s as uid==%d check_disable=%d", path.c_str(),
                  p.uid, qn::qnc_true(qn::C_CHECK_OWNER_DISABLE));
    } else if (static_cast<int>(st.st_uid) != p.uid) {
        log_error("maildir_next: User %s is not owner of maildir file {%d!=%d}", p.user.c_str(),
                  static_cast<int>(st.st_uid), p.uid);
        return refuse();
    }
    const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
    // Access for others is taken away rather than refused: a file of mode 0666 becomes 0600, or
    // 0660 when a check group is configured.
    if (st.st_mode & 0006) {
        log_error("maildir_next: Others users have access to maildir file %s", path.c_str());
        fchmod(fd, st.st_mode & (cg && *cg ? 0660 : 0600));
    }
    if (cg && *cg && static_cast<int>(st.st_gid) != mail_gid()) {
        log_error("maildir_next: %s is not group for maildir file %s %d!=%d", cg, path.c_str(),
                  static_cast<int>(st.st_gid), mail_gid());
        return refuse();
    }
    // A second name would keep the message alive after the unlink that follows its storing.
    if (st.st_nlink != 1) {
        log_error("maildir_next: maildir file %s has %d links, can only have 1", path.c_str(),
                  static_cast<int>(st.st_nlink));
        return refuse();
    }
    // The file is known to be regular now, so the descriptor goes back to blocking reads before a
    // stream is put on it.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    list.cur.reset(fdopen(fd, "r"));
    if (!list.cur) return refuse();
    list.cur_name = name;
    list.cur_size = st.st_size;
    ++list.next;
    return 1;
}

// Repeats maildir_pass until one stores fewer than kMaildirAgain files. Returns 1 when maildirs
// are not in use, and 0 as soon as a pass fails; passes already committed stay committed.
int maildir_burst(pop3chan& p) {
    if (!do_maildir()) return 1;
    if (!user_name_ok(p.user) || !fill_user_encoded(p)) {
        log_error("maildir_burst: invalid user name");
        return 0;
    }
    fill_bindir(p);
    for (bool first = true;; first = false) {
        int stored = 0;
        if (!maildir_pass(p, first, stored)) return 0;
        if (stored < kMaildirAgain) return 1;
        // Forces a fresh listing in the next pass, which may well find nothing; with first now
        // false that ends the burst normally.
        p.maildir_msgs = 1;
    }
}

}  // namespace store
