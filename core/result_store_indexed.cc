// What a ResultStore does for its index in the indexed build (-DSTREAMKWS_INDEXED=ON). A purge
// moves the store's dead tick: the entries expiring at or before it stay in the block as gaps,
// which the probes skip, until they are as many as the entries left. An indexed store knows how
// many expire from its expiry counts, a scanned one reads the expiry of each.
#include <array>
#include <type_traits>

#include "core/result_store.h"

namespace core {

namespace {

// Blocks smaller than this are scanned as in the default build: their few cache lines cost
// less to read than an index costs to keep. From kIndexedFrom on a block is indexed, and from
// kChainedFrom on when one of its keys is worth chains.
constexpr std::size_t kIndexedFrom = 64;
constexpr std::size_t kChainedFrom = 8;
// A key gets chains once its probes would scan this many entries for every entry appended: a
// link costs about as much to make and to remake as that many steps of a scan.
constexpr std::uint32_t kChainsFrom = 16;
// The choice of keys waits for this many appended and scanned entries.
constexpr std::uint64_t kChooseAfter = 256;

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

std::uint32_t ResultStore::keysWorthChains() {
  std::uint64_t seen = appended_;
  for (int k = 0; k < keyCount_; ++k) seen += keyTable().scanned(static_cast<std::size_t>(k));
  // Only keys the store has: one whose keys were dropped may have fewer now.
  if (seen < kChooseAfter) return index_.chained() & ((1u << keyCount_) - 1);
  std::uint32_t chained = 0;
  for (int k = 0; k < keyCount_; ++k) {
    std::uint32_t& scanned = keyTable().scanned(static_cast<std::size_t>(k));
    if (scanned > std::uint64_t{appended_} * kChainsFrom) chained |= 1u << k;
    scanned = 0;
  }
  appended_ = 0;
  return chained;
}

void ResultStore::indexMoved() {
  const std::uint32_t chained = keysWorthChains();
  if (block_ == nullptr || capacity_ < (chained != 0 ? kChainedFrom : kIndexedFrom)) {
    // A scanned store has no gaps.
    if (holes_ != 0) dropGaps();
    if (indexed_) index_.release();
    indexed_ = false;
    uncounted_ = 0;
    return;
  }
  if (!indexed_ || chained != index_.chained()) return rebuildIndex(chained);
  // The entries moved down from indexBegin_ to slot 0, gaps and all.
  index_.shift(indexBegin_, static_cast<std::uint32_t>(slots()), capacity_);
  indexBegin_ = begin_;
}

void ResultStore::rebuildIndex(std::uint32_t chained) {
  const Header* h = headers();
  Tick latest = 0;
  Tick earliest = kNoTick;
  for (std::uint32_t s = begin_; s < end_; ++s) {
    if (h[s].expiry <= dead_) continue;
    latest = std::max(latest, h[s].expiry);
    earliest = std::min(earliest, h[s].expiry);
  }
  // Without gaps, all before the earliest entry is dead: the ring spans one window.
  if (holes_ == 0 && earliest != kNoTick) {
    dead_ = static_cast<Tick>(earliest - 1);
    minExpiry_ = earliest;
  }
  indexed_ = true;
  index_.reset(capacity_, chained);
  indexBegin_ = begin_;
  index_.resetExpiry(dead_, latest);
  for (int k = 0; k < keyCount_; ++k) {
    if (!index_.chains(k)) continue;
    index_.relink(k, keyRun(k), begin_, end_, [&](std::uint32_t s) { return h[s].expiry > dead_; });
  }
  for (std::uint32_t s = begin_; s < end_; ++s) {
    if (h[s].expiry > dead_) index_.countExpiry(dead_, h[s].expiry);
  }
  uncounted_ = 0;
}

void ResultStore::countAppended() {
  if (uncounted_ == 0) return;
  const Header* h = headers();
  const std::size_t end = end_;
  const std::size_t from = end - uncounted_;
  countIndexSteps(uncounted_);
  Tick earliest = kNoTick;
  Tick latest = 0;
  for (std::size_t s = from; s < end; ++s) {
    earliest = std::min(earliest, h[s].expiry);
    latest = std::max(latest, h[s].expiry);
  }
  if (!index_.spans(dead_, latest)) {
    // Not purged for a while (a lazy join's store): all before its earliest entry is dead.
    dead_ = static_cast<Tick>(std::min(index_.nextExpiry(dead_), earliest) - 1);
  }
  for (std::size_t s = from; s < end; ++s) index_.countExpiry(dead_, h[s].expiry);
  uncounted_ = 0;
}

void ResultStore::indexAppended(std::size_t i, Tick expiry) {
  if (expiry <= dead_) {
    // An entry that is already due (purges out of order): the gaps go, and the dead tick
    // moves below it.
    --end_;
    dropGaps();
    moveEntries(i, 1, end_);
    ++end_;
    dead_ = static_cast<Tick>(expiry - 1);
    if (indexed_) rebuildIndex(index_.chained());
    return;
  }
  ++appended_;
  if (!indexed_) return;
  const auto s = static_cast<std::uint32_t>(i);
  for (int k = 0; k < keyCount_; ++k) {
    if (index_.chains(k)) index_.linkKey(k, s, keyRun(k)[i]);
  }
  // Counted by expiry at the next purge, from the block: the counts lie apart from it, and a
  // store is appended to many times between purges.
  ++uncounted_;
}

void ResultStore::indexKeyAdded(int /*k*/) {
  // Chained, if it pays, once the index is made anew.
}

void ResultStore::indexRemovingOldest() {
  if (!indexed_) return;
  const std::uint32_t s = begin_;
  for (int k = 0; k < keyCount_; ++k) {
    if (index_.chains(k)) index_.unlinkOldest(k, s, keyRun(k)[s]);
  }
  if (uncounted_ == slots()) {
    --uncounted_;
  } else {
    index_.uncountExpiry(headers()[s].expiry);
  }
}

void ResultStore::skipGapsAtFront() {
  const Header* h = headers();
  while (begin_ < end_ && h[begin_].expiry <= dead_) {
    countIndexSteps(1);
    ++begin_;
    --holes_;
  }
  indexBegin_ = begin_;
}

bool ResultStore::purgeIndexed(Tick now) {
  if (countsOnly_) return purgeCounts(now);
  // Nothing expires at or before the dead tick.
  if (now <= dead_) return false;
  dropRetired();
  std::size_t removed = 0;
  if (indexed_) {
    countAppended();
    if (now <= dead_) return false;
    removed = index_.expireThrough(dead_, now);
    dead_ = now;
    minExpiry_ = index_.nextExpiry(dead_);
    if (removed == 0) return false;
    holes_ += removed;
    skipGapsAtFront();
    // Gaps cost the probes a step each: closed once they are as many as the entries left.
    if (holes_ != 0 && holes_ >= size()) closeGapsIndexed();
  } else {
    // A scanned store is read whole anyway: it keeps no gaps, so that its probes read keys only.
    const Header* h = headers();
    const std::size_t slots = this->slots();
    std::size_t s = begin_;
    while (s < end_ && h[s].expiry <= now) ++s;
    countIndexSteps(s - begin_);  // keepLive counts the rest
    begin_ = static_cast<std::uint32_t>(s);
    dead_ = now;
    end_ = static_cast<std::uint32_t>(keepLive(s, s, &minExpiry_));
    removed = slots - this->slots();
    if (removed == 0) return false;
  }
  countRemoved(removed);
  fitAfterRemoval();
  noteRemoved(removed);
  return true;
}

std::size_t ResultStore::keepLive(std::size_t from, std::size_t to, Tick* earliest) {
  Header* h = headers();
  const Tuple** tuples = this->tuples();
  const std::size_t end = end_;
  const Tick dead = dead_;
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
    const std::size_t w = widthConstant() != 0 ? widthConstant() : width_;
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
  withWidth<5>(width_, compact);
  *earliest = first;
  return to;
}

void ResultStore::dropGaps() {
  Tick earliest;
  end_ = static_cast<std::uint32_t>(keepLive(begin_, 0, &earliest));
  begin_ = 0;
  holes_ = 0;
}

void ResultStore::closeGapsIndexed() {
  dropGaps();
  if (!indexed_) return;
  // Made again from the keys in one pass each: following every chain through the moves would
  // load its slots one after another, each far from the last.
  for (int k = 0; k < keyCount_; ++k) {
    if (index_.chains(k)) index_.relink(k, keyRun(k), 0, end_, [](std::uint32_t) { return true; });
  }
  indexBegin_ = 0;
}

void ResultStore::keepCountsOnly(bool countsOnly, bool tuplesRead) {
  tuplesRead_ = tuplesRead;
  if (countsOnly == countsOnly_) return;
  if (!countsOnly) {
    clear();
    countsOnly_ = false;
    return;
  }
  // The entries held become counts: they stay in the store's size and stored figures. Only
  // the counting build reads the counts; elsewhere the store empties, and its owner mirrors
  // that it needs no purge.
  std::vector<Tick>& expiries = countedExpiries();
  expiries.clear();
  if constexpr (kCounting) {
    const Header* h = headers();
    for (std::size_t s = begin_; s < end_; ++s) {
      if (holes_ == 0 || h[s].expiry > dead_) expiries.push_back(h[s].expiry);
    }
  } else {
    minExpiry_ = kNoTick;
  }
  freeBlocks();
  if (indexed_) index_.release();
  indexed_ = false;
  holes_ = 0;
  uncounted_ = 0;
  countsOnly_ = true;
  for (const Tick expiry : expiries) countEntry(expiry);
}

std::vector<Tick>& ResultStore::countedExpiries() {
  static std::vector<Tick> expiries;
  return expiries;
}

std::vector<const Tuple*>& ResultStore::countedResult() {
  static std::vector<const Tuple*> tuples;
  return tuples;
}

PartialResult ResultStore::appendCount(Tick expiry, Tick newest) {
  // Only the counting build's purge steps read the counts: elsewhere the store stays empty and
  // is never purged.
  if constexpr (kCounting) {
    countEntry(expiry);
    minExpiry_ = std::min(minExpiry_, expiry);
    countStored(1, bytesPerEntry());
  }
  return {expiry, newest, width_, tuplesRead_ ? countedResult().data() : nullptr};
}

void ResultStore::countEntry(Tick expiry) {
  if (end_ == 0) {
    // Every count is zero: the ring may start anywhere, so at this entry. Kept from the last
    // time the store held entries, it is made once, not at every fill.
    dead_ = static_cast<Tick>(expiry - 1);
    if (!index_.hasRing()) index_.resetExpiry(dead_, expiry);
  } else if (expiry <= dead_) {
    // Due already (purges out of order): the ring reaches back to it.
    index_.spanFrom(dead_, static_cast<Tick>(expiry - 1));
    dead_ = static_cast<Tick>(expiry - 1);
  }
  index_.countExpiry(dead_, expiry);
  ++end_;
}

bool ResultStore::purgeCounts(Tick now) {
  if (now <= dead_) return false;
  // No index steps: outside the counting build there are no counts to read.
  const std::size_t removed = index_.expireThrough(dead_, now);
  dead_ = now;
  minExpiry_ = index_.nextExpiry(dead_);
  if (removed == 0) return false;
  end_ -= static_cast<std::uint32_t>(removed);
  countRemoved(removed);
  return true;
}

}  // namespace core
