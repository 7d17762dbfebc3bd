// retry.cpp - copies kept for a retry (see retry.h).
//
// Owns the table of known copy files with their attempt counts and next
// times (the counts start again at a restart; the first failure's time is
// in the file).
#include "quarncast/retry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/statefile.h"
#include "shared/clock.h"

namespace cast {

namespace {

// Stores undelivered mail in files and sends it again with growing delays until it is taken or too
// old. retry_keep writes a file and adds its entry to the table, retry_load rebuilds the table
// from the files at start, and retry_pass sends what is due, then drops, rewrites or reschedules
// each copy. The table and the files must agree on the recipients and on where the message starts,
// so both are derived from header_of. Entries are found by path, and each next time is also passed
// to qn::wake_at so that the main loop wakes for it.
constexpr const char* kMagic = "quarncast retry 1";

struct RetryState {
    std::vector<RetryCopy> copies;
    int seq = 0;
};

RetryState& R() {
    static RetryState s;
    return s;
}

std::string header_of(time_t first, std::string_view list, std::string_view from,
                      const std::vector<std::string>& rcpts, bool members) {
    std::string h = std::string(kMagic) + "\n";
    h += "first " + std::to_string(static_cast<long long>(first)) + "\n";
    h += "list " + std::string(list) + "\n";
    h += "from " + std::string(from) + "\n";
    for (const std::string& r : rcpts) h += "rcpt " + r + "\n";
    if (members) h += "members\n";
    h += "data\n";
    return h;
}

// The message bytes of f from start to its end.
bool message_of(FILE* f, long start, std::string& out) {
    if (std::fseek(f, start, SEEK_SET) != 0) return false;
    out.clear();
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool ok = !std::ferror(f);
    // Puts the position back to the start of the message, so the stream's owner can read it again.
    std::fseek(f, start, SEEK_SET);
    return ok;
}

bool write_copy(const std::string& path, time_t first, std::string_view list, std::string_view from,
                const std::vector<std::string>& rcpts, bool members, const std::string& message) {
    std::string err;
    // The temporary name ends in ".rty.tmp", which the pattern "retry_*.rty" of retry_load does
    // not match, so a leftover is not taken for a copy.
    if (write_state_file(path, path + ".tmp",
                         header_of(first, list, from, rcpts, members) + message, err))
        return true;
    emsg("Could not keep the copy for a retry in %.200s: %.200s", path.c_str(), err.c_str());
    return false;
}

// Seconds to wait after the given number of failed attempts: 60, 120, 240, 480, then 600 from the
// fifth on. The loop ends once the maximum is reached, so a large count cannot overflow d.
int delay_after(int attempts) {
    long long d = kRetryFirstDelay;
    for (int i = 1; i < attempts && d < kRetryMaxDelay; ++i) d *= 2;
    return static_cast<int>(d > kRetryMaxDelay ? kRetryMaxDelay : d);
}

void forget(const std::string& path) {
    auto& c = R().copies;
    for (auto it = c.begin(); it != c.end(); ++it)
        if (it->path == path) {
            c.erase(it);
            // The erase has invalidated the iterator, so the loop must end here; paths are unique
            // in the table.
            return;
        }
}

// The entry goes even when the file cannot be removed, so this process stops sending it; a file
// left behind is found again by retry_load at the next start.
void drop_file(const std::string& path) {
    std::string err;
    if (!remove_state_file(path, err))
        emsg("Could not remove the retry copy %.200s: %.200s", path.c_str(), err.c_str());
    forget(path);
}

}  // namespace

// Keys may come in any order before "data", and first is the one that must be there. On false,
// copy may be partly filled and must not be used.
bool retry_parse(FILE* f, RetryCopy& copy) {
    std::string line;
    bool cut = false;
    if (!read_line(f, line, kRetryLineMax, cut) || cut || line != kMagic) return false;
    copy.rcpts.clear();
    copy.members = false;
    bool have_first = false;
    while (read_line(f, line, kRetryLineMax, cut)) {
        // A cut line could hold half an address, so the whole file is refused.
        if (cut) return false;
        if (line == "data") {
            // The stream now stands just behind the "data" line, which is where the message
            // begins.
            copy.data_offset = std::ftell(f);
            return have_first && copy.data_offset > 0;
        }
        // A line without a space is all key with an empty value, which is how "members" is read.
        const std::size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "first") {
            char* end = nullptr;
            const long long t = std::strtoll(value.c_str(), &end, 10);
            // The number must fill the whole value: "12x" and an empty value are both refused.
            if (!end || *end || value.empty()) return false;
            copy.first = static_cast<time_t>(t);
            have_first = true;
        } else if (key == "list") {
            copy.list = value;
        } else if (key == "from") {
            if (!address_safe(value)) return false;
            copy.from = value;
        } else if (key == "members" && value.empty()) {
            copy.members = true;
        } else if (key == "rcpt") {
            if (value.empty() || !address_safe(value)) return false;
            copy.rcpts.push_back(value);
        } else {
            return false;
        }
    }
    // The file ended before a "data" line, so its header is incomplete.
    return false;
}

