// datalist.h - the SMTP server's general list node.
//
// Two numbers and two texts; the lists built from it are singly linked and
// grow at the head (std::forward_list with push_front).  An empty text
// stands for "none".  Uses: blocklist zones and hits, decoded attachment
// files, processed forward files, captured header lines, a child's
// environment, the pending external checks.
#pragma once

#include <forward_list>
#include <string>

namespace mta {

struct datalist {
    int num1 = 0;
    int num2 = 0;
    std::string string1;
    std::string string2;
    bool operator==(const datalist&) const = default;
};

using datalist_head = std::forward_list<datalist>;

// A new node at the head: num1 and num2 0, string1 a copy of text.
inline void cmd_adddatastring(datalist_head& head, const std::string& text) {
    head.push_front(datalist{0, 0, text, {}});
}

inline void cmd_freedata(datalist_head& head) { head.clear(); }

}  // namespace mta
