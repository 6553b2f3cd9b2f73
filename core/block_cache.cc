#include "core/block_cache.h"

#include <algorithm>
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
  if (c.index < kClasses && free_[c.index].count != 0) {
    Kept& k = free_[c.index];
    kept_ -= c.bytes;
    return k.blocks[--k.count];
  }
  return ::operator new(c.bytes);
}

void BlockCache::give(void* p, SizeClass c) {
  out_ -= c.bytes;
  if (c.index == 0 || c.index >= kClasses || kKeptShare * (kept_ + c.bytes) > out_) {
    ::operator delete(p, c.bytes);
    return;
  }
  Kept& k = free_[c.index];
  if (k.count == k.room) {
    // A few pointers per block kept: not charged, as the blocks are not.
    const std::uint32_t room = std::max<std::uint32_t>(8, 2 * k.room);
    void** blocks = new void*[room];
    std::copy_n(k.blocks, k.count, blocks);
    delete[] k.blocks;
    k.blocks = blocks;
    k.room = room;
  }
  k.blocks[k.count++] = p;
  kept_ += c.bytes;
}

void BlockCache::clear() {
  for (std::size_t i = 1; i < kClasses; ++i) {
    const std::size_t bytes = sizeClassBytes(static_cast<std::uint8_t>(i));
    Kept& k = free_[i];
    for (std::uint32_t j = 0; j < k.count; ++j) ::operator delete(k.blocks[j], bytes);
    delete[] k.blocks;
    k = {};
  }
  kept_ = 0;
}

}  // namespace core
