/*
 * Keeps freed blocks on one stack per size class and falls back on the global allocator when a
 * stack is empty or the share is used up. take and give must be passed the same class for a block,
 * or the byte totals drift.
 */
#include "core/block_cache.h"

#include <algorithm>
#include <new>

namespace core {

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
  // out_ no longer includes this block: with 16000 bytes still out, at most 1000 may be kept.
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
  // out_ stays, as blocks still held will come back through give.
  kept_ = 0;
}

}  // namespace core
