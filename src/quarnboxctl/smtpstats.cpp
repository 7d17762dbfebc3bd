// smtpstats.cpp - the SMTP log statistics report.
#include "quarnboxctl/smtpstats.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "conf/qnconf.h"
#include "quarnboxctl/report.h"
#include "store/strutil.h"

namespace boxctl {

namespace {

// Printed when the lower-cased arguments begin with "-help"; the flags themselves are parsed by
// GetFlags, so the two must be kept in step.
const char* const kUsage[] = {
    "Usage: quarnboxctl statistics [flags] timeframe\n",
    "Flags (defaults in brackets):\n",
    "  -s        group by sender [default]\n",
    "  -r        group by receiver\n",
    "  -d        group by domain [default]\n",
    "  -u        group by user (local part and domain)\n",
    "  -a        authenticated mail only\n",
    "  -n        non-authenticated mail only\n",
    "  -dN       show the top N domains or users [10]\n",
    "  -d0       grand totals only (much faster)\n",
    "  -dall     show every domain or user\n",
    "  -pN       peak window of N seconds [600]\n",
    "  -aN       averages per N seconds [600]\n",
    "  -recv -sent -delv -fail      rank by messages received [-recv], sent,\n",
    "                               transferred or failed\n",
    "  -brecv -bsent -bdelv -bfail  rank by bytes received, sent, transferred\n",
    "                               or failed\n",
    "Time frames:\n",
    "  hour, day, week, month       the last 60 minutes, 24 hours, 7 days, 30 days\n",
    "  so_far_today                 today from midnight up to now [default]\n",
    "  m/d [h.m.s] to m/d [h.m.s]   from one time to another (h:m:s as well; a\n",
    "                               date alone is its midnight, .. is now)\n",
    "Examples:\n",
    "  quarnboxctl statistics -u -dall so_far_today\n",
    "  quarnboxctl statistics -r -d20 -bsent week\n",
    "  quarnboxctl statistics -d0 12/20 to 1/5 12.00.00\n",
    "NB: Quarnboxctl statistics requires that the setting, oneline_stats is set\n",
    "    to true in quarn.conf.\n",
};

// Orders by ascending total, then by name. The tie-break matters: two senders with 5 messages each
// must not compare equal, or the top-N tree could not tell them apart when it removes one.
// Comparing instead of subtracting keeps the sign right for large totals.
template <LogCount DomainData::*F>
int compare_count(const DomainData* a, const DomainData* b) {
    const int x = (a->*F).Total, y = (b->*F).Total;
    if (x != y) return x < y ? -1 : 1;
    return myCompare(a, b);
}

template <ByteCount DomainData::*F>
int compare_bytes(const DomainData* a, const DomainData* b) {
    const int c = CompareLL((a->*F).Total, (b->*F).Total);
    return c != 0 ? c : myCompare(a, b);
}

// Plain functions over the templates, one for each sort key; compare_for chooses among them.
int myCompareRecv(const DomainData* a, const DomainData* b) {
    return compare_count<&DomainData::Recv>(a, b);
}
int myCompareSent(const DomainData* a, const DomainData* b) {
    return compare_count<&DomainData::Sent>(a, b);
}
int myCompareDelv(const DomainData* a, const DomainData* b) {
    return compare_count<&DomainData::Delv>(a, b);
}
int myCompareFail(const DomainData* a, const DomainData* b) {
    return compare_count<&DomainData::Fail>(a, b);
}
int myComparebRecv(const DomainData* a, const DomainData* b) {
    return compare_bytes<&DomainData::bRecv>(a, b);
}
int myComparebSent(const DomainData* a, const DomainData* b) {
    return compare_bytes<&DomainData::bSent>(a, b);
}
int myComparebDelv(const DomainData* a, const DomainData* b) {
    return compare_bytes<&DomainData::bDelv>(a, b);
}
int myComparebFail(const DomainData* a, const DomainData* b) {
    return compare_bytes<&DomainData::bFail>(a, b);
}

// What OutputTotals needs besides the aggregate.
struct OutputParams {
    // Travels through PrintTree as its void pointer and is unpacked by print_element. multiplier
    // turns a total into an average per AverageTime seconds, and disd picks the "Domain" or "User"
    // label.
    Tee* out;
    int peak_size;
    double multiplier;
    int leap;
    int disd;
};

void OutputTotals(const OutputParams& p, DomainData& a, bool name_line) {
    Tee& out = *p.out;
    // The last window is still open when the records end; without this flush a peak in it would be
    // lost. Flushing again does no harm, since the running counts are then 0.
    FlushPeaks(a);
    if (name_line) {
        // An empty name stands for mail with no address, which gets a heading of its own.
        if (a.Sender.empty())
            out.printf("Bounce Notification Messages\n");
        else
            out.printf(p.disd ? "Domain: %s\n" : "User: %s\n", printable(a.Sender).c_str());
    }
    // The peak's time is the start of its window, and the end is worked out here: with 600
    // seconds, 10:00:00 09/08 runs to 10:10:00 09/08. A start with Month 0 is no date, so it is
    // not advanced.
    auto window = [&](const TimeDate& start) {
        TimeDate end = start;
        if (end.Month != 0) AddTime(end, p.peak_size, p.leap);
        return OutputTime(start) + " to " + OutputTime(end);
    };
    // The rows refer to the counters in a, which is why the flush has to come first.
    const struct {
        const char* label;
        const LogCount& c;
    } counts[] = {{"Recieved: ", a.Recv},
                  {"Sent:     ", a.Sent},
                  {"Transfer: ", a.Delv},
                  {"Failed:   ", a.Fail}};
    for (const auto& row : counts)
        out.printf("%s%11d %12.2f %11d %s\n", row.label, row.c.Total, row.c.Total * p.multiplier,
                   row.c.Peak, window(row.c.PeakTime).c_str());
    const struct {
        const char* label;
        const ByteCount& c;
    } bytes[] = {{"BytesRecv:", a.bRecv},
                 {"BytesSent:", a.bSent},
                 {"BytesTran:", a.bDelv},
                 {"BytesFail:", a.bFail}};
    for (const auto& row : bytes) {
        char total[48], peak[48];
        PrintLL(total, sizeof total, row.c.Total, 11);
        PrintLL(peak, sizeof peak, row.c.Peak, 11);
        out.printf("%s%s %12.2f %s %s\n", row.label, total,
                   CastLLtoDouble(row.c.Total) * p.multiplier, peak,
                   window(row.c.PeakTime).c_str());
    }
    out.printf("\n");
}

// Callback for PrintTree. The stream argument is not used, because the output goes through the Tee
// in params to both places.
void print_element(std::FILE*, DomainData* e, void* params) {
    OutputTotals(*static_cast<OutputParams*>(params), *e, true);
}

// Callback for GetTop: offers each aggregate to the CountTree behind holder and passes on
// FindTop's result, 1 when memory ran out.
int select_top(void* holder, DomainData* e, state key) {
    return FindTop(*static_cast<CountTree*>(holder), e, key);
}

void OutOfMemoryError(std::FILE* out, const TimeDate& t, bool& flag) {
    std::fprintf(out, "Out of Memory, Analysis Ends: %s\n", OutputTime(t).c_str());
    flag = true;
}

// An open-addressing index of the aggregates by name: one probe of a flat
// table per record (the hash compared before the name), so that a month of
// records from many senders in no order costs no tree walk per record.
class NameIndex {
  public:
    // The probe ends at the first empty slot. add keeps at least half of the slots empty, so there
    // is one to find, and entries are never removed, so no gap can hide a later one.
    DomainData* find(std::string_view name, std::size_t h) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.e) return nullptr;
            if (s.hash == h && s.e->Sender == name) return s.e;
        }
    }
    // Throws std::bad_alloc when the table cannot grow.
    void add(DomainData* e, std::size_t h) {
        // The first add makes 1024 slots; the 513th entry (1026 > 1024) doubles them to 2048.
        // Growing comes first, so an exception leaves the table unchanged. The name must not be in
        // the table yet, as this is not checked.
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(Slot{h, e});
        ++used_;
    }

  private:
    struct Slot {
        std::size_t hash = 0;
        DomainData* e = nullptr;
    };
    void place(const Slot& slot) {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].e) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
    void grow() {
        // The new table is allocated before anything is touched; after the swap old holds the
        // former slots. The size stays a power of two, which the mask needs. Each entry is placed
        // again because the mask has changed, using its stored hash.
        std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& s : old)
            if (s.e) place(s);
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0, used_ = 0;
};

