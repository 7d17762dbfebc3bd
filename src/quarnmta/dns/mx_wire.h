// mx_wire.h - DNS messages on the wire, for the resolver (mx.h).
//
// Builds the resolver's queries and decodes the replies it receives from name
// servers.  A reply is outside input: the decoder reads only inside the bytes
// that were received, follows compression pointers as RFC 1035 defines them
// (top two bits set) with a bound on the number of jumps, and bounds every
// record's data by its RDLENGTH.  It only decodes; what the records mean for a
// lookup is the resolver's business.  Names that go on to results, caches or
// files are checked with mx_name_ok; names written to the log go through
// mx_logname.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mta {

constexpr int DNS_HEADER = 12;
constexpr int DNS_MAX_QDCOUNT = 100;    // more questions than this is bad data
constexpr int DNS_MAX_RRCOUNT = 200;    // more records than this is bad data
constexpr int DNS_MAX_RDLENGTH = 1000;  // longer record data is bad data
constexpr int DNS_MAX_JUMPS = 128;      // compression pointers followed in one name
constexpr int DNS_LABEL_MAX = 63;
constexpr int DNS_WIRE_NAME_MAX = 255;

// Reply codes.
constexpr int DNS_RCODE_OK = 0;
constexpr int DNS_RCODE_NXDOMAIN = 3;

// Results of mx_parse_reply.
enum DnsParse {
    DNS_OK = 0,
    DNS_PAST_END,    // something lay past the end of the reply, or a name was malformed
    DNS_BAD_COUNTS,  // QDCOUNT or the record counts are too large
    DNS_BAD_QUESTION,
    DNS_BAD_RR,  // RDLENGTH too large
};

struct DnsQuestion {
    std::string name;
    int qtype = 0;
    int qclass = 0;
};

struct DnsRR {
    std::string owner;
    int type = 0;
    int rclass = 0;
    uint32_t ttl = 0;
    int rdlength = 0;
    // decoded data: A gives addr (only when RDLENGTH is 4); MX gives pref and
    // target; CNAME and PTR give target.
    std::string addr;
    std::string target;
    int pref = 0;
    bool usable = false;  // the data above was decoded (known type, sane data)
};

struct DnsReply {
    int id = 0;
    int flags = 0;
    int rcode = 0;
    int qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRR> records;  // answer, authority and additional, in order
};

// Decodes a whole reply of len bytes.  On any result but DNS_OK the reply must
// be discarded; out holds what was decoded up to the fault.
int mx_parse_reply(const unsigned char* p, size_t len, DnsReply& out);

// Decodes the name at pos: labels each followed by "." (the root is "."),
// at most 1023 characters.  next is the position after the name as written
// at pos.  0 on success, -1 when malformed or past the end.
int mx_decode_name(const unsigned char* p, size_t len, size_t pos, std::string& out, size_t& next);

// Builds a query for name (split at dots, empty labels skipped) with the given
// type, class IN and RD set, preceded by its length as two bytes in network
// order.  0 on success, -1 when the name cannot be encoded.
int mx_mkquery(std::string_view name, int type, int id, std::vector<unsigned char>& out);

// 1 when the name is made only of letters, digits, '-', '.' and '_', has at
// least one label, no empty label inside, no label longer than 63 and is at
// most 254 characters long (253 without its final dot).
int mx_name_ok(std::string_view name);
// 1 when every byte of text is a name byte or a blank.
int mx_text_ok(std::string_view text);
// The name as it may be written to the log: every byte that is not a letter,
// digit, '-', '.' or '_' (or a blank, with blanks set, for result texts)
// becomes '?'; cut to max characters.
std::string mx_logname(std::string_view name, size_t max = 200, bool blanks = false);

}  // namespace mta
