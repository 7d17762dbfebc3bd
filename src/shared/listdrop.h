// listdrop.h - where the list drop files are: the one computation that the
// SMTP server (which writes them through the list aliases it makes from
// lists.dat) and the list server (which takes them in) both call, so the two
// can never disagree on a file's name.
//
// A list address's drop file is the base directory, the hash directories of
// the address name (hash_spool, invalid_chars), and the list's domain
// followed directly by the address name ("dom.testnews-request"), or the
// address name alone for a list without a domain or with list_global true.
// The command robot (quarncast_robot, "listserv" by default) has a drop file
// of its own, hashed the same way by its name.
//
//     qn::ListDropName n = qn::list_drop_name("news@dom.test", domain_line, global_line);
//     std::string base = qn::list_drop_base(lists_dat_drop_path_line);
//     std::string f = qn::list_drop_file(base, n, n.name + "-request");
//     std::string r = qn::list_robot_drop_file(base);
//
// Settings are read from the settings store (qnconf) at every call.  Names
// and domains come from lists.dat, so a name that could leave the directory
// or escape its file name (a '/', '\', a control byte, a leading '.') gives
// no file ("").
#pragma once

#include <string>
#include <string_view>

namespace qn {

constexpr const char* kListRobotDefault = "listserv";

// What lists.dat says of one list that the drop files depend on.
struct ListDropName {
    std::string name;     // the short name: the list value up to its '@'
    std::string domain;   // the part after the '@' when there is one, else the domain line
    bool global = false;  // list_global: no domain prefix on the drop files
};

// From the value of a "list" line, the list's "domain" line and its
// "list_global" line (each "" when missing).  list_global counts when its
// value holds "true".
ListDropName list_drop_name(std::string_view list_value, std::string_view domain_value,
                            std::string_view global_value);

// The directory below which the drop files lie, with its final '/':
// quarncast_drop_path, else the "drop_path" line of lists.dat (a value with
// ',' or ';' does not count: it could not stand in an alias), else
// drop_path.  "" when none is set.
std::string list_drop_base(std::string_view lists_dat_drop_path);

// The drop file of one address of a list (the short name, or it followed
// by "-request" or "-bounce").  "" when the base is empty, a name cannot
// stand in a file name or hashing refuses it.
std::string list_drop_file(std::string_view base, const ListDropName& list,
                           std::string_view address);

// The command robot's name (quarncast_robot) and its drop file.
std::string list_robot();
std::string list_robot_drop_file(std::string_view base);

// True when the text may stand in a drop file's name: not empty, no '/',
// '\', NUL or control byte, not led by '.'.
bool list_drop_word_ok(std::string_view s);

}  // namespace qn
