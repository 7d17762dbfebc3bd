// popstats.cpp - the POP statistics report.
#include "quarnboxctl/popstats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "conf/qnconf.h"
#include "quarnboxctl/report.h"
#include "store/strutil.h"

namespace boxctl {

namespace {

// One user's accumulator as the work file holds it: fixed size, native
// byte order, private to one run.  Counters are 64 bits wide: a month of a
// busy user's bytes does not fit 32.
struct stats_rec {
    std::int64_t last;      // login time of the latest session seen (0 none)
    double delta;           // sum of the gaps between consecutive logins
    std::int64_t cons;      // sessions
    std::int64_t nmsgs;     // messages retrieved
    std::int64_t con_time;  // connected seconds
    std::int64_t nbytes;    // bytes retrieved
    char from_ip[kStatsIpMax + 1];
    char filler[96 - 48 - kStatsIpMax - 1];
};
// The six 8-byte numbers take 48 bytes, from_ip 42 and filler the last 6, which makes 96. filler
// shrinks as kStatsIpMax grows, so the limit can rise to 46 before filler runs out. Record places
// are multiples of this size.
static_assert(sizeof(stats_rec) == 96, "the work file's record size");

// cons grows for each line read, also for one that count_line then drops; the other sums take only
// lines that pass its checks.
struct Totals {
    int cons = 0;  // lines read
    long long msgs = 0;
    double con_time = 0;
    int nomsgs_cons = 0;
    double nomsgs_con_time = 0;
    long long pnm_con_time = 0;  // the longest message-less session of at most 199 s
};

// Owns one descriptor and knows nothing of users: the caller hands out the record places. Closing
// the descriptor also gives back the disk space, since the file has no name by then.
class WorkFile {
  public:
    ~WorkFile() {
        if (fd_ >= 0) close(fd_);
    }
    // A new file in dir, unlinked at once: nothing of it outlives the run.
    bool open(const std::string& dir, std::string& name) {
        // mkostemp replaces the six X's in place, so it needs a writable, terminated copy of the
        // path.
        std::string tmpl = dir + "/qbstats.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        fd_ = mkostemp(buf.data(), O_CLOEXEC);
        // Set before the check because the caller prints the path on failure too.
        name = buf.data();
        if (fd_ < 0) return false;
        unlink(buf.data());
        return true;
    }
    // A short count is a failure as well: a read at or past the end of the file gives 0 bytes, not
    // an error.
    bool read(long long pos, stats_rec& r) {
        return pread(fd_, &r, sizeof r, pos) == static_cast<ssize_t>(sizeof r);
    }
    bool write(long long pos, const stats_rec& r) {
        return pwrite(fd_, &r, sizeof r, pos) == static_cast<ssize_t>(sizeof r);
    }

  private:
    int fd_ = -1;
};

// The index of the users: name to record place, in byte order of names.
using UserIndex = std::map<std::string, long long>;

// Prints one dot per new user as progress. The caller has already looked the name up, as emplace
// would leave an existing entry unchanged. Returns 0 when memory runs out, which ends the reading.
int add_user(UserIndex& idx, const std::string& name, long long pos, std::FILE* out) {
    std::fputc('.', out);
    std::fflush(out);
    try {
        idx.emplace(name, pos);
    } catch (const std::bad_alloc&) {
        std::fprintf(out, "Error: adduser: Cant allocate memory for user array\n");
        return 0;
    }
    return 1;
}

// One line of at most kStatsLineMax characters; the rest of a longer line
// is read and dropped.  False at the end.
bool stats_line(std::FILE* f, std::string& line) {
    // Room for 1023 characters, the newline and the terminator.
    char buf[kStatsLineMax + 2];
    if (!std::fgets(buf, sizeof buf, f)) return false;
    line.assign(buf);
    if (!line.empty() && line.back() == '\n') return true;
    // Without a newline fgets may have delivered 1024 characters, one more than counts. A line of
    // 1024 is cut to 1023 here, and the loop below then eats its newline so that the next call
    // starts on a fresh line.
    if (line.size() > static_cast<std::size_t>(kStatsLineMax)) line.resize(kStatsLineMax);
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
    return true;
}

// Runs of blanks separate fields, so no field is empty. The newline that stats_line leaves on, and
// a carriage return before it, count as blanks.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t s = line.find_first_not_of(" \t\r\n", i);
        if (s == std::string::npos) break;
        std::size_t e = line.find_first_of(" \t\r\n", s);
        if (e == std::string::npos) e = line.size();
        f.push_back(line.substr(s, e - s));
        i = e;
    }
    return f;
}

