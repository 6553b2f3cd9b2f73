/*
 * Maintains two structures over a store's slot numbers: forward-linked chains of entries with
 * equal key values, and a ring of counts per expiry tick. Chain ends sit in a table indexed by
 * value until a value of 256 or more arrives, then in hash tables. reset must size the chains
 * before anything is linked, and shift renumbers them after the store moves its entries. The dead
 * tick is not kept here: callers pass it in, and the ring's cells have meaning only relative to
 * it.
 */
#include "core/store_index.h"

#include <algorithm>
#include <bit>

namespace core {

namespace {

// The fewest ticks a ring spans: most windows fit, and a store of 64 entries or more can spare
// the bytes.
constexpr std::uint32_t kMinRing = 16;

}  // namespace

void StoreIndex::reset(std::size_t capacity, std::uint32_t chained) {
  const std::size_t before = chainedCount();
  const std::size_t linksBefore = links_ ? before * slots_ : 0;
  // Ends are laid out per chained key, whichever keys those are, so an equal number of keys lets
  // the old allocation be cleared and reused.
  const bool endsKept = before == static_cast<std::size_t>(std::popcount(chained));
  slots_ = static_cast<std::uint32_t>(capacity);
  chained_ = static_cast<std::uint16_t>(chained);
  ordinals_ = 0;
  for (int k = 0; k < 16; ++k) {
    // Each key's rank is the number of chained keys below it: with chained = 0b1010, key 1 gets 0
    // and key 3 gets 1.
    ordinals_ |= std::uint64_t(std::popcount(chained & ((1u << k) - 1))) << (4 * k);
  }
  const std::size_t n = chainedCount();
  charge_.resize(n * capacity * sizeof(std::uint32_t) + ring_.size() * sizeof(std::uint32_t));
  // Links for exactly the slots: a store's block is mostly entries, and so are its links.
  if (n * capacity != linksBefore) {
    // Left uninitialized, since link writes a slot's entry before any chain reaches it.
    links_ = n == 0 ? nullptr : std::make_unique_for_overwrite<std::uint32_t[]>(n * capacity);
  }
  if (tableSize_ != 0) {
    if (!ends_ || !endsKept) ends_ = std::make_unique_for_overwrite<Ends[]>(n * tableSize_);
    std::fill_n(ends_.get(), n * tableSize_, Ends{kNone, kNone});
  } else {
    if (!hashed_ || !endsKept) hashed_ = std::make_unique<Hashed[]>(n);
    for (std::size_t j = 0; j < n; ++j) hashed_[j].clear();
  }
}

// The choice of keys and the table size stay, so a later reset starts in the same mode. With
// links_ null, that reset counts no old links and allocates anew.
void StoreIndex::release() {
  charge_.resize(0);
  links_.reset();
  ends_.reset();
  hashed_.reset();
  ring_ = {};
  ringMask_ = 0;
  slots_ = 0;
}

void StoreIndex::shift(std::uint32_t from, std::uint32_t count, std::size_t capacity) {
  const std::size_t n = chainedCount();
  std::unique_ptr<std::uint32_t[]> moved;
  if (n != 0 && capacity != slots_) {
    moved = std::make_unique_for_overwrite<std::uint32_t[]>(n * capacity);
  }
  // With an unchanged capacity the links are rewritten in place; otherwise they go to the new
  // block.
  std::uint32_t* to = moved ? moved.get() : links_.get();
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t* next = linksOf(j);
    // A chain may still start with gaps the front moved past: their links lead on.
    auto fit = [&](Ends& e) {
      while (e.head != kNone && e.head < from) e.head = next[e.head];
      // Links lead to higher slots, so a head at or above from implies a tail there too, and
      // neither subtraction wraps. With from = 3, the chain 1, 4, 6 becomes 1, 3.
      if (e.head == kNone) {
        e.tail = kNone;
      } else {
        e.head -= from;
        e.tail -= from;
      }
    };
    if (tableSize_ != 0) {
      Ends* ends = ends_.get() + j * tableSize_;
      for (std::uint32_t v = 0; v < tableSize_; ++v) fit(ends[v]);
    } else {
      Hashed& table = hashed_[j];
      std::uint32_t held = 0;
      for (Cell& c : table.cells) {
        if (!c.used) continue;
        fit(c.ends);
        held += c.ends.head != kNone ? 1 : 0;
      }
      // Values no longer held would keep their cells for the store's life.
      if (table.used > 2 * held + 8) table.dropEmpty();
    }
    // Links only lead forward, so the pass may write over what it has read.
    std::uint32_t* out = to + j * capacity;
    // Runs after the ends are fitted, because fit still follows the old links below from.
    for (std::uint32_t s = 0; s < count; ++s) {
      const std::uint32_t l = next[from + s];
      out[s] = l == kNone ? kNone : l - from;
    }
  }
  if (moved) links_ = std::move(moved);
  // Set last: linksOf uses the old slots_ as its stride throughout the loop.
  slots_ = static_cast<std::uint32_t>(capacity);
  charge_.resize(n * capacity * sizeof(std::uint32_t) + ring_.size() * sizeof(std::uint32_t));
}

