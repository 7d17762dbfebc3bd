// chanops.cpp - holds the channel functions installed by the engine.
#include "common/chanops.h"

namespace qn {

namespace {
ChanOps g_ops;
}

void chan_set_ops(const ChanOps& ops) { g_ops = ops; }
const ChanOps& chan_ops() { return g_ops; }

int chan_write(int chan, const char* data, int len, int loud) {
    if (!g_ops.write) return -1;
    return g_ops.write(chan, data, len, loud);
}

int chan_isclosing(int chan) {
    if (!g_ops.isclosing) return 1;
    return g_ops.isclosing(chan);
}

}  // namespace qn
