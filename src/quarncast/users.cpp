// users.cpp - users.lst and subscriber chains (see users.h).
#include "quarncast/users.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/statefile.h"
#include "shared/clock.h"

namespace cast {

namespace {

// Used for path parts and written fields. With three fields of at most 200 characters, a line from
// users_line has at most 612 characters, below the kUsersLineMax at which users_parse skips a
// line.
std::string part(std::string_view s) { return std::string(s.substr(0, 200)); }

std::string field(std::string_view s) { return std::string(s.substr(0, kUserFieldMax)); }

std::string trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// One tagged line; false when it names no address.
bool parse_tagged(std::string_view line, USER& u) {
    std::size_t p = 0;
    bool first = true;
    // The bound is <= because e becomes line.size() at the last field and p then line.size() + 1,
    // which ends the loop. A trailing tab gives one more, empty field, which is skipped.
    while (p <= line.size()) {
        // The first field also ends at a CR; the others only at a tab.
        std::size_t e = line.find_first_of(first ? "\t\r" : "\t", p);
        if (e == std::string_view::npos) e = line.size();
        const std::string_view f = line.substr(p, e - p);
        p = e + 1;
        first = false;
        if (f.empty()) continue;
        if (f.substr(0, 2) == "u:")
            u.name = field(f.substr(2));
        else if (f.substr(0, 2) == "f:")
            u.full = field(f.substr(2));
        else if (f.substr(0, 2) == "p:")
            u.pass = field(f.substr(2));
        else if (f.substr(0, 2) == "t:") {
            // A value of 5 sets digest (1) and holiday (4). Text that is no number reads as 0 and
            // clears the three flags, and higher bits are dropped.
            const int t = std::atoi(std::string(field(f.substr(2))).c_str());
            u.isdigest = (t & kUserDigest) != 0;
            u.disabled = (t & kUserDisabled) != 0;
            u.isholiday = (t & kUserHoliday) != 0;
        } else {
            // An unknown field is logged and dropped, so it is gone from the file after the next
            // write: users_line knows just u, f, p and t.
            emsg("Uknown user setting (%.200s)", printable(f).c_str());
        }
    }
    return u.name.find('@') != std::string::npos;
}

// A control byte of a name or cookie would go into mail headers and break
// the line the writer makes of it: each is written as '?'.
void clean_fields(USER& u) {
    // Tabs are replaced too, since a tab inside a value would start a new field when the line is
    // read back. The address is not cleaned here; the callers refuse a bad one with address_safe
    // instead.
    u.full = printable(u.full, true);
    u.pass = printable(u.pass, true);
}

bool same_address(const USER& a, std::string_view addr) { return strcmpnc(a.name, addr) == 0; }

// Unlike users_find this takes no rough match: merge must not overwrite or drop one member in
// favour of another with a similar address.
USER* find_exact(UserChain& c, std::string_view addr) {
    for (USER& u : c)
        if (same_address(u, addr)) return &u;
    return nullptr;
}

const USER* find_exact(const UserChain& c, std::string_view addr) {
    for (const USER& u : c)
        if (same_address(u, addr)) return &u;
    return nullptr;
}

// Applies what the server changed (from base to mine) to what the file
// holds now (theirs): members the server removed leave, members it added or
// changed are put in, everything else of the file stays as it is.
UserChain merge(const UserChain& base, const UserChain& mine, UserChain theirs) {
    // Example: base {a, b}, mine {a, c}, theirs {a, b, d}. b is missing from mine, so it leaves
    // theirs; c is not in base, so it goes to the head; a is unchanged and skipped. The result is
    // {c, a, d}.
    for (const USER& b : base)
        if (!find_exact(mine, b.name)) {
            for (auto it = theirs.begin(); it != theirs.end(); ++it)
                if (same_address(*it, b.name)) {
                    // erase makes the iterator invalid, so the loop has to end here.
                    theirs.erase(it);
                    break;
                }
        }
    // In reverse, so that additions keep their order at the head.
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
        const USER* b = find_exact(base, it->name);
        // A member the server did not touch is left as the file has it, even if it was edited or
        // removed there. If both sides changed a member, the server's whole record wins.
        if (b && *b == *it) continue;
        if (USER* t = find_exact(theirs, it->name))
            *t = *it;
        else
            theirs.push_front(*it);
    }
    return theirs;
}

}  // namespace

