// reply.h - reading the replies of the servers the outbound client talks to.
//
// Everything a peer sends is outside input.  The channel layer hands the
// client one line at a time (cut at LINE_CUT characters, without its line
// end); this unit turns lines into reply codes and assembles multi-line
// replies under fixed bounds, so that a peer that never ends a reply, or
// sends endless or binary lines, cannot grow memory or steer the client.
//
// A reply line is three digits, the first 1 to 5, followed by a blank, a '-'
// (more lines follow) or nothing.  Anything else ("Channel closed", text
// without a code, "25", "2500 ok") has code 0, which the client treats as a
// temporary failure.  Texts kept for status lines and logs carry no control
// bytes.
//
// The proxy's output is scanned for the first reply it carries
// (proxy_find_reply), so that a proxy's own chatter before the relayed
// greeting is passed over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mta {

constexpr int REPLY_LINES_MAX = 200;       // lines of one multi-line reply
constexpr size_t REPLY_BYTES_MAX = 65536;  // bytes of one multi-line reply
constexpr size_t REPLY_TEXT_MAX = 511;     // characters of a line kept as a status

// The code of one reply line, 0 when the line is not a reply line.
int reply_code(std::string_view line);
// True when the line announces further lines of the same reply.
bool reply_continues(std::string_view line);
// The line as it may be kept and shown: control bytes as blanks, cut at
// REPLY_TEXT_MAX characters.
std::string reply_clean(std::string_view line);

// Assembles the lines of one reply.  add() takes each line as it comes:
//   REPLY_MORE  a continuation line (kept, unless the bounds are reached);
//   REPLY_DONE  the last line: code() and lines() describe the reply;
//   REPLY_OVER  the reply has more lines or bytes than the bounds allow; the
//               connection cannot be trusted to be in step any more.
// The next add() after DONE or OVER begins a new reply.
enum class ReplyResult { REPLY_MORE, REPLY_DONE, REPLY_OVER };
using enum ReplyResult;

class ReplyReader {
  public:
    ReplyResult add(std::string_view line);
    void reset();
    int code() const { return code_; }
    // The lines of the reply so far (cleaned), the last one last.
    const std::vector<std::string>& lines() const { return lines_; }
    // The last line (cleaned), "" before any.
    const std::string& last() const;

  private:
    std::vector<std::string> lines_;
    size_t bytes_ = 0;
    int code_ = 0;
    bool done_ = false;
};

// Where the reply begins in a line of a proxy's output: the request text
// (when the line holds it) and anything below '!' after it are passed over,
// then the first digit that has two more digits and a blank or '-' after
// them starts the reply.  npos when the line holds no reply.
size_t proxy_find_reply(std::string_view line, std::string_view request);

}  // namespace mta
