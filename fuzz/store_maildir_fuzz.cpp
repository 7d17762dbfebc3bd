// store_maildir_fuzz.cpp - libFuzzer target of the maildir message reader:
// maildir_burst on maildir files made of the input.
//
// Input: the first byte chooses crlf_stored (bit 0); the rest holds one or
// more files separated by the byte sequence "\0\0\0".  Whatever the files,
// the burst succeeds, stores one message per file (each a whole frame with
// bounded lines, a printable UIDL and the octet count RETR sends of it) and
// removes every file it stored.
#include <cstdint>

#include "store_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    storefuzz::init();
    storefuzz::setting(qn::M_USE_MAILDIR, "true");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    storefuzz::setting(qn::M_CRLF_STORED, data[0] & 1 ? "true" : nullptr);
    const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);

    store::pop3chan p;
    storefuzz::fresh(p);
    const std::string md = p.drop_dir + ".mdir";
    mkdir(md.c_str(), 0700);
    int files = 0;
    for (std::size_t pos = 0; files < 20;) {
        const std::size_t next = all.find(std::string("\0\0\0", 3), pos);
        storefuzz::write_all(
            md + "/f" + std::to_string(files++),
            all.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 3;
    }
    STORE_CHECK(store::mdrop_check(p, store::DropLock::wait) == 0);
    std::string reason;
    STORE_CHECK(store::mdrop_burst(p, &reason) == 1);
    STORE_CHECK(p.nmsgs == files);
    std::vector<std::string> left;
    store::wild_find2(md.c_str(), "*", left);
    STORE_CHECK(left.empty());
    storefuzz::check_loaded(p, nullptr, true);
    store::cmd_init_pchan(p);
    return 0;
}
