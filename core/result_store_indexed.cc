// What a ResultStore that may index does to choose, make and keep its index. A purge of an
// indexed store moves its dead tick: the entries expiring at or before it stay in the block as
// gaps, which the probes skip, until they are as many as the entries left; it knows how many
// expire from its expiry counts. A scanned store purges as it would without an index.
#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/result_store.h"

namespace core {

namespace {

// A store tracks what its probes and purges scan from kTrackedFrom entries of room on, and may
// index from there: below it, a probe that reads a few lines of keys costs less than the state
// a tracked probe reads first. A key gets chains once its probes would scan kChainsFrom entries
// for every entry appended: a scan tests sixteen keys in a few instructions, while a link costs
// tens to make, to shift with its entry and to make again when gaps close. The entries get
// counted by expiry once the purges would scan kRingFrom of them for every entry appended (each
// entry costs a few steps to count and to take out as a gap), in blocks from kCountedFrom on.
// Each is kept while its figure stays above the lower one (kChainsKeptFrom, kRingKeptFrom,
// kCountedUntil, also for an index of chains), so that a store whose use swings about a
// threshold does not make and drop its index each time. A store counts by expiry whenever it
// chains.
constexpr std::size_t kTrackedFrom = 64;
constexpr std::uint32_t kChainsFrom = 128;
constexpr std::uint32_t kChainsKeptFrom = 32;
constexpr std::size_t kCountedFrom = 64;
constexpr std::size_t kCountedUntil = 32;
constexpr std::uint32_t kRingFrom = 8;
constexpr std::uint32_t kRingKeptFrom = 2;
// A store that keeps keys alone (keepKeysOnly) has a few bytes per entry for its scans and purges
// to read, a tenth of a full one's or less: it is tracked and counted by expiry from this many
// times the sizes above.
constexpr std::size_t kKeysOnlyScale = 4;
// The choice waits for this many appended and scanned entries, and for appends of at least a
// part of the store (from kChooseAfterAppends to kChooseWithinAppends): the figures are per
// entry appended, and a store purged now and then would otherwise choose by the last purge.
constexpr std::uint64_t kChooseAfter = 256;
constexpr std::uint32_t kChooseAfterAppends = 32;
constexpr std::uint32_t kChooseWithinAppends = 512;

}  // namespace

ResultStore::IndexState& ResultStore::makeState() {
  if (keys_ == kNoKeys) makeKeyTable();
  chargeMemory(sizeof(IndexState));
  IndexState* st = new IndexState;
  keyTable().state = st;
  tracked_ = true;
  return *st;
}

void ResultStore::dropTrackedState() {
  if (indexed_) dropIndex();
  delete std::exchange(keyTable().state, nullptr);
  releaseMemory(sizeof(IndexState));
  tracked_ = false;
}

std::uint32_t ResultStore::chooseIndex(IndexState& st) {
  // Only keys the store has: one whose keys were dropped may have fewer now.
  const std::uint32_t current = st.chained & ((1u << keyCount_) - 1);
  std::uint64_t seen = std::uint64_t{st.appended} + st.purged;
  for (int k = 0; k < keyCount_; ++k) seen += st.scanned[static_cast<std::size_t>(k)];
  const std::uint32_t appends =
      std::clamp(static_cast<std::uint32_t>(size() / 2), kChooseAfterAppends, kChooseWithinAppends);
  if (seen < kChooseAfter || st.appended < appends) return current;
  const std::uint64_t appended = st.appended;
  std::uint32_t chained = 0;
  for (int k = 0; k < keyCount_; ++k) {
    std::uint32_t& scanned = st.scanned[static_cast<std::size_t>(k)];
    const std::uint32_t from = (current >> k & 1) != 0 ? kChainsKeptFrom : kChainsFrom;
    if (scanned > appended * from) chained |= 1u << k;
    scanned = 0;
  }
  st.chained = chained;
  st.ring = st.purged > appended * (st.ring ? kRingKeptFrom : kRingFrom);
  st.appended = 0;
  st.purged = 0;
  return chained;
}

void ResultStore::indexMoved() {
  if (!mayIndex_ || countsOnly_) return;
  const std::size_t scale = keysOnly_ ? kKeysOnlyScale : 1;
  if (block_ == nullptr || capacity_ < scale * (indexed_ ? kCountedUntil : kTrackedFrom)) {
    if (indexed_) dropIndex();
    return;
  }
  IndexState& st = tracked_ ? state() : makeState();
  const std::uint32_t chained = chooseIndex(st);
  const bool pays =
      chained != 0 || (st.ring && capacity_ >= scale * (indexed_ ? kCountedUntil : kCountedFrom));
  if (!pays) {
    if (indexed_) dropIndex();
    return;
  }
  if (!indexed_ || chained != st.index.chained()) return rebuildIndex(chained);
  // The entries moved down from indexBegin to slot 0, gaps and all.
  st.index.shift(st.indexBegin, static_cast<std::uint32_t>(slots()), capacity_);
  st.indexBegin = begin_;
}

void ResultStore::dropIndex() {
  IndexState& st = state();
  if (st.holes != 0) dropGaps();
  st.index.release();
  st.uncounted = 0;
  indexed_ = false;
}

void ResultStore::rebuildIndex(std::uint32_t chained) {
  IndexState& st = state();
  // A scanned store has no gaps: every entry it holds counts.
  if (!indexed_) st.dead = 0;
  const Header* h = headers();
  Tick latest = 0;
  Tick earliest = kNoTick;
  for (std::uint32_t s = begin_; s < end_; ++s) {
    if (h[s].expiry <= st.dead) continue;
    latest = std::max(latest, h[s].expiry);
    earliest = std::min(earliest, h[s].expiry);
  }
  // Without gaps, all before the earliest entry is dead: the ring spans one window.
  if (st.holes == 0 && earliest != kNoTick) {
    st.dead = static_cast<Tick>(earliest - 1);
    minExpiry_ = earliest;
  }
  indexed_ = true;
  st.index.reset(capacity_, chained);
  st.indexBegin = begin_;
  st.index.resetExpiry(st.dead, latest);
  const Tick dead = st.dead;
  for (int k = 0; k < keyCount_; ++k) {
    if (!st.index.chains(k)) continue;
    st.index.relink(k, keyRun(k), begin_, end_,
                    [&](std::uint32_t s) { return h[s].expiry > dead; });
  }
  for (std::uint32_t s = begin_; s < end_; ++s) {
    if (h[s].expiry > dead) st.index.countExpiry(dead, h[s].expiry);
  }
  st.uncounted = 0;
}

void ResultStore::countAppended() {
  IndexState& st = state();
  if (st.uncounted == 0) return;
  const Header* h = headers();
  const std::size_t end = end_;
  const std::size_t from = end - st.uncounted;
  countIndexSteps(st.uncounted);
  Tick earliest = kNoTick;
  Tick latest = 0;
  for (std::size_t s = from; s < end; ++s) {
    earliest = std::min(earliest, h[s].expiry);
    latest = std::max(latest, h[s].expiry);
  }
  if (!st.index.spans(st.dead, latest)) {
    // Not purged for a while (a lazy join's store): all before its earliest entry is dead.
    st.dead = static_cast<Tick>(std::min(st.index.nextExpiry(st.dead), earliest) - 1);
  }
  for (std::size_t s = from; s < end; ++s) st.index.countExpiry(st.dead, h[s].expiry);
  st.uncounted = 0;
}

void ResultStore::indexAppended(std::size_t i, Tick expiry) {
  IndexState& st = state();
  if (!indexed_) {
    // A scanned store's block may not move for a long while (purges that close up gaps leave
    // its front where it is): it chooses as its appends come, too.
    if ((++st.appended & (kChooseAfterAppends - 1)) == 0) indexMoved();
    return;
  }
  if (expiry <= st.dead) {
    // An entry that is already due (purges out of order): the gaps go, and the dead tick
    // moves below it.
    --end_;
    dropGaps();
    moveEntries(i, 1, end_);
    ++end_;
    st.dead = static_cast<Tick>(expiry - 1);
    rebuildIndex(st.index.chained());
    return;
  }
  ++st.appended;
  const auto s = static_cast<std::uint32_t>(i);
  for (int k = 0; k < keyCount_; ++k) {
    if (st.index.chains(k)) st.index.linkKey(k, s, keyRun(k)[i]);
  }
  // Counted by expiry at the next purge, from the block: the counts lie apart from it, and a
  // store is appended to many times between purges.
  ++st.uncounted;
}

void ResultStore::indexRemovingOldest() {
  IndexState& st = state();
  const std::uint32_t s = begin_;
  for (int k = 0; k < keyCount_; ++k) {
    if (st.index.chains(k)) st.index.unlinkOldest(k, s, keyRun(k)[s]);
  }
  if (st.uncounted == slots()) {
    --st.uncounted;
  } else {
    st.index.uncountExpiry(headers()[s].expiry);
  }
}

void ResultStore::skipGapsAtFront() {
  IndexState& st = state();
  const Header* h = headers();
  while (begin_ < end_ && h[begin_].expiry <= st.dead) {
    countIndexSteps(1);
    ++begin_;
    --st.holes;
  }
  st.indexBegin = begin_;
}

bool ResultStore::purgeIndexed(Tick now) {
  IndexState& st = state();
  // Nothing expires at or before the dead tick.
  if (now <= st.dead) return false;
  dropRetired();
  countAppended();
  if (now <= st.dead) return false;
  const std::size_t removed = st.index.expireThrough(st.dead, now);
  st.dead = now;
  minExpiry_ = st.index.nextExpiry(st.dead);
  if (removed == 0) return false;
  st.holes += static_cast<std::uint32_t>(removed);
  skipGapsAtFront();
  // Gaps cost the probes a step each: closed once they are as many as the entries left.
  if (st.holes != 0 && st.holes >= size()) closeGapsIndexed();
  countRemoved(removed);
  fitAfterRemoval();
  noteRemoved(removed);
  return true;
}

void ResultStore::dropGaps() {
  Tick earliest;
  end_ = static_cast<std::uint32_t>(keepLive(begin_, 0, state().dead, &earliest));
  begin_ = 0;
  state().holes = 0;
}

void ResultStore::closeGapsIndexed() {
  dropGaps();
  // Made again from the keys in one pass each: following every chain through the moves would
  // load its slots one after another, each far from the last.
  IndexState& st = state();
  for (int k = 0; k < keyCount_; ++k) {
    if (st.index.chains(k)) {
      st.index.relink(k, keyRun(k), 0, end_, [](std::uint32_t) { return true; });
    }
  }
  st.indexBegin = 0;
}

void ResultStore::switchCountsOnly(bool countsOnly) {
  if (!countsOnly) {
    clear();
    dropState();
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
    const std::size_t holes = this->holes();
    const Tick dead = holes != 0 ? state().dead : 0;
    for (std::size_t s = begin_; s < end_; ++s) {
      if (holes == 0 || h[s].expiry > dead) expiries.push_back(h[s].expiry);
    }
  } else {
    minExpiry_ = kNoTick;
  }
  freeBlocks();
  dropState();
  countsOnly_ = true;
  if constexpr (kCounting) {
    // The counts by expiry live in a state of the store's own, whatever the run's mode.
    makeState();
    end_ = 0;
    for (const Tick expiry : expiries) countEntry(expiry);
  }
}

std::vector<Tick>& ResultStore::countedExpiries() { return run().countedExpiries; }

std::vector<const Tuple*>& ResultStore::countedResult() { return run().countedResult; }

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
  // A store whose keys were dropped (a liveplan join taken again) lost its counts with them.
  IndexState& st = tracked_ ? state() : makeState();
  if (end_ == 0) {
    // Every count is zero: the ring may start anywhere, so at this entry. Kept from the last
    // time the store held entries, it is made once, not at every fill.
    st.dead = static_cast<Tick>(expiry - 1);
    if (!st.index.hasRing()) st.index.resetExpiry(st.dead, expiry);
  } else if (expiry <= st.dead) {
    // Due already (purges out of order): the ring reaches back to it.
    st.index.spanFrom(st.dead, static_cast<Tick>(expiry - 1));
    st.dead = static_cast<Tick>(expiry - 1);
  }
  st.index.countExpiry(st.dead, expiry);
  ++end_;
}

bool ResultStore::purgeCounts(Tick now) {
  IndexState& st = state();
  if (now <= st.dead) return false;
  // No index steps: outside the counting build there are no counts to read.
  const std::size_t removed = st.index.expireThrough(st.dead, now);
  st.dead = now;
  minExpiry_ = st.index.nextExpiry(st.dead);
  if (removed == 0) return false;
  end_ -= static_cast<std::uint32_t>(removed);
  countRemoved(removed);
  return true;
}

}  // namespace core