// Text without leading digits gives 0 and anything after the digits is ignored; no error is
// reported.
long long number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Returns false when the user index could not take a new user.
bool count_line(const std::string& line, UserIndex& idx, WorkFile& wf, long long& end, Totals& tot,
                std::FILE* out) {
    ++tot.cons;
    const std::vector<std::string> f = fields_of(line);
    // A line with too few fields, or with a logout before its login, is skipped and still returns
    // true: only a full index stops the run.
    if (f.size() < 6) return true;
    const long long t_in = number(f[0]);
    const long long t_con = number(f[1]) - t_in;
    if (t_con < 0) return true;
    std::string user = f[2];
    if (user.size() > kStatsNameMax) user.resize(kStatsNameMax);
    const long long msgs = number(f[4]);
    const long long bytes = number(f[5]);

    stats_rec r{};
    long long pos;
    auto it = idx.find(user);
    if (it != idx.end()) {
        pos = it->second;
        // A record that can't be read back starts again from zero at the same place.
        if (!wf.read(pos, r)) r = stats_rec{};
    } else {
        // New users are appended: the first record is at 0, the second at 96, the third at 192.
        // end moves on only once the index has taken the name.
        pos = end;
        if (!add_user(idx, user, pos, out)) return false;
        end += static_cast<long long>(sizeof r);
    }
    // Only forward gaps count, while last follows each session. Logins at 1000, 1600, 1300 and
    // 2000 add 600, nothing and 700, so delta is 1300. This is why the files are read in date
    // order.
    if (r.last != 0 && r.last < t_in) r.delta += static_cast<double>(t_in - r.last);
    r.last = t_in;
    r.cons += 1;
    r.nmsgs += msgs;
    tot.msgs += msgs;
    r.nbytes += bytes;
    r.con_time += t_con;
    tot.con_time += static_cast<double>(t_con);
    if (msgs == 0) {
        tot.nomsgs_cons += 1;
        tot.nomsgs_con_time += static_cast<double>(t_con);
        // Long idle sessions stay out of the peak but not out of the average: 120, 250 and 180
        // seconds give a peak of 180 and an average of 183.33.
        if (t_con > tot.pnm_con_time && t_con <= 199) tot.pnm_con_time = t_con;
    }
    std::memset(r.from_ip, 0, sizeof r.from_ip);
    // strncpy adds no terminator when the address fills all 41 characters; the cleared last byte
    // supplies it. The address of the last session read is the one reported.
    std::strncpy(r.from_ip, f[3].c_str(), kStatsIpMax);
    if (!wf.write(pos, r)) std::fprintf(out, "Error: cant write the work file record\n");
    return true;
}

// With no sessions the average is 0 instead of a division by zero.
double average(double sum, double n) { return n == 0 ? 0.0 : sum / n; }

// "quarnboxSep08.stats": month 1-12 and day; 0 for other names.
int name_date(const std::string& name, int& day) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // 8 characters of "quarnbox", 3 of month, 2 of day and 6 of ".stats" make 19. The length is
    // tested first, so the fixed positions after it exist.
    if (name.size() != 19 || name.compare(0, 8, "quarnbox") != 0 ||
        name.compare(13, 6, ".stats") != 0 || name[11] < '0' || name[11] > '9' || name[12] < '0' ||
        name[12] > '9')
        return 0;
    for (int m = 0; m < 12; ++m) {
        if (name.compare(8, 3, months[m]) == 0) {
            day = (name[11] - '0') * 10 + (name[12] - '0');
            return m + 1;
        }
    }
    return 0;
}

// The totals: exact on the console, in whole numbers in the summary file.
void print_totals(std::FILE* f, const Totals& tot, int users, bool whole) {
    const double avg = average(tot.con_time, tot.cons);
    const double avg_nomsgs = average(tot.nomsgs_con_time, tot.nomsgs_cons);
    std::fprintf(f, "Total connections = %d\n", tot.cons);
    std::fprintf(f, "Total messages = %lld\n", tot.msgs);
    std::fprintf(f, whole ? "Total contime = %.0f\n" : "Total contime = %f\n", tot.con_time);
    std::fprintf(f, whole ? "Average connection time = %.0f\n" : "Average connection time = %.2f\n",
                 avg);
    std::fprintf(f,
                 whole ? "Average/peak no msgs connection time = %.0f / %lld\n"
                       : "Average/peak no msgs connection time = %.2f / %lld\n",
                 avg_nomsgs, tot.pnm_con_time);
    std::fprintf(f, "%d active users\n", users);
}

}  // namespace

// Dated names come before all others, and two undated names compare by text alone, as both have
// month and day 0. Jan02 sorts before Feb01, which plain text order would reverse. The names carry
// no year, so Jan02 also precedes Dec30.
bool stats_file_before(const std::string& a, const std::string& b) {
    int da = 0, db = 0;
    const int ma = name_date(a, da), mb = name_date(b, db);
    const bool dated_a = ma != 0, dated_b = mb != 0;
    if (dated_a != dated_b) return dated_a;
    if (ma != mb) return ma < mb;
    if (da != db) return da < db;
    return a < b;
}

