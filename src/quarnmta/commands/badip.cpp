// badip.cpp - the list of refused peer addresses and its listing.
//
// Owns the list: 1000 buckets of records by the address's string hash,
// plus the order in which addresses were last refused, which says which one
// goes when the list is full: the one refused longest ago.  The list lasts
// until the server stops.
#include "quarnmta/commands/badip.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <list>

#include "common/log.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/privfile.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;

struct Badip {
    std::string ip;
    int n = 0;
    // Given once when the address is added and left alone by later refusals, so ties in the
    // listing keep the order of adding.
    long seq = 0;                         // order of listing
    // Lets a repeated refusal find its place in the order without a search; it stays valid until
    // that entry itself is erased.
    std::list<std::string>::iterator at;  // place in the order of refusals
};

struct BadipUnit {
    std::array<std::forward_list<Badip>, kBadipBuckets> bads;
    std::list<std::string> order;  // refused longest ago first
    // Kept by hand, as forward_list has no size; it must change together with bads and order.
    int count = 0;
    long seq = 0;
    bool told_full = false;
};

BadipUnit& B() {
    static BadipUnit u;
    return u;
}

// Checks length and characters, not the form of an address: "1:2" passes, while blanks, quotes and
// brackets, which would break up the words of badip.cmd, do not.
bool address_text(std::string_view ip) {
    if (ip.empty() || ip.size() > kBadipTextMax) return false;
    for (char ch : ip) {
        const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
                        (ch >= 'A' && ch <= 'F') || ch == '.' || ch == ':';
        if (!ok) return false;
    }
    return true;
}

std::forward_list<Badip>& bucket_of(std::string_view ip) {
    return B().bads[static_cast<size_t>(qn::lib_str_hash(ip, kBadipBuckets))];
}

// Needs a list that is not empty, since front() of an empty one is undefined.
void drop_oldest(BadipUnit& u) {
    // A copy, because pop_front destroys the string that the bucket search still needs.
    const std::string ip = u.order.front();
    u.order.pop_front();
    bucket_of(ip).remove_if([&](const Badip& b) { return b.ip == ip; });
    u.count--;
    XMSG(2, "** Bad ip list full, forgetting %s", ip.c_str());
}

}  // namespace

int badip_add(const char* ip) {
    const std::string_view text = ip ? ip : "";
    if (!address_text(text)) {
        XMSG(2, "** Not listing bad ip %s: not an address",
             qn::printable(text.substr(0, 64)).c_str());
        return 0;
    }
    BadipUnit& u = B();
    auto& bucket = bucket_of(text);
    for (Badip& b : bucket) {
        if (b.ip == text) {
            // Stops at INT_MAX, where one more would be signed overflow.
            if (b.n < INT_MAX) b.n++;
            // Splicing moves the node itself to the newest end, so b.at remains valid.
            u.order.splice(u.order.end(), u.order, b.at);
            return 1;
        }
    }
    // Reached by new addresses alone: a repeated one returned above and pushes nothing out.
    if (u.count >= kBadipMax) {
        if (!u.told_full) {
            u.told_full = true;
            XMSG(4, "*** Warning *** Bad ip list is full (%d addresses): the oldest make room",
                 kBadipMax);
        }
        drop_oldest(u);
    }
    // Must precede the record, whose iterator is taken from the last entry of the order.
    u.order.emplace_back(text);
    bucket.push_front(Badip{std::string(text), 1, u.seq++, std::prev(u.order.end())});
    u.count++;
    return 0;
}

std::vector<BadipRec> badip_sorted() {
    std::vector<const Badip*> all;
    for (const auto& bucket : B().bads)
        for (const Badip& b : bucket) all.push_back(&b);
    std::sort(all.begin(), all.end(), [](const Badip* a, const Badip* b) {
        // With counts 3, 5 and 3, the 5 comes first, then the 3 with the lower seq.
        return a->n != b->n ? a->n > b->n : a->seq < b->seq;
    });
    std::vector<BadipRec> out;
    out.reserve(all.size());
    for (const Badip* b : all) out.push_back(BadipRec{b->ip, b->n});
    return out;
}

void badip_show(int c) {
    XMSG(-c, "Bad ip addresses\n");
    const std::vector<BadipRec> list = badip_sorted();
    // An empty list leaves a badip.cmd written earlier as it was.
    if (list.empty()) return;
    for (const BadipRec& r : list) XMSG(-c, "%d %s\n", r.n, r.ip.c_str());
    const std::string path = std::string(qn::qnc_get(qn::M_WORK)) + kBadipCmdFile;
    XMSG(-c, "Wrote %s\n", path.c_str());
    ReplaceFile out(path);
    if (!out.open()) return;
    FILE* f = out.get();
    fputs(kBadipCmdHead, f);
    // Of 1000 addresses all are listed on the channel, but the 400 with the highest counts go into
    // the file.
    const size_t n = std::min(list.size(), static_cast<size_t>(kBadipCmdMax));
    for (size_t i = 0; i < n; i++) fprintf(f, "[%s+0:25:TCP] ", list[i].ip.c_str());
    if (!out.commit())
        XMSG(4, "*** Warning *** Could not write %s: %s", path.c_str(), strerror(errno));
}

// Replaces records and order together, so no stored iterator outlives its list; the warning can
// also appear again.
void badip_reset_for_test() { B() = BadipUnit{}; }

}  // namespace mta
