// ctltest.h - what the administration tool's tests share: the text a
// command wrote to its output stream.
#pragma once

#include <cstdio>
#include <string>

namespace ctltest {

// Everything written to f so far (f is read from its start and left at its
// end).
inline std::string text_of(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fseek(f, 0, SEEK_END);  // the command may write on
    return text;
}

// Runs a command that writes to a stream: its output, and its result in
// *result when asked.
template <typename F>
std::string output_of(F command, int* result = nullptr) {
    std::FILE* out = std::tmpfile();
    const int r = command(out);
    if (result) *result = r;
    std::string text = text_of(out);
    std::fclose(out);
    return text;
}

}  // namespace ctltest