// Every aggregate, in the tree ordered by name that the top-N selection
// walks (and that frees them), and in the index by name.
struct Aggregates {
    // The tree owns the aggregates; the index only points to them. Orphans are in the index but
    // not in the tree and have to be freed one by one.
    SplayTree all = Initialize();
    NameIndex index;
    std::vector<DomainData*> orphans;
};

// The aggregate of name, made when it is new; nullptr when memory ran out.
DomainData* aggregate(Aggregates& a, const std::string& name, const TimeDate& start) {
    // Computed once and used for both the lookup and the add.
    const std::size_t h = std::hash<std::string_view>{}(name);
    if (DomainData* e = a.index.find(name, h)) return e;
    DomainData* e = nullptr;
    try {
        e = new DomainData;
        e->Sender = name;
        // All names start at the beginning of the time frame, so their peak windows line up with
        // each other and with the grand total's.
        e->TimeCurrent = start;
        a.index.add(e, h);
    } catch (const std::bad_alloc&) {
        // Nothing refers to e yet: add throws only before it stores the pointer. If new itself
        // failed, e is still null and delete does nothing.
        delete e;
        return nullptr;
    }
    // Insert returns the new root, which has to be stored. On null the old root stays in a.all, so
    // the tree can still be freed at the end.
    SplayTree t = Insert(e, a.all, myCompare);
    if (!t) {
        // Indexed but in no tree: kept (and counted) until the run ends.
        a.orphans.push_back(e);
        return nullptr;
    }
    a.all = t;
    return e;
}

