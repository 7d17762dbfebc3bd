// archive.cpp - the outgoing copies of the message archive, the day check
// that culls old and oversized archives, and the batch file of an outside
// day-end job.
//
// No state of its own: every decision is made from the settings, the clock
// and the names in the archive directories.  Archive names carry the local
// date; ages are counted in calendar days, so a clock change or a summer-
// time switch never skips or doubles a day.
#include "quarnmta/queue/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/queue/archive_internal.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kCutRule = "--------------";

std::string with_slash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// archive_days plus one, 1 to 365: archives this many days old or older go.
int age_limit() {
    int days = kArchiveDaysDefault;
    if (qn::qnc_get(qn::M_ARCHIVE_DAYS)[0]) days = qn::qnc_bget(qn::M_ARCHIVE_DAYS);
    return std::clamp(days + 1, 1, kArchiveDaysMax);
}

bool local_tm(std::tm& tm) {
    const time_t now = qn::clock_now();
    return localtime_r(&now, &tm) != nullptr;
}

std::vector<std::string> names_in(const std::string& dir, const char* wild) {
    std::vector<std::string> names;
    qn::dir_start(dir.c_str(), wild);
    while (const char* n = qn::dir_next()) names.emplace_back(n);
    qn::dir_close();
    return names;
}

// Every archive of that kind at least limit days old.
void remove_old(const std::string& dir, const char* ext, long today, int limit) {
    const std::string wild = std::string("*") + ext;
    for (const std::string& name : names_in(dir, wild.c_str())) {
        const long day = archive_name_day(name, ext);
        if (day >= 0 && today - day >= limit) DUPREMOVE((dir + name).c_str());
    }
}

// The archives of one kind beyond archive_limit bytes, counted back from
// yesterday, go; today's is never counted.
void cull_size(const std::string& dir, const char* ext, long today, int limit, double bytes,
               const char* kind, const char* title) {
    double total = 0;
    int k = 1;
    while (total < bytes && k < limit) {
        const std::string path = dir + archive_name(today - k, ext);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            total += static_cast<double>(st.st_size);
        else
            XMSG(4, "** Couldn't open %s archive %s: %s", kind, path.c_str(), strerror(errno));
        k++;
    }
    if (k >= limit) return;
    const int n = limit - k;
    XMSG(4, "** %s message archive is too big. Culling %d old file%s", title, n, n == 1 ? "" : "s");
    for (; k < limit; k++) {
        const std::string path = dir + archive_name(today - k, ext);
        XMSG(4, "   Removing %s archive %s", kind, path.c_str());
        DUPREMOVE(path.c_str());
    }
}

}  // namespace

// --- days and names ---------------------------------------------------------------

