// nosend.cpp - send slots while the driver is not built: the table of slots
// exists, and slots can be taken and released as the bookkeeping and the
// scheduler's per-domain limit expect, but the driver never takes one, so
// in the running server every slot stays free.
#include <memory>

#include "common/log.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_SEND;

struct Slots {
    std::array<std::unique_ptr<Out>, MAX_SEND_SLOTS> outs;
    std::array<int, SEND_RTY_MAX> rtysent{};
};

Slots& S() {
    static Slots s;
    return s;
}
}  // namespace

void send_init() { S().rtysent.fill(0); }
void send_background() {}

int send_isfree(int n) {
    Out* o = send_out(n);
    return !o || o->out < 0 ? 1 : 0;
}

Out* send_out(int n) {
    if (n < 0 || n >= MAX_SEND_SLOTS) return nullptr;
    return S().outs[static_cast<size_t>(n)].get();
}

int send_new(int n, const char* dst, int) {
    const std::string d = dst ? dst : "";
    int slot = -1;
    for (int i = 0; i < MAX_SEND_SLOTS && slot < 0; i++) {
        auto& p = S().outs[static_cast<size_t>(i)];
        if (!p) {
            p = std::make_unique<Out>();
            XMSG(1, "out=%02d: New channel to %s allocated", i, d.c_str());
            slot = i;
        } else if (p->state == S_FREE) {
            XMSG(1, "out=%02d: New channel to %s found", i, d.c_str());
            slot = i;
        }
    }
    if (slot < 0) {
        XMSG(4, "*** Error *** MAX_SEND exceeded. Couldn't open channel for %s", d.c_str());
        return -1;
    }
    XMSG(4, "out=%02d: New channel to %s", slot, d.c_str());
    Out& o = *S().outs[static_cast<size_t>(slot)];
    o.time = static_cast<int>(qn::clock_now());
    o.state = S_INIT;
    o.out = -1;
    o.dstip = d;
    o.msg = n;
    o.port = 25;
    o.flags = 0;
    o.connections = 0;
    o.dst = d;
    if (!o.dst.empty() && o.dst.back() == '.') o.dst.pop_back();
    o.localname.clear();
    o.domain.clear();
    return slot;
}

void send_free(int n) {
    Out* o = send_out(n);
    if (!o) return;
    XMSG(4, "out=%02d: freeing channel", n);
    o->proxycmd.clear();
    o->failed = 0;
    o->revpath.clear();
    o->msgid.clear();
    o->localname.clear();
    o->domain.clear();
    o->mx.clear();
    o->envid.clear();
    o->fwdfirst.clear();
    o->fupto = nullptr;
    o->mxupto = -1;
    o->f.reset();
    o->flags = 0;
    o->archive = 0;
    mx_freechan(n);
}

std::array<int, SEND_RTY_MAX>& send_rtysent() { return S().rtysent; }

}  // namespace mta
