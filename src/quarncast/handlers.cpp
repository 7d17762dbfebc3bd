// handlers.cpp - the mail command handlers (see handlers.h).
//
// Owns the table of wrong activation cookies per address.
#include "quarncast/handlers.h"

#include <cstdio>
#include <cstdlib>
#include <list>

#include "quarncast/command.h"
#include "quarncast/digest.h"
#include "quarncast/distrib.h"
#include "quarncast/log.h"
#include "quarncast/retrieve.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/osrandom.h"
#include "shared/text.h"

namespace cast {

namespace {

// Carries out the commands found in a mail: handlers settle which list is meant, check the
// sender's standing, then change the subscriber chain or gather data, and answer with rmsg lines.
// A change to a member is made in the chain from list_users_read, written with users_write and
// undone when the write fails, so that memory and file agree. A join may draw a cookie, which
// stays in the member's pass field until c_activate is given it back. The state kept between
// commands is the table of wrong cookies, which c_activate reads and raises.
constexpr const char* kHidden = "*****";

// One address's run of wrong cookies. The window runs from first and not from the latest try, so
// further wrong tries do not lengthen it.
struct WrongTries {
    std::string address;  // lower case
    int count = 0;
    time_t first = 0;  // of the tries counted
};

// A linked list lets an entry move to the back without being copied, and pointers to the other
// entries stay valid meanwhile.
struct HandlerState {
    std::list<WrongTries> wrong;  // the one tried last at the back
};

// Built on first use, so it does not depend on the order in which static objects are constructed.
HandlerState& H() {
    static HandlerState s;
    return s;
}

const std::string& name_of(const LIST* l) { return l_str(l, L_LIST); }

// The entry of address, made afresh once the window has passed; nullptr
// when make is false and there is none.
WrongTries* tries_of(const std::string& address, bool make) {
    // Addresses that differ only in case share one entry, so a change of case does not give fresh
    // tries.
    const std::string key = qn::lower(address);
    const time_t now = qn::clock_now();
    auto& w = H().wrong;
    for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->address != key) continue;
        // The entry expires as a whole: after a first wrong try at second 0, a call at second 3599
        // still finds it and one at 3600 drops it. The loop must end here, as erase has made the
        // iterator invalid.
        if (now - it->first >= kCookieWindow) {
            w.erase(it);
            break;
        }
        // Even a mere look moves the entry to the back. That keeps the longest untouched one at
        // the front, where it is dropped first when the table is full.
        w.splice(w.end(), w, it);
        return &w.back();
    }
    // A look must not fill the table, so an address without counted tries gives nullptr, which the
    // caller reads as not barred.
    if (!make) return nullptr;
    while (static_cast<int>(w.size()) >= kCookieTable) w.pop_front();
    // The new entry starts at zero; adding the try itself is left to the caller.
    w.push_back(WrongTries{key, 0, now});
    return &w.back();
}

// A change the subscriber file could not take.
void not_changed() { rmsg("Sorry, the list could not be changed, please try again later"); }

bool is_moderator(const LIST* list, const Msg& m) { return list_ismod(list, m.h_user); }

// The text after the first words of a command line, cut to 100.
std::string rest_of(std::string_view text, int words) {
    // The words are skipped before the cut, so the limit applies to what remains and not to the
    // whole line.
    return after_words(text, words).substr(0, kCommandArgMax);
}

// Anything but these three words means on, the empty argument included: a bare "holiday" sets the
// holiday and "holiday OFF" ends it.
bool off_word(const std::string& arg) {
    const std::string a = qn::lower(arg);
    return a == "no" || a == "off" || a == "false";
}

// A member's record of the sender, written back with one change.
void set_member_flag(LIST* list, Msg& m, bool USER::*flag, bool on) {
    // This is a reference to the chain and not a copy, so u points into it and users_write sees
    // the changed flag.
    UserChain& chain = list_users_read(list);
    USER* u = users_find(chain, m.h_user);
    if (!u) {
        rmsg("User (%.200s) not found in list (%.200s)", m.h_user.c_str(), name_of(list).c_str());
        return;
    }
    // The old value is kept because the flag may already have been as asked; turning it round
    // after a failed write could then leave it wrong.
    const bool old = u->*flag;
    u->*flag = on;
    if (!users_write(list, chain)) {
        u->*flag = old;
        not_changed();
    }
}

