// The fixed-seed random source and the tuple generator it drives. Same N, K, p and D give the
// same tuples in every run of either program.
#pragma once

#include <cstdint>

#include "core/tuple.h"

namespace core {

// L'Ecuyer's combined multiplicative congruential generator with a Bays-Durham shuffle table.
class RandomSource {
 public:
  // Next value in the open interval (0, 1). The first call runs the 40-step warm-up.
  double draw();
  // a + (b - a) * draw().
  double uniform(double a, double b) { return (b - a) * draw() + a; }

 private:
  std::int32_t seed_ = -1;
  std::int32_t seed2_ = 123456789;
  std::int32_t shuffleTable_[32] = {};
  std::int32_t lastOutput_ = 0;
};

// Fills *slot with the tuple arriving at tick `now`: 4 column draws, then K keyword draws.
void generateTuple(RandomSource& random, Tick now, std::uint16_t domainSize, int keywordCount,
                   double keywordProbability, Tuple* slot);

}  // namespace core
