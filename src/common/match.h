// match.h - wildcard, IP and address matching, and the domain classes.
//
// The SMTP server compares addresses, domains, host names and IP addresses
// with values of the settings file through this one family of matchers: the
// full wildcard matcher (sets, ranges, '?', '*', '\'), the simple one ('*'
// and '\' only), IP patterns with octet ranges and '!', domain and address
// patterns that understand the class words "remote", "local", "hostdomains"
// and "vdomains", and exception lists.
//
// Behind the class words stands lib_isme, which sorts a host or domain name
// into the primary host domain (1), another local name (2), a virtual
// domain (3) or remote (0).  It looks the name up in hash tables that this
// unit owns and builds from host_domain and the vdomain lines: start-up and
// reload call lib_prepdomtable, and code that learns a new own name at run
// time adds it with lib_adddomtable.  The IP lists ban_ip and
// forward_from_ip get a lookup table of their own (lib_prepfastmatchip,
// then lib_prepfastmatchipconf for each), built at start-up and reload; the
// table gives the same answers as matching every value with lib_matchip.
//
// Everything is pure computation on text apart from the table building; no
// function logs, none fails: a missing table, an empty setting or a malformed
// value simply does not match.  Matching is case-sensitive unless a function
// says otherwise.  Texts passed as string_view must not be null.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// Limits of the matchers' working copies.
constexpr std::size_t kMatchNameMax = 4095;  // host and domain names
constexpr std::size_t kMatchAddrMax = 1023;  // parts of an address

// Domain classes of lib_isme.
constexpr int DOM_REMOTE = 0;
constexpr int DOM_PRIMARY = 1;
constexpr int DOM_LOCAL = 2;
constexpr int DOM_VIRTUAL = 3;

// --- wildcards -----------------------------------------------------------
// 1 when the whole text matches the full wildcard pattern: '?' one
// character, '*' any run, "[...]" a set with ranges and a leading '^' for
// negation, '\' makes the next character literal.  "*" matches everything.
int match_wild(std::string_view pattern, std::string_view text);
// The same test with the arguments the other way round (the filter file).
int domatch(std::string_view text, std::string_view pattern);
// 1 when the whole text matches the simple pattern: only '*' and '\' are
// special ('?' and '[' are ordinary); a '\' ending the pattern never matches.
int match_wild_s(std::string_view pattern, std::string_view text);

// --- IP addresses ----------------------------------------------------------
// A leading '!' inverts; a pattern holding '-' is matched octet by octet
// (match_ip_range), any other as a simple wildcard against the address text.
int lib_matchip(std::string_view pattern, std::string_view addr);
// Octet-wise matching: each of the four pattern octets is "*", a number or a
// range "lo-hi" (lo missing 0, hi missing 255).
int match_ip_range(std::string_view pattern, std::string_view addr);
int match_dash(std::string_view octet_pattern, std::string_view octet);
// 1 when any value of the setting matches addr (lib_matchip), through the
// setting's fast table when it has one.
int lib_matchipconf(int id, std::string_view addr);
// Drops every fast table (reload 1 at reload, 0 at start-up).
void lib_prepfastmatchip(int reload);
// (Re)builds the fast table of one setting from its global values.
void lib_prepfastmatchipconf(int id, int reload);
// Lookup through the fast table only; 0 when the setting has none.
int lib_fastmatchipconf(int id, std::string_view addr);
// 1 when the text is a dotted-quad IPv4 literal, optionally in brackets.
int lib_isip(std::string_view text);

// --- domains and addresses -------------------------------------------------
// Domain pattern: a class word, or a simple wildcard compared after
// lower-casing both; one trailing '.' of the domain is ignored.
int lib_matchdom(std::string_view pattern, std::string_view domain);
// Address pattern: "<local>@<class word>" tests the address's domain class
// and its local part; any other pattern is a simple wildcard against the
// whole address.  One leading '<' and trailing '>' are ignored on both.
int lib_matchaddr(std::string_view pattern, std::string_view addr);

// Item kinds of lib_matchskipconf.
constexpr int SKIP_IP = 0;
constexpr int SKIP_ADDR = 1;
constexpr int SKIP_PLAIN = 2;
// Exception lists: each value is "<key wildcard> <item>,<item>,...".  1 when
// a value whose key wildcard matches key lists an item matching text (as an
// IP pattern, an address pattern or a simple wildcard, by kind).
int lib_matchskipconf(int id, std::string_view key, std::string_view text, int kind);

// --- domain classes --------------------------------------------------------
// Class of a host or domain name: DOM_PRIMARY, DOM_LOCAL, DOM_VIRTUAL or
// DOM_REMOTE.  A trailing '.', the brackets of an IP literal and letter case
// are ignored.
int lib_isme(std::string_view name);
// Builds the local-domain, virtual-domain and by-IP tables from host_domain
// and the vdomain lines (reload 0 at start-up, 1 at reload).
void lib_prepdomtable(int reload);
// Adds one name to the local-domain table (primary 1 for the primary domain).
void lib_adddomtable(std::string_view name, int primary);
// 1 and the user-name prefix and drop directory of a virtual domain (either
// output may be null), or 0.
int lib_findvdom(std::string_view domain, std::string* prefix, std::string* drop);
// 1 and the virtual domain bound to that IP address (output may be null), or 0.
int lib_find_ipvdomain(std::string_view ip, std::string* domain);

// Empties every table of this unit; for tests.
void match_reset_for_test();

}  // namespace qn