// A tagged line is counted before its address is checked, a bare line after it was accepted, so
// the result can be larger than chain.size().
int users_parse(FILE* f, const std::string& name, UserChain& chain) {
    chain.clear();
    int count = 0;
    std::string line;
    bool cut = false;
    int lineno = 0;
    while (read_line(f, line, kUsersLineMax, cut)) {
        ++lineno;
        // A file written with CR LF line ends reads as one written with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // read_line has already consumed the rest of the long line, so the next read starts at the
        // next line and lineno stays right. Skipping it keeps a shortened address from becoming a
        // member.
        if (cut) {
            emsg("users file %.200s: line %d is longer than %d characters, skipped", name.c_str(),
                 lineno, static_cast<int>(kUsersLineMax));
            continue;
        }
        const std::size_t e = line.find_first_of("\t\r");
        const std::string_view first = std::string_view(line).substr(0, e);
        if (first.empty() || first[0] == '#') continue;
        if (first.substr(0, 2) == "u:") {
            ++count;
            USER u;
            if (parse_tagged(line, u) && address_safe(u.name)) {
                clean_fields(u);
                chain.push_front(std::move(u));
            } else {
                emsg("Invalid address in password file");
                emsg("not reading in user {%.200s}", printable(line).c_str());
            }
            continue;
        }
        const std::string bare = trimmed(line);
        if (bare.find('@') == std::string::npos) continue;
        USER u;
        // Cut as a tagged line's values are, so the line written for it
        // reads back the same.
        u.name = field(fix_email(bare));
        u.full = field(fix_from(bare));
        // The '@' is looked for again because it can get lost on the way: field cuts the address
        // to 100 characters, and fix_email keeps just the quoted part of a word that starts with a
        // quote.
        if (u.name.find('@') == std::string::npos) continue;
        if (!address_safe(u.name)) {
            emsg("Invalid address in password file");
            emsg("not reading in user {%.200s}", printable(line).c_str());
            continue;
        }
        clean_fields(u);
        chain.push_front(std::move(u));
        ++count;
    }
    return count;
}

std::string users_path(const LIST* list) {
    const std::string& own = l_str(list, L_PATH);
    std::string dir = own.empty() ? ini_get(qn::I_QUARNCAST_PATH) : own;
    // One trailing separator is dropped because one is added below: "/srv/lists/" and a directory
    // name of "news" give "/srv/lists/news/users.lst".
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return part(dir) + "/" + part(list_dirname(list)) + "/users.lst";
}

// Sets current_users but leaves users, users_base, users_stamp and users_loaded alone. users_write
// depends on that: it calls this to get the edited file while it still needs the old users_base
// for the merge.
UserChain users_read(LIST* list) {
    UserChain chain;
    const std::string path = users_path(list);
    imsg("Reading users file %.200s", path.c_str());
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        imsg("Unable to read users file {%.200s} (%.200s)", path.c_str(), std::strerror(errno));
        if (list) list->current_users = 0;
        return chain;
    }
    const int n = users_parse(f, path, chain);
    std::fclose(f);
    if (list) list->current_users = n;
    return chain;
}

std::string users_line(const USER& u) {
    char t[16];
    std::snprintf(t, sizeof t, "%d", u.flags());
    return "u:" + part(u.name) + "\tf:" + part(u.full) + "\tp:" + part(u.pass) + "\tt:" + t + "\n";
}

