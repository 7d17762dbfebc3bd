// loop.cpp - the registrations of the loop: descriptor sources, background
// steps, release and close callbacks, the inbound handler.
//
// Tables in registration order; the channel layer walks them at the points
// of a pass that engine/loop.h describes.  Registration happens once at
// start-up (server_wire), so the tables never change during a pass; a wake
// descriptor is added when its unit makes it.
#include "quarnmta/engine/loop.h"

#include "common/profile.h"
#include "quarnmta/engine/loop_internal.h"

namespace mta {

namespace {

struct Source {
    fdsource_fn setfd;
    probe_fn probe_bad;
};

struct Step {
    step_fn step;
    int slot;
};

struct OutboundClose {
    linefn fn;
    slotfree_fn isfree;
};

struct LoopUnit {
    std::vector<Source> sources;
    std::vector<int> wakes;
    std::vector<Step> steps;
    std::vector<release_fn> releases;
    std::vector<OutboundClose> closes;
    InboundHandler inbound;
};

LoopUnit& L() {
    static LoopUnit u;
    return u;
}

}  // namespace

void loop_reset() {
    // The wake descriptors outlive any wiring: each is told once, when made.
    std::vector<int> wakes = std::move(L().wakes);
    L() = LoopUnit{};
    L().wakes = std::move(wakes);
}

void loop_add_source(fdsource_fn setfd, probe_fn probe_bad) {
    L().sources.push_back({setfd, probe_bad});
}

void loop_add_wake(int fd) {
    if (fd < 0) return;
    for (int w : L().wakes)
        if (w == fd) return;
    L().wakes.push_back(fd);
}

const std::vector<int>& loop_wakes() { return L().wakes; }

void loop_add_background(step_fn step, int profile_slot) {
    L().steps.push_back({step, profile_slot});
}

void loop_add_release(release_fn released) { L().releases.push_back(released); }

void loop_add_outbound_close(linefn fn, slotfree_fn isfree) { L().closes.push_back({fn, isfree}); }

void loop_set_inbound(const InboundHandler& h) { L().inbound = h; }

void loop_setfds(std::vector<pollfd>& fds) {
    for (const Source& s : L().sources)
        if (s.setfd) s.setfd(fds);
}

void loop_probe_bad() {
    for (const Source& s : L().sources)
        if (s.probe_bad) s.probe_bad();
}

void loop_background() {
    for (const Step& s : L().steps) {
        if (s.slot != kNoProfileSlot) qn::pf_start(s.slot);
        s.step();
        if (s.slot != kNoProfileSlot) qn::pf_end(s.slot);
    }
}

void loop_released(int c) {
    for (release_fn r : L().releases) r(c);
}

bool loop_hears_close(linefn fn, int p1) {
    if (!fn) return false;
    for (const OutboundClose& oc : L().closes)
        if (oc.fn == fn) return !oc.isfree(p1);
    return false;
}

void inbound_event(int c, const char* text, ChanEvent kind) {
    if (L().inbound.event) L().inbound.event(c, text, kind);
}

int inbound_chanstate(int c) {
    return L().inbound.chanstate ? L().inbound.chanstate(c) : CS_CLOSED;
}

int inbound_awaiting_auth(int c) {
    return L().inbound.awaiting_auth ? L().inbound.awaiting_auth(c) : 0;
}

int inbound_recentpop(int c, const char* ip) {
    return L().inbound.recentpop ? L().inbound.recentpop(c, ip) : 0;
}

void inbound_removefiles(int c) {
    if (L().inbound.removefiles) L().inbound.removefiles(c);
}

std::vector<LoopStep> loop_steps() {
    std::vector<LoopStep> v;
    for (const Step& s : L().steps) v.push_back({s.step, s.slot});
    return v;
}

std::vector<fdsource_fn> loop_sources() {
    std::vector<fdsource_fn> v;
    for (const Source& s : L().sources) v.push_back(s.setfd);
    return v;
}

bool inbound_maskcontrol(const char* line, std::string& masked) {
    return L().inbound.maskcontrol ? L().inbound.maskcontrol(line, masked) : false;
}

}  // namespace mta
