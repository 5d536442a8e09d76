// SipHash-1-3: a keyed hash that crafted input cannot steer into collisions
// without knowing the key, and the key this process draws at random.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace converter::formats::sage {

// SipHash-1-3 over a stream of bytes, with a 128-bit key.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    while (n > 0 && tail_bytes_ != 0) {
      push_tail(*p++);
      --n;
    }
    while (n >= 8) {
      std::uint64_t m;
      std::memcpy(&m, p, 8);
      compress(m);
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      push_tail(*p++);
      --n;
    }
  }

  void update_byte(unsigned char b) noexcept {
    ++length_;
    push_tail(b);
  }

  std::uint64_t finish() noexcept {
    const std::uint64_t b = (std::uint64_t(length_ & 0xFF) << 56) | tail_;
    compress(b);
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

  void round() noexcept {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  void push_tail(unsigned char b) noexcept {
    tail_ |= std::uint64_t(b) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Drawn from the system's random source once per process, at first use;
// thread-safe.
const HashKey& process_hash_key();

}  // namespace converter::formats::sage
