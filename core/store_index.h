// The indexes of one ResultStore in the indexed build (-DSTREAMKWS_INDEXED=ON), so that a probe
// visits only the entries holding the probed value and a purge only the entries that expire:
// - per key of the store, a chain per key value through the entries holding it, oldest first;
// - buckets of entries by expiry tick on a ring of ticks.
// Entries are named by their slot in the store's block, and chains follow slot order, which is
// store order. An entry removed from the middle of the store stays on its chains, which skip it
// (the store tells which slots are removed), until the store moves its entries and rebuilds the
// index; the oldest entry, removed at the front, leaves its chains at once. A store keeps an
// index only for a block large enough to gain from it (result_store_indexed.cc). The default
// build compiles none of this in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory_budget.h"
#include "core/partial_result.h"
#include "core/work_counters.h"

namespace core {

#ifdef STREAMKWS_INDEXED
inline constexpr bool kIndexed = true;
#else
inline constexpr bool kIndexed = false;
#endif

class StoreIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // Forgets every entry and makes room for slots below `capacity` and for `keyCount` keys.
  // Keeps what was purged: the store's entries all expire after it.
  void reset(std::size_t capacity, int keyCount);
  // Gives the memory back, for a store that holds nothing. Keeps what was purged.
  void release();
  // A further key, with no entry on it yet.
  void addKey();

  // Puts slot on the chain of value of key k. REQUIRES: slot comes after every slot on it.
  void linkKey(int k, std::uint32_t slot, std::uint16_t value);
  void linkExpiry(std::uint32_t slot, Tick expiry);
  // Takes slot, the oldest entry, off the chain of value of key k, which it heads.
  void unlinkOldest(int k, std::uint32_t slot, std::uint16_t value);

  // Calls visit(slot) for every slot below `end` on the chain of value of key k, oldest first.
  template <class Visit>
  void forEach(int k, std::uint16_t value, std::uint32_t end, Visit&& visit) const {
    const KeyChains& chains = keys_[static_cast<std::size_t>(k)];
    const Cell* cell = chains.find(value);
    if (cell == nullptr) return;
    const std::uint32_t* next = chains.next.data();
    for (std::uint32_t s = cell->head; s != kNone && s < end;) {
      const std::uint32_t after = next[s];
      countIndexSteps(1);
      visit(s);
      s = after;
    }
  }

  // Calls remove(slot) for every entry whose expiry is at or before now. expiryOf(slot) is the
  // entry's expiry, or 0 for a slot the store no longer holds. Returns how many were removed.
  template <class ExpiryOf, class Remove>
  std::size_t takeExpired(Tick now, ExpiryOf&& expiryOf, Remove&& remove) {
    if (now <= purgedThrough_ || ring_.empty()) return 0;
    std::size_t removed = 0;
    const std::uint32_t ticks = std::min<std::uint32_t>(now - purgedThrough_, ringMask_ + 1);
    for (std::uint32_t d = 1; d <= ticks; ++d) {
      const std::uint32_t b = (purgedThrough_ + d) & ringMask_;
      if (ring_[b] == kNone) continue;
      std::uint32_t kept = kNone;
      for (std::uint32_t s = ring_[b]; s != kNone;) {
        const std::uint32_t after = expiryNext_[s];
        countIndexSteps(1);
        const Tick expiry = expiryOf(s);
        if (expiry != 0 && expiry <= now) {
          remove(s);
          ++removed;
        } else if (expiry != 0) {
          expiryNext_[s] = kept;
          kept = s;
        }
        s = after;
      }
      ring_[b] = kept;
    }
    purgedThrough_ = now;
    return removed;
  }

  // No entry expires before this tick (kNoTick: none is held): the first bucket in use after
  // now's. Exact while the ring spans the window.
  Tick nextExpiryAfter(Tick now) const;

 private:
  struct Cell {
    std::uint32_t head;
    std::uint32_t tail;
    std::uint16_t value;
    bool used;
  };
  // The chains of one key: a table of chain ends by value (open addressing, at most half full)
  // and the link of every slot.
  struct KeyChains {
    std::vector<Cell> cells;
    std::vector<std::uint32_t> next;
    std::uint32_t used = 0;

    std::size_t home(std::uint16_t value) const {
      return (std::uint32_t{value} * 0x9E3779B1u >> 16) & (cells.size() - 1);
    }
    const Cell* find(std::uint16_t value) const {
      if (cells.empty()) return nullptr;
      for (std::size_t i = home(value);; i = (i + 1) & (cells.size() - 1)) {
        const Cell& c = cells[i];
        if (!c.used) return nullptr;
        if (c.value == value) return &c;
      }
    }
    Cell& findOrAdd(std::uint16_t value);
    void clear();
  };

  // Charged for the links and the ring; the small tables of chain ends are not.
  MemoryCharge charge_;
  std::vector<KeyChains> keys_;
  std::vector<std::uint32_t> ring_;        // per bucket (expiry & ringMask_): first slot
  std::vector<std::uint32_t> expiryNext_;  // per slot: next slot in its bucket
  std::uint32_t ringMask_ = 0;
  Tick purgedThrough_ = 0;  // entries expiring at or before it are gone
};

}  // namespace core