// The report goes to the statistics directory when one is set, otherwise beside the daily logs.
std::string summary_dir() {
    std::string dir = qn::ini_get(qn::C_STATS_PATH);
    if (dir.empty()) dir = daily_log_dir();
    return dir;
}

}  // namespace

int myCompare(const DomainData* a, const DomainData* b) {
    const int c = a->Sender.compare(b->Sender);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

CompareFn compare_for(state key) {
    switch (key) {
        case Sent:
            return myCompareSent;
        case Recv:
            return myCompareRecv;
        case Delv:
            return myCompareDelv;
        case Fail:
            return myCompareFail;
        case bSent:
            return myComparebSent;
        case bRecv:
            return myComparebRecv;
        case bDelv:
            return myComparebDelv;
        case bFail:
            return myComparebFail;
    }
    // Reached only by a value that is none of the eight keys.
    return myCompareRecv;
}

std::string daily_log_dir() {
    std::string dir = qn::ini_get(qn::M_LOG_PATH);
    if (dir.empty()) dir = qn::ini_get(qn::M_WORK);
    return dir;
}

std::string OutputTime(const TimeDate& t) {
    // Five ints of up to 11 characters, four separators and the terminator need 60 bytes at most.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %02d/%02d", t.Hour, t.Minute, t.Second, t.Month,
                  t.Day);
    return buf;
}

// Closes the window that began at TimeCurrent, so it must run before TimeCurrent moves. A count
// has to exceed the old peak to replace it: of two equal windows the earlier is reported.
void FlushPeaks(DomainData& a) {
    for (LogCount* c : {&a.Recv, &a.Sent, &a.Delv, &a.Fail}) {
        if (c->CurrentPeak > c->Peak) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = a.TimeCurrent;
        }
        c->CurrentPeak = 0;
    }
    for (ByteCount* c : {&a.bRecv, &a.bSent, &a.bDelv, &a.bFail}) {
        if (CompareLL(c->CurrentPeak, c->Peak) > 0) {
            c->Peak = c->CurrentPeak;
            c->PeakTime = a.TimeCurrent;
        }
        c->CurrentPeak = LongLong{};
    }
}