StoreIndex::Ends& StoreIndex::addEnds(std::size_t j, std::uint16_t value) {
  // Value 40 grows the table to 64 cells per key, while 300 passes size 0 and moves every key to
  // hashing. That switch is permanent, as reset keeps tableSize_.
  if (tableSize_ != 0) growEnds(value < kDirectValues ? std::bit_ceil(value + 1u) : 0);
  if (tableSize_ != 0) return ends_[j * tableSize_ + value];
  return hashed_[j].findOrAdd(value);
}

void StoreIndex::growEnds(std::uint32_t size) {
  const std::size_t n = chainedCount();
  if (size == 0) {
    hashed_ = std::make_unique<Hashed[]>(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::uint32_t v = 0; v < tableSize_; ++v) {
        const Ends& e = ends_[j * tableSize_ + v];
        if (e.head != kNone) hashed_[j].findOrAdd(static_cast<std::uint16_t>(v)) = e;
      }
    }
    ends_.reset();
  } else {
    auto ends = std::make_unique_for_overwrite<Ends[]>(n * size);
    for (std::size_t j = 0; j < n; ++j) {
      // The stride changes, so each key's row moves: from 32 to 64 cells, row j goes from 32 * j
      // to 64 * j.
      std::copy_n(ends_.get() + j * tableSize_, tableSize_, ends.get() + j * size);
      std::fill(ends.get() + j * size + tableSize_, ends.get() + (j + 1) * size,
                Ends{kNone, kNone});
    }
    ends_ = std::move(ends);
  }
  // Updated last, since the copies above index the old table by the old size.
  tableSize_ = static_cast<std::uint16_t>(size);
}

// Old links need no clearing: without a head they are unreachable, and link overwrites them.
void StoreIndex::clearEnds(std::size_t j) {
  if (tableSize_ != 0) {
    std::fill_n(ends_.get() + j * tableSize_, tableSize_, Ends{kNone, kNone});
  } else {
    hashed_[j].clear();
  }
}

// A latest before dead is raised to it, so the difference cannot be negative. Sizes are powers of
// two for masking: dead 100 and latest 140 give 64 ticks.
void StoreIndex::resetExpiry(Tick dead, Tick latest) {
  latest_ = std::max(latest, dead);
  const auto ticks = std::bit_ceil(std::max<std::uint32_t>(latest_ - dead, kMinRing));
  // Swaps the ring's share of the charge and leaves the links' share; ring_ must still have its
  // old size here.
  charge_.resize(charge_.bytes() - ring_.size() * sizeof(std::uint32_t) +
                 ticks * sizeof(std::uint32_t));
  ring_.assign(ticks, 0);
  ringMask_ = ticks - 1;
}

void StoreIndex::growRing(Tick dead, Tick expiry) {
  fitRing(dead, std::bit_ceil(static_cast<std::uint32_t>(expiry - dead)));
}

