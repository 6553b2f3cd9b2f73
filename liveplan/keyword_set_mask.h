// Sets of keyword sets, so that a test on keyword sets can be decided for all 2^K of them at
// once: bit x & 63 of word x >> 6 stands for keyword set x (K <= 8).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace liveplan {

class KeywordSetMask {
 public:
  // None of the keyword sets of the keywords in `all`.
  explicit KeywordSetMask(unsigned all) : words_((all >> 6) + 1), bits_{} {}
  // Those that hold every keyword of m; those that hold none outside c.
  static KeywordSetMask supersetsOf(unsigned all, unsigned m) { return {all, m, all}; }
  static KeywordSetMask subsetsOf(unsigned all, unsigned c) { return {all, 0, c}; }

  // The smallest member at or above x; 256 when there is none. REQUIRES: x <= all.
  unsigned nextFrom(unsigned x) const {
    unsigned w = x >> 6;
    for (std::uint64_t above = bits_[w] & ~std::uint64_t{0} << (x & 63);; above = bits_[w]) {
      if (above != 0) return w * 64 + static_cast<unsigned>(std::countr_zero(above));
      if (++w == words_) return 256;
    }
  }

  // Of one `all`, as every operand.
  KeywordSetMask& operator|=(const KeywordSetMask& o) {
    for (unsigned w = 0; w < words_; ++w) bits_[w] |= o.bits_[w];
    return *this;
  }
  KeywordSetMask& operator&=(const KeywordSetMask& o) {
    for (unsigned w = 0; w < words_; ++w) bits_[w] &= o.bits_[w];
    return *this;
  }
  KeywordSetMask& operator-=(const KeywordSetMask& o) {
    for (unsigned w = 0; w < words_; ++w) bits_[w] &= ~o.bits_[w];
    return *this;
  }

 private:
  // Those that hold every keyword of `in` and none outside `within`.
  KeywordSetMask(unsigned all, unsigned in, unsigned within) : words_((all >> 6) + 1), bits_{} {
    std::uint64_t low = all >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << all) - 1;
    for (unsigned k = in & 63; k != 0; k &= k - 1) low &= kHolds[std::countr_zero(k)];
    for (unsigned k = ~within & all & 63; k != 0; k &= k - 1) low &= ~kHolds[std::countr_zero(k)];
    for (unsigned w = 0; w < words_; ++w) {
      const bool fits = (in >> 6 & ~w) == 0 && (w & ~(within >> 6)) == 0;
      bits_[w] = fits ? low : 0;
    }
  }

  // Bit x is set where keyword set x holds keyword k, for k < 6; keywords 6 and 7 pick the word.
  static constexpr std::array<std::uint64_t, 6> kHolds = {0xAAAAAAAAAAAAAAAA, 0xCCCCCCCCCCCCCCCC,
                                                          0xF0F0F0F0F0F0F0F0, 0xFF00FF00FF00FF00,
                                                          0xFFFF0000FFFF0000, 0xFFFFFFFF00000000};

  unsigned words_;  // in use: one for K <= 6
  std::array<std::uint64_t, 4> bits_;
};

}  // namespace liveplan
