#include "core/store_index.h"

#include <algorithm>
#include <bit>

namespace core {

namespace {

// The links being renumbered: one store's at a time, in a program of one thread.
std::vector<std::uint32_t>& renumbered() {
  static std::vector<std::uint32_t> links;
  return links;
}

// Links for exactly `capacity` slots: a vector grown by resize would keep up to twice that.
void fitLinks(std::vector<std::uint32_t>& next, std::size_t capacity) {
  if (next.capacity() != capacity) {
    std::vector<std::uint32_t>(capacity).swap(next);
  } else {
    next.resize(capacity);
  }
}

// The fewest ticks a ring spans: most windows fit, and a store of 64 entries or more can spare
// the bytes.
constexpr std::uint32_t kMinRing = 16;

}  // namespace

void StoreIndex::reset(std::size_t capacity, int keyCount, std::uint32_t chained) {
  slots_ = static_cast<std::uint32_t>(capacity);
  chained_ = chained;
  charge_.resize(static_cast<std::size_t>(std::popcount(chained)) * capacity *
                     sizeof(std::uint32_t) +
                 ring_.size() * sizeof(std::uint32_t));
  keys_.resize(static_cast<std::size_t>(keyCount));
  for (int k = 0; k < keyCount; ++k) {
    KeyChains& c = keys_[static_cast<std::size_t>(k)];
    if (chains(k)) {
      c.clear();
      fitLinks(c.next, capacity);
    } else {
      c = {};
    }
  }
}

void StoreIndex::release() {
  charge_.resize(0);
  keys_ = {};
  ring_ = {};
  ringMask_ = 0;
  slots_ = 0;
}

void StoreIndex::addKey() { keys_.emplace_back(); }

void StoreIndex::renumber(const std::uint32_t* to, std::size_t capacity) {
  slots_ = static_cast<std::uint32_t>(capacity);
  charge_.resize(static_cast<std::size_t>(std::popcount(chained_)) * capacity *
                     sizeof(std::uint32_t) +
                 ring_.size() * sizeof(std::uint32_t));
  std::vector<std::uint32_t>& links = renumbered();
  links.resize(capacity);
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (!chains(static_cast<int>(k))) continue;
    KeyChains& c = keys_[k];
    // Each chain in its order, which the move kept: no value is looked up again.
    std::uint32_t held = 0;
    for (Cell& cell : c.cells) {
      if (!cell.used) continue;
      std::uint32_t last = kNone;
      for (std::uint32_t s = cell.head; s != kNone; s = c.next[s]) {
        const std::uint32_t n = to[s];
        if (n == kNone) continue;
        if (last == kNone) {
          cell.head = n;
        } else {
          links[last] = n;
        }
        last = n;
      }
      if (last == kNone) {
        cell.head = kNone;
      } else {
        links[last] = kNone;
        ++held;
      }
      cell.tail = last;
    }
    // Values no longer held would keep their cells for the store's life.
    if (c.used > 2 * held + 8) c.dropEmpty();
    fitLinks(c.next, capacity);
    std::copy_n(links.begin(), capacity, c.next.begin());
  }
  releaseIfLarge(links);
}

void StoreIndex::resetExpiry(Tick dead, Tick latest) {
  latest_ = std::max(latest, dead);
  const auto ticks = std::bit_ceil(std::max<std::uint32_t>(latest_ - dead, kMinRing));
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

void StoreIndex::fitRing(Tick dead, std::uint32_t ticks) {
  std::vector<std::uint32_t> ring(ticks, 0);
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
  for (std::uint32_t d = 1; d <= ringMask_ + 1; ++d) {
    if (ring_[(dead + d) & ringMask_] != 0) return static_cast<Tick>(dead + d);
  }
  return kNoTick;
}

void StoreIndex::KeyChains::clear() {
  std::fill(cells.begin(), cells.end(), Cell{kNone, kNone, 0, false});
  used = 0;
}

void StoreIndex::KeyChains::dropEmpty() {
  std::vector<Cell> old;
  old.swap(cells);
  used = 0;
  for (const Cell& c : old) {
    if (c.used && c.head != kNone) findOrAdd(c.value) = c;
  }
}

StoreIndex::Cell& StoreIndex::KeyChains::findOrAdd(std::uint16_t value) {
  if (2 * (used + 1) > cells.size()) {
    std::vector<Cell> old(std::max<std::size_t>(8, 2 * cells.size()), Cell{kNone, kNone, 0, false});
    old.swap(cells);
    for (const Cell& c : old) {
      if (!c.used) continue;
      std::size_t i = home(c.value);
      while (cells[i].used) i = (i + 1) & (cells.size() - 1);
      cells[i] = c;
    }
  }
  std::size_t i = home(value);
  for (; cells[i].used; i = (i + 1) & (cells.size() - 1)) {
    if (cells[i].value == value) return cells[i];
  }
  ++used;
  cells[i] = {kNone, kNone, value, true};
  return cells[i];
}

void StoreIndex::linkKey(int k, std::uint32_t slot, std::uint16_t value) {
  KeyChains& chains = keys_[static_cast<std::size_t>(k)];
  Cell& cell = chains.findOrAdd(value);
  chains.next[slot] = kNone;
  if (cell.head == kNone) {
    cell.head = slot;
  } else {
    chains.next[cell.tail] = slot;
  }
  cell.tail = slot;
}

void StoreIndex::unlinkOldest(int k, std::uint32_t slot, std::uint16_t value) {
  KeyChains& chains = keys_[static_cast<std::size_t>(k)];
  Cell& cell = *const_cast<Cell*>(chains.find(value));
  cell.head = chains.next[slot];
  if (cell.head == kNone) cell.tail = kNone;
}

}  // namespace core
