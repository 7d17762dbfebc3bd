// qnsetup_edit_fuzz.cpp - qnsetup's edits of files that are not the
// suite's own (inetd.conf, rc.local, the settings file's manager_password
// lines) and its reading of template lines, on any text.
//
// Input: one byte of switches (bit 0 the SMTP server, bit 1 the IMAP
// server, bit 2 the watchdog, bit 3 the list server), then the text.
// Whatever the text holds: the edits change only the lines they mean to,
// doing one again changes nothing, and undoing one gives the text back
// byte for byte when the text held no mark of qnsetup's before; a template
// line written to the settings file is whole and never one of the keys
// the generated block gives.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "qnsetup/conffile.h"
#include "qnsetup/startup.h"

namespace {

bool has_mark(const std::string& text) {
    if (text.find("#qnsetup#") != std::string::npos) return true;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string l = text.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.size() >= std::string(qnsetup::kRcMark).size() &&
            l.compare(l.size() - std::string(qnsetup::kRcMark).size(), std::string::npos,
                      qnsetup::kRcMark) == 0)
            return true;
        pos = nl + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool marked = has_mark(text);

    qnsetup::Setup s;
    s.smtp = flags & 1;
    s.imap = flags & 2;
    s.guard = flags & 4;
    s.list = flags & 8;
    s.pop_dir = s.smtp_dir = "/r/usr/local/quarn";
    s.guard_dir = "/r/usr/local/quarn/quarnguard";
    s.list_dir = "/r/usr/local/quarn/quarncast";
    qnsetup::build_script_paths(s);

    // inetd.conf
    qnsetup::Services sv;
    sv.smtp = s.smtp;
    sv.imap = s.imap;
    sv.imap_line = "imap\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\t/r/quarnfolio\n";
    std::vector<std::string> notes;
    bool changed = false;
    const std::string commented = qnsetup::inetd_comment(text, sv, notes, changed);
    FUZZ_CHECK(changed == (commented != text));
    bool again = true;
    FUZZ_CHECK(qnsetup::inetd_comment(commented, sv, notes, again) == commented);
    FUZZ_CHECK(!again);
    if (!marked) {
        bool back_changed = false;
        FUZZ_CHECK(qnsetup::inetd_restore(commented, notes, back_changed) == text);
        FUZZ_CHECK(back_changed == changed);
    }

    // rc.local
    std::vector<std::string> found;
    const std::vector<std::string> lines = qnsetup::rclocal_lines(text, s, found);
    const std::string added = qnsetup::rclocal_add(text, lines);
    FUZZ_CHECK(added.size() >= text.size());
    std::vector<std::string> found2;
    FUZZ_CHECK(qnsetup::rclocal_lines(added, s, found2).empty());
    if (!marked) {
        std::vector<std::string> removed;
        FUZZ_CHECK(qnsetup::rclocal_remove(added, removed) == text);
        FUZZ_CHECK(removed == lines);
    }

    // manager_password lines of the settings file
    int count = 0;
    const std::string out = qnsetup::comment_out_key(text, "manager_password", count);
    FUZZ_CHECK(out.size() == text.size() + static_cast<std::size_t>(count));
    int count2 = 0;
    qnsetup::comment_out_key(out, "manager_password", count2);
    FUZZ_CHECK(count2 == 0);

    // template lines
    for (const char* tpl :
         {qnsetup::kPopTemplate, qnsetup::kSmtpTemplate, qnsetup::kListTemplate}) {
        const auto& dropped = qnsetup::dropped_keys(tpl);
        std::string line;
        if (qnsetup::template_line(text, dropped, line)) {
            FUZZ_CHECK(!line.empty() && line.back() == '\n');
            const std::string key = qnsetup::first_word(line);
            for (const std::string& k : dropped) FUZZ_CHECK(key != k);
        }
    }
    return 0;
}
