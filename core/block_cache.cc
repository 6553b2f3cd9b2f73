#include "core/block_cache.h"

#include <bit>
#include <new>

namespace core {

namespace {

constexpr std::size_t kLinearStep = 16;     // malloc's own step
constexpr std::size_t kLinearClasses = 16;  // up to 256 bytes
constexpr int kLinearEndLog = 8;

}  // namespace

SizeClass sizeClassFor(std::size_t bytes) {
  if (bytes <= kLinearStep * kLinearClasses) {
    const std::size_t i = bytes <= kLinearStep ? 1 : (bytes + kLinearStep - 1) / kLinearStep;
    return {static_cast<std::uint8_t>(i), i * kLinearStep};
  }
  // Between 2^e and 2^(e+1): steps of 2^(e-3), eighths of the doubling.
  const int e = std::bit_width(bytes - 1) - 1;
  const int shift = e - 3;
  const std::size_t m = (bytes + (std::size_t{1} << shift) - 1) >> shift;  // 9 to 16
  const std::size_t i = kLinearClasses + 8 * static_cast<std::size_t>(e - kLinearEndLog) + m - 8;
  if (i > 255) return {0, bytes};
  return {static_cast<std::uint8_t>(i), m << shift};
}

std::size_t sizeClassBytes(std::uint8_t index) {
  if (index <= kLinearClasses) return index * kLinearStep;
  const std::size_t past = index - kLinearClasses - 1;  // 0: the first class above 1 KiB
  const int shift = kLinearEndLog - 3 + static_cast<int>(past / 8);
  return (9 + past % 8) << shift;
}

void* BlockCache::take(SizeClass c) {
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

void BlockCache::give(void* p, SizeClass c, std::size_t limit) {
  if (c.index == 0 || c.index >= kClasses || kept_ + c.bytes > limit) {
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
