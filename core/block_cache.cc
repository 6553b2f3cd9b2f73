#include "core/block_cache.h"

#include <bit>
#include <new>

namespace core {

namespace {

constexpr std::size_t kLinearStep = 16;     // malloc's own step
constexpr std::size_t kLinearClasses = 32;  // up to 512 bytes
constexpr int kLinearEndLog = 9;
constexpr int kStepsLog = 4;  // 16 classes per doubling above
// malloc hands out chunks in steps of 16 bytes, each with one word of its own: classes are
// chunks less that word, so that a class wastes nothing of its chunk.
constexpr std::size_t kChunkWord = sizeof(std::size_t);

}  // namespace

SizeClass sizeClassFor(std::size_t bytes) {
  const std::size_t chunk = bytes + kChunkWord;
  if (chunk <= kLinearStep * kLinearClasses) {
    const std::size_t i = (chunk + kLinearStep - 1) / kLinearStep;
    return {static_cast<std::uint8_t>(i), i * kLinearStep - kChunkWord};
  }
  // Between 2^e and 2^(e+1): steps of 2^(e-4), sixteenths of the doubling.
  const int e = std::bit_width(chunk - 1) - 1;
  const int shift = e - kStepsLog;
  const std::size_t m = (chunk + (std::size_t{1} << shift) - 1) >> shift;  // 17 to 32
  const std::size_t steps = std::size_t{1} << kStepsLog;
  const std::size_t i =
      kLinearClasses + steps * static_cast<std::size_t>(e - kLinearEndLog) + m - steps;
  if (i > 255) return {0, bytes};
  return {static_cast<std::uint8_t>(i), (m << shift) - kChunkWord};
}

std::size_t sizeClassBytes(std::uint8_t index) {
  if (index <= kLinearClasses) return index * kLinearStep - kChunkWord;
  const std::size_t steps = std::size_t{1} << kStepsLog;
  const std::size_t past = index - kLinearClasses - 1;  // 0: the first class above 512 bytes
  const int shift = kLinearEndLog - kStepsLog + static_cast<int>(past / steps);
  return ((steps + 1 + past % steps) << shift) - kChunkWord;
}

void* BlockCache::take(SizeClass c) {
  out_ += c.bytes;
  if (c.index < kClasses && free_[c.index] != nullptr) {
    FreeBlock* b = free_[c.index];
    free_[c.index] = b->next;
    // The next block of the class is read when it is taken: asked for now, it is there then.
    __builtin_prefetch(b->next);
    kept_ -= c.bytes;
    return b;
  }
  return ::operator new(c.bytes);
}

void BlockCache::give(void* p, SizeClass c) {
  out_ -= c.bytes;
  if (c.index == 0 || c.index >= kClasses || kKeptShare * (kept_ + c.bytes) > out_) {
    ::operator delete(p, c.bytes);
    return;
  }
  free_[c.index] = new (p) FreeBlock{free_[c.index]};
  kept_ += c.bytes;
}

void BlockCache::clear() {
  for (std::size_t i = 1; i < kClasses; ++i) {
    const std::size_t bytes = sizeClassBytes(static_cast<std::uint8_t>(i));
    while (free_[i] != nullptr) {
      FreeBlock* b = free_[i];
      free_[i] = b->next;
      ::operator delete(b, bytes);
    }
  }
  kept_ = 0;
}

}  // namespace core
