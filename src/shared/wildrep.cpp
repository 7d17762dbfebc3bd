// wildrep.cpp - wildcard substitution (see wildrep.h).
//
// The pattern is cut into its pieces, the runs between stars.  The pieces
// are found in the lower-cased text from left to right, each at its first
// place after the previous one; that earliest choice never loses a match
// because the last piece of a pattern without a trailing star is anchored
// at the end of the text instead.  The parts are views of the text itself,
// so they keep its letter case.
#include "shared/wildrep.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shared/text.h"

namespace qn {

namespace {

// The pieces of a lower-cased pattern, without the empty runs between
// neighbouring stars.
std::vector<std::string_view> pieces_of(std::string_view pat) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= pat.size()) {
        size_t star = pat.find('*', start);
        size_t end = star == std::string_view::npos ? pat.size() : star;
        if (end > start) out.push_back(pat.substr(start, end - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    return out;
}

// Finds the pieces in the text; the parts in order, or false.
bool match(std::string_view text, std::string_view lt, std::string_view lp,
           std::vector<std::string_view>& parts) {
    const std::vector<std::string_view> pieces = pieces_of(lp);
    if (pieces.empty()) return false;
    const bool lead = lp.front() == '*';
    const bool trail = lp.back() == '*';
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string_view piece = pieces[i];
        const bool anchored_end = i + 1 == pieces.size() && !trail;
        size_t at;
        if (i == 0 && !lead) {
            if (lt.compare(0, piece.size(), piece) != 0) return false;
            at = 0;
        } else if (anchored_end) {
            if (lt.size() < pos + piece.size()) return false;
            at = lt.size() - piece.size();
            if (lt.compare(at, piece.size(), piece) != 0) return false;
        } else {
            at = lt.find(piece, pos);
            if (at == std::string_view::npos) return false;
        }
        if (at != 0) parts.push_back(text.substr(pos, std::min(at - pos, kWildPartMax)));
        pos = at + piece.size();
    }
    if (trail) {
        parts.push_back(text.substr(pos, std::min(text.size() - pos, kWildTailMax)));
    } else if (pos != lt.size()) {
        return false;  // the text goes on after the last piece
    }
    return true;
}

}  // namespace

int wildrep(std::string_view text, std::string_view pattern, std::string_view tmpl,
            std::string& result) {
    const std::string_view t = text.substr(0, kWildTextMax);
    const std::string lt = lower(t);
    const std::string lp = lower(pattern.substr(0, kWildTextMax));
    std::vector<std::string_view> parts;
    if (!match(t, lt, lp, parts)) {
        result.assign(t);
        return 0;
    }
    result.clear();
    size_t i = 0;
    while (i < tmpl.size() && result.size() < kWildResultStop) {
        const char c = tmpl[i];
        if (c != '%') {
            result += c;
            i++;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] >= '1' && tmpl[i + 1] <= '9') {
            const size_t d = static_cast<size_t>(tmpl[i + 1] - '0');
            if (d <= parts.size()) {
                result.append(parts[d - 1]);
                i += 2;
                continue;
            }
        }
        result += '%';
        if (i + 1 < tmpl.size()) result += tmpl[i + 1];
        i += 2;
    }
    return 1;
}

int w_token_split(char* text, char** pieces, const char* separators, int limit) {
    const int most = limit - 5;
    int n = 0;
    if (!text || !pieces || most <= 0) return 0;
    const char* seps = separators ? separators : "";
    char* p = text;
    while (n < most) {
        while (*p && strchr(seps, *p)) p++;
        if (!*p) break;
        pieces[n++] = p;
        while (*p && !strchr(seps, *p)) p++;
        if (!*p) break;
        *p++ = '\0';
    }
    return n;
}

void w_ncpy(char* dst, const char* src, std::size_t n) {
    if (!dst) return;
    size_t i = 0;
    if (src)
        for (; i < n && src[i]; i++) dst[i] = src[i];
    dst[i] = '\0';
}

}  // namespace qn