int quarnbox_stats(const std::string& wildcard_in, std::FILE* out) {
    std::string wildcard = wildcard_in.empty() ? "quarnbox*.stats" : wildcard_in;
    // The search starts at the third character so that a leading "./" or ".." is not taken for an
    // extension: "../sep" becomes "../sep.stats", while "sep.txt" stays.
    if (wildcard.size() < 2 || wildcard.find('.', 2) == std::string::npos) wildcard += ".stats";
    std::fprintf(out, "Analysis of QUARNBOX %s files\n", wildcard.c_str());

    std::string dir, pattern = wildcard;
    const std::size_t slash = wildcard.rfind('/');
    std::vector<std::string> names;
    if (slash != std::string::npos) {
        dir = wildcard.substr(0, slash);
        pattern = wildcard.substr(slash + 1);
        std::fprintf(out, "Path=%s, names=%s\n", dir.c_str(), pattern.c_str());
        store::wild_find2(dir.empty() ? "/" : dir.c_str(), pattern.c_str(), names);
    } else {
        store::wild_find(pattern.c_str(), names);
    }
    // Returns before the summary is opened, so the last one stays as it is.
    if (names.empty()) {
        std::fprintf(out, "no files match {%s} \n", wildcard.c_str());
        return 0;
    }
    std::sort(names.begin(), names.end(), stats_file_before);
    // Keeps the slash, so that names found in "/" get "/" in front; empty when the wildcard has no
    // directory.
    const std::string prefix = slash != std::string::npos ? wildcard.substr(0, slash + 1) : "";

    int status = 0;
    ReportFile rf;
    const std::string summary = prefix + kStatsSummary;
    // A failure here is not fatal: rf.stream() stays null and Tee then writes to the console
    // alone.
    if (!rf.open(summary)) {
        std::fprintf(out, "Cant open %s\n", summary.c_str());
        std::fprintf(out, "Error: the report goes to standard output only (%s)\n",
                     std::strerror(errno));
        status = 1;
    }

    WorkFile wf;
    std::string work_name;
    if (!wf.open(qn::ini_get(qn::M_WORK), work_name)) {
        // Saved first, because the prints below may change errno.
        const int e = errno;
        std::fprintf(out, "opening %s...\n", work_name.c_str());
        std::fprintf(out, "can't open %s - %s [error %d]\n", work_name.c_str(), std::strerror(e),
                     e);
        return status;
    }
    std::fprintf(out, "opening %s...\n", work_name.c_str());

    UserIndex idx;
    Totals tot;
    long long end = 0;
    // Turns false when the index is full and ends both loops; the report then covers the users
    // gathered so far.
    bool room = true;
    for (std::size_t i = 0; i < names.size() && room; ++i) {
        std::fprintf(out, "\nProcessing %s\nAdding users ", names[i].c_str());
        std::FILE* f = qn::myfopen((prefix + names[i]).c_str(), "r");
        if (!f) {
            // Only the first file is required; a later one that can't be opened is skipped. On
            // this return the destructor of rf removes the temporary summary, and the old one
            // stays.
            if (i == 0) {
                std::fprintf(out, "Cant open %s\n", names[i].c_str());
                return status;
            }
            continue;
        }
        std::string line;
        while (room && stats_line(f, line)) room = count_line(line, idx, wf, end, tot, out);
        std::fclose(f);
    }

    Tee tee{out, rf.stream()};
    tee.printf(
        "\nName                   From IP          delta  cons contime avecont nmsgs "
        "kbytes lastcon\n");
    for (const auto& [name, pos] : idx) {
        stats_rec r{};
        if (!wf.read(pos, r)) continue;
        // The bytes come back from a file, so the terminator is set again before the field is used
        // as a string.
        r.from_ip[kStatsIpMax] = 0;
        const double cons = static_cast<double>(r.cons);
        tee.printf("%20s%17s%8.0f%6lld%7lld%6.0f%6lld%7lld %lld\n", printable(name).c_str(),
                   printable(r.from_ip).c_str(), average(r.delta, cons),
                   static_cast<long long>(r.cons), static_cast<long long>(r.con_time),
                   average(static_cast<double>(r.con_time), cons), static_cast<long long>(r.nmsgs),
                   static_cast<long long>(r.nbytes / 1000), static_cast<long long>(r.last));
    }
    print_totals(out, tot, static_cast<int>(idx.size()), false);
    if (std::FILE* s = rf.stream()) {
        print_totals(s, tot, static_cast<int>(idx.size()), true);
        // Comes after the last line is written, since commit closes the stream and puts the file
        // in place of the old summary.
        if (!rf.commit()) {
            std::fprintf(out, "Error: Cant write %s (%s)\n", summary.c_str(), std::strerror(errno));
            status = 1;
        }
    }
    return status;
}

}  // namespace boxctl
