// hashdir.h - hashed user directories: from a user name to the path of the
// user's mailbox files.
//
// A path is a base directory, zero to three levels of hash directories that
// spread users over many directories, and the file-safe "encoded" form of the
// name, in which characters that cannot or must not stand in a file name are
// written as ',' and two lower-case hexadecimal digits.  The SMTP server
// (drop paths, list drop files), the POP3 server, the slave and the list
// server all find the same files through this unit, so existing mailboxes
// depend on every detail of the hashing and the encoding.
//
//   std::string dir = "/var/mail";
//   qn::hash_new(dir, "John.Smith", "/", 2, 1);   // "/var/mail/j/o/John.Smith"
//
// The user name comes from outside (RCPT, USER, list addresses), so whatever
// the invalid set says, the result never holds a '/', a NUL or a control byte
// made from the name, and the encoded name never begins with '.': no name can
// reach a file outside its directory.  A result that would be longer than
// kHashMax characters is refused rather than cut, since a cut path may be
// another user's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

constexpr std::size_t kHashMax = 498;         // characters of any result
constexpr int kHashLevelMax = 3;              // hash_spool levels 0 to 3
constexpr std::size_t kHashLevel3Span = 490;  // characters of the name that level 3 sums

// Makes dir (the base directory on entry) the user's directory: dir, a '/'
// unless dir ends in '/' or '\', the hash directories of level (none for 0;
// 1: one letter; 2: the first two characters of the hash name; 3: "n_" and
// two letter-digit pairs), then with append a '/' and the encoded name.
// userpart, when given, receives the encoded name.  invalid is the set of
// characters to escape ("" means "/").  1, or 0 with dir (and userpart)
// emptied when dir or user is empty, the name leaves nothing to hash or
// encode, level is not 0 to 3, or the result would exceed kHashMax.
// old_scheme is accepted for the callers' sake and not used.
int hash_new(std::string& dir, std::string_view user, std::string_view invalid, int level,
             int append, std::string* userpart = nullptr, int old_scheme = 0);

// The encoded name: every character of the invalid set (compared by its
// ASCII lower-case form), every ',', '/', NUL and control byte, and a leading
// '.', as ",xx" (for bytes above 127 the digits are of 256 minus the code);
// other characters kept.  "" for an empty name or when the encoded name
// would exceed kHashMax.  The last argument is not used.
std::string encode_invalid(std::string_view user, std::string_view invalid, int spare = 0);

// Replaces the part of path after its last '/' (the whole path when it has
// none) by its encoded form.  1, or 0 with path emptied when the result
// would exceed kHashMax.
int encode_last(std::string& path, std::string_view invalid);

// Turns each ',' and the two characters after it back into the byte they
// spell in hexadecimal; a ',' with fewer than two characters after it stays.
std::string decode_invalid(std::string_view text);

// The user's information file beside a drop file or maildir: the path, cut
// to kInfDropMax characters, then "_inf".  The POP side's records hold
// paths of at most 127 characters, so the store has always written the
// file of a longer drop path under the cut name; whoever reads the file
// must name it the same way.
constexpr std::size_t kInfDropMax = 123;
std::string inf_path(std::string_view drop_path);

}  // namespace qn
