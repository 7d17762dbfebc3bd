// childslot.h - what the POP3 server's two pools of piped children (the
// authentication processes of achan and the mailbox slaves of schan) share:
// the slot of one child, the queue of channels waiting for a child, and the
// reading of the children's reply lines.
//
// A slot holds the child's pid and its two pipes (spawn.h), the reply being
// assembled across passes, the channel and its generation that the request
// is for (so an answer that comes after the client went is dropped), the
// user of the request and the second it went out.  The pool keeps its own
// state word beside it (PoolSlot), since the two pools name their states
// differently.  Nothing here waits: a reply is taken only as far as the
// pipe holds it, a stop is SIGTERM with the reaping left to spawn.cpp.
//
//     PoolSlot<MySlotState> s;
//     if (s.start(cmdline, env, err)) s.status = IDLE;
//     if (s.send("check ...\n")) ...               // watched, timed from now
//     if (s.read_reply(kBuf) == 1) answer(s.take_reply());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace pop {

struct ChildSlot {
    int chan = -1;
    std::uint32_t gen = 0;
    pid_t pid = 0;
    int pin = -1;
    int pout = -1;
    std::string abuf;
    time_t req_time = 0;
    std::string user;  // the user of the request

    // Starts the child with its pipes (the slot otherwise as it is): true,
    // or false with err holding why.
    bool start(const std::string& cmdline, const std::vector<std::string>& env, std::string& err);
    // Writes a request line, times it from now and watches for the answer:
    // false when the write failed.
    bool send(const std::string& line);
    // Reads what the pipe holds onto the reply: 1 when it is a whole line,
    // 0 not yet, -1 when the child has gone (lib_sp_bread).
    int read_reply(int limit);
    // The reply assembled, emptied from the slot; no longer watched.
    std::string take_reply();
    // Logs (at info level, through fmt's one "%s") a line the child said
    // unasked, and forgets whatever the reply held.
    void drain(int limit, const char* fmt);
    // Whether the channel the request is for is still the same client.
    bool client_here() const;
    // Closes both pipes (no longer watched); the pid stays.
    void close_pipes();
};

template <class State>
struct PoolSlot : ChildSlot {
    State status{};
};

// The channels waiting for a child, each with its generation, first come
// first served.
class ChanQueue {
  public:
    struct Entry {
        int chan;
        std::uint32_t gen;
    };
    explicit ChanQueue(int max) : max_(max) {}
    // false when the queue is full.
    bool push(int c);
    // Drops the entries at the head whose client went: whether one is left.
    bool prune();
    const Entry& front() const { return q_.front(); }
    void pop() { q_.pop_front(); }
    bool empty() const { return q_.empty(); }
    int size() const { return static_cast<int>(q_.size()); }

  private:
    std::deque<Entry> q_;
    int max_;
};

// The words of a reply line: tokens split at blank, tab, CR and LF.
std::vector<std::string> reply_words(const std::string& line);
// The line after its first word, without leading blanks, cut at CR or LF.
std::string reply_rest(const std::string& line);
// The text up to its first CR or LF.
std::string cut_eol(const std::string& s);
// Whether text may stand in a request line: no blank and no control byte
// (the empty text too).
bool request_text_ok(const std::string& s);

// The slots started (the first `started` of the table) that are in state
// idle; size receives the table's size.
template <class Slot, class State>
int pool_idle(const std::vector<Slot>& slots, int started, State idle, int& size) {
    size = static_cast<int>(slots.size());
    int n = 0;
    for (int i = 0; i < started && i < size; ++i)
        n += slots[static_cast<std::size_t>(i)].status == idle;
    return n;
}

// A slot's state and pid for tests: the first state and 0 outside the table.
template <class Slot>
auto pool_state(const std::vector<Slot>& slots, int slot) -> decltype(Slot::status) {
    if (slot < 0 || slot >= static_cast<int>(slots.size())) return {};
    return slots[static_cast<std::size_t>(slot)].status;
}
template <class Slot>
pid_t pool_pid(const std::vector<Slot>& slots, int slot) {
    if (slot < 0 || slot >= static_cast<int>(slots.size())) return 0;
    return slots[static_cast<std::size_t>(slot)].pid;
}

}  // namespace pop
