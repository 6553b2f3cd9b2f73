// What the walks of both programs over an operator's parent list share.
#pragma once

#include <cstdint>

#include "core/partial_result.h"
#include "core/work_counters.h"

namespace core {

// The key bits of a link whose probe reads no key: every value may match, so the filter lets
// every probe through.
inline constexpr std::uint64_t kAnyKey = ~std::uint64_t{0};

// An expiry walk finds this many due parents, asks for their stores and then for their
// blocks, and only then purges them: the stores lie scattered through memory, and a purge
// reads its store, then its block's header.
inline constexpr std::uint32_t kExpiryBatch = 8;

// Whether an expiry walk calls a parent whose store may expire entries from tick `from` on
// (kNoTick: none): once due, and in the counting build whenever it holds entries, as its purge
// steps count them.
inline bool expiryDue(Tick from, Tick now) { return kCounting ? from != kNoTick : now >= from; }

// Hands r to a join: a result from its left input is probed whole, one from its right input,
// always a leaf, as its one tuple.
template <class Join>
void processAtJoin(Join& join, bool fromLeft, const PartialResult& r) {
  if (fromLeft) {
    join.processLeft(r);
  } else {
    join.processRight(r.tuples[0]);
  }
}

}  // namespace core
