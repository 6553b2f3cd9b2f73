#include "core/store_index.h"

#include <algorithm>
#include <bit>

namespace core {

namespace {

// Buckets on the ring: one per slot of the store, so that a bucket holds an entry or two, and
// at most as many as a long window needs (longer windows share buckets between ticks).
std::uint32_t ringSize(std::size_t capacity) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(std::bit_ceil(capacity), 64, 4096));
}

}  // namespace

void StoreIndex::reset(std::size_t capacity, int keyCount) {
  const std::uint32_t buckets = ringSize(capacity);
  charge_.resize((static_cast<std::size_t>(keyCount) + 1) * capacity * sizeof(std::uint32_t) +
                 buckets * sizeof(std::uint32_t));
  keys_.resize(static_cast<std::size_t>(keyCount));
  for (KeyChains& chains : keys_) {
    chains.clear();
    chains.next.resize(capacity);
  }
  expiryNext_.resize(capacity);
  ring_.assign(buckets, kNone);
  ringMask_ = buckets - 1;
}

void StoreIndex::release() {
  charge_.resize(0);
  keys_ = {};
  ring_ = {};
  expiryNext_ = {};
  ringMask_ = 0;
}

void StoreIndex::addKey() {
  charge_.grow(expiryNext_.size() * sizeof(std::uint32_t));
  keys_.emplace_back();
  keys_.back().next.resize(expiryNext_.size());
}

void StoreIndex::KeyChains::clear() {
  std::fill(cells.begin(), cells.end(), Cell{kNone, kNone, 0, false});
  used = 0;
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

void StoreIndex::linkExpiry(std::uint32_t slot, Tick expiry) {
  // An entry that expired already must still be found by the next purge.
  if (expiry <= purgedThrough_) purgedThrough_ = static_cast<Tick>(expiry - 1);
  const std::uint32_t b = expiry & ringMask_;
  expiryNext_[slot] = ring_[b];
  ring_[b] = slot;
}

void StoreIndex::unlinkOldest(int k, std::uint32_t slot, std::uint16_t value) {
  KeyChains& chains = keys_[static_cast<std::size_t>(k)];
  Cell& cell = *const_cast<Cell*>(chains.find(value));
  cell.head = chains.next[slot];
  if (cell.head == kNone) cell.tail = kNone;
}

Tick StoreIndex::nextExpiryAfter(Tick now) const {
  const std::uint32_t buckets = ringMask_ + 1;
  for (std::uint32_t d = 1; d <= buckets && !ring_.empty(); ++d) {
    if (ring_[(now + d) & ringMask_] != kNone) return static_cast<Tick>(now + d);
  }
  return kNoTick;
}

}  // namespace core