bool users_write(LIST* list, UserChain& chain) {
    const std::string path = users_path(list);
    // Without an earlier load there is no base to compare with, and the chain replaces the file as
    // it is. After a merge the caller's chain holds the merged members too.
    if (list && list->users_loaded && file_stamp(path) != list->users_stamp) {
        // Someone changed the file since the chain was read: what they wrote
        // stays, and this write adds only what the server itself changed.
        imsg("users file %.200s changed since it was read, merging", path.c_str());
        UserChain theirs = users_read(list);
        chain = merge(list->users_base, chain, std::move(theirs));
    }
    imsg("Writing users file %.200s", path.c_str());
    std::string text;
    for (const USER& u : chain) text += users_line(u);
    const std::string tmp = path + ".new";
    std::string err;
    bool ok = write_state_file(path, tmp, text, err);
    // A missing directory is the case meant here: the directories above the file are made and the
    // write is tried once more. The test relies on write_state_file starting its error text with
    // "create".
    if (!ok && err.compare(0, 6, "create") == 0) {
        create_dir(path);
        ok = write_state_file(path, tmp, text, err);
    }
    if (!ok) {
        imsg("Unable to write users file {%.200s} (%.200s)", path.c_str(), err.c_str());
        return false;
    }
    if (list) {
        // The stamp is taken anew after the write; with the old one, the next write would take
        // this one for someone else's edit and merge. A failed write returns earlier, so stamp and
        // base still describe the file as last known.
        list->users_stamp = file_stamp(path);
        list->users_base = chain;
        list->users_loaded = true;
        list->users_time = qn::clock_now();
        // The caller often passes the list's own chain, as returned by list_users_read, which
        // needs no copy. Any other chain becomes the cached one.
        if (&chain != &list->users) list->users = chain;
        list->current_users = static_cast<int>(chain.size());
    }
    return true;
}

// Does not look for an existing member with this address. The change is in memory until
// users_write puts it in the file.
void users_add(UserChain& chain, std::string_view address, std::string_view full,
               std::string_view cookie, bool digest, bool disabled, bool holiday) {
    USER u;
    u.name = std::string(address);
    u.full = std::string(full);
    u.pass = std::string(cookie);
    u.isdigest = digest;
    u.disabled = disabled;
    u.isholiday = holiday;
    chain.push_front(std::move(u));
}

bool users_del(UserChain& chain, std::string_view address) {
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (same_address(*it, address)) {
            // Logged before the erase, since the name goes with the record.
            imsg("user (%.200s) has been removed off of list", it->name.c_str());
            chain.erase(it);
            return true;
        }
    return false;
}

USER* users_find(UserChain& chain, std::string_view address) {
    for (USER& u : chain)
        if (same_address(u, address) || rough_match(u.name, address)) return &u;
    return nullptr;
}

// The result holds copies, so changes to it do not reach the chain. Disabled and holiday members
// are in neither this chain nor that of users_digest.
UserChain users_normal(const UserChain& chain) {
    UserChain out;
    for (const USER& u : chain)
        if (!u.isdigest && !u.isholiday && !u.disabled) out.push_back(u);
    return out;
}

UserChain users_digest(const UserChain& chain) {
    UserChain out;
    for (const USER& u : chain)
        if (u.isdigest && !u.isholiday && !u.disabled) out.push_back(u);
    return out;
}

USER users_dup(const USER& u) { return u; }

void users_free(UserChain& chain) { chain.clear(); }

UserChain& list_users_read(LIST* list) {
    const time_t now = qn::clock_now();
    // A reread replaces list->users, so changes not yet written are lost and pointers from
    // users_find dangle. Change and write the chain soon after getting it; at an age of exactly 2
    // seconds it is still kept.
    if (!list->users_loaded || now - list->users_time > kUsersCacheSeconds) {
        const std::string path = users_path(list);
        // The stamp is taken before the read. If the file changes in between, the stamp is the
        // older one and the next write merges instead of overwriting the edit.
        list->users_stamp = file_stamp(path);
        list->users = users_read(list);
        list->users_base = list->users;
        list->users_loaded = true;
        list->users_time = now;
    }
    return list->users;
}

// users_base and users_stamp stay as they are, so a later users_write can still tell what the
// server changed.
void list_users_set(LIST* list, UserChain chain) {
    if (&chain != &list->users) list->users = std::move(chain);
}

}  // namespace cast
