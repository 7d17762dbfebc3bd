// chanops.h - the way the common library reaches the channel layer.
//
// The log core (control answers, live-log copies), tcp_printf and the other
// library writers send text to a channel of the SMTP server.  The channel
// layer lives in the server's engine, which installs its functions here at
// start-up; until then (and in tests) writes go nowhere.
#pragma once

namespace qn {

struct ChanOps {
    // tcp_write: appends data to the channel's output and writes what it can;
    // -1 no socket or failed, 0 nothing written now, else bytes written now.
    // loud 0 keeps the bytes out of the data log.
    int (*write)(int chan, const char* data, int len, int loud) = nullptr;
    // tcp_isclosing: 1 when the channel is closing or closed.
    int (*isclosing)(int chan) = nullptr;
    // Every function is named here, so that a check after start-up finds one
    // left unset.
    bool complete() const { return write && isclosing; }
};

void chan_set_ops(const ChanOps& ops);
const ChanOps& chan_ops();
int chan_write(int chan, const char* data, int len, int loud);
int chan_isclosing(int chan);

}  // namespace qn
