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
#include <cstddef>
#include <cstdint>

namespace core {

struct SizeClass {
  std::uint8_t index;  // 0: past every class (7.75 MiB): allocated as asked, never kept
  std::size_t bytes;
};

SizeClass sizeClassFor(std::size_t bytes);
// REQUIRES: index != 0.
std::size_t sizeClassBytes(std::uint8_t index);

class BlockCache {
 public:
  // Classes up to this are kept.
  static constexpr std::size_t kMaxKeptBytes = 1024 * 1024;

  // Constant-initialised, and its destructor does nothing: stores freed during exit may still
  // give blocks back.
  constexpr BlockCache() = default;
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
  static constexpr std::size_t kClasses = 209;  // index of kMaxKeptBytes, plus one

  std::array<Kept, kClasses> free_{};
  std::size_t kept_ = 0;
  std::size_t out_ = 0;  // bytes of the blocks taken and not given back
};

// The blocks of every store in the process.
inline BlockCache blockCache;

}  // namespace core
