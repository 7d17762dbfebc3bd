// textline.h - bounded reading of the text files that administrators and
// users maintain (alias files, virtual-user tables, domain users, the list
// definitions).
//
// A line is read whole, however long it is, but only the first max bytes
// are kept, so no file can make the server hold more than that, and the
// tail of an over-long line can never pass for a line of its own (which a
// plain fgets loop would do with the second piece).  The caller decides what
// an over-long line means; the units of this folder skip it and log it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace mta {

// Reads the next line of f into line, without its '\n', keeping at most max
// bytes; cut tells whether more were dropped.  false at the end of the file
// when nothing was read.
inline bool read_line_bounded(FILE* f, std::string& line, std::size_t max, bool& cut) {
    line.clear();
    cut = false;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < max)
            line += static_cast<char>(c);
        else
            cut = true;
    }
    return any;
}

// Removes the bytes 1 to 31 (and blanks when blanks is set) from the end of
// the text.
inline void trim_controls(std::string& s, bool blanks = false) {
    while (!s.empty()) {
        const unsigned char u = static_cast<unsigned char>(s.back());
        if ((u >= 1 && u <= 31) || (blanks && u == ' '))
            s.pop_back();
        else
            break;
    }
}

// True when the line holds a NUL or another control byte than a tab: such a
// line is not one an administrator wrote, and its bytes must not reach a
// target, a log line or a path.
inline bool line_has_controls(const std::string& s) {
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t') return true;
    }
    return false;
}

}  // namespace mta