void AddToTotal(DomainData& a, const LogData& rec, int peak_size, int leap) {
    LogCount* c = nullptr;
    ByteCount* b = nullptr;
    switch (rec.Action) {
        case recieved:
            c = &a.Recv, b = &a.bRecv;
            break;
        case sent:
            c = &a.Sent, b = &a.bSent;
            break;
        case delivered:
            c = &a.Delv, b = &a.bDelv;
            break;
        case failed:
            c = &a.Fail, b = &a.bFail;
            break;
        case unknown:
            // Leaves before anything is counted, so c and b are set from here on.
            return;
    }
    c->Total += 1;
    AddLL(b->Total, rec.Size);
    const long long d = TimeDifference(rec.TimeOfLog, a.TimeCurrent, leap);
    // Windows are fixed steps from the start, not sliding. With 600 seconds and a window from
    // 10:00:00, a record at 10:25:30 gives d = 1530, so the start moves by 2 * 600 to 10:20:00.
    // The skipped window was empty and can't be a peak. A record earlier than the window counts in
    // the current one. peak_size must be at least 1 for the division.
    if (d >= peak_size) {
        FlushPeaks(a);
        AddTime(a.TimeCurrent, peak_size * (d / peak_size), leap);
    }
    c->CurrentPeak += 1;
    AddLL(b->CurrentPeak, rec.Size);
}

void GetUseName(std::string& name, const LogData& rec, int sendie, int disd) {
    const std::string& local = sendie ? rec.NameSender : rec.NameReceiver;
    const std::string& domain = sendie ? rec.Sender : rec.Receiver;
    if (disd) {
        name = domain;
        return;
    }
    name = local;
    name += '@';
    name += domain;
    if (name.size() == 1) name.clear();
}

// Keeps the Max best aggregates, or all when Max is -1. With Max 2 and totals 5, 9 and 7, the
// first two fill the tree, then 7 beats the minimum 5 and replaces it. Returns 1 when memory ran
// out, else 0. The tree only borrows the aggregates.
int FindTop(CountTree& top, DomainData* e, state key) {
    const CompareFn cmp = compare_for(key);
    if (top.Max == -1 || top.Count < top.Max) {
        SplayTree t = Insert(e, top.Tree, cmp);
        if (!t) return 1;
        top.Tree = t;
        ++top.Count;
        return 0;
    }
    // FindMin returns a new root holding the smallest element, which Retrieve then reads; the root
    // has to be stored even when e is turned down below.
    top.Tree = FindMin(top.Tree, cmp);
    const DomainData* min = Retrieve(top.Tree);
    if (!min || cmp(e, min) <= 0) return 0;
    top.Tree = Remove(min, top.Tree, cmp);
    SplayTree t = Insert(e, top.Tree, cmp);
    if (!t) {
        // The minimum is already out and nothing took its place, so the count must drop with it.
        --top.Count;
        return 1;
    }
    top.Tree = t;
    return 0;
}