long archive_day(int year, int month, int mday) {
    // Days from the civil date (proleptic Gregorian), after H. Hinnant.
    const int y = year - (month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + mday - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void archive_civil(long day, int& year, int& month, int& mday) {
    day += 719468;
    const long era = (day >= 0 ? day : day - 146096) / 146097;
    const long doe = day - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

long archive_today() {
    std::tm tm{};
    if (!local_tm(tm)) return archive_day(1970, 1, 1);
    return archive_day(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string archive_name(long day, const char* ext) {
    int y, m, d;
    archive_civil(day, y, m, d);
    char buf[48];
    snprintf(buf, sizeof buf, "%04d%s%02d%s", y, kMonths[m - 1], d, ext);
    return buf;
}

long archive_name_day(std::string_view name, std::string_view ext) {
    // "YYYYMmmDD" and the extension, exactly.
    if (name.size() != 9 + ext.size() || name.substr(9) != ext) return -1;
    int y = 0, d = 0;
    for (int i = 0; i < 4; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        y = y * 10 + (name[i] - '0');
    }
    for (int i = 7; i < 9; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        d = d * 10 + (name[i] - '0');
    }
    int m = 0;
    while (m < 12 && name.substr(4, 3) != kMonths[m]) m++;
    if (m == 12 || d < 1 || d > 31) return -1;
    const long day = archive_day(y, m + 1, d);
    // "Feb30" is no date, and no archive of ours.
    int yy, mm, dd;
    archive_civil(day, yy, mm, dd);
    return yy == y && mm == m + 1 && dd == d ? day : -1;
}

// --- the copy ---------------------------------------------------------------------

long long archive_copy(FILE* in, FILE* out, long long cap, bool* cut) {
    long long written = 0;
    if (cut) *cut = false;
    char* line = nullptr;
    size_t room = 0;
    ssize_t got;
    while ((got = getline(&line, &room, in)) > 0) {
        std::string_view l(line, static_cast<size_t>(got));
        if (l[0] == '.') l.remove_prefix(1);
        // Escaped after the dot goes: ".From x" was stored for "From x".
        const size_t k = l.find_first_not_of('>');
        if (k != std::string_view::npos && l.substr(k).starts_with("From ")) fputc('>', out);
        fwrite(l.data(), 1, l.size(), out);
        written += static_cast<long long>(l.size());
        if (l.empty() || l.back() != '\n') {
            fputc('\n', out);
            written++;
        }
        if (written > cap) {
            // Nothing to say when the line that passed the cap was the last.
            const int next = fgetc(in);
            if (next == EOF) break;
            if (cut) *cut = true;
            fprintf(out, qn::lang_get("%sCopy of message truncated at %d bytes%s\n"), kCutRule,
                    static_cast<int>(std::min<long long>(written, INT_MAX)), kCutRule);
            break;
        }
    }
    free(line);
    return written;
}

// --- entry points -----------------------------------------------------------------

void archive_out(int n) {
    const std::string dir = with_slash(qn::qnc_get(qn::M_ARCHIVE_OUT_DIR));
    if (dir.empty()) return;
    const std::string msg = file_qitm(n);
    qn::MonFile in(FOPEN_M(msg.c_str(), "rb"));
    if (!in) {
        XMSG(4, "*** Error *** Cannot open file %s to archive: %s", msg.c_str(), strerror(errno));
        return;
    }
    const std::string path = dir + archive_name(archive_today(), ".out");
    qn::MonFile out(priv_open(path.c_str(), "ab"));
    if (!out) {
        XMSG(4, "*** Error *** Cannot open file %s to archive out to: %s", path.c_str(),
             strerror(errno));
        return;
    }
    FILE* f = out.get();
    // The entry is made in memory and written in one write: with more than
    // one loop appending to the day's archive, no other entry lands inside.
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    if (!mem) {
        XMSG(4, "*** Error *** Cannot write archive %s: %s", path.c_str(), strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) fputs("\n", mem);
    fprintf(mem, "From mail archiver  %s", qn::from_date());
    int kb = qn::qnc_bget(qn::M_ARCHIVE_MSG_SIZE);
    if (kb <= 0) kb = kArchiveCopyKbDefault;
    archive_copy(in.get(), mem, static_cast<long long>(kb) * 1024);
    const bool made = fclose(mem) == 0;
    const bool ok = made && fflush(f) == 0 && qn::write_all(fileno(f), std::string_view(text, len));
    free(text);
    if (!ok)
        XMSG(4, "*** Error *** Cannot write archive %s: %s", path.c_str(), strerror(errno));
    else
        priv_sync_later(f);
}

void archive_rotate(const char* dirtext) {
    const std::string dir = with_slash(dirtext ? dirtext : "");
    if (dir.empty()) return;
    const int limit = age_limit();
    const long today = archive_today();
    remove_old(dir, ".in", today, limit);
    remove_old(dir, ".out", today, limit);
    // archive_limit is a size in thousands of bytes unless a suffix says
    // otherwise (the settings' reading of such numbers).
    const double bytes = qn::qnc_nget(qn::M_ARCHIVE_LIMIT);
    if (bytes <= 0) return;
    cull_size(dir, ".in", today, limit, bytes, "incoming", "Incoming");
    cull_size(dir, ".out", today, limit, bytes, "outgoing", "Outgoing");
}

void archive_dobatch() {
    ReplaceFile out(kArchiveBatch);
    if (!out.open()) return;
    FILE* f = out.get();
    fchmod(fileno(f), kArchiveBatchMode);
    std::tm tm{};
    char date[32];
    if (local_tm(tm))
        snprintf(date, sizeof date, "%04d %s %02d", tm.tm_year + 1900, kMonths[tm.tm_mon],
                 tm.tm_mday);
    else
        snprintf(date, sizeof date, "%s", "0000 ??? 00");
    // The command is followed by a blank before the blank of the date.
    fprintf(f, "%s%s  %s\n", qn::qnc_get(qn::M_WORK), qn::qnc_get(qn::M_ARCHIVE_BATCH), date);
    out.commit();
}

void check_archive() {
    if (qn::qnc_get(qn::M_ARCHIVE_BATCH)[0]) {
        archive_dobatch();
        return;
    }
    const char* in = qn::qnc_get(qn::M_ARCHIVE_IN_DIR);
    if (in[0]) archive_rotate(in);
    const char* out = qn::qnc_get(qn::M_ARCHIVE_OUT_DIR);
    if (out[0]) archive_rotate(out);
}

}  // namespace mta
