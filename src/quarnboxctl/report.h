// report.h - what the two reports share: the report file, written under a
// temporary name and renamed into place, and the pair of outputs (the
// console and that file) every report line goes to.
//
// A report file replaces the last one only when it is complete and on
// disk: it is written as "<name>.XXXXXX" beside it (mode as a plain create
// would give), synced and renamed over the old one, so that neither a crash
// nor two runs at once leave half a report.  When it cannot be made or
// written, the report still goes to the console and the run says so.
//
//     ReportFile rf;
//     Tee out{console, rf.open(path) ? rf.stream() : nullptr};
//     out.printf("Total connections = %d\n", n);
//     if (!rf.commit()) ... // the error is reported by the caller
#pragma once

#include <cstdio>
#include <string>

namespace boxctl {

class ReportFile {
  public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Creates the temporary file; false (with errno) when it cannot.
    bool open(const std::string& path);
    std::FILE* stream() const { return f_; }
    // Flushes, syncs, closes and renames; false (with errno) when any step
    // failed, and the old report then stays.
    bool commit();
    const std::string& path() const { return path_; }

  private:
    void abandon();
    std::FILE* f_ = nullptr;
    std::string path_, tmp_;
};

// Writes each line to the console and, when there is one, the file.
struct Tee {
    std::FILE* console;
    std::FILE* file;
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void puts(const std::string& text);
};

// The text with every control byte (and DEL) shown as '?'.
std::string printable(const std::string& text);

}  // namespace boxctl
