#include "core/result_store.h"

#include <algorithm>

namespace core {

int ResultStore::addKey(int pos, int column, int maxKeys) {
  for (int k = 0; k < keyCount_; ++k) {
    if (keyPositions_[k] == pos && keyColumns_[k] == column) return k;
  }
  if (keyCount_ >= std::min(maxKeys, kMaxKeys)) return -1;
  keyPositions_[keyCount_] = pos;
  keyColumns_[keyCount_] = static_cast<std::uint8_t>(column);
  if (isEmpty()) {
    ++keyCount_;
    fitCapacity();
    return keyCount_ - 1;
  }
  // Room for every key this store may get, so that one block at most is kept for views.
  if (keyCount_ == keyRoom()) relayout(std::max<std::size_t>(4, 2 * size()), kMaxKeys, true);
  ++keyCount_;
  // Entries already stored get the new key too, and their bytes grow with it.
  if constexpr (kCounting) {
    countStored(0, static_cast<std::int64_t>(size() * sizeof(std::uint16_t)));
  }
  std::uint16_t* values = keyRun(keyCount_ - 1);
  const std::size_t w = static_cast<std::size_t>(width_);
  const Tuple** tuples = this->tuples();
  std::uint64_t bits = 0;
  for (std::size_t i = begin_; i < end_; ++i) {
    values[i] = tuples[i * w + static_cast<std::size_t>(pos)]->columns[column];
    bits |= keyBit(values[i]);
  }
  keyBits_[static_cast<std::size_t>(keyCount_ - 1)] = bits;
  return keyCount_ - 1;
}

void ResultStore::relayout(std::size_t capacity, int keyRoom, bool keepOld) {
  const std::size_t n = size();
  const std::size_t w = static_cast<std::size_t>(width_);
  const std::size_t bytes = capacity * bytesPerSlot(keyRoom);
  chargeMemory(bytes);
  auto block = std::make_unique_for_overwrite<std::byte[]>(bytes);
  // The new block's parts, laid out as tuples(), headers() and keyRun() would at `capacity`.
  const Tuple** tuples = reinterpret_cast<const Tuple**>(block.get());
  Header* headers = reinterpret_cast<Header*>(tuples + capacity * w);
  std::uint16_t* keys = reinterpret_cast<std::uint16_t*>(headers + capacity);
  if (n > 0) {
    std::copy_n(this->tuples() + begin_ * w, n * w, tuples);
    std::copy_n(this->headers() + begin_, n, headers);
    for (int k = 0; k < keyCount_; ++k) {
      std::copy_n(keyRun(k) + begin_, n, keys + static_cast<std::size_t>(k) * capacity);
    }
  }
  if (keepOld) retired_ = std::move(block_);
  block_ = std::move(block);
  // A retired block, gone at the next change, is not charged.
  releaseMemory(blockBytes_);
  blockBytes_ = bytes;
  capacity_ = capacity;
  begin_ = 0;
  end_ = n;
}

std::size_t ResultStore::slotForAppend() {
  retired_.reset();
  if (end_ == capacity_) {
    const std::size_t n = size();
    const std::size_t wanted = std::max<std::size_t>(4, 2 * n);
    if (wanted <= capacity_) {
      // Half the room or more lies before begin_: close it up instead of growing.
      moveEntries(begin_, n, 0);
      begin_ = 0;
      end_ = n;
    } else {
      relayout(wanted, keyCount_, false);
    }
  }
  return end_;
}

PartialResult ResultStore::finishAppend(Tick expiry) {
  const std::size_t i = end_;
  const Tuple* const* tuples = this->tuples() + i * static_cast<std::size_t>(width_);
  for (int k = 0; k < keyCount_; ++k) {
    const std::uint16_t value = tuples[keyPositions_[k]]->columns[keyColumns_[k]];
    keyRun(k)[i] = value;
    keyBits_[static_cast<std::size_t>(k)] |= keyBit(value);
  }
  ++end_;
  minExpiry_ = std::min(minExpiry_, expiry);
  countStored(1, bytesPerEntry());
  return entry(size() - 1);
}

PartialResult ResultStore::append(const PartialResult& r) {
  const std::size_t i = slotForAppend();
  headers()[i] = {r.expiry, r.newest};
  std::copy_n(r.tuples, width_, tuples() + i * static_cast<std::size_t>(width_));
  return finishAppend(r.expiry);
}

PartialResult ResultStore::appendExtended(const PartialResult& r, const Tuple* t, int windowTicks) {
  const std::size_t i = slotForAppend();
  const Tick expiry = extendedExpiry(r, t, windowTicks);
  headers()[i] = {expiry, extendedNewest(r, t)};
  const Tuple** slot = tuples() + i * static_cast<std::size_t>(width_);
  for (int p = 0; p < r.length; ++p) slot[p] = r.tuples[p];
  slot[r.length] = t;
  return finishAppend(expiry);
}

void ResultStore::moveEntries(std::size_t from, std::size_t count, std::size_t to) {
  // Ranges may overlap (to < from); std::copy moves forward, which is safe then.
  const std::size_t w = static_cast<std::size_t>(width_);
  std::copy_n(tuples() + from * w, count * w, tuples() + to * w);
  std::copy_n(headers() + from, count, headers() + to);
  for (int k = 0; k < keyCount_; ++k) std::copy_n(keyRun(k) + from, count, keyRun(k) + to);
}

void ResultStore::noteRemoved(std::size_t n) {
  removedSinceBits_ += n;
  if (removedSinceBits_ < size()) return;
  removedSinceBits_ = 0;
  for (int k = 0; k < keyCount_; ++k) {
    const std::uint16_t* run = keyRun(k);
    std::uint64_t bits = 0;
    for (std::size_t i = begin_; i < end_; ++i) bits |= keyBit(run[i]);
    keyBits_[static_cast<std::size_t>(k)] = bits;
  }
}

bool ResultStore::purgeExpired(Tick now) {
  countPurgeSteps(size());
  if (now < minExpiry_) return false;
  retired_.reset();
  const Header* headers = this->headers();
  const std::size_t end = end_;
  const std::size_t first = begin_;
  // Expired entries at the front are dropped by moving begin_, without copying the rest.
  while (begin_ < end && headers[begin_].expiry <= now) ++begin_;
  std::size_t i = begin_;
  Tick minExpiry = kNoTick;
  for (; i < end && headers[i].expiry > now; ++i) {
    minExpiry = std::min(minExpiry, headers[i].expiry);
  }
  std::size_t kept = i;
  if (i < end) {
    // Entries further on expired too: close the gaps run by run, keeping the order.
    for (++i; i < end;) {
      const std::size_t run = i;
      for (; i < end && headers[i].expiry > now; ++i) {
        minExpiry = std::min(minExpiry, headers[i].expiry);
      }
      if (i > run) moveEntries(run, i - run, kept);
      kept += i - run;
      ++i;  // past the expired entry that ended the run
    }
    end_ = kept;
  }
  const std::size_t removed = (end - first) - (kept - begin_);
  countRemoved(removed);
  minExpiry_ = minExpiry;
  reclaimFront();
  noteRemoved(removed);
  return removed != 0;
}

void ResultStore::removeOldest() {
  retired_.reset();
  countRemoved(1);
  ++begin_;
  reclaimFront();
  noteRemoved(1);
}

void ResultStore::reclaimFront() {
  if (begin_ == end_) {
    clear();
  } else if (begin_ * 2 >= end_) {
    const std::size_t n = size();
    moveEntries(begin_, n, 0);
    begin_ = 0;
    end_ = n;
  }
}

void ResultStore::clear() {
  countRemoved(size());
  begin_ = end_ = 0;
  retired_.reset();
  minExpiry_ = kNoTick;
  keyBits_.fill(0);
  removedSinceBits_ = 0;
}

}  // namespace core
