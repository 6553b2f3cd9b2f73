// Partial results: combinations of joined tuples, one tuple per tuple set of a network prefix,
// with the tick at which the combination expires and the timestamp of its newest tuple.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/tuple.h"

namespace core {

// Expiry and newest of a result before its first tuple is set.
inline constexpr Tick kNoTick = 0xFFFF;

// A borrowed view of `length` tuple pointers, position 0 first. Stored results are viewed in
// place (ResultStore); the one-tuple result of a tick and test fixtures use ResultBuffer.
struct PartialResult {
  Tick expiry = kNoTick;  // smallest timestamp + W over the tuples
  Tick newest = kNoTick;  // largest timestamp over the tuples
  int length = 0;
  const Tuple* const* tuples = nullptr;

  // Same pointer, same tuple: a tuple never stands twice in one result.
  bool contains(const Tuple* t) const {
    return std::find(tuples, tuples + length, t) != tuples + length;
  }
};

// The tick at which a tuple leaves its window. Formed at full width, stored in 16 bits.
inline Tick expiryOf(const Tuple* t, int windowTicks) {
  return static_cast<Tick>(t->timestamp + windowTicks);
}

// Expiry and newest of r extended by t.
inline Tick extendedExpiry(const PartialResult& r, const Tuple* t, int windowTicks) {
  return std::min(r.expiry, expiryOf(t, windowTicks));
}
inline Tick extendedNewest(const PartialResult& r, const Tuple* t) {
  return r.length == 0 ? t->timestamp : std::max(r.newest, t->timestamp);
}

// The join test of a join whose new tuple t must join the tuple at `pos` of r: column
// `leftColumn` of that tuple equals column `rightColumn` of t, and t is not already in r.
// Columns are resolved once per join (JoinGraph::joinColumn), not per probe.
inline bool canExtend(const PartialResult& r, const Tuple* t, int pos, int leftColumn,
                      int rightColumn) {
  return r.tuples[pos]->columns[leftColumn] == t->columns[rightColumn] && !r.contains(t);
}

// Owns room for `capacity` tuples; a PartialResult that can be built up one tuple at a time.
class ResultBuffer {
 public:
  explicit ResultBuffer(int capacity) : tuples_(new const Tuple*[capacity]) {}

  const PartialResult& view() const { return result_; }

  // Makes this the one-tuple result of t.
  void initFromTuple(const Tuple* t, int windowTicks) {
    tuples_[0] = t;
    result_ = {expiryOf(t, windowTicks), t->timestamp, 1, tuples_.get()};
  }
  // Copies src, which must fit.
  void copyFrom(const PartialResult& src) {
    std::copy(src.tuples, src.tuples + src.length, tuples_.get());
    result_ = {src.expiry, src.newest, src.length, tuples_.get()};
  }
  // Appends t. REQUIRES: length < capacity.
  void extend(const Tuple* t, int windowTicks) {
    result_.expiry = extendedExpiry(result_, t, windowTicks);
    result_.newest = extendedNewest(result_, t);
    tuples_[result_.length++] = t;
  }

 private:
  std::unique_ptr<const Tuple*[]> tuples_;
  PartialResult result_{kNoTick, kNoTick, 0, nullptr};
};

}  // namespace core

namespace core {

// The column pair and position a join tests, resolved once when the join is made.
// Four bytes, so that parent links can hold it beside what they point to.
struct JoinKey {
  std::uint16_t pos;         // position in the left result of the tuple the new tuple must join
  std::uint8_t leftColumn;   // column of that tuple
  std::uint8_t rightColumn;  // column of the new tuple

  bool operator==(const JoinKey&) const = default;
};

// Fills *out with r extended by t when t joins r at key.pos and is new to r; r is unchanged.
// Returns whether it did. REQUIRES: out has room for r.length + 1 tuples.
inline bool tryExtend(const PartialResult& r, const Tuple* t, const JoinKey& key, int windowTicks,
                      ResultBuffer* out) {
  if (!canExtend(r, t, key.pos, key.leftColumn, key.rightColumn)) return false;
  out->copyFrom(r);
  out->extend(t, windowTicks);
  return true;
}

}  // namespace core
