// reply.cpp - reply codes, multi-line replies and the proxy's output.
#include "quarnmta/queue/reply.h"

namespace mta {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
// Lives as long as the program, so the reference last() returns stays valid when no line is held.
const std::string kEmpty;
}  // namespace

int reply_code(std::string_view line) {
    if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2])) return 0;
    if (line[0] < '1' || line[0] > '5') return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool reply_continues(std::string_view line) { return line.size() >= 4 && line[3] == '-'; }

std::string reply_clean(std::string_view line) {
    if (line.size() > REPLY_TEXT_MAX) line = line.substr(0, REPLY_TEXT_MAX);
    std::string out(line);
    // Where char is signed, bytes above 127 are negative; the cast keeps them from being blanked
    // as control bytes.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    return out;
}

ReplyResult ReplyReader::add(std::string_view line) {
    // A finished reply stays readable until the next line arrives.
    if (done_) reset();
    // Counts the full line before reply_clean cuts it, plus 2 for the line end already removed.
    bytes_ += line.size() + 2;
    if (static_cast<int>(lines_.size()) >= REPLY_LINES_MAX || bytes_ > REPLY_BYTES_MAX) {
        done_ = true;
        code_ = 0;
        return REPLY_OVER;
    }
    lines_.push_back(reply_clean(line));
    if (reply_continues(line)) return REPLY_MORE;
    code_ = reply_code(line);
    done_ = true;
    return REPLY_DONE;
}

void ReplyReader::reset() {
    lines_.clear();
    bytes_ = 0;
    code_ = 0;
    done_ = false;
}

const std::string& ReplyReader::last() const { return lines_.empty() ? kEmpty : lines_.back(); }

size_t proxy_find_reply(std::string_view line, std::string_view request) {
    size_t from = 0;
    if (!request.empty()) {
        size_t at = line.find(request);
        if (at != std::string_view::npos) {
            from = at + request.size();
            while (from < line.size() && static_cast<unsigned char>(line[from]) < '!') from++;
        }
    }
    size_t i = from;
    while (i < line.size()) {
        if (!digit(line[i])) {
            i++;
            continue;
        }
        // The length test comes first, as it keeps the reads up to i + 3 inside the line.
        if (line.size() - i >= 4 && digit(line[i + 1]) && digit(line[i + 2]) &&
            (line[i + 3] == ' ' || line[i + 3] == '-'))
            return i;
        // Not a reply: go on after the first non-digit of the next two
        // characters, or after the third digit.
        size_t next = i + 1;
        while (next < line.size() && next < i + 3 && digit(line[next])) next++;
        // In "12a250 ok" the 'a' stops the run, so the search resumes at 3 and finds 250. In "1220
        // hi" it resumes at the last '0', so 220 is never taken from inside the longer number.
        i = next < i + 3 ? next + 1 : i + 3;
        if (i > line.size()) break;
    }
    return std::string_view::npos;
}

}  // namespace mta
