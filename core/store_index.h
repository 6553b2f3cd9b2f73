// The indexes of one ResultStore that earned them, so that a probe visits only the entries
// holding the probed value and a purge none:
// - per key worth it, a chain per key value through the entries holding it, oldest first;
// - a count of entries per expiry tick on a ring of ticks: a join result expires with its oldest
//   tuple, so the entries of one store expire on the few ticks of one window.
// Entries are named by their slot in the store's block, and chains follow slot order, which is
// store order. An entry removed from the middle of the store stays on its chains, which skip it
// (the store tells which slots are removed), until the store closes its gaps and the chains are
// made again from its keys, in one pass; entries moved down together shift their chains with
// them. The oldest entry, removed at the front, leaves its chains at once. Which stores
// and keys are worth an index, the store decides (result_store_indexed.cc).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/memory_budget.h"
#include "core/partial_result.h"
#include "core/work_counters.h"

namespace core {

// Bit 2j: keys[j] == value, for j below 16 (the odd bits are clear). A scan of a store without
// chains tests its keys sixteen at a time and branches on the matches only: with few values,
// one key in a few holds the probed one, at random.
inline std::uint32_t matchBits16(const std::uint16_t* keys, std::uint16_t value) {
#ifdef __SSE2__
  const __m128i v = _mm_set1_epi16(static_cast<short>(value));
  const auto lo = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys)), v)));
  const auto hi = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 8)), v)));
  return (hi << 16 | lo) & 0x55555555u;
#else
  std::uint32_t m = 0;
  for (int j = 0; j < 16; ++j) m |= std::uint32_t{keys[j] == value} << (2 * j);
  return m;
#endif
}

// The matches among the bits of matchBits16. Without a popcount instruction in the baseline
// x86-64, std::popcount is a library call.
inline std::size_t matchCount(std::uint32_t m) {
  m = (m & 0x33333333u) + (m >> 2 & 0x33333333u);
  m = (m + (m >> 4)) & 0x0F0F0F0Fu;
  return (m * 0x01010101u) >> 24;
}

class StoreIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // Forgets the chains and makes room for slots below `capacity`, with chains for the keys
  // whose bit is set in `chained`.
  void reset(std::size_t capacity, std::uint32_t chained);
  // Whether key k has chains: probes of the others scan.
  bool chains(int k) const { return (chained_ >> k & 1) != 0; }
  // The keys with chains as bits, also those last chosen when released.
  std::uint32_t chained() const { return chained_; }
  // Gives the memory back, for a store no longer indexed; keeps the choice of keys.
  void release();
  // After the store moved its entries down by `from` slots: the `count` entries from slot
  // `from` on are at slot - from now, those below are gone, and the block has `capacity` slots.
  void shift(std::uint32_t from, std::uint32_t count, std::size_t capacity);
  // The chains of key k anew, through the slots s in [begin, end) where live(s), by run[s].
  template <class Live>
  void relink(int k, const std::uint16_t* run, std::uint32_t begin, std::uint32_t end,
              Live&& live) {
    const std::size_t j = ordinal(k);
    clearEnds(j);
    for (std::uint32_t s = begin; s < end; ++s) {
      if (live(s)) link(j, s, run[s]);
    }
  }

  // Puts slot on the chain of value of key k. REQUIRES: chains(k), slot comes after every slot
  // on it.
  void linkKey(int k, std::uint32_t slot, std::uint16_t value) { link(ordinal(k), slot, value); }
  // Takes slot, the oldest entry, off the chain of value of key k, which it heads.
  void unlinkOldest(int k, std::uint32_t slot, std::uint16_t value) {
    const std::size_t j = ordinal(k);
    Ends& e = *const_cast<Ends*>(find(j, value));
    e.head = linksOf(j)[slot];
    if (e.head == kNone) e.tail = kNone;
  }

  // Calls visit(slot) for every slot below `end` on the chain of value of key k, oldest first.
  template <class Visit>
  void forEach(int k, std::uint16_t value, std::uint32_t end, Visit&& visit) const {
    const std::size_t j = ordinal(k);
    const Ends* e = find(j, value);
    if (e == nullptr) return;
    const std::uint32_t* next = linksOf(j);
    for (std::uint32_t s = e->head; s != kNone && s < end;) {
      const std::uint32_t after = next[s];
      countIndexSteps(1);
      visit(s);
      s = after;
    }
  }

  // Entries are counted by expiry tick. The store's dead tick is the last tick purged: entries
  // expiring at or before it are gone (those it still holds are gaps), and every entry counted
  // expires in (dead, dead + ring size].
  // Forgets the counts: every entry counted next expires in (dead, latest].
  void resetExpiry(Tick dead, Tick latest);
  // Whether the ring holds expiry without growing.
  bool spans(Tick dead, Tick expiry) const {
    return static_cast<std::uint32_t>(expiry - dead) <= ringMask_ + 1;
  }
  // REQUIRES: expiry > dead.
  void countExpiry(Tick dead, Tick expiry) {
    if (!spans(dead, expiry)) growRing(dead, expiry);
    ++ring_[expiry & ringMask_];
    latest_ = std::max(latest_, expiry);
  }
  void uncountExpiry(Tick expiry) { --ring_[expiry & ringMask_]; }
  // Makes the ring span (earlier, latest] for an entry due at or before the dead tick, the
  // counts kept. REQUIRES: earlier < dead.
  void spanFrom(Tick dead, Tick earlier);
  bool hasRing() const { return !ring_.empty(); }
  // How many entries expire in (dead, now]: no longer counted. REQUIRES: now > dead.
  std::size_t expireThrough(Tick dead, Tick now);
  // No entry expires before this tick (kNoTick: none is counted).
  Tick nextExpiry(Tick dead) const;

 private:
  // The oldest and newest slot on a chain (kNone for both when it is empty).
  struct Ends {
    std::uint32_t head;
    std::uint32_t tail;
  };
  // Where the values are large: chain ends of one key in a table by value (open addressing, at
  // most half full).
  struct Cell {
    Ends ends;
    std::uint16_t value;
    bool used;
  };
  struct Hashed {
    std::vector<Cell> cells;
    std::uint32_t used = 0;

    std::size_t home(std::uint16_t value) const {
      return (std::uint32_t{value} * 0x9E3779B1u >> 16) & (cells.size() - 1);
    }
    const Ends* find(std::uint16_t value) const {
      if (cells.empty()) return nullptr;
      for (std::size_t i = home(value);; i = (i + 1) & (cells.size() - 1)) {
        const Cell& c = cells[i];
        if (!c.used) return nullptr;
        if (c.value == value) return &c.ends;
      }
    }
    Ends& findOrAdd(std::uint16_t value);
    void clear();
    // The table without the values whose chains are empty.
    void dropEmpty();
  };

  // Chain ends by value while every value is below this: an append then reads the one cell of
  // its value, without a search. Larger values, kept by few runs, go to tables by hash.
  static constexpr std::uint16_t kDirectValues = 256;
  static constexpr std::uint16_t kMinTable = 32;

  // Key k's rank among the keys with chains.
  std::size_t ordinal(int k) const { return ordinals_ >> (4 * k) & 15; }
  std::uint32_t* linksOf(std::size_t j) const { return links_.get() + j * slots_; }
  const Ends* find(std::size_t j, std::uint16_t value) const {
    if (value < tableSize_) return &ends_[j * tableSize_ + value];
    return tableSize_ == 0 ? hashed_[j].find(value) : nullptr;
  }
  void link(std::size_t j, std::uint32_t slot, std::uint16_t value) {
    Ends& e = value < tableSize_ ? ends_[j * tableSize_ + value] : addEnds(j, value);
    std::uint32_t* next = linksOf(j);
    next[slot] = kNone;
    if (e.head == kNone) {
      e.head = slot;
    } else {
      next[e.tail] = slot;
    }
    e.tail = slot;
  }
  // The ends of value for chained key j where the table by value has no cell for it.
  Ends& addEnds(std::size_t j, std::uint16_t value);
  // Makes the table by value hold values below `size`, or the tables by hash take over.
  void growEnds(std::uint32_t size);
  void clearEnds(std::size_t j);
  std::size_t chainedCount() const { return static_cast<std::size_t>(std::popcount(chained_)); }

  // Makes the ring span (dead, expiry].
  void growRing(Tick dead, Tick expiry);
  // Makes the ring span (dead, latest_] and no more than it must: a store not purged for a
  // while, as a lazy join's, grows its ring, which would keep that size.
  void fitRing(Tick dead, std::uint32_t ticks);

  // Charged for the links and the ring; the small tables of chain ends are not.
  MemoryCharge charge_;
  // The link of every slot, for each chained key in turn (slots_ each).
  std::unique_ptr<std::uint32_t[]> links_;
  // Chain ends by value, tableSize_ for each chained key in turn; none once hashed_ is used.
  std::unique_ptr<Ends[]> ends_;
  std::unique_ptr<Hashed[]> hashed_;  // one per chained key, while tableSize_ is 0
  // Per tick t after the store's dead tick: the entries expiring then, at t & ringMask_.
  std::vector<std::uint32_t> ring_;
  std::uint32_t ringMask_ = 0;
  std::uint32_t slots_ = 0;     // the links' length per key
  std::uint64_t ordinals_ = 0;  // four bits per key: ordinal(k)
  std::uint16_t chained_ = 0;   // bit k: key k has chains
  // Cells per key of the table by value; kept from one reset to the next, as the run's values
  // are. 0: the values outgrew it, and the tables by hash hold the ends.
  std::uint16_t tableSize_ = kMinTable;
  Tick latest_ = 0;  // no entry counted expires after it
};

}  // namespace core