// The list of that name, or nullptr with the reply that says so.
LIST* named_list(const std::string& name) {
    LIST* l = list_find_name(name);
    if (!l) rmsg("Could not find any list called (%.200s)", printable(name).c_str());
    return l;
}

}  // namespace

LIST* get_listname(LIST* list, const std::string& name) {
    // At a list's own address the name is ignored, so a command sent there acts on that list even
    // when it names another.
    if (list) return list;
    if (name.empty()) {
        rmsg("No list name specified");
        return nullptr;
    }
    return named_list(name);
}

bool member_address_ok(const std::string& a) {
    const std::size_t at = a.find('@');
    // At least one character must stand on each side of the first at sign: "a@b", with three
    // characters, is the shortest that passes, while "@b" and "a@" fail.
    if (a.size() < 3 || a.size() > kMemberAddressMax || at == std::string::npos || at == 0 ||
        at + 1 == a.size())
        return false;
    if (!address_safe(a)) return false;
    return a.find_first_of(" \t,\"()[];:\\") == std::string::npos;
}

// The result has no leading zeros: a draw of 4294967295 gives "67295" and a draw of 100042 gives
// "42". The empty string can only mean that the random source failed, as a number always has a
// digit.
std::string make_cookie() {
    unsigned int v = 0;
    if (!qn::os_random(&v, sizeof v)) return "";
    return std::to_string(v % kCookieMod);
}

