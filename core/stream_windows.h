// The sliding window of every stream: the tuples of the last W ticks, one per tick, in a
// circular array of W slots per stream. Tuples live only here; everything else points at slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/tuple.h"

namespace core {

class StreamWindows {
 public:
  // All N rings sit in one array, stream-major, so streamOf is one subtraction and a division.
  StreamWindows(int streamCount, int windowTicks);
  // What the windows of streamCount streams allocate.
  static std::uint64_t bytesFor(int streamCount, int windowTicks) {
    return static_cast<std::uint64_t>(streamCount) *
           (sizeof(Tuple) * static_cast<std::uint64_t>(windowTicks) + 2 * sizeof(int));
  }

  // Moves stream s's newest position one slot forward and returns that slot, to be filled by
  // the caller (generateTuple).
  Tuple* nextSlot(int s);
  Tuple* oldestTuple(int s) { return &ring_[slotIndex(s, oldestPos_[s])]; }
  void advanceOldest(int s) { oldestPos_[s] = advance(oldestPos_[s]); }

  int streamOf(const Tuple* t) const { return static_cast<int>((t - ring_.get()) / window_); }
  // Position of t within its stream's ring.
  int slotOf(const Tuple* t) const { return static_cast<int>((t - ring_.get()) % window_); }
  int newestPos(int s) const { return newestPos_[s]; }
  const Tuple* slot(int s, int pos) const { return &ring_[slotIndex(s, pos)]; }

 private:
  std::size_t slotIndex(int s, int pos) const {
    return static_cast<std::size_t>(s) * static_cast<std::size_t>(window_) +
           static_cast<std::size_t>(pos);
  }
  int advance(int pos) const { return pos + 1 == window_ ? 0 : pos + 1; }

  std::ptrdiff_t window_;
  std::unique_ptr<Tuple[]> ring_;  // owned; contents undefined until written
  std::vector<int> newestPos_;     // -1 before the stream's first tuple
  std::vector<int> oldestPos_;     // -1 before the stream's first tuple
};

}  // namespace core