int quarnmta_statistics(const std::string& args, std::FILE* out) {
    // Lower-cased as a whole, so flags and time frames are matched in any case.
    const std::string text = store::lower(args);
    if (text.rfind("-help", 0) == 0) {
        for (const char* line : kUsage) std::fputs(line, out);
        return 0;
    }
    ReportFlags fl;
    const char* rest = text.c_str();
    if (!GetFlags(&rest, fl)) {
        std::fprintf(out, "Invalid flag: see quarnboxctl statistics -help\n");
        return 0;
    }
    bool by_name = true;
    // 0 and anything below -1 mean grand totals only, while -1 means show all. Without by_name no
    // aggregates are built, which saves the lookup for each record.
    if (fl.DomainsToOutput == 0 || fl.DomainsToOutput < -1) {
        fl.DomainsToOutput = 0;
        by_name = false;
    }
    // AddToTotal divides by the peak size, so 0 must not get through.
    if (fl.PeakSize < 1) fl.PeakSize = 1;
    if (fl.AverageTime < 1) fl.AverageTime = 1;
    const char* title = fl.Auth == 1   ? "Grand Total of Authenticated Users"
                        : fl.Auth == 2 ? "Grand Total of Non-Authenticated Users"
                                       : "Grand Total of All Domains";
    StartFinishTimes times;
    int leap = 0;
    // Has to follow GetFlags, which moves rest past the flags to the time frame.
    if (!GetTimes(rest, times, leap)) {
        std::fprintf(out, "Invalid timeframe: see quarnboxctl statistics -help\n");
        return 0;
    }

    Aggregates aggs;
    CountTree top;
    top.Tree = Initialize();
    top.Max = fl.DomainsToOutput;
    DomainData grand;
    grand.TimeCurrent = times.StartTime;
    std::string name;
    bool oom = false;

    LogReader reader(times, leap, daily_log_dir(), out);
    LogData rec;
    while (fGetLine(reader, rec)) {
        // The filter comes before the grand total, so that the total covers the same mail as its
        // title says.
        if (fl.Auth == 1 && !rec.AuithFlag) continue;
        if (fl.Auth == 2 && rec.AuithFlag) continue;
        AddToTotal(grand, rec, fl.PeakSize, leap);
        if (!by_name) continue;
        GetUseName(name, rec, fl.Sendie, fl.DisD);
        DomainData* a = aggregate(aggs, name, times.StartTime);
        if (!a) {
            // This record is already in the grand total, which is still printed and ends at the
            // time reported here. The section by name is left out.
            OutOfMemoryError(out, rec.TimeOfLog, oom);
            break;
        }
        AddToTotal(*a, rec, fl.PeakSize, leap);
    }

    const long long period = TimeDifference(times.FinishTime, times.StartTime, leap);
    // For a day of 86400 seconds and averages per 600, the factor is 600 / 86400, so 1200 messages
    // average 8.33. A time frame of no length uses 1 and shows the totals as they are.
    const double multiplier = period == 0 ? 1.0 : static_cast<double>(fl.AverageTime) / period;

    int status = 0;
    ReportFile rf;
    const std::string path = summary_dir() + "/" + kSummaryLog;
    if (!rf.open(path)) {
        std::fprintf(out, "Error: Cant write report file %s (%s)\n", path.c_str(),
                     std::strerror(errno));
        status = 1;
    }
    Tee tee{out, rf.stream()};
    OutputParams params{&tee, fl.PeakSize, multiplier, leap, fl.DisD};
    tee.printf("Statistical analysis for time period: %s to %s\n",
               OutputTime(times.StartTime).c_str(), OutputTime(times.FinishTime).c_str());
    tee.printf("                Total      Average        Peak      Time of Peak Occurance\n");
    if (by_name && !oom) {
        // Only now are the best chosen, as the totals are final: each aggregate in the name tree
        // is offered to top, ordered by the sort key.
        if (!GetTop(aggs.all, select_top, &top, fl.ToSortBy)) top.OutOfMemoryError = true;
        if (top.OutOfMemoryError)
            tee.printf("Out of Memory, Domain Analysis aborted.\n");
        else
            fl.DomainsToOutput = PrintTree(top.Tree, print_element, out, &params);
    }
    tee.printf("%s\n", title);
    // No name line, since the title above takes its place.
    OutputTotals(params, grand, false);
    tee.printf("\nReadErrors: %d\n", reader.errors);
    tee.printf("Peak Width:%ds Denominator of Average:%ds Num Domains:%d\n", fl.PeakSize,
               fl.AverageTime, fl.DomainsToOutput);
    std::fflush(out);
    if (rf.stream() && !rf.commit()) {
        std::fprintf(out, "Error: Cant write report file %s (%s)\n", path.c_str(),
                     std::strerror(errno));
        status = 1;
    }
    // The top tree shares its aggregates with aggs.all, so it is emptied without freeing them; the
    // second call frees them, and the orphans follow as they are in neither tree.
    MakeEmpty(top.Tree, false);
    MakeEmpty(aggs.all, true);
    for (DomainData* e : aggs.orphans) delete e;
    return status;
}

}  // namespace boxctl
