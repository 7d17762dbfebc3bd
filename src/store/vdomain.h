// vdomain.h - virtual domains: one POP3 server for several mail domains.
//
// Inside the store a user of a virtual domain has one name: the domain's
// prefix, the separator character (first character of vdomain_separator,
// "_" by default) and the local part, so that with prefix p1 the user u1 of
// that domain is stored as "p1_u1".  The table comes from the values of the
// vdomain setting ("prefix match domain [drop_path]", where match is a local
// IP address of the server or "@" and the domain, matched at the end of a
// login name), the password-file table from vdomain_passwd ("domain path").
// ini_readp (store/popini.h) rebuilds both at every settings load.
//
//     store::check_vdsufix(name);         // "u1@doma" -> "p1_u1"
//     store::vdm("p1_u1");                // "u1"
//     store::get_vdn_dom("p1_u1", local); // "doma", local "u1"
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace store {

constexpr std::size_t kVdmPrefixMax = 64;
constexpr std::size_t kVpathTextMax = 511;
constexpr int kVdmDefault = 2048;

struct Vdm {
    std::string prefix;
    std::string match;  // an IP address, or "@" and the domain
    std::string domain;
    std::string drop;  // the domain's drop path ("" = drop_path)
};

// Empties both tables and sizes them from max_vdomain; 1.
int init_vdm();
// One vdomain value into the table; 1 when added.
int add_vdomain(const char* value);
void vpath_init();
// One vdomain_passwd value ("domain path"); 1 when added.
int vpath_add(const char* value);
// The password file of a domain (case ignored), or "".
std::string vpath_get(const std::string& domain);

// The separator character.
char vdm_separator();

// With vdomain_scan true: the first entry whose prefix and the separator
// begin name gives 1 with its domain, the local part and its index.
int vdm_scan(const std::string& name, std::string& domain, std::string& local, int& index);
// The local part of a stored name.
std::string vdm(const std::string& name);
// The name itself while drop_prefix is true, else vdm.
std::string vdm1(const std::string& name);
// A login name ending with an entry's match text (its first occurrence)
// becomes prefix, separator and the text before it, cut to 79 characters;
// 1 when replaced.
int check_vdsufix(std::string& name);
// Prefix and separator of the entry whose match text equals address, or "".
std::string get_vdn(const std::string& address);
// Domain of the entry whose match text equals address, else quarnbox_host.
std::string get_vdomain(const std::string& address);
// Domain of a stored name (and its local part), or "".
std::string get_vdn_dom(const std::string& name, std::string& local);
// Drop path of the entry whose prefix stands before the name's separator,
// else drop_path.
std::string get_vdrop(const std::string& name);
// The name as the external authenticator wants it (authent_domain).
std::string get_vdn_name(const std::string& name);
// The address of a stored name when its domain matches the wildcard; 1 then.
int get_email_address(const std::string& name, const char* wildcard, std::string& out);
// Prefix and separator of the entry whose domain equals domain put before
// user.  1 when one was added.
int add_vprefix(std::string& user, const std::string& domain);
// True when the wildcard matches an entry's domain or host_domain.
int check_vdomain_exists(const char* wildcard);

// The table, for tests and the administration tool.
const std::vector<Vdm>& vdm_table();

}  // namespace store