// Settles who is to join, then goes through forwarding, access, room, the form of the address, the
// cookie and duplicates. The chain is touched only after all of these, so a refusal before that
// point has nothing to undo.
void c_subscribe(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2,
                 const std::string& text) {
    // Stays set on every early return and is cleared only at the end of a completed join.
    m.sendlog = true;
    imsg("Doing subscribe command");
    std::string rest = rest_of(text, 1);
    std::string addr = fix_email(rest);
    std::string name = fix_from(rest);
    imsg("Subscribe (%.200s) (%.200s) (%.200s)\n", rest.c_str(), addr.c_str(), name.c_str());
    if (!list) {
        list = named_list(arg1);
        if (!list) return;
        addr = arg2;
        // The full name is what follows the list's name and the address.
        name = fix_from(rest_of(text, addr.empty() ? 2 : 3));
    }
    // The From header supplies the full name only when the command gave neither address nor name;
    // a name given for someone else is never filled in from the sender.
    if (addr.empty() && name.empty()) name = fix_from(m.h_from);
    bool approved = m.isapproved;
    // The list's bare name in the place of an address counts as no address given, so the sender is
    // the one who joins.
    if (!addr.empty() && strcmpnc(addr, l_nameonly(list)) != 0) {
        if (!is_moderator(list, m)) {
            rmsg(
                "Sorry, only the moderator can subscribe other users (%.200s)\nTo subscribe to the "
                "list send a message\ncontaining subscribe with no parameters, e.g.\n\tsubscribe",
                printable(addr).c_str());
            return;
        }
        imsg("Moderator (%.200s) is subscribing (%.200s) to {%.200s}", m.h_user.c_str(),
             addr.c_str(), name_of(list).c_str());
        // A moderator's word stands in for the cookie, so the new member is active at once.
        approved = true;
    } else {
        addr = m.h_user;
        imsg("Subscribing user {%.200s} to the list: {%.200s}", addr.c_str(),
             name_of(list).c_str());
    }
    UserChain& chain = list_users_read(list);
    // Forwarding is asked about before access_test, so a request meant for the moderator is passed
    // on and not refused. Both tests look at the sender, not at the address that is to join.
    if (access_forward(list, m, m.h_user, A_JOIN)) {
        rmsg("Your subscription request has been forwarded to the moderator of this list");
        forward_subscribe(list, m.h_user, name, addr);
        return;
    }
    std::string why;
    if (!access_test(list, m, m.h_user, A_JOIN, why)) {
        rmsg("Sorry, you may not join this list");
        rmsg("Reason: %.200s", why.c_str());
        return;
    }
    const long long max_users = l_num(list, L_MAX_USERS);
    // Zero or a negative number means no limit. With a limit of 50, the join is refused once 50
    // members are there.
    if (max_users >= 1 && l_current_users(list) >= max_users) {
        rmsg("Sorry, the list is full.  It is limited to %d users", static_cast<int>(max_users));
        return;
    }
    if (!member_address_ok(addr)) {
        rmsg("Sorry, (%.200s) is not an address that can join this list", printable(addr).c_str());
        return;
    }
    const bool wants_cookie = l_true(list, L_JOIN_COOKIE) || l_true(list, L_JOIN_COOKIE_SUBJECT);
    std::string cookie;
    if (wants_cookie && !approved) {
        cookie = make_cookie();
        // Further down an empty cookie means that none is needed, so a failed draw has to end the
        // join here; going on would admit the member unconfirmed.
        if (cookie.empty()) {
            emsg("No random number for a join cookie, the join of %.200s is not made",
                 addr.c_str());
            not_changed();
            return;
        }
        imsg("Join cookie (%.200s) ", kHidden);
        // The cookie is registered as a secret before any reply that holds it is put together.
        smtp_secret(cookie);
    } else {
        imsg("No cookie for this list");
    }
    // A second entry for the same address is refused here, and the existing one keeps its flags
    // and any cookie still open.
    if (users_find(chain, addr)) {
        rmsg("Sorry, (%.200s) is already a member of this list (%.200s)", addr.c_str(),
             name_of(list).c_str());
        return;
    }
    // The cookie is stored with the entry, where c_activate compares it, and the flag made from it
    // is true only when one was drawn. The name is made printable and then cut to the field's
    // length.
    users_add(chain, addr, printable(name, true).substr(0, kUserFieldMax), cookie, false,
              !cookie.empty(), false);
    if (!users_write(list, chain)) {
        // The file still has the old members, so the entry leaves the chain again; otherwise a
        // later write for another member would bring it in after all.
        users_del(chain, addr);
        not_changed();
        return;
    }
    if (!l_true(list, L_NO_WELCOME_MESSAGE)) respond_file(list, addr, "join.tpl");
    rmsg("User (%.200s) successfully joined to list (%.200s)", addr.c_str(), name_of(list).c_str());
    if (max_users >= 1)
        imsg("Total %d users now, with a maximum of %d", l_current_users(list),
             static_cast<int>(max_users));
    // Only an unapproved join gets here with a cookie. Joining someone else sets approved, so the
    // address joined is then the sender's own and the activation mail goes to the right person.
    if (!cookie.empty()) {
        char line[600], shown[600];
        const char* fmt =
            "To activate your list membership, reply with \njust the following line:\n\tactivate "
            "%.200s %.200s\n";
        // When both cookie settings are on, the subject form wins.
        const bool by_subject = l_true(list, L_JOIN_COOKIE_SUBJECT);
        if (by_subject)
            fmt =
                "To activate your list membership, reply with \njust the following "
                "line:\n\tactivate %.200s %.200s\nor simply preserve the subject above";
        std::snprintf(line, sizeof line, qn::lang_get(fmt), addr.c_str(), cookie.c_str());
        // The same text is built twice, with the real cookie for the mail and with the mask for
        // what may be shown elsewhere.
        std::snprintf(shown, sizeof shown, qn::lang_get(fmt), addr.c_str(), kHidden);
        rmsg_hidden(line, shown);
        // The subject carries the whole activation, so a plain reply that keeps it is enough.
        if (by_subject)
            rmsg_set_subject(" quarncast_activate " + addr + " " + cookie);
        else
            rmsg_set_subject(qn::lang_get("Please activate your list membership"));
        // The reply goes out now, under the subject just set, and sent_cookie marks that this has
        // been done.
        rmsg_send(list, m.h_user);
        m.sent_cookie = true;
    }
    stats_add(list, S_JOINED, 0);
    m.sendlog = false;
}

