// report.cpp - the report file and the pair of outputs.
#include "quarnboxctl/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <vector>

namespace boxctl {

ReportFile::~ReportFile() { abandon(); }

// Can be called in any state and more than once, because each member is reset as it is released.
// The destructor, open and commit all rely on this.
void ReportFile::abandon() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!tmp_.empty()) {
        unlink(tmp_.c_str());
        tmp_.clear();
    }
}

bool ReportFile::open(const std::string& path) {
    abandon();
    path_ = path;
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    tmp_ = buf.data();
    // The mode a plain create would have given the report.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0 || !(f_ = fdopen(fd, "w"))) {
        const int e = errno;
        // After fdopen succeeds the stream owns fd and abandon closes both; until then fd must be
        // closed here.
        if (!f_) close(fd);
        abandon();
        errno = e;
        return false;
    }
    return true;
}

bool ReportFile::commit() {
    if (!f_) return false;
    // fflush hands the data to the system and fsync puts it on disk. Both must come before the
    // rename, or a crash could leave the new name on incomplete data.
    bool ok = std::fflush(f_) == 0 && !std::ferror(f_) && fsync(fileno(f_)) == 0;
    int e = errno;
    if (std::fclose(f_) != 0 && ok) {
        ok = false;
        e = errno;
    }
    f_ = nullptr;
    if (ok && std::rename(tmp_.c_str(), path_.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    // The temporary name is gone after the rename; clearing it keeps abandon from unlinking it.
    if (ok) tmp_.clear();
    abandon();
    errno = e;
    return ok;
}

void Tee::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (console) {
        va_list cp;
        va_copy(cp, ap);
        // vfprintf uses up its argument list, so the console gets a copy and the file the
        // original.
        std::vfprintf(console, fmt, cp);
        va_end(cp);
    }
    if (file) std::vfprintf(file, fmt, ap);
    va_end(ap);
}

void Tee::puts(const std::string& text) {
    if (console) std::fwrite(text.data(), 1, text.size(), console);
    if (file) std::fwrite(text.data(), 1, text.size(), file);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not negative and pass unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

}  // namespace boxctl
