// users.h - the subscriber file users.lst and chains of subscribers.
//
// Each list keeps its members in users.lst, in the list's directory below
// its path option (else quarncast_path).  A line is either tagged,
//     u:<address> TAB f:<full name> TAB p:<cookie> TAB t:<flags>
// (fields after the first in any order; flags the sum of 1 digest, 2
// disabled, 4 holiday), or a bare address line such as "Ann <ann@x.test>";
// '#' lines and lines with an empty first field are comments.  The writer
// writes tagged lines only, in chain order.  A chain read from the file
// holds its lines in reverse order (records are added at the head).
//
// The list record keeps the chain it read for 2 seconds (list_users_read),
// with a copy of what the file held then and the file's stamp.  A write
// goes through a new file, fsync and rename, so a crash leaves the old file
// or the new one; and when the file was changed since it was read (an
// administrator's edit), it is read again and the server's own changes are
// applied to what it holds now, so the edit is not lost.
//
//     cast::UserChain& c = cast::list_users_read(list);
//     cast::users_add(c, "ann@x.test", "Ann", "", 0, 0, 0);
//     cast::users_write(list, c);
#pragma once

#include <cstdio>
#include <ctime>
#include <list>
#include <string>
#include <string_view>

namespace cast {

struct LIST;

constexpr std::size_t kUsersLineMax = 999;  // characters of one line
constexpr std::size_t kUserFieldMax = 100;  // characters of one field's value
constexpr int kUsersCacheSeconds = 2;

// Flag bits of the "t:" field.
constexpr int kUserDigest = 1;
constexpr int kUserDisabled = 2;
constexpr int kUserHoliday = 4;

struct USER {
    std::string name;  // the address
    std::string full;  // full name
    std::string pass;  // activation cookie
    bool isdigest = false;
    bool disabled = false;
    bool isholiday = false;
    int flags() const {
        return (isdigest ? kUserDigest : 0) | (disabled ? kUserDisabled : 0) |
               (isholiday ? kUserHoliday : 0);
    }
    bool operator==(const USER&) const = default;
};
using UserChain = std::list<USER>;

// Parses users.lst text from f into chain (head insertion); the number of
// lines that count as members.  name is the file's name for the log.
int users_parse(FILE* f, const std::string& name, UserChain& chain);
// users_parse of the list's file; sets the list's member count.  An
// unreadable file gives an empty chain.
UserChain users_read(LIST* list);
// Writes the whole file; true on success.
bool users_write(LIST* list, UserChain& chain);
std::string users_path(const LIST* list);
// The tagged line of one record, with its line feed.
std::string users_line(const USER& u);

void users_add(UserChain& chain, std::string_view address, std::string_view full,
               std::string_view cookie, bool digest, bool disabled, bool holiday);
bool users_del(UserChain& chain, std::string_view address);
USER* users_find(UserChain& chain, std::string_view address);
UserChain users_normal(const UserChain& chain);
UserChain users_digest(const UserChain& chain);
USER users_dup(const USER& u);
void users_free(UserChain& chain);

UserChain& list_users_read(LIST* list);
void list_users_set(LIST* list, UserChain chain);

}  // namespace cast
