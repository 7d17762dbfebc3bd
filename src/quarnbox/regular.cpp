// regular.cpp - the scheduled manager commands.
//
// Owns the list loaded from the regular setting.  Running one takes a
// channel slot without a socket for the length of the call, so the manager
// handler sees an ordinary channel and its replies are dropped.
#include "quarnbox/regular.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/manager.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/strutil.h"

namespace pop {

namespace {

// A static inside the function is built on first use, so the list exists whenever it is first
// asked for.
std::vector<regular_node>& L() {
    static std::vector<regular_node> list;
    return list;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void regular_free() {
    log_info("freeing regular quarnboxctl commands");
    L().clear();
}

// Replaces the whole list. Values are read by rising index until one is missing or empty, so an
// empty value hides those after it, while an illegal one is logged and skipped.
void regular_init() {
    if (!L().empty()) regular_free();
    log_info("loading regular quarnboxctl commands");
    for (int n = 0;; ++n) {
        const char* v = qn::qnc_getn(qn::M_REGULAR, n);
        if (!v || !*v) break;
        const std::string value = std::string(v).substr(0, kRegularTextMax);
        std::size_t i = 0;
        // Each call moves i past one word, so the minutes must be taken before the hours; at the
        // end of the text it returns an empty string. "0,30 8-18 reload now" gives "0,30", "8-18"
        // and the command "reload now".
        auto word = [&]() {
            while (i < value.size() && is_blank(value[i])) ++i;
            const std::size_t s = i;
            while (i < value.size() && !is_blank(value[i])) ++i;
            return value.substr(s, i - s);
        };
        regular_node node;
        node.minutes = word();
        node.hours = word();
        // The command is all after the one blank that ends the hours.
        if (i < value.size()) ++i;
        node.command = value.substr(std::min(i, value.size()));
        while (!node.command.empty() &&
               (node.command.back() == '\r' || node.command.back() == '\n'))
            node.command.pop_back();
        if (node.minutes.empty() || node.hours.empty() || node.command.empty()) {
            log_error("found illegal regular command %s", value.c_str());
            continue;
        }
        log_debug("added command {%s}", node.command.c_str());
        L().insert(L().begin(), std::move(node));
    }
}

// One matching item is enough. For "50-10", where the range wraps, 55 matches through value >= 50
// and 5 through value <= 10, but 30 matches neither.
bool time_match(int value, const std::string& pattern) {
    const std::string text = std::to_string(value);
    const std::string pat = pattern.substr(0, kRegularPatternMax);
    std::size_t s = 0;
    // s may equal the size, as after a trailing comma; the empty item found there is skipped, and
    // s = e + 1 then ends the loop.
    while (s <= pat.size()) {
        std::size_t e = pat.find(',', s);
        if (e == std::string::npos) e = pat.size();
        const std::string item = pat.substr(s, e - s);
        const std::size_t dash = item.find('-');
        if (dash != std::string::npos) {
            const int a = std::atoi(item.substr(0, dash).c_str());
            const int b = std::atoi(item.substr(dash + 1).c_str());
            if (a < b ? (value >= a && value <= b) : (value >= a || value <= b)) return true;
        } else if (!item.empty() && store::match_wild(item.c_str(), text.c_str())) {
            return true;
        }
        s = e + 1;
    }
    return false;
}

bool conf_isat(const std::string& minutes, const std::string& hours) {
    // The clock is read once, so the minute and the hour belong to the same moment.
    const time_t now = qn::clock_now();
    struct tm t {};
    localtime_r(&now, &t);
    return time_match(t.tm_min, minutes) && time_match(t.tm_hour, hours);
}

void regular_execute() {
    if (L().empty()) return;
    const int c = tcp_getchan();
    if (c < 0) {
        log_error("no free channel for the regular quarnboxctl commands");
        return;
    }
    // The commands run with c as the current channel, so the caller's channel is remembered and
    // put back afterwards.
    const int prev = getchan();
    // The list may be reloaded by a command it runs (RELOAD): walk a copy.
    const std::vector<regular_node> list = L();
    for (const regular_node& n : list) {
        if (!conf_isat(n.minutes, n.hours)) continue;
        log_debug("executing regular quarnboxctl command {%s}", n.command.c_str());
        // The filler takes the place of the credential field in front of the command, and its
        // length counts towards kRegularTextMax.
        const std::string text =
            (std::string(kRegularFiller) + " " + n.command).substr(0, kRegularTextMax);
        // Set again for each command, so one that switched channels does not affect the next.
        setchan(c);
        cmd_zodirovuzudu(c, text.c_str(), 1);
    }
    setchan(prev);
    tcp_doclose(c);
    init_pchan(c);
    // If the borrowed slot was the last one, the channel count shrinks again: with c = 7 and 8
    // channels it becomes 7. A slot lower down leaves the count alone.
    if (c == tcp_nchan() - 1) tcp_set_nchan(c);
}

const std::vector<regular_node>& regular_list() { return L(); }

}  // namespace pop
