// childslot.cpp - the slot of one piped child, the queue of channels
// waiting for one, and the reply-line words.
#include "quarnbox/childslot.h"

#include <unistd.h>

#include <algorithm>

#include "quarnbox/log.h"
#include "quarnbox/spawn.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"

namespace pop {

bool ChildSlot::start(const std::string& cmdline, const std::vector<std::string>& env,
                      std::string& err) {
    const pid_t p = lib_spawn(cmdline, env, pin, pout, err);
    if (p <= 0) return false;
    pid = p;
    return true;
}

// The reply pipe joins the poll set only after the request is written, and take_reply removes it
// again; a failed write leaves req_time and the watch unchanged.
bool ChildSlot::send(const std::string& line) {
    if (lib_sp_write(pin, line) < 0) return false;
    req_time = qn::clock_now();
    spawn_watch(pout, true);
    return true;
}

int ChildSlot::read_reply(int limit) { return lib_sp_bread(pout, abuf, limit); }

std::string ChildSlot::take_reply() {
    std::string line = std::move(abuf);
    // A moved-from string has no guaranteed content, so the buffer is emptied explicitly.
    abuf.clear();
    spawn_watch(pout, false);
    return line;
}

// fmt must take exactly one %s; whatever is buffered is dropped, logged or not.
void ChildSlot::drain(int limit, const char* fmt) {
    if (lib_sp_bread(pout, abuf, limit) == 1) log_info(fmt, cut_eol(abuf).c_str());
    abuf.clear();
}

// The generation tells the client who asked from a later one on the same channel number.
bool ChildSlot::client_here() const { return tcp_isopen(chan) && tcp_chan_gen(chan) == gen; }

void ChildSlot::close_pipes() {
    // Unwatched before closing, because the system may reuse the descriptor number at once.
    spawn_watch(pout, false);
    if (pin >= 0) close(pin);
    if (pout >= 0) close(pout);
    pin = pout = -1;
}

bool ChanQueue::push(int c) {
    if (size() >= max_) return false;
    q_.push_back(Entry{c, tcp_chan_gen(c)});
    return true;
}

// Only the front is pruned: stale entries behind a live one stay and still count towards max_.
bool ChanQueue::prune() {
    while (!q_.empty() &&
           (!tcp_isopen(q_.front().chan) || tcp_chan_gen(q_.front().chan) != q_.front().gen))
        q_.pop_front();
    return !q_.empty();
}

std::vector<std::string> reply_words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos) break;
        const std::size_t e = line.find_first_of(" \t\r\n", i);
        out.push_back(line.substr(i, e == std::string::npos ? std::string::npos : e - i));
        // At the last word e is npos, which is beyond any size and ends the loop.
        i = e;
    }
    return out;
}

// Drops the first word: "ok two words\r\n" gives "two words", and "ok\r\n" gives "".
std::string reply_rest(const std::string& line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) return "";
    i = line.find_first_of(" \t\r\n", i);
    if (i == std::string::npos) return "";
    i = line.find_first_not_of(" \t", i);
    return i == std::string::npos ? "" : cut_eol(line.substr(i));
}

std::string cut_eol(const std::string& s) {
    const std::size_t e = s.find_first_of("\r\n");
    return e == std::string::npos ? s : s.substr(0, e);
}

bool request_text_ok(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char ch) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and
        // refused; an empty string passes.
        const auto b = static_cast<unsigned char>(ch);
        return b <= 0x20 || b == 0x7f;
    });
}

}  // namespace pop
