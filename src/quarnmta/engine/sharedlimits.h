// sharedlimits.h - the limit counts every loop of the server shares.
//
// With more than one loop the per-address limits must hold whichever loop a
// client lands on, so their counts live in one table that every loop maps:
// a memfd of fixed size, mapped MAP_SHARED, made by the first loop before it
// starts any worker and handed to each worker by its exec.  Four tables sit
// in it, each of a fixed number of slots found by open addressing:
//
//   Conn    live connections per client IP, a column per loop, and each
//           loop's connections in all (its total); a loop that ends has its
//           column and total zeroed, so nothing it held stays counted.
//   Fromip  the hourly per-client recipient counts (engine/fromip.h).
//   Bomb    the mail-bomb counts of sender and recipient pairs.
//   Sender  the per-sender message counts behind max_from.
//
// A key is compared in full up to LIMITS_KEY_ROOM bytes; a longer key is
// kept as its first LIMITS_KEY_ROOM bytes, its length and a 64-bit hash of
// the whole, so two long keys that share the stored start, the length and
// the hash count as one (a chance of about one in 2^64 per pair).
//
// One robust process-shared mutex guards the whole mapping.  It is held
// only to look up and count: the work under it is what a caller does with
// the transaction (limits_locked), which reads and writes memory and makes
// no system call.  When a process dies holding it, the next one to lock it
// repairs the tables (a slot half-moved by a removal is put back where a
// lookup finds it, a duplicate dropped) and goes on; the counts the dead
// process was changing may be off by the one it was adding.
//
// With one loop none of this exists: the units keep their own tables in
// their own memory, exactly as before, and limits_locked answers false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quarnmta/engine/loops.h"

namespace mta {

constexpr size_t LIMITS_KEY_ROOM = 120;

enum class LimitTable : uint8_t { Conn = 0, Fromip = 1, Bomb = 2, Sender = 3 };
constexpr int LIMITS_TABLES = 4;

// What a unit keeps in a slot: a time, a tag of its own (a bucket number
// that its walks follow) and counts (Conn: a column per loop).
struct LimitData {
    int64_t t = 0;
    int32_t tag = 0;
    int32_t v[LOOPS_MAX] = {};
};

// The slots of each table (Conn's grows with the loops: twice as many as
// all loops together can hold connections, so it never fills).
int limits_capacity(LimitTable t);

// The first loop: makes and maps the table for `loops` loops.  The
// descriptor (close-on-exec) is for the workers' exec; -1 when the table
// cannot be made (errno set, nothing mapped).
int limits_shared_create(int loops);
// A worker: maps the table made by the first loop, as loop `loop`.  false
// (and nothing mapped) when fd is no such table.
bool limits_shared_attach(int fd, int loop);
// Unmaps the table (tests; a process that ends simply leaves it).
void limits_shared_detach();
bool limits_shared_on();
// The first loop, when worker k has ended: its connections are no more.
void limits_loop_ended(int k);

// One step under the lock.  Slot pointers stay valid until the next erase
// in the same table.
class LimitTx {
  public:
    LimitData* find(LimitTable t, std::string_view key);
    // The key's slot, made (zeroed, with tag) when missing; nullptr when the
    // table has no free slot.
    LimitData* insert(LimitTable t, std::string_view key, int32_t tag, bool* created = nullptr);
    bool erase(LimitTable t, std::string_view key);
    int used(LimitTable t) const;
    // Words of the table's own (Conn: each loop's total at 0..LOOPS_MAX-1).
    int64_t& state(LimitTable t, int i);
    int loops() const;
    int self() const;  // the loop of this process

    // Every slot, in slot order.
    template <class F>
    void each(LimitTable t, F&& f) {
        for (int i = 0, n = limits_capacity(t); i < n; i++)
            if (LimitData* d = at(t, i)) f(*d);
    }
    // The records among the next `window` slots from the table's clock hand
    // (kept in the shared table, so every loop moves the one hand on), the
    // hand moved past them.  A window that holds no record goes on to the
    // first one (a table far from full), so f is called at least once unless
    // the table is empty.  Eviction looks here instead of at every slot, so
    // that its cost under the lock is bounded by the window, not the table.
    template <class F>
    void sweep(LimitTable t, int window, F&& f) {
        const int n = limits_capacity(t);
        int& h = hand(t);
        int seen = 0;
        for (int step = 0; step < n && (step < window || seen == 0); step++) {
            h = (h + 1) & (n - 1);
            if (LimitData* d = at(t, h)) {
                seen++;
                f(*d);
            }
        }
    }
    // Erases the record d (a pointer from find, each or sweep).
    void erase(LimitTable t, const LimitData* d);
    // Erases the slots for which pred is true; pred must depend on the
    // slot's data only (a slot moved back by a removal may be seen twice).
    // Returns how many went.
    template <class P>
    int erase_if(LimitTable t, P&& pred) {
        int gone = 0;
        for (int i = 0, n = limits_capacity(t); i < n;) {
            LimitData* d = at(t, i);
            if (d && pred(*d)) {
                erase_at(t, i);
                gone++;
            } else {
                i++;
            }
        }
        return gone;
    }

  private:
    LimitData* at(LimitTable t, int i);
    int& hand(LimitTable t);
    void erase_at(LimitTable t, int i);
};

using limits_txfn = void (*)(void* ctx, LimitTx& tx);
bool limits_locked_raw(limits_txfn fn, void* ctx);
// Runs f(tx) under the lock; false (f not run) without a shared table, or
// in a process that did not map it itself (a forked child).
template <class F>
bool limits_locked(F&& f) {
    return limits_locked_raw(
        [](void* c, LimitTx& tx) { (*static_cast<std::remove_reference_t<F>*>(c))(tx); },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// Live connections.  A new connection from ip: `others` is what this loop
// counts from ip beside it (its own channels), `local_total` its channels
// in use beside it.  With peraddr >= 0 it is refused when the connections
// from ip in all loops exceed peraddr; with total_max >= 0 when those in
// all loops reach total_max (TABLE).  Counted in this loop's column unless
// refused.  FULL: a new address finds no free slot; it is refused, so
// that no client passes a limit unseen (the table is sized to hold every
// connection of every loop, so this does not happen).  Without a table to
// lock the answer is OK, not counted: the loop's own check decides.
enum class ConnVerdict { OK, PERADDR, TABLE, FULL };
struct ConnAnswer {
    ConnVerdict verdict = ConnVerdict::OK;
    int total = 0;         // connections in all loops beside the new one
    bool counted = false;  // in this loop's column: release it at the end
};
ConnAnswer limits_conn_admit(std::string_view ip, int others, int peraddr, int local_total,
                             int total_max);
// A connection counted by limits_conn_admit has ended.
void limits_conn_release(std::string_view ip);

}  // namespace mta