void StoreIndex::spanFrom(Tick dead, Tick earlier) {
  // fitRing copies the ticks after dead; none after latest_ holds a count, so none lands on
  // the ticks before dead.
  fitRing(dead,
          std::bit_ceil(std::max<std::uint32_t>(std::max(latest_, dead) - earlier, kMinRing)));
}

// Moves each count to its cell under the new mask: from 16 to 32 ticks, tick 115 goes from cell 3
// to cell 19. When shrinking, the caller must ensure that no count lies beyond dead + ticks.
void StoreIndex::fitRing(Tick dead, std::uint32_t ticks) {
  std::vector<std::uint32_t> ring(ticks, 0);
  // Going past the old size would copy the same counts twice; going past the new one would
  // overwrite cells already filled.
  const std::uint32_t span = std::min(ticks, ringMask_ + 1);
  for (std::uint32_t d = 1; d <= span; ++d) {
    const auto t = static_cast<Tick>(dead + d);
    ring[t & (ticks - 1)] = ring_[t & ringMask_];
  }
  charge_.resize(charge_.bytes() - ring_.size() * sizeof(std::uint32_t) +
                 ticks * sizeof(std::uint32_t));
  ring_.swap(ring);
  ringMask_ = ticks - 1;
}

// Sums and zeroes the ticks after dead through now. A shrink is laid out from now, so now must be
// the dead tick in later calls.
std::size_t StoreIndex::expireThrough(Tick dead, Tick now) {
  std::size_t gone = 0;
  const std::uint32_t ticks = std::min<std::uint32_t>(now - dead, ringMask_ + 1);
  for (std::uint32_t d = 1; d <= ticks; ++d) {
    std::uint32_t& count = ring_[(dead + d) & ringMask_];
    gone += count;
    count = 0;
  }
  // Shrunk as soon as it is twice too large: kept larger, so as to grow and shrink less often,
  // the rings of many mid-size stores add up to a share of the peak.
  const auto needed =
      std::bit_ceil(std::max<std::uint32_t>(std::max(latest_, now) - now, kMinRing));
  if (needed < ringMask_ + 1) fitRing(now, needed);
  return gone;
}

Tick StoreIndex::nextExpiry(Tick dead) const {
  // The bound is inclusive because tick dead + ring size is a valid expiry, held in the cell that
  // dead itself maps to.
  for (std::uint32_t d = 1; d <= ringMask_ + 1; ++d) {
    if (ring_[(dead + d) & ringMask_] != 0) return static_cast<Tick>(dead + d);
  }
  return kNoTick;
}

void StoreIndex::Hashed::clear() {
  std::fill(cells.begin(), cells.end(), Cell{{kNone, kNone}, 0, false});
  used = 0;
}

// Starting from no cells, the reinsertion sizes the table to the surviving values. References to
// ends obtained earlier become invalid.
void StoreIndex::Hashed::dropEmpty() {
  std::vector<Cell> old;
  old.swap(cells);
  used = 0;
  for (const Cell& c : old) {
    if (c.used && c.ends.head != kNone) findOrAdd(c.value) = c.ends;
  }
}

StoreIndex::Ends& StoreIndex::Hashed::findOrAdd(std::uint16_t value) {
  // Keeps at least half the cells unused, so probing always meets an unused cell and stops. With 8
  // cells and 4 used, the next call doubles them, even for a value already present.
  if (2 * (used + 1) > cells.size()) {
    std::vector<Cell> old(std::max<std::size_t>(8, 2 * cells.size()),
                          Cell{{kNone, kNone}, 0, false});
    old.swap(cells);
    for (const Cell& c : old) {
      if (!c.used) continue;
      std::size_t i = home(c.value);
      while (cells[i].used) i = (i + 1) & (cells.size() - 1);
      // Values in the old table are distinct, so the first unused cell will do without comparing.
      cells[i] = c;
    }
  }
  std::size_t i = home(value);
  for (; cells[i].used; i = (i + 1) & (cells.size() - 1)) {
    if (cells[i].value == value) return cells[i].ends;
  }
  ++used;
  cells[i] = {{kNone, kNone}, value, true};
  return cells[i].ends;
}

}  // namespace core
