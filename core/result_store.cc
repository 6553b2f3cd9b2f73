#include "core/result_store.h"

#include <algorithm>

namespace core {

int ResultStore::addKey(int pos, int column, int maxKeys) {
  for (int k = 0; k < keyCount_; ++k) {
    if (keyPositions_[k] == pos && keyColumns_[k] == column) return k;
  }
  if (keyCount() >= std::min(maxKeys, kMaxKeys)) return -1;
  keyPositions_[keyCount_] = pos;
  keyColumns_[keyCount_] = static_cast<std::uint8_t>(column);
  ++keyCount_;
  if (keyCapacity_ < headers_.size()) keyCapacity_ = headers_.size();
  keys_.resize(static_cast<std::size_t>(keyCount_) * keyCapacity_);
  // Entries already stored get the new key too, and their bytes grow with it.
  if constexpr (kCounting) {
    countStored(0, static_cast<std::int64_t>(size() * sizeof(std::uint16_t)));
  }
  std::uint16_t* values = keys_.data() + static_cast<std::size_t>(keyCount_ - 1) * keyCapacity_;
  const std::size_t w = static_cast<std::size_t>(width_);
  std::uint64_t bits = 0;
  for (std::size_t i = begin_; i < headers_.size(); ++i) {
    values[i] = tuples_[i * w + static_cast<std::size_t>(pos)]->columns[column];
    bits |= keyBit(values[i]);
  }
  keyBits_[static_cast<std::size_t>(keyCount_ - 1)] = bits;
  return keyCount() - 1;
}

PartialResult ResultStore::finishAppend(Tick expiry) {
  const std::size_t i = headers_.size() - 1;
  const Tuple* const* tuples = tuples_.data() + i * static_cast<std::size_t>(width_);
  if (keyCount_ > 0) {
    if (i == keyCapacity_) growKeys();
    for (std::size_t k = 0; k < static_cast<std::size_t>(keyCount_); ++k) {
      const std::uint16_t value = tuples[keyPositions_[k]]->columns[keyColumns_[k]];
      keys_[k * keyCapacity_ + i] = value;
      keyBits_[k] |= keyBit(value);
    }
  }
  minExpiry_ = std::min(minExpiry_, expiry);
  countStored(1, bytesPerEntry());
  return entry(size() - 1);
}

void ResultStore::growKeys() {
  const std::size_t capacity = std::max<std::size_t>(16, 2 * keyCapacity_);
  const std::size_t keyCount = static_cast<std::size_t>(keyCount_);
  std::vector<std::uint16_t> grown(keyCount * capacity);
  for (std::size_t k = 0; k < keyCount; ++k) {
    std::copy_n(keys_.begin() + static_cast<std::ptrdiff_t>(k * keyCapacity_), keyCapacity_,
                grown.begin() + static_cast<std::ptrdiff_t>(k * capacity));
  }
  keys_.swap(grown);
  keyCapacity_ = capacity;
}

PartialResult ResultStore::append(const PartialResult& r) {
  headers_.push_back({r.expiry, r.newest});
  tuples_.insert(tuples_.end(), r.tuples, r.tuples + width_);
  return finishAppend(r.expiry);
}

PartialResult ResultStore::appendExtended(const PartialResult& r, const Tuple* t, int windowTicks) {
  const Tick expiry = extendedExpiry(r, t, windowTicks);
  headers_.push_back({expiry, extendedNewest(r, t)});
  const std::size_t at = tuples_.size();
  tuples_.resize(at + static_cast<std::size_t>(r.length) + 1);
  std::copy_n(r.tuples, r.length, tuples_.begin() + static_cast<std::ptrdiff_t>(at));
  tuples_.back() = t;
  return finishAppend(expiry);
}

void ResultStore::moveEntries(std::size_t from, std::size_t count, std::size_t to) {
  // Ranges may overlap (to < from); std::copy moves forward, which is safe then.
  std::copy_n(headers_.begin() + static_cast<std::ptrdiff_t>(from), count,
              headers_.begin() + static_cast<std::ptrdiff_t>(to));
  const std::size_t w = static_cast<std::size_t>(width_);
  std::copy_n(tuples_.begin() + static_cast<std::ptrdiff_t>(from * w), count * w,
              tuples_.begin() + static_cast<std::ptrdiff_t>(to * w));
  for (std::size_t k = 0; k < static_cast<std::size_t>(keyCount_); ++k) {
    std::uint16_t* column = keys_.data() + k * keyCapacity_;
    std::copy_n(column + from, count, column + to);
  }
}

void ResultStore::noteRemoved(std::size_t n) {
  removedSinceBits_ += n;
  if (removedSinceBits_ < size()) return;
  removedSinceBits_ = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(keyCount_); ++k) {
    const std::uint16_t* column = keys_.data() + k * keyCapacity_;
    std::uint64_t bits = 0;
    for (std::size_t i = begin_; i < headers_.size(); ++i) bits |= keyBit(column[i]);
    keyBits_[k] = bits;
  }
}

void ResultStore::truncate(std::size_t entries) {
  headers_.resize(entries);
  tuples_.resize(entries * static_cast<std::size_t>(width_));
}

bool ResultStore::purgeExpired(Tick now) {
  countPurgeSteps(size());
  if (now < minExpiry_) return false;
  const std::size_t end = headers_.size();
  const std::size_t first = begin_;
  // Expired entries at the front are dropped by moving begin_, without copying the rest.
  while (begin_ < end && headers_[begin_].expiry <= now) ++begin_;
  std::size_t i = begin_;
  Tick minExpiry = kNoTick;
  for (; i < end && headers_[i].expiry > now; ++i) {
    minExpiry = std::min(minExpiry, headers_[i].expiry);
  }
  std::size_t kept = i;
  if (i < end) {
    // Entries further on expired too: close the gaps run by run, keeping the order.
    for (++i; i < end;) {
      const std::size_t run = i;
      for (; i < end && headers_[i].expiry > now; ++i) {
        minExpiry = std::min(minExpiry, headers_[i].expiry);
      }
      if (i > run) moveEntries(run, i - run, kept);
      kept += i - run;
      ++i;  // past the expired entry that ended the run
    }
    truncate(kept);
  }
  const std::size_t removed = (end - first) - (kept - begin_);
  countRemoved(removed);
  minExpiry_ = minExpiry;
  reclaimFront();
  noteRemoved(removed);
  return removed != 0;
}

void ResultStore::removeOldest() {
  countRemoved(1);
  ++begin_;
  reclaimFront();
  noteRemoved(1);
}

void ResultStore::reclaimFront() {
  if (begin_ == headers_.size()) {
    clear();
  } else if (begin_ * 2 >= headers_.size()) {
    const std::size_t n = size();
    moveEntries(begin_, n, 0);
    truncate(n);
    begin_ = 0;
  }
}

void ResultStore::clear() {
  countRemoved(size());
  truncate(0);
  begin_ = 0;
  minExpiry_ = kNoTick;
  keyBits_.fill(0);
  removedSinceBits_ = 0;
}

}  // namespace core
