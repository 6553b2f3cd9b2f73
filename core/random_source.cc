/*
 * Produces a repeatable number sequence and builds tuples from it. Each draw steps two generators
 * and mixes them through a table kept in RandomSource, so adding, dropping or reordering draws
 * changes all later tuples.
 */
#include "core/random_source.h"

namespace core {
namespace {

constexpr std::int32_t kM1 = 2147483563, kA1 = 40014, kQ1 = 53668, kR1 = 12211;
constexpr std::int32_t kM2 = 2147483399, kA2 = 40692, kQ2 = 52774, kR2 = 3791;
constexpr std::int32_t kTableSize = 32;
constexpr std::int32_t kNdiv = 1 + (kM1 - 1) / kTableSize;
constexpr double kAm = 1.0 / kM1;
constexpr double kRnmx = 1.0 - 1.2e-7;

inline void advance(std::int32_t& s, std::int32_t a, std::int32_t m, std::int32_t q,
                    std::int32_t r) {
  // Computes a * s mod m within 32 bits, relying on m = a * q + r and 0 < s < m.
  std::int32_t k = s / q;
  s = a * (s - k * q) - k * r;
  if (s < 0) s += m;
}

}  // namespace

double RandomSource::draw() {
  if (seed_ <= 0) {
    seed_ = -seed_ < 1 ? 1 : -seed_;
    seed2_ = seed_;
    // The first 8 values are discarded; the other 32 fill the table from the top down.
    for (int j = kTableSize + 7; j >= 0; --j) {
      advance(seed_, kA1, kM1, kQ1, kR1);
      if (j < kTableSize) shuffleTable_[j] = seed_;
    }
    lastOutput_ = shuffleTable_[0];
  }
  advance(seed_, kA1, kM1, kQ1, kR1);
  advance(seed2_, kA2, kM2, kQ2, kR2);
  std::int32_t j = lastOutput_ / kNdiv;
  // The slot must be read before seed_ replaces it.
  lastOutput_ = shuffleTable_[j] - seed2_;
  shuffleTable_[j] = seed_;
  if (lastOutput_ < 1) lastOutput_ += kM1 - 1;
  double t = kAm * lastOutput_;
  return t > kRnmx ? kRnmx : t;
}

void generateTuple(RandomSource& random, Tick now, std::uint16_t domainSize, int keywordCount,
                   double keywordProbability, Tuple* slot) {
  slot->timestamp = now;
  const double d = domainSize;
  for (auto& column : slot->columns) {
    column = static_cast<std::uint16_t>(static_cast<int>(random.uniform(1.0, d)));
  }
  KeywordSet keywords = 0;
  for (int i = 0; i < keywordCount; ++i) {
    // Draws even when the probability is 0, keeping K draws per tuple.
    if (random.uniform(0.0, 1.0) < keywordProbability) keywords |= KeywordSet(1u << i);
  }
  slot->keywords = keywords;
}

}  // namespace core
