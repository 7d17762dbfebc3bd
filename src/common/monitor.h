// monitor.h - the descriptor monitor.
//
// Every file stream, socket and pipe the SMTP server opens or closes goes
// through these wrappers, which record per descriptor what is open, of which
// kind, since when and which source line opened or closed it, and log every
// inconsistency.  Use the macros, which pass the caller's file and line.
// The table lives for the whole process; fd_init empties it first thing at
// start-up.  show_files lists the open file streams on a control channel.
#pragma once

#include <cstdio>
#include <string>

namespace qn {

constexpr int kFdSlots = 10000;  // descriptors 0 .. 9999 are recorded

// Kinds of descriptor.
constexpr int FD_UNKNOWN = 0;
constexpr int FD_FILE = 1;
constexpr int FD_SOCKET = 2;
constexpr int FD_PIPE = 3;
extern const char* const fdnames[4];  // "unknown", "file", "socket", "pipe"

struct fdrecord {
    int open = 0;   // 1 while open, 0 after a recorded close
    long time = 0;  // when a file stream was opened (seconds)
    int type = FD_UNKNOWN;
    std::string file;  // unit that opened or last closed it
    int line = 0;
};

void fd_init();
[[nodiscard]] FILE* fopenmonitor(const char* unit, int line, const char* path, const char* mode);
// A stream over fd, opened by the caller with O_CLOEXEC (closed when the
// stream cannot be made).
[[nodiscard]] FILE* fdopenmonitor(const char* unit, int line, int fd, const char* mode);
int fclosemonitor(const char* unit, int line, FILE* f);
int socketopenmonitor(const char* unit, int line, int fd);
int socketclosemonitor(const char* unit, int line, int fd);
int openmonitor(const char* unit, int line, int fd);
int closemonitor(const char* unit, int line, int fd);
void show_files(int chan);

// The record of a descriptor, nullptr when none was ever made.
const fdrecord* fd_record(int fd);

// Owns one stream opened through the monitor and closes it through the
// monitor when it is reset, assigned over or destroyed, so that no path
// leaks it and none closes it twice.
class MonFile {
  public:
    MonFile() = default;
    explicit MonFile(FILE* f) : f_(f) {}
    MonFile(const MonFile&) = delete;
    MonFile& operator=(const MonFile&) = delete;
    MonFile(MonFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    MonFile& operator=(MonFile&& o) noexcept {
        if (this != &o) {
            reset();
            f_ = o.f_;
            o.f_ = nullptr;
        }
        return *this;
    }
    ~MonFile() { reset(); }

    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    bool operator==(const MonFile& o) const { return f_ == o.f_; }
    // Closes the stream held (the close's result, 0 when none) and takes f.
    int reset(FILE* f = nullptr);
    // Gives the stream up without closing it.
    FILE* release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }

  private:
    FILE* f_ = nullptr;
};

}  // namespace qn

#define FOPEN_M(path, mode) ::qn::fopenmonitor(__FILE_NAME__, __LINE__, (path), (mode))
#define FDOPEN_M(fd, mode) ::qn::fdopenmonitor(__FILE_NAME__, __LINE__, (fd), (mode))
#define FCLOSE_M(f) ::qn::fclosemonitor(__FILE_NAME__, __LINE__, (f))
#define SOCKOPEN_M(fd) ::qn::socketopenmonitor(__FILE_NAME__, __LINE__, (fd))
#define SOCKCLOSE_M(fd) ::qn::socketclosemonitor(__FILE_NAME__, __LINE__, (fd))
#define PIPEOPEN_M(fd) ::qn::openmonitor(__FILE_NAME__, __LINE__, (fd))
#define PIPECLOSE_M(fd) ::qn::closemonitor(__FILE_NAME__, __LINE__, (fd))
