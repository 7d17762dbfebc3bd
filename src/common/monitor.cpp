// monitor.cpp - the descriptor monitor of the SMTP server.
//
// Owns the table of descriptor records (one slot per descriptor number below
// kFdSlots, a record allocated at the first use of a number and reused
// afterwards).  The six wrappers open and close file streams, sockets and
// pipes, keep the table in step and report every inconsistency at level 4;
// only a file stream whose descriptor the table still holds as open is
// refused, so a wrong record never keeps a descriptor open.
#include "common/monitor.h"

#include <unistd.h>

#include <array>
#include <ctime>
#include <memory>

#include "common/log.h"
#include "shared/clock.h"

namespace qn {

const char* const fdnames[4] = {"unknown", "file", "socket", "pipe"};

namespace {

constexpr int kLogModule = LM_MONITOR;
constexpr int kRuleWidth = 49;

struct MonitorState {
    std::array<std::unique_ptr<fdrecord>, kFdSlots> records;
};

MonitorState& st() {
    static MonitorState s;
    return s;
}

const char* type_name(int type) {
    if (type < 0 || type > FD_PIPE) return fdnames[FD_UNKNOWN];
    return fdnames[type];
}

fdrecord& record_for(int fd) {
    auto& slot = st().records[fd];
    if (!slot) slot = std::make_unique<fdrecord>();
    return *slot;
}

void mark_open(int fd, int type, const char* unit, int line) {
    fdrecord& r = record_for(fd);
    r.open = 1;
    r.type = type;
    r.file = unit ? unit : "";
    r.line = line;
}

// Checks an already created socket or pipe and records it as open.
int record_descriptor(const char* unit, int line, int fd, int type) {
    const char* kind = fdnames[type];
    if (!unit) unit = "";
    if (fd < 0) {
        XMSG(4, "***FDWARNING*** fd %d (%s opened by %s:%d) is invalid", fd, kind, unit, line);
        return fd;
    }
    if (fd >= kFdSlots) {
        XMSG(4, "***FDWARNING*** fd %d (%s opened by %s:%d) is unusually big", fd, kind, unit,
             line);
        return fd;
    }
    const fdrecord* r = st().records[fd].get();
    if (r && r->open) {
        XMSG(4, "***FDERROR*** fd %d (%s wanted by %s:%d) is already open (%s for %s:%d)", fd, kind,
             unit, line, type_name(r->type), r->file.c_str(), r->line);
        return fd;
    }
    mark_open(fd, type, unit, line);
    return fd;
}

// Checks a descriptor about to be closed and records the close.  Returns
// false when the descriptor must not be closed (a negative one).
bool record_close(const char* unit, int line, int fd, int type) {
    const char* kind = fdnames[type];
    if (!unit) unit = "";
    if (fd < 0) {
        XMSG(4, "***FDWARNING*** fd %d (%s closed by %s:%d) is invalid", fd, kind, unit, line);
        return false;
    }
    if (fd >= kFdSlots) {
        XMSG(4, "***FDWARNING*** fd %d (%s closed by %s:%d) is unusually big", fd, kind, unit,
             line);
        return true;
    }
    fdrecord* r = st().records[fd].get();
    if (!r) {
        XMSG(4, "***FDWARNING*** fd %d (%s closed by %s:%d) has not been recorded as open", fd,
             kind, unit, line);
        return true;
    }
    if (!r->open) {
        XMSG(4,
             "***FDERROR*** fd %d (%s closed by %s:%d) was recorded as an already closed %s by "
             "%s:%d",
             fd, kind, unit, line, type_name(r->type), r->file.c_str(), r->line);
        return true;
    }
    if (r->type != type) {
        XMSG(4, "***FDERROR*** fd %d (%s opened by %s:%d) was closed as a %s by %s:%d", fd,
             type_name(r->type), r->file.c_str(), r->line, kind, unit, line);
    }
    r->open = 0;
    r->file = unit;
    r->line = line;
    return true;
}

}  // namespace

void fd_init() {
    for (auto& slot : st().records) slot.reset();
}

const fdrecord* fd_record(int fd) {
    if (fd < 0 || fd >= kFdSlots) return nullptr;
    return st().records[fd].get();
}

int MonFile::reset(FILE* f) {
    int r = 0;
    if (f_ && f_ != f) r = FCLOSE_M(f_);
    f_ = f;
    return r;
}

namespace {

// A stream just opened is recorded; one whose descriptor the table holds as
// open is closed again (nullptr).
FILE* record_stream(const char* unit, int line, FILE* f) {
    if (!f) return nullptr;
    int fd = fileno(f);
    if (fd < 0) {
        XMSG(4, "***FDWARNING*** fd %d (file opened by %s:%d) is invalid", fd, unit, line);
        return f;
    }
    if (fd >= kFdSlots) {
        XMSG(4, "***FDWARNING*** fd %d (file opened by %s:%d) is unusually big", fd, unit, line);
        return f;
    }
    const fdrecord* r = st().records[fd].get();
    if (r && r->open) {
        XMSG(4, "***FDERROR*** fd %d (file wanted by %s:%d) is already open (%s for %s:%d)", fd,
             unit, line, type_name(r->type), r->file.c_str(), r->line);
        std::fclose(f);
        return nullptr;
    }
    mark_open(fd, FD_FILE, unit, line);
    record_for(fd).time = static_cast<long>(clock_now());
    return f;
}

}  // namespace

FILE* fopenmonitor(const char* unit, int line, const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    if (!unit) unit = "";
    // Every stream is close-on-exec ("e"): no child program inherits a log,
    // queue or work file of the server.
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    return record_stream(unit, line, std::fopen(path, m.c_str()));
}

FILE* fdopenmonitor(const char* unit, int line, int fd, const char* mode) {
    if (fd < 0 || !mode) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    return record_stream(unit ? unit : "", line, f);
}

int fclosemonitor(const char* unit, int line, FILE* f) {
    if (!f) return 0;
    record_close(unit, line, fileno(f), FD_FILE);
    // A stream is always closed, whatever its descriptor looked like.
    return std::fclose(f);
}

int socketopenmonitor(const char* unit, int line, int fd) {
    return record_descriptor(unit, line, fd, FD_SOCKET);
}

int socketclosemonitor(const char* unit, int line, int fd) {
    if (!record_close(unit, line, fd, FD_SOCKET)) return 0;
    return ::close(fd);
}

int openmonitor(const char* unit, int line, int fd) {
    return record_descriptor(unit, line, fd, FD_PIPE);
}

int closemonitor(const char* unit, int line, int fd) {
    if (!record_close(unit, line, fd, FD_PIPE)) return 0;
    return ::close(fd);
}

void show_files(int chan) {
    const std::string rule(kRuleWidth, '-');
    const long now = static_cast<long>(clock_now());
    XMSG(-chan, "%s", rule.c_str());
    int count = 0;
    for (int fd = 0; fd < kFdSlots; ++fd) {
        const fdrecord* r = st().records[fd].get();
        if (!r || !r->open || r->type != FD_FILE || r->file.empty()) continue;
        ++count;
        XMSG(-chan, "file %d opened by %s:%d %ld seconds ago", fd, r->file.c_str(), r->line,
             now - r->time);
    }
    if (count > 0) {
        XMSG(-chan, "%s", rule.c_str());
        XMSG(-chan, "%d files currently open", count);
    } else {
        XMSG(-chan, "None");
    }
    XMSG(-chan, "%s", rule.c_str());
}

}  // namespace qn