void c_unsubscribe(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2) {
    // At a list's address the first argument is the address to remove; at the robot's it is the
    // list, and the address comes second.
    std::string name = arg1;
    if (!list) {
        list = named_list(arg1);
        if (!list) return;
        name = arg2;
    }
    // Nobody may take another off the list without standing: an empty rule
    // is read as "member".
    std::string rule = qn::lower(l_str(list, L_ACCESS_LEAVE));
    if (rule.empty()) rule = "member";
    if (rule.compare(0, 6, "member") == 0) {
        // Naming the list or oneself is the same as naming nobody. The cleared name lets a member
        // leave without the moderator test and is filled with the sender's address below.
        if (strcmpnc(name, l_nameonly(list)) == 0 || strcmpnc(name, m.h_user) == 0) name.clear();
        if (!name.empty()) {
            if (!is_moderator(list, m)) {
                rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
                return;
            }
            imsg("Moderator (%.200s) is unsubscribing a user (%.200s)\n", m.h_user.c_str(),
                 name.c_str());
        }
    } else if (rule.compare(0, 9, "moderator") == 0) {
        // Under this rule an empty name is refused even from a moderator, so the fallback to the
        // sender's own address is not reached.
        if (name.empty()) {
            rmsg(
                "Only moderators can unsubscribe users from this list, and you must specify the "
                "user to unsubscribe");
            return;
        }
        if (!is_moderator(list, m)) {
            rmsg("Sorry, you cannot unsubscribe another user, please contact the moderator");
            return;
        }
        imsg("Moderator (%.200s) is unsubscribing a user (%.200s)\n", m.h_user.c_str(),
             name.c_str());
    }
    if (name.empty()) name = m.h_user;
    imsg("User {%.200s} is unsubscribing (%.200s) from list (%.200s)", m.h_user.c_str(),
         name.c_str(), name_of(list).c_str());
    UserChain& chain = list_users_read(list);
    USER* u = nullptr;
    for (USER& x : chain)
        if (strcmpnc(x.name, name) == 0) {
            u = &x;
            break;
        }
    if (!u) {
        rmsg("User (%.200s) not found in list (%.200s)", printable(name).c_str(),
             name_of(list).c_str());
        return;
    }
    // A copy is needed because users_del takes the entry out of the chain, while its name and
    // fields are still used for the undo, the farewell and the reply.
    const USER gone = *u;
    users_del(chain, name);
    if (!users_write(list, chain)) {
        // The member goes back with all fields kept, but at the front of the chain and not in the
        // old place.
        chain.push_front(gone);
        not_changed();
        return;
    }
    // The farewell goes only to an address that was a member.
    respond_file(list, gone.name, "leave.tpl");
    rmsg("User (%.200s) unsubscribed from list (%.200s)", gone.name.c_str(), name_of(list).c_str());
    stats_add(list, S_LEFT, 0);
}

void c_help(LIST* list, Msg& m, const std::string& arg1) {
    // The result may be nullptr, with a reply saying why; the template is asked for all the same,
    // so help is also answered without a list.
    LIST* l = get_listname(list, arg1);
    respond_file(l, m.h_user, "join.tpl");
}

void c_digest(LIST* list, Msg& m, const std::string& arg1) {
    if (!list) {
        rmsg("No list name specified");
        return;
    }
    // A bare "digest" turns the digest on; only no, off and false turn it off.
    const bool on = !off_word(arg1);
    if (on)
        rmsg("You will now receive the digest version of this list %.200s",
             list_request(list).c_str());
    else
        rmsg("You will now receive the non digest version of this list %.200s",
             list_request(list).c_str());
    set_member_flag(list, m, &USER::isdigest, on);
}

void c_holiday(LIST* list, Msg& m, const std::string& arg1) {
    if (!list) {
        rmsg("No list name specified");
        return;
    }
    const bool on = !off_word(arg1);
    const std::string request = list_request(list);
    if (on)
        rmsg(
            "Holiday set for list (%.200s)\nTo resume recieving messages send:\n\tholiday off\nto "
            "(%.200s)",
            request.c_str(), request.c_str());
    else
        rmsg("Holiday unset for list (%.200s)\nI hope you enjoyed your vacation!", request.c_str());
    set_member_flag(list, m, &USER::isholiday, on);
}

