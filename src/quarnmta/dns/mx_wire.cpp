// mx_wire.cpp - DNS queries and replies on the wire for the resolver.
//
// Owns nothing but the encoding rules: the resolver (mx.cpp) builds its
// queries here and hands every received reply to mx_parse_reply, which turns
// it into plain records or refuses it.  The decoder never reads outside the
// reply it was given: every fixed field, label and record is checked against
// the reply's length before it is read, compression pointers must have both
// top bits set and point inside the reply, and a name may follow at most
// DNS_MAX_JUMPS pointers, so crafted or truncated replies are refused instead
// of being read past their end.
#include "quarnmta/dns/mx_wire.h"

#include <cstdio>

#include "quarnmta/dns/mx.h"

namespace mta {

namespace {

bool name_byte(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.' || ch == '_';
}

// Reads a 16-bit number in network order at pos; false when it lies past len.
bool get16(const unsigned char* p, size_t len, size_t pos, int& v) {
    if (pos + 2 > len) return false;
    v = (p[pos] << 8) | p[pos + 1];
    return true;
}

bool get32(const unsigned char* p, size_t len, size_t pos, uint32_t& v) {
    if (pos + 4 > len) return false;
    v = (uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) | (uint32_t(p[pos + 2]) << 8) |
        uint32_t(p[pos + 3]);
    return true;
}

// Decodes the data of one record whose data starts at rd and is rdlength long.
// A known type with data that does not fit its RDLENGTH stays unusable; a name
// inside the data that is malformed makes the whole reply bad (-1).
int decode_rdata(const unsigned char* p, size_t len, size_t rd, DnsRR& rr) {
    size_t end = rd + rr.rdlength;
    switch (rr.type) {
        case 1:  // A
            if (rr.rdlength == 4) {
                char buf[20];
                snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[rd], p[rd + 1], p[rd + 2], p[rd + 3]);
                rr.addr = buf;
                rr.usable = true;
            }
            return 0;
        case 15: {  // MX
            if (rr.rdlength < 3) return 0;
            int pref = 0;
            get16(p, len, rd, pref);
            size_t next = 0;
            if (mx_decode_name(p, len, rd + 2, rr.target, next) != 0) return -1;
            if (next > end) return -1;
            rr.pref = pref;
            rr.usable = true;
            return 0;
        }
        case 5:     // CNAME
        case 12: {  // PTR
            if (rr.rdlength < 1) return 0;
            size_t next = 0;
            if (mx_decode_name(p, len, rd, rr.target, next) != 0) return -1;
            if (next > end) return -1;
            rr.usable = true;
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace

int mx_decode_name(const unsigned char* p, size_t len, size_t pos, std::string& out, size_t& next) {
    out.clear();
    size_t at = pos;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= len) return -1;
        unsigned char b = p[at];
        if (b == 0) {
            if (!jumped) next = at + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= len) return -1;
            size_t off = (size_t(b & 0x3F) << 8) | p[at + 1];
            if (!jumped) next = at + 2;
            jumped = true;
            if (++jumps > DNS_MAX_JUMPS) return -1;
            if (off >= len) return -1;
            at = off;
            continue;
        }
        if (b & 0xC0) return -1;  // the reserved label kinds 01 and 10
        if (at + 1 + b > len) return -1;
        if (out.size() + b + 1 > size_t(MX_NAME_MAX)) return -1;
        out.append(reinterpret_cast<const char*>(p + at + 1), b);
        out.push_back('.');
        at += 1 + b;
    }
    if (out.empty()) out = ".";
    return 0;
}

int mx_parse_reply(const unsigned char* p, size_t len, DnsReply& out) {
    out = DnsReply{};
    if (len < size_t(DNS_HEADER)) return DNS_PAST_END;
    get16(p, len, 0, out.id);
    get16(p, len, 2, out.flags);
    out.rcode = out.flags & 0x0F;
    get16(p, len, 4, out.qdcount);
    get16(p, len, 6, out.ancount);
    get16(p, len, 8, out.nscount);
    get16(p, len, 10, out.arcount);
    if (out.qdcount > DNS_MAX_QDCOUNT || out.ancount + out.nscount + out.arcount > DNS_MAX_RRCOUNT)
        return DNS_BAD_COUNTS;

    size_t pos = DNS_HEADER;
    for (int i = 0; i < out.qdcount; i++) {
        DnsQuestion q;
        size_t next = 0;
        if (mx_decode_name(p, len, pos, q.name, next) != 0) return DNS_PAST_END;
        pos = next;
        if (!get16(p, len, pos, q.qtype) || !get16(p, len, pos + 2, q.qclass)) return DNS_PAST_END;
        pos += 4;
        out.questions.push_back(q);
        if (q.name.size() <= 2 && q.qtype == 0 && q.qclass == 0) return DNS_BAD_QUESTION;
    }

    int nrr = out.ancount + out.nscount + out.arcount;
    for (int i = 0; i < nrr; i++) {
        DnsRR rr;
        size_t next = 0;
        if (mx_decode_name(p, len, pos, rr.owner, next) != 0) return DNS_PAST_END;
        pos = next;
        if (!get16(p, len, pos, rr.type) || !get16(p, len, pos + 2, rr.rclass) ||
            !get32(p, len, pos + 4, rr.ttl) || !get16(p, len, pos + 8, rr.rdlength))
            return DNS_PAST_END;
        pos += 10;
        if (rr.rdlength > DNS_MAX_RDLENGTH) return DNS_BAD_RR;
        if (pos + rr.rdlength > len) return DNS_PAST_END;
        if (decode_rdata(p, len, pos, rr) != 0) return DNS_PAST_END;
        pos += rr.rdlength;
        out.records.push_back(std::move(rr));
    }
    return DNS_OK;
}

int mx_mkquery(std::string_view name, int type, int id, std::vector<unsigned char>& out) {
    out.clear();
    out.resize(2 + DNS_HEADER);
    unsigned char* h = out.data() + 2;
    h[0] = (id >> 8) & 0xFF;
    h[1] = id & 0xFF;
    h[2] = 0x01;  // RD
    h[3] = 0;
    h[4] = 0;
    h[5] = 1;  // QDCOUNT
    size_t wire = 0;
    size_t i = 0;
    while (i < name.size()) {
        size_t dot = name.find('.', i);
        if (dot == std::string_view::npos) dot = name.size();
        size_t l = dot - i;
        if (l > 0) {
            if (l > size_t(DNS_LABEL_MAX)) return -1;
            wire += 1 + l;
            if (wire + 1 > size_t(DNS_WIRE_NAME_MAX)) return -1;
            out.push_back(static_cast<unsigned char>(l));
            out.insert(out.end(), name.begin() + i, name.begin() + dot);
        }
        i = dot + 1;
    }
    out.push_back(0);
    out.push_back((type >> 8) & 0xFF);
    out.push_back(type & 0xFF);
    out.push_back(0);
    out.push_back(1);  // IN
    if (out.size() > size_t(MX_QUERY_MAX)) return -1;
    size_t qlen = out.size() - 2;
    out[0] = (qlen >> 8) & 0xFF;
    out[1] = qlen & 0xFF;
    return 0;
}

int mx_name_ok(std::string_view name) {
    if (name.empty() || name == ".") return 0;
    size_t body = name.size();
    if (name.back() == '.') body--;
    if (body > 253) return 0;
    size_t label = 0;
    for (size_t i = 0; i < body; i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (!name_byte(ch)) return 0;
        if (ch == '.') {
            if (label == 0) return 0;
            label = 0;
        } else if (++label > size_t(DNS_LABEL_MAX)) {
            return 0;
        }
    }
    return label > 0;
}

int mx_text_ok(std::string_view text) {
    for (char c : text)
        if (!name_byte(static_cast<unsigned char>(c)) && c != ' ') return 0;
    return 1;
}

std::string mx_logname(std::string_view name, size_t max, bool blanks) {
    std::string s(name.substr(0, max));
    for (char& c : s)
        if (!name_byte(static_cast<unsigned char>(c)) && !(blanks && c == ' ')) c = '?';
    return s;
}

}  // namespace mta
