// Store blocks kept once freed, by size class, for the next block of the same class. Stores
// grow, shrink and empty every few ticks, with blocks of hundreds of sizes: handed back to
// malloc, a block of more than 1 KiB goes through its sorted bins both ways, which cost a
// store more than the copy of its entries. A block taken from here is the one given last, and
// so still in cache; the blocks kept are listed apart from them, so that taking one reads
// nothing of the others.
//
// A size class is one of malloc's chunks less the chunk's own word: 16-byte steps up to 512
// bytes, then sixteen classes per doubling, so that it rounds a block up by at most a
// sixteenth. The store fills the whole class with entries.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace core {

struct SizeClass {
  std::uint8_t index;  // 0: past every class (7.75 MiB): allocated as asked, never kept
  std::size_t bytes;
};

namespace size_class {

constexpr std::size_t kLinearStep = 16;     // malloc's own step
constexpr std::size_t kLinearClasses = 32;  // up to 512 bytes
constexpr int kLinearEndLog = 9;
constexpr int kStepsLog = 4;  // 16 classes per doubling above
// malloc hands out chunks in steps of 16 bytes, each with one word of its own: classes are
// chunks less that word, so that a class wastes nothing of its chunk.
constexpr std::size_t kChunkWord = sizeof(std::size_t);

}  // namespace size_class

constexpr SizeClass sizeClassFor(std::size_t bytes) {
  using namespace size_class;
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

// REQUIRES: index != 0.
constexpr std::size_t sizeClassBytes(std::uint8_t index) {
  using namespace size_class;
  if (index <= kLinearClasses) return index * kLinearStep - kChunkWord;
  const std::size_t steps = std::size_t{1} << kStepsLog;
  const std::size_t past = index - kLinearClasses - 1;  // 0: the first class above 512 bytes
  const int shift = kLinearEndLog - kStepsLog + static_cast<int>(past / steps);
  return ((steps + 1 + past % steps) << shift) - kChunkWord;
}

class BlockCache {
 public:
  // Classes up to this are kept.
  static constexpr std::size_t kMaxKeptBytes = 1024 * 1024;

  BlockCache() = default;
  ~BlockCache() { clear(); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The blocks kept make up at most this share of the bytes of the blocks taken and not given
  // back (held by stores): a few MiB of a large run, next to nothing of a small one.
  static constexpr std::size_t kKeptShare = 16;

  // A block of class c, the one given last if any.
  void* take(SizeClass c);
  // Keeps p, a block of class c, within kKeptShare; else frees it.
  void give(void* p, SizeClass c);
  // Frees every block kept.
  void clear();
  std::size_t keptBytes() const { return kept_; }

 private:
  // The blocks kept of one class, oldest first; owns them and its array.
  struct Kept {
    void** blocks = nullptr;
    std::uint32_t count = 0;
    std::uint32_t room = 0;
  };
  static constexpr std::size_t kClasses =
      sizeClassFor(kMaxKeptBytes - size_class::kChunkWord).index + std::size_t{1};

  std::array<Kept, kClasses> free_{};
  std::size_t kept_ = 0;
  std::size_t out_ = 0;  // bytes of the blocks taken and not given back
};

}  // namespace core