void c_activate(LIST* list, Msg& m, const std::string& address, const std::string& cookie) {
    imsg("User {%.200s} is activating account (%.200s) from list (%.200s) (%.200s)",
         m.h_user.c_str(), address.c_str(), kHidden, name_of(list).c_str());
    if (!list) {
        rmsg("No list name specified");
        return;
    }
    UserChain& chain = list_users_read(list);
    USER* u = users_find(chain, address);
    if (!u) {
        rmsg("Could not activate as user (%.200s) doesn't exist", printable(address).c_str());
        return;
    }
    // Looks without making an entry, so a right cookie at the first try leaves no trace in the
    // table. With five tries allowed, the fifth wrong one brings the count to five and the sixth
    // attempt is barred.
    WrongTries* t = tries_of(u->name, false);
    const bool barred = t && t->count >= kCookieTries;
    // An empty pass means that no cookie is open. Without that test, an empty cookie would match a
    // member who needs no activation.
    if (!barred && !u->pass.empty() && u->pass == cookie) {
        // The whole record is kept, since two fields change and a failed write must bring back
        // both, or the cookie would be spent without the account being active.
        const USER before = *u;
        u->disabled = false;
        u->pass.clear();  // a cookie answers once
        if (!users_write(list, chain)) {
            *u = before;
            not_changed();
            return;
        }
        rmsg("Your account (%.200s) is now activated on the list (%.200s) ", u->name.c_str(),
             list_email(list).c_str());
        return;
    }
    // A barred try is not counted, and its reply is the same as for a wrong cookie; only the log
    // tells the two apart.
    if (barred)
        imsg("Too many wrong cookies for %.200s within the hour, activation refused",
             u->name.c_str());
    else
        ++tries_of(u->name, true)->count;
    char line[600], shown[600];
    const char* fmt = qn::lang_get("Could not activate user (%.200s) , wrong cookie (%.200s) ");
    std::snprintf(line, sizeof line, fmt, printable(address).c_str(), printable(cookie).c_str());
    std::snprintf(shown, sizeof shown, fmt, printable(address).c_str(), kHidden);
    rmsg_hidden(line, shown);
    imsg("Could not activate user (%.200s) , wrong cookie (%.200s) ", address.c_str(), kHidden);
}

void c_who(LIST* list, Msg& m, const std::string& arg1) {
    LIST* l = get_listname(list, arg1);
    if (!l) return;
    std::string why;
    if (!access_test(l, m, m.h_user, A_WHO, why)) {
        rmsg("Sorry, that information is not available to you (%.200s)", m.h_user.c_str());
        rmsg("Reason: %.200s", why.c_str());
        return;
    }
    rmsg("Members of the list (%.200s)\n", list_email(l).c_str());
    const UserChain& chain = list_users_read(l);
    for (const USER& u : chain)
        rmsg_data("  %.200s\t%.200s\t%.200s%.200s", u.name.c_str(), u.full.c_str(),
                  u.isdigest ? "Digest " : "", u.disabled ? "Disabled " : "");
    // The total includes disabled members, who are listed above with their mark.
    rmsg("Total of %d users", static_cast<int>(chain.size()));
}

void c_index(LIST* list, Msg&, const std::string& arg1) {
    LIST* l = get_listname(list, arg1);
    if (!l) return;
    if (l_true(l, L_ARCHIVE)) {
        rmsg(
            "Archive of historical items from 1-%d available\nTo retrieve from archived messages "
            "send a message like:\n\tget 1-%d\n",
            l->upto, l->upto);
        for (int n = 1; n <= l->upto; ++n) {
            std::string from, subject;
            // A number whose file gives no sender and subject is left out of the listing, so the
            // numbers shown may have gaps.
            if (get_fromsubj(file_archive(l, std::to_string(n) + ".msg"), from, subject))
                rmsg_data("%d %.200s, %.200s", n, printable(subject).c_str(),
                          printable(from).c_str());
        }
        rmsg("%s", "");
    }
    const std::string request = list_request(l);
    rmsg("Files available from (%.200s)\n", request.c_str());
    const std::string pattern = file_files(l, "*.*");
    imsg("Files available (%.200s)", pattern.c_str());
    WordList files = dir_scan(pattern);
    int count = 0;
    long long bytes = 0;
    std::string last;
    for (const std::string& path : files) {
        std::string dir, name;
        file_split(path, dir, name);
        const long long size = file_size(path);
        rmsg_data("   %.200s   %lld bytes", printable(name).c_str(), size);
        ++count;
        bytes += size;
        // The last name listed serves as the example at the end; faq.txt stands in when there are
        // no files.
        last = name;
    }
    dir_free(files);
    rmsg("Total %d files, %lld bytes", count, bytes);
    rmsg("%s", "");
    rmsg("To retrieve a file send email to %.200s containing one line, e.g.", request.c_str());
    rmsg("    get %.200s", last.empty() ? "faq.txt" : printable(last).c_str());
}

