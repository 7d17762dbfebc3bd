// loopwire.h - the byte form of the payloads loops send each other.
//
// Numbers go as 8 little-endian bytes, texts as a 4-byte length and the
// bytes.  The reader never reads past its end: a short or overlong field
// marks it bad and every later read yields nothing, so a decoder checks
// ok() once at the end.  Both ends are the same program, yet a payload is
// still checked as outside input: a worker that went wrong must not be able
// to make the first loop read beyond a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace mta {

class WireOut {
  public:
    void num(int64_t v) {
        uint64_t u = static_cast<uint64_t>(v);
        for (int i = 0; i < 8; i++) buf_ += static_cast<char>((u >> (8 * i)) & 0xff);
    }
    void text(const std::string& s) {
        const uint32_t n = static_cast<uint32_t>(s.size());
        for (int i = 0; i < 4; i++) buf_ += static_cast<char>((n >> (8 * i)) & 0xff);
        buf_ += s;
    }
    const std::string& bytes() const { return buf_; }

  private:
    std::string buf_;
};

class WireIn {
  public:
    WireIn(const void* data, size_t len) : p_(static_cast<const unsigned char*>(data)), left_(len) {
        if (!data) left_ = 0;
    }
    int64_t num() {
        if (bad_ || left_ < 8) return fail();
        uint64_t u = 0;
        for (int i = 0; i < 8; i++) u |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        left_ -= 8;
        return static_cast<int64_t>(u);
    }
    // A number that must lie in [lo, hi].
    int64_t num(int64_t lo, int64_t hi) {
        const int64_t v = num();
        if (v < lo || v > hi) return fail();
        return v;
    }
    // A text of at most max bytes.
    std::string text(size_t max) {
        if (bad_ || left_ < 4) return fail(), std::string();
        uint32_t n = 0;
        for (int i = 0; i < 4; i++) n |= static_cast<uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        left_ -= 4;
        if (n > max || n > left_) return fail(), std::string();
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    // Every field read and nothing left over.
    bool ok() const { return !bad_ && left_ == 0; }

  private:
    int64_t fail() {
        bad_ = true;
        left_ = 0;
        return 0;
    }
    const unsigned char* p_;
    size_t left_;
    bool bad_ = false;
};

}  // namespace mta