bool retry_keep(FILE* msg, long start, const LIST* list, const std::string& from,
                const std::vector<std::string>& rcpts, time_t first, bool members) {
    // Nobody left to serve counts as success, and no file is made.
    if (rcpts.empty()) return true;
    std::string message;
    if (!message_of(msg, start, message)) {
        emsg("Could not read the message to keep it for a retry");
        return false;
    }
    RetryState& s = R();
    // The counter tells apart copies kept within the same second, and the process id those of
    // another process.
    const std::string name = "retry_" + std::to_string(static_cast<long long>(qn::clock_now())) +
                             "_" + std::to_string(static_cast<int>(getpid())) + "_" +
                             std::to_string(++s.seq) + ".rty";
    const std::string path = file_list(name);
    const std::string listname = list ? l_str(list, L_LIST) : std::string();
    // The entry is added after the file is written, so a failed write leaves no entry without a
    // file.
    if (!write_copy(path, first, listname, from, rcpts, members, message)) return false;
    RetryCopy c;
    c.path = path;
    c.first = first;
    c.list = listname;
    c.from = from;
    c.rcpts = rcpts;
    c.members = members;
    c.data_offset = static_cast<long>(header_of(first, listname, from, rcpts, members).size());
    // The failure that led here counts as the first attempt, so the next one comes after 60
    // seconds.
    c.attempts = 1;
    c.next = qn::clock_now() + delay_after(1);
    qn::wake_at(static_cast<long long>(c.next) * 1000);
    s.copies.push_back(std::move(c));
    imsg("Copy for %d recipients kept in %.200s for a retry", static_cast<int>(rcpts.size()),
         path.c_str());
    return true;
}

// Loaded copies begin with 0 attempts and a next time of 0, so the first retry_pass takes them at
// once. A file that does not parse stays on disk and out of the table.
void retry_load() {
    R().copies.clear();
    WordList files = dir_scan(file_list("retry_*.rty"));
    for (const std::string& path : files) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        RetryCopy c;
        const bool ok = retry_parse(f, c);
        std::fclose(f);
        if (!ok) {
            emsg("%.200s is not a copy kept for a retry, left alone", path.c_str());
            continue;
        }
        c.path = path;
        c.next = 0;
        R().copies.push_back(std::move(c));
    }
    if (!R().copies.empty())
        imsg("%d copies kept for a retry found", static_cast<int>(R().copies.size()));
}

void retry_pass() {
    // Work on a copy of the table: a send may add copies of its own.
    const std::vector<RetryCopy> due = R().copies;
    const time_t now = qn::clock_now();
    for (const RetryCopy& c : due) {
        if (c.next > now) {
            // The wake time is asked for again on each pass, because loop_wait takes the earlier
            // request and keeps it just for its own wait.
            qn::wake_at(static_cast<long long>(c.next) * 1000);
            continue;
        }
        FILE* f = std::fopen(c.path.c_str(), "r");
        if (!f) {
            emsg("Could not open the retry copy %.200s: %.200s", c.path.c_str(),
                 std::strerror(errno));
            // Drops the entry but not the file, which can be found again at the next start if it
            // is still there.
            forget(c.path);
            continue;
        }
        std::fseek(f, c.data_offset, SEEK_SET);
        LIST* list = c.list.empty() ? nullptr : list_find_name(c.list);
        // Must be a copy: cur_list_name returns a reference to the very string that
        // set_cur_list_name replaces.
        const std::string keep_name = cur_list_name();
        if (list) set_cur_list_name(l_nameonly(list) + "-request");
        imsg("Trying the copy %.200s again for %d recipients", c.path.c_str(),
             static_cast<int>(c.rcpts.size()));
        refused_clear();
        const SendOutcome out = send_copy(f, c.rcpts, c.from, smtp_host(), list, c.members);
        set_cur_list_name(keep_name);
        std::string message;
        const bool changed = out.kept != c.rcpts;
        // The message is needed in memory when some recipients are done and others are kept,
        // because the file is then rewritten with a shorter header.
        if (!out.kept.empty() && changed && !message_of(f, c.data_offset, message)) {
            std::fclose(f);
            emsg("Could not read the retry copy %.200s again", c.path.c_str());
            continue;
        }
        std::fclose(f);
        if (out.kept.empty()) {
            if (out.result == 0)
                imsg("Retry copy %.200s sent", c.path.c_str());
            else
                emsg("Retry copy %.200s given up", c.path.c_str());
            drop_file(c.path);
            continue;
        }
        // Checked after the send, so a copy found at start 9 hours (32400 seconds) after its first
        // failure still gets one attempt before it is dropped.
        if (qn::clock_now() - c.first > kRetryGiveUpSeconds) {
            emsg("Tried for 8 hours so giving up and exiting\n");
            emsg("SMTP connection finish un-successfully");
            drop_file(c.path);
            continue;
        }
        // On a failed rewrite the entry keeps its old recipients and offset, in step with the
        // header of the old file.
        if (changed && !write_copy(c.path, c.first, c.list, c.from, out.kept, c.members, message))
            continue;
        // c is from the snapshot, so the live entry is looked up by path; the send may have added
        // entries and moved the table's elements.
        for (RetryCopy& k : R().copies) {
            if (k.path != c.path) continue;
            ++k.attempts;
            k.next = qn::clock_now() + delay_after(k.attempts);
            qn::wake_at(static_cast<long long>(k.next) * 1000);
            if (changed) {
                k.rcpts = out.kept;
                k.data_offset = static_cast<long>(
                    header_of(k.first, k.list, k.from, k.rcpts, k.members).size());
            }
            if (out.unreachable &&
                (k.attempts == 4 || (k.attempts > 4 && (k.attempts - 4) % 100 == 0)))
                emsg("Still trying to open connection %.200s\n", smtp_host().c_str());
        }
        // Does not return. It comes last so that this copy's remaining recipients are already in
        // its file.
        if (out.stopping) stop_now();
    }
}

// A reference to the live table: retry_keep, retry_load and retry_pass may change it, so no
// element may be held across them.
const std::vector<RetryCopy>& retry_copies() { return R().copies; }

void retry_reset_for_test() { R() = RetryState{}; }

}  // namespace cast