void c_send(LIST* list, Msg& m, const std::string& arg1, const std::string& arg2) {
    std::string file = arg1;
    LIST* l = nullptr;
    // One argument is the file and the list must come from the address, so at the robot's address
    // this ends in the reply about a missing list name. With two, the first names the list, though
    // a list's own address still overrides it.
    if (arg2.empty()) {
        l = get_listname(list, "");
    } else {
        l = get_listname(list, arg1);
        file = arg2;
    }
    if (!l) return;
    rmsg("Sending file (%.200s) from list (%.200s) \n", printable(file).c_str(),
         name_of(l).c_str());
    // The name is appended to a directory, so it may hold no path separator and no "..", and may
    // not begin with a dot. This has to come before the name is used for any path.
    bool bad = file.empty() || file[0] == '.' || file[0] == '/' || file[0] == '\\' ||
               file.find_first_of("/\\") != std::string::npos ||
               file.find("..") != std::string::npos;
    for (char c : file)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) bad = true;
    if (bad) {
        rmsg("Invalid file name (%.200s) ", printable(file).c_str());
        return;
    }
    std::string why;
    if (!access_test(l, m, m.h_user, A_GET, why)) {
        rmsg("Sorry, access denied to that file for user (%.200s)", m.h_user.c_str());
        rmsg("Reason: %.200s", why.c_str());
        return;
    }
    // A name without a dot that begins with a digit asks for archived posts: "3" is one post and
    // "3-7" are five. A name such as "3.txt" goes on to the files directory.
    if (file.find('.') == std::string::npos && file[0] >= '0' && file[0] <= '9') {
        const std::size_t dash = file.find('-');
        long long first = std::atoll(file.c_str());
        long long last = dash == std::string::npos ? first : std::atoll(file.c_str() + dash + 1);
        // The range is fitted to the archive before it is counted. With 300 posts, "1-500" first
        // becomes 1-300 and then, by the limit of 100, 1-100; "400-500" ends as 400-300 and is
        // refused as empty below.
        if (first < 1) first = 1;
        if (last > l->upto) last = l->upto;
        if (last - first + 1 > kGetMaxPosts) {
            last = first + kGetMaxPosts - 1;
            rmsg("At most %d archived messages are sent for one request: %lld-%lld follow",
                 kGetMaxPosts, first, last);
        }
        if (last < first) {
            rmsg("No archived messages in that range, the archive holds 1-%d", l->upto);
            return;
        }
        mime_file(l, file_archive(l, ""), m.h_user, static_cast<int>(first),
                  static_cast<int>(last));
        return;
    }
    // Zeros for both ends of the range mark a single file, where the archive call above passes its
    // directory and the numbers.
    mime_file(l, file_files(l, file), m.h_user, 0, 0);
}

void c_lists(LIST* list, Msg&) {
    rmsg("Lists available on this QUARNCAST server\n");
    int shown = 0, hidden = 0;
    for (LIST* l = list_top(); l; l = l->next.get()) {
        // The language follows each list while its title is shown; after the loop it is set back
        // for the closing line.
        list_lang_change(l);
        if (l_true(l, L_INVISIBLE)) {
            ++hidden;
            continue;
        }
        rmsg_data("   %.200s\t%.200s\n", name_of(l).c_str(), l_str(l, L_TITLE).c_str());
        ++shown;
    }
    list_lang_change(list);
    rmsg("Total of %d lists shown, %d are invisible", shown, hidden);
}

void c_status(LIST* list) {
    // Without a list this returns silently, unlike the commands that reply that no list was named.
    if (!list) return;
    rmsg_data("Status of list %.200s, %d members", name_of(list).c_str(),
              static_cast<int>(list_users_read(list).size()));
    rmsg_data("   Number,  Bytes,  Description");
    for (int k = 0; k < kStatShown; ++k)
        rmsg_data("  %6lld %9lld %.200s", list->stats_n[k], list->stats_k[k],
                  stat_description(static_cast<StatKind>(k)));
}

namespace {

// A command only a moderator (or the list's password) may give.
void moderator_command(LIST* list, Msg& m, const char* word, void (*run)(LIST*)) {
    // The list is checked first, as the moderator test and run both need one. Since run takes only
    // the list, the tests cannot be left to it.
    if (!list) {
        rmsg("No list name specified");
        return;
    }
    if (!is_moderator(list, m)) {
        rmsg("Sorry, (%.200s) is not a list moderator, %s refused", m.h_user.c_str(), word);
        return;
    }
    run(list);
}

}  // namespace

void c_test_digest(LIST* list, Msg& m) { moderator_command(list, m, "test_digest", digest_send); }

void c_test_removed(LIST* list, Msg& m) { moderator_command(list, m, "test_removed", remove_send); }

// Forgets all wrong tries, so one test's tries cannot bar an address in the next.
void handlers_reset_for_test() { H() = HandlerState{}; }

}  // namespace cast
