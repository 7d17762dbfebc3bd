// store_mbox_fuzz.cpp - libFuzzer target of the mbox burst: the drop check
// and mdrop_burst on a drop file made of the input.
//
// Input: the first byte chooses the settings (bit 0 crlf_stored, bits 1-2
// msg_separator none / "." with dot-unstuffing / "\001", bit 3
// drop_content_len, bit 4 from_test, bit 5 from_guess, bit 6 a second burst
// of the same drop appended again), the rest is the drop file.  Whatever
// the file, the burst succeeds, every stored record is a whole frame of its
// bin with a printable UIDL and the octet count RETR sends of it, every long
// line is stored whole (no line end inserted), and no byte of the drop file
// is left unread: D.old is gone afterwards.
#include <cstdint>

#include "store_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    storefuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    const unsigned opt = data[0];
    storefuzz::setting(qn::M_CRLF_STORED, opt & 1 ? "true" : nullptr);
    const unsigned sep = (opt >> 1) & 3;
    storefuzz::setting(qn::C_MSG_SEPARATOR, sep == 1 ? ".\\n" : sep == 2 ? "\001" : nullptr);
    storefuzz::setting(qn::M_DROP_CONTENT_LEN, opt & 8 ? "true" : nullptr);
    storefuzz::setting(qn::M_FROM_TEST, opt & 16 ? "true" : nullptr);
    storefuzz::setting(qn::M_FROM_GUESS, opt & 32 ? "true" : nullptr);
    const std::string drop(reinterpret_cast<const char*>(data + 1), size - 1);

    store::pop3chan p;
    storefuzz::fresh(p);
    const int rounds = opt & 64 ? 2 : 1;
    int total = 0;
    for (int r = 0; r < rounds; ++r) {
        store::cmd_init_pchan(p);
        p.user = "u1";
        p.drop_dir = storefuzz::base() + "/mail/u1";
        p.hbna = 0;
        p.uid = 0;
        storefuzz::write_all(p.drop_dir, drop);
        STORE_CHECK(store::mdrop_check(p, store::DropLock::wait) == 0);
        std::string reason;
        STORE_CHECK(store::mdrop_burst(p, &reason) == 1);
        STORE_CHECK(access((p.drop_dir + ".old").c_str(), F_OK) != 0);
        storefuzz::check_loaded(p, &drop, true);
        STORE_CHECK(p.nmsgs >= total);
        total = p.nmsgs;
    }
    store::cmd_init_pchan(p);
    return 0;
}
