// The probe loops of a join, shared by both programs: a nested loop over the opposite input's
// store in store order, comparing the join column kept inline as a key. A store that indexes
// visits only the entries that hold the probed value (ResultStore::forEachMatch); the steps
// counted are those of the scan either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/partial_result.h"
#include "core/result_store.h"

namespace core {

// Keys a left store may keep for one prober: within the bytes a full-width entry would take
// anyway (8 per missing tuple and a few more).
inline int probeKeyBudget(int Tmax, int leftWidth) {
  // One missing tuple already makes room for all 8; the clamp keeps a huge Tmax from overflowing.
  return std::min((8 * std::min(Tmax - leftWidth, 1) + 12) / 2, ResultStore::kMaxKeys);
}

// A leaf keeps every column as a key, key c being column c: the probes of a leaf read them.
inline void keepEveryColumn(ResultStore& leaf) {
  for (int c = 0; c < 4; ++c) leaf.addKey(0, c, 4);
}

// Where the probes below go over a whole store.
inline constexpr std::size_t kWholeStore = SIZE_MAX;

// Calls found(t) for every tuple t among the first n of a leaf's store, oldest first, that
// joins r at key. A leaf keeps every column as a key: key c is column c.
template <class Found>
void probeLeafFirst(const ResultStore& leaf, std::size_t n, const PartialResult& r,
                    const JoinKey& key, Found&& found) {
  countProbeSteps(std::min(n, leaf.size()));
  const std::uint16_t value = r.tuples[key.pos]->columns[key.leftColumn];
  if ((leaf.keyBits(key.rightColumn) & keyBit(value)) == 0) return;
  // The probed store does not change while results travel up from it.
  leaf.forEachMatch(key.rightColumn, value, n, [&](std::size_t i) {
    const Tuple* t = leaf.firstTupleAt(i);
    if (!r.contains(t)) found(t);
  });
}

// The same over every tuple of the store. Its block is read only once the key bits show that
// a match may be there: a probe that finds nothing then misses on one cache line fewer.
template <class Found>
void probeLeaf(const ResultStore& leaf, const PartialResult& r, const JoinKey& key, Found&& found) {
  probeLeafFirst(leaf, kWholeStore, r, key, found);
}

// Calls found(e) for every entry e among the first n of a left input's store, oldest first,
// that t joins at key. storeKey is the store's key index for key's column, or -1 to read it
// from the tuples.
template <class Found>
void probeLeftFirst(const ResultStore& left, std::size_t n, const Tuple* t, const JoinKey& key,
                    int storeKey, Found&& found) {
  countProbeSteps(std::min(n, left.size()));
  const std::uint16_t value = t->columns[key.rightColumn];
  if (storeKey >= 0) {
    if ((left.keyBits(storeKey) & keyBit(value)) == 0) return;
    // Only an entry as new as t can hold it: the tuples of the others are not read.
    left.forEachMatch(storeKey, value, n, [&](std::size_t i) {
      const PartialResult e = left.entry(i);
      if (e.newest < t->timestamp || !e.contains(t)) found(e);
    });
    return;
  }
  left.forEachEntry(n, [&](std::size_t i) {
    const PartialResult e = left.entry(i);
    if (canExtend(e, t, key.pos, key.leftColumn, key.rightColumn)) found(e);
  });
}

// The same over every entry of the store.
template <class Found>
void probeLeft(const ResultStore& left, const Tuple* t, const JoinKey& key, int storeKey,
               Found&& found) {
  probeLeftFirst(left, kWholeStore, t, key, storeKey, found);
}

// How many entries of a store hold value at key k: the finds of a probe by that key whose
// matches are only counted, where no entry can hold the probing tuple (none holds a tuple of
// its leaf). Neither the entries' tuples nor, without gaps, their headers are read.
inline std::size_t countKeyMatches(const ResultStore& s, int k, std::uint16_t value) {
  countProbeSteps(s.size());
  if ((s.keyBits(k) & keyBit(value)) == 0) return 0;
  return s.countMatches(k, value);
}

}  // namespace core
