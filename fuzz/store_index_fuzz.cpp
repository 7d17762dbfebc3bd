// store_index_fuzz.cpp - libFuzzer target of the index-file loader: a
// store whose msg.idx, bin.idx and bin 0 are made of the input, opened by a
// burst (header checks, the conversion of a damaged store back into D.old,
// the bin index repair, the load) and then written back by a quit that
// deletes every other message and compacts.
//
// Input: two bytes of length and that many bytes of msg.idx, two bytes of
// length and that many bytes of bin.idx, the rest bin00000.dat.  Whatever
// the files, nothing reads or writes outside the store, a loaded index has
// the counts its header gave, and after the quit every record left is a
// whole frame of its bin.
#include <cstdint>

#include "store_fuzz_util.h"

namespace {

std::string take(const std::uint8_t*& data, std::size_t& size) {
    if (size < 2) {
        size = 0;
        return "";
    }
    std::size_t n = static_cast<std::size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    storefuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 300000) return 0;
    const std::string midx = take(data, size);
    const std::string bidx = take(data, size);
    const std::string bin(reinterpret_cast<const char*>(data), size);

    store::pop3chan p;
    storefuzz::fresh(p);
    const std::string b = p.drop_dir + ".bin";
    mkdir(b.c_str(), 0700);
    if (!midx.empty()) storefuzz::write_all(b + "/msg.idx", midx);
    if (!bidx.empty()) storefuzz::write_all(b + "/bin.idx", bidx);
    storefuzz::write_all(b + "/bin00000.dat", bin);
    // A drop file with one message, so that the burst opens everything.
    storefuzz::write_all(p.drop_dir, "From a Mon Jan  1 00:00:00 2024\nSubject: x\n\nbody\n");
    STORE_CHECK(store::mdrop_check(p, store::DropLock::wait) == 0);
    std::string reason;
    if (store::mdrop_burst(p, &reason) == 1 && p.msgs_loaded) {
        STORE_CHECK(static_cast<int>(p.msgs.size()) == p.nmsgs);
        STORE_CHECK(static_cast<int>(p.bins.size()) == p.nbins);
        for (std::size_t i = 0; i < p.msgs.size(); i += 2) p.msgs[i].deleted = 1;
        p.clean = 0;
        store::save_quota(p);
        store::close1_midx(p);
        store::compact_bins(p);
        store::close_bidx(p);
        store::close2_midx(p);
    }
    store::cmd_init_pchan(p);
    return 0;
}
