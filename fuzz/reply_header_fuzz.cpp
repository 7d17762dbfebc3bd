// reply_header_fuzz.cpp - quarnreply's reading of an incoming message and
// its decision, on any message and any MAILFROM.
//
// Input: MAILFROM up to the first NUL byte (none: the variable is unset),
// then the message.  Whatever they hold: every address kept is one pair of
// angle brackets and every text is bounded and on one line; an answer goes
// to a non-empty address that no robot test refused and whose envelope form
// is empty or bracketed on one line; and the history file named from the
// address stays three levels below its directory and makes nothing there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "quarnreply/reply.h"

namespace {

std::string& dir() {
    static std::string d;
    return d;
}

bool one_line(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

bool bracketed(const std::string& a) {
    return a.size() >= 2 && a.front() == '<' && a.back() == '>' && one_line(a) &&
           a.size() <= reply::kValueMax;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/replyfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fuzzutil::fail("no temporary directory");
    dir() = tmpl;
    atexit([] { rmdir(dir().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string mailfrom = nul == std::string::npos ? "" : in.substr(0, nul);
    const std::string msg = nul == std::string::npos ? in : in.substr(nul + 1);

    reply::ReplyConf conf;
    conf.ignore_if_header = {"X-Spam-Flag"};
    conf.ignore_if_from = {"noreply"};
    reply::HeaderReader r(conf);
    std::size_t pos = 0;
    while (pos < msg.size()) {
        const std::size_t lf = msg.find('\n', pos);
        if (!r.line(std::string_view(msg).substr(pos, lf - pos))) break;
        pos = lf == std::string::npos ? msg.size() : lf + 1;
    }
    const reply::MsgInfo& m = r.info();
    const std::pair<bool, const std::string*> addrs[] = {
        {m.have_to, &m.to},           {m.have_rcptto, &m.xrcptto},
        {m.have_from, &m.from},       {m.have_sender, &m.sender},
        {m.have_replyto, &m.replyto}, {m.have_returnpath, &m.returnpath}};
    for (const auto& [have, a] : addrs)
        if (have) FUZZ_CHECK(bracketed(*a));
    FUZZ_CHECK(m.from_text.size() <= reply::kValueMax && one_line(m.from_text));
    FUZZ_CHECK(m.subject_text.size() <= reply::kValueMax && one_line(m.subject_text));
    if (m.bounce) FUZZ_CHECK(!m.reasons.empty());

    const reply::Decision d =
        reply::decide(m, conf, nul == std::string::npos ? nullptr : mailfrom.c_str());
    if (d.answer) {
        FUZZ_CHECK(!d.reply_to.empty() && !m.bounce);
        std::string low = d.reply_to;
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(low.find("mailer-daemon@") == std::string::npos);
        FUZZ_CHECK(low.find("noreply") == std::string::npos);
        std::string err;
        const std::string env = reply::fix_email_envelope(d.reply_to, &err);
        FUZZ_CHECK(env.empty() == !err.empty() || env == "<>");
        if (!env.empty()) FUZZ_CHECK(env.front() == '<' && env.back() == '>');
        if (one_line(d.reply_to)) FUZZ_CHECK(one_line(env));
    }

    // The address as a history user: within the directory or refused.
    std::string why;
    const std::string f = reply::history_file(dir(), mailfrom, false, &why);
    if (f.empty()) {
        FUZZ_CHECK(!why.empty());
    } else {
        FUZZ_CHECK(f.compare(0, dir().size() + 1, dir() + "/") == 0);
        // Two directories and the file, none of them "." or "..".
        std::string_view rest = std::string_view(f).substr(dir().size() + 1);
        int parts = 0;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            FUZZ_CHECK(!part.empty() && part != "." && part != "..");
            ++parts;
            rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        }
        FUZZ_CHECK(parts == 3);
        FUZZ_CHECK(f.size() <= reply::kHistPathMax);
    }
    FUZZ_CHECK(rmdir(dir().c_str()) == 0 && mkdir(dir().c_str(), 0700) == 0);  // still empty
    return 0;
}
