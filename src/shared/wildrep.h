// wildrep.h - wildcard substitution: a pattern with '*' wildcards and a
// template that puts the matched parts back as %1 to %9.
//
// Settings that map one address or domain to another (configured forwards
// and copies, per-domain drop paths, the re-injector's rewrite rules) are
// written as such a pair.  The SMTP server and the re-injector share this
// unit unchanged, so a rule means the same in both.
//
//   std::string out;
//   qn::wildrep("Joe.OLD", "*.old", "%1.new", out);   // 1, out "Joe.new"
//   qn::wildrep("x@old.example.evil.net", "*@old.example", "%1@new", out);
//                                                      // 0: the text goes on
//
// Matching ignores letter case; the parts keep the text's own case.  A
// pattern matches the whole text: one that does not end with '*' must end
// where the text ends, so a rule for "*@old.example" cannot be steered by an
// address that merely begins like it.  Texts and patterns are cut at
// kWildTextMax characters.  Nothing here allocates beyond the result, logs
// or fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

constexpr std::size_t kWildTextMax = 1023;     // characters of text and pattern compared
constexpr std::size_t kWildPartMax = 1000;     // characters of a part between two pieces
constexpr std::size_t kWildTailMax = 999;      // characters of the part a trailing '*' takes
constexpr std::size_t kWildResultStop = 501;   // the template is copied until this many
constexpr std::size_t kWildResultRoom = 1500;  // longest result (501 plus a part)

// 1 when text matches pattern, with the template expanded into result: a
// '%' followed by a digit d from 1 to the number of parts is replaced by
// part d; any other '%' is copied with the character after it.  Copying
// stops once kWildResultStop characters are written (a part begun before
// that is written whole).  0 when it does not match, or when the pattern is
// empty or only stars; result is then the text, cut at kWildTextMax.
//
// Parts: the text before each piece (the run of the pattern between stars)
// that does not stand at the very start of the text, even when empty, and,
// when the pattern ends with '*', the rest after the last piece.  So a
// leading '*' that matched nothing gives no part and the numbering of the
// following parts starts earlier: "*x*" on "xyz" has the one part "yz".
int wildrep(std::string_view text, std::string_view pattern, std::string_view tmpl,
            std::string& result);

// Cuts text in place at runs of the separator characters and stores a
// pointer to each piece (leading and repeated separators give no empty
// pieces).  At most limit - 5 pieces are stored (none for a limit below 6);
// the rest of the text is then left as it is.  Returns the number stored.
int w_token_split(char* text, char** pieces, const char* separators, int limit);

// Copies at most n characters of src and terminates: dst needs n + 1 bytes.
void w_ncpy(char* dst, const char* src, std::size_t n);

}  // namespace qn
