#include "core/result_store.h"

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>
#include <utility>

namespace core {

namespace {

// The smallest block a store gets: a few entries, so stores of one or two results neither
// grow nor shrink as they come and go.
constexpr std::size_t kMinCapacity = 4;

// Entries moved in fewer than this are copied one by one.
constexpr std::size_t kFewEntries = 16;

// The room for n entries and some to come. Small stores double, so that they reach their size
// in a few steps; larger ones, which make up the memory of a run, add half, so that a block is
// mostly entries and a store that grows moves its entries a few times only.
std::size_t roomFor(std::size_t n) { return std::max(kMinCapacity, n < 16 ? 2 * n : n + n / 2); }

// Calls f with the width as a constant from 1 to kMax (the loops over an entry's tuples then
// unroll), or with 0 for a wider one.
template <std::size_t kMax, class F>
void withWidth(std::size_t width, F&& f) {
  if constexpr (kMax == 0) {
    f(std::integral_constant<std::size_t, 0>());
  } else if (width == kMax) {
    f(std::integral_constant<std::size_t, kMax>());
  } else {
    withWidth<kMax - 1>(width, f);
  }
}

}  // namespace

int ResultStore::addKey(int pos, int column, int maxKeys) {
  if (pos > kMaxKeyPos) return -1;
  if (keys_ == kNoKeys) makeKeyTable();
  KeyTable& t = keyTable();
  const auto source = static_cast<std::uint8_t>(pos << 2 | column);
  for (int k = 0; k < keyCount_; ++k) {
    if (t.sources[k] == source) return k;
  }
  if (keyCount_ >= std::min(maxKeys, kMaxKeys)) return -1;
  t.sources[keyCount_] = source;
  const std::size_t k = keyCount_;
  if (isEmpty()) {
    t.bits(k) = 0;
    ++keyCount_;
    return keyCount_ - 1;
  }
  // Room for every key this store may get, so that one block at most is kept for views.
  if (keyCount_ == keyRoom_) relayout(roomFor(slots() + 1), kMaxKeys, true);
  ++keyCount_;
  // Entries already stored get the new key too, and their bytes grow with it.
  if constexpr (kCounting) {
    countStored(0, static_cast<std::int64_t>(size() * sizeof(std::uint16_t)));
  }
  std::uint16_t* values = keyRun(keyCount_ - 1);
  const std::size_t w = stride();
  const Tuple** tuples = this->tuples();
  std::uint64_t bits = 0;
  for (std::size_t i = begin_; i < end_; ++i) {
    values[i] = tuples[i * w + static_cast<std::size_t>(pos)]->columns[column];
    bits |= keyBit(values[i]);
  }
  t.bits(k) = bits;
  // Chained, if it pays, once the index is made anew.
  return keyCount_ - 1;
}

void ResultStore::keepKeysOnly() {
  keysOnly_ = true;
  std::vector<const Tuple*>& buffer = run().keyedResult;
  if (buffer.size() < width_) buffer.resize(width_);
}

std::size_t ResultStore::heldBytes() const {
  if (block_ == nullptr) return 0;
  return blockBytesHeld() + (retiredKept_ ? allocatedBytes(*block_->retired) : 0);
}

void ResultStore::freeBlock(Block* b, std::size_t bytes) const {
  // The blocks kept for reuse are not charged: a sixteenth of what stores hold, at most.
  run().blocks.give(b, {b->sizeClass, bytes});
}

void ResultStore::dropRetired() {
  if (!retiredKept_) return;
  retiredKept_ = false;
  Block* old = std::exchange(block_->retired, nullptr);
  freeBlock(old, allocatedBytes(*old));
}

void ResultStore::freeBlocks() {
  if (block_ == nullptr) return;
  // The gaps go with the block: none is left to move down or to skip.
  if (indexed_) state().holes = 0;
  dropRetired();
  const std::size_t bytes = blockBytesHeld();
  releaseMemory(bytes);
  freeBlock(block_, bytes);
  block_ = nullptr;
  begin_ = end_ = capacity_ = 0;
}

void ResultStore::relayout(std::size_t capacity, int keyRoom, bool keepOld) {
  Block* old = block_;
  const std::size_t n = slots();
  const std::size_t w = stride();
  const SizeClass size = sizeClassFor(blockBytes(capacity, keyRoom));
  if (size.index != 0) capacity = (size.bytes - sizeof(Block)) / bytesPerSlot(keyRoom);
  chargeMemory(size.bytes);
  auto* block = static_cast<Block*>(run().blocks.take(size));
  *block = {nullptr, static_cast<std::uint32_t>(capacity), static_cast<std::uint8_t>(keyRoom),
            size.index};
  if (old != nullptr) {
    // The new block's parts, laid out as tuples(), headers() and keyRun() would at `capacity`.
    const Tuple** tuples = reinterpret_cast<const Tuple**>(block + 1);
    Header* headers = reinterpret_cast<Header*>(tuples + capacity * w);
    std::uint16_t* keys = reinterpret_cast<std::uint16_t*>(headers + capacity);
    const std::size_t first = begin_;
    std::copy_n(this->tuples() + first * w, n * w, tuples);
    std::copy_n(this->headers() + first, n, headers);
    for (int k = 0; k < keyCount_; ++k) {
      std::copy_n(keyRun(k) + first, n, keys + static_cast<std::size_t>(k) * capacity);
    }
    dropRetired();
    // A retired block, gone at the next change, is not charged.
    const std::size_t oldBytes = blockBytesHeld();
    releaseMemory(oldBytes);
    if (keepOld) {
      block->retired = old;
      retiredKept_ = true;
    } else {
      freeBlock(old, oldBytes);
    }
  }
  block_ = block;
  begin_ = 0;
  end_ = static_cast<std::uint32_t>(n);
  capacity_ = static_cast<std::uint32_t>(capacity);
  keyRoom_ = static_cast<std::uint8_t>(keyRoom);
  sizeClass_ = size.index;
  indexMoved();
}

std::size_t ResultStore::slotForAppend() {
  if (block_ == nullptr) {
    relayout(kMinCapacity, keyRoomAtStart_ ? kMaxKeys : keyCount_, false);
  } else {
    dropRetired();
    if (end_ == capacity_ && 4 * holes() >= slots()) closeGaps();
    if (end_ == capacity_) {
      const std::size_t n = slots();
      const std::size_t room = roomFor(n + 1);
      if (room <= capacity_) {
        // Entries removed at the front leave room enough: close it up.
        moveEntries(begin_, n, 0);
        begin_ = 0;
        end_ = static_cast<std::uint32_t>(n);
        indexMoved();
      } else {
        relayout(room, keyCount_, false);
      }
    }
  }
  return end_;
}

PartialResult ResultStore::finishAppend(Tick expiry, Tick newest, const Tuple* const* tuples) {
  const std::size_t i = end_;
  if (keyCount_ > 0) {
    KeyTable& t = keyTable();
    for (int k = 0; k < keyCount_; ++k) {
      const std::uint8_t source = t.sources[k];
      const std::uint16_t value = tuples[source >> 2]->columns[source & 3];
      keyRun(k)[i] = value;
      t.bits(static_cast<std::size_t>(k)) |= keyBit(value);
    }
  }
  ++end_;
  if (tracked_) indexAppended(i, expiry);
  minExpiry_ = std::min(minExpiry_, expiry);
  countStored(1, bytesPerEntry());
  return {expiry, newest, width_, tuples};
}

PartialResult ResultStore::append(const PartialResult& r) {
  if (countsOnly_) {
    if (tuplesRead_) countedResult().assign(r.tuples, r.tuples + width_);
    return appendCount(r.expiry, r.newest);
  }
  const std::size_t i = slotForAppend();
  headers()[i] = {r.expiry, r.newest};
  const Tuple** slot = resultSlot(i);
  std::copy_n(r.tuples, width_, slot);
  return finishAppend(r.expiry, r.newest, slot);
}

PartialResult ResultStore::appendExtended(const PartialResult& r, const Tuple* t, int windowTicks) {
  if (countsOnly_) {
    if (tuplesRead_) {
      std::vector<const Tuple*>& result = countedResult();
      result.assign(r.tuples, r.tuples + r.length);
      result.push_back(t);
    }
    return appendCount(extendedExpiry(r, t, windowTicks), extendedNewest(r, t));
  }
  const std::size_t i = slotForAppend();
  const Tick expiry = extendedExpiry(r, t, windowTicks);
  const Tick newest = extendedNewest(r, t);
  headers()[i] = {expiry, newest};
  const Tuple** slot = resultSlot(i);
  for (int p = 0; p < r.length; ++p) slot[p] = r.tuples[p];
  slot[r.length] = t;
  return finishAppend(expiry, newest, slot);
}

void ResultStore::moveEntries(std::size_t from, std::size_t count, std::size_t to) {
  // Ranges may overlap (to < from); both ways below move forward, which is safe then.
  const std::size_t w = stride();
  if (count < kFewEntries) {
    // Entry by entry: a purge closes up runs of a few entries each, for which a call to
    // memmove per part costs more than the copy.
    Header* h = headers();
    const Tuple** t = tuples();
    std::uint16_t* keys = keyRun(0);
    for (std::size_t j = 0; j < count; ++j) {
      h[to + j] = h[from + j];
      for (std::size_t p = 0; p < w; ++p) t[(to + j) * w + p] = t[(from + j) * w + p];
      for (std::size_t k = 0; k < keyCount_; ++k) {
        keys[k * capacity_ + to + j] = keys[k * capacity_ + from + j];
      }
    }
    return;
  }
  std::copy_n(tuples() + from * w, count * w, tuples() + to * w);
  std::copy_n(headers() + from, count, headers() + to);
  for (int k = 0; k < keyCount_; ++k) std::copy_n(keyRun(k) + from, count, keyRun(k) + to);
}

void ResultStore::noteRemoved(std::size_t n) {
  if (block_ == nullptr || keyCount_ == 0) return;
  KeyTable& t = keyTable();
  t.removedSinceBits += static_cast<std::uint32_t>(n);
  if (t.removedSinceBits < size()) return;
  t.removedSinceBits = 0;
  for (int k = 0; k < keyCount_; ++k) {
    const std::uint16_t* run = keyRun(k);
    std::uint64_t bits = 0;
    for (std::size_t i = begin_; i < end_; ++i) bits |= keyBit(run[i]);
    t.bits(static_cast<std::size_t>(k)) = bits;
  }
}

std::size_t ResultStore::keepLive(std::size_t from, std::size_t to, Tick dead, Tick* earliest) {
  Header* h = headers();
  const Tuple** tuples = this->tuples();
  const std::size_t end = end_;
  std::array<std::uint16_t*, kMaxKeys> runs;
  const int keyCount = keyCount_;
  for (int k = 0; k < keyCount; ++k) runs[static_cast<std::size_t>(k)] = keyRun(k);
  countIndexSteps(end - from);
  Tick first = kNoTick;
  // Entries before the first gap stay where they are.
  if (from == to) {
    for (; from < end && h[from].expiry > dead; ++from) {
      first = std::min(first, h[from].expiry);
    }
    to = from;
  }
  // Every entry is copied down and only a live one moves the write position on: gaps fall at
  // random, so a branch on each entry would miss at about every other gap.
  auto compact = [&](auto widthConstant) {
    const std::size_t w = widthConstant() != 0 ? widthConstant() : stride();
    for (std::size_t s = from; s < end; ++s) {
      __builtin_prefetch(tuples + std::min(s + 16, end) * w);
      const Header e = h[s];
      const bool live = e.expiry > dead;
      first = std::min(first, live ? e.expiry : kNoTick);
      h[to] = e;
      for (std::size_t p = 0; p < w; ++p) tuples[to * w + p] = tuples[s * w + p];
      for (std::size_t k = 0; k < static_cast<std::size_t>(keyCount); ++k) runs[k][to] = runs[k][s];
      to += live ? 1 : 0;
    }
  };
  withWidth<5>(stride(), compact);
  *earliest = first;
  return to;
}

bool ResultStore::purgeExpired(Tick now) {
  countPurgeSteps(size());
  if (now < minExpiry_) return false;
  if (countsOnly_) return purgeCounts(now);
  // What a scan reads, for the choice of counts by expiry.
  if (tracked_) {
    std::uint32_t& purged = state().purged;
    purged = std::min(purged, 0x7FFFFFFFu) + static_cast<std::uint32_t>(size());
  }
  if (indexed_) return purgeIndexed(now);
  dropRetired();
  const Header* headers = this->headers();
  const std::size_t slots = this->slots();
  // Expired entries at the front are dropped by moving begin, without copying the rest; the
  // rest close up in one pass.
  std::size_t i = begin_;
  while (i < end_ && headers[i].expiry <= now) ++i;
  begin_ = static_cast<std::uint32_t>(i);
  end_ = static_cast<std::uint32_t>(keepLive(i, i, now, &minExpiry_));
  const std::size_t removed = slots - this->slots();
  countRemoved(removed);
  fitAfterRemoval();
  noteRemoved(removed);
  return removed != 0;
}

void ResultStore::removeOldest() {
  dropRetired();
  countRemoved(1);
  if (indexed_) {
    indexRemovingOldest();
    ++begin_;
    skipGapsAtFront();
  } else {
    ++begin_;
  }
  fitAfterRemoval();
  noteRemoved(1);
}

void ResultStore::fitAfterRemoval() {
  const std::size_t n = end_ - begin_;
  if (n == 0) {
    clear();
  } else if (3 * n <= capacity_ && roomFor(n) < capacity_ &&  // else no smaller class
             sizeClassFor(blockBytes(roomFor(n), keyRoom_)).bytes < blockBytesHeld()) {
    relayout(roomFor(n), keyRoom_, false);
  } else if (begin_ * 2 >= end_) {
    moveEntries(begin_, n, 0);
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(n);
    indexMoved();
  }
}

void ResultStore::clear() {
  countRemoved(size());
  if (countsOnly_) {
    end_ = 0;
    minExpiry_ = kNoTick;
    if (tracked_) state().index.release();
    return;
  }
  freeBlocks();
  indexMoved();
  minExpiry_ = kNoTick;
  if (keys_ != kNoKeys) {
    keyTable().clearBits();
    keyTable().removedSinceBits = 0;
  }
}

}  // namespace core
