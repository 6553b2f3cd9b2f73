#include "core/result_store.h"

#include <algorithm>

namespace core {

PartialResult ResultStore::append(const PartialResult& r) {
  headers_.push_back({r.expiry, r.newest});
  tuples_.insert(tuples_.end(), r.tuples, r.tuples + width_);
  minExpiry_ = std::min(minExpiry_, r.expiry);
  countStored(1, bytesPerEntry());
  return entry(size() - 1);
}

PartialResult ResultStore::appendExtended(const PartialResult& r, const Tuple* t,
                                          int windowTicks) {
  const Tick expiry = extendedExpiry(r, t, windowTicks);
  headers_.push_back({expiry, extendedNewest(r, t)});
  tuples_.insert(tuples_.end(), r.tuples, r.tuples + r.length);
  tuples_.push_back(t);
  minExpiry_ = std::min(minExpiry_, expiry);
  countStored(1, bytesPerEntry());
  return entry(size() - 1);
}

bool ResultStore::purgeExpired(Tick now) {
  countPurgeSteps(size());
  if (now < minExpiry_) return false;
  const std::size_t w = static_cast<std::size_t>(width_);
  std::size_t kept = 0;
  Tick minExpiry = kNoTick;
  for (std::size_t i = begin_; i < headers_.size(); ++i) {
    const Header h = headers_[i];
    if (h.expiry <= now) continue;
    minExpiry = std::min(minExpiry, h.expiry);
    if (kept != i) {
      headers_[kept] = h;
      std::copy_n(tuples_.begin() + static_cast<std::ptrdiff_t>(i * w), w,
                  tuples_.begin() + static_cast<std::ptrdiff_t>(kept * w));
    }
    ++kept;
  }
  const std::size_t removedCount = headers_.size() - begin_ - kept;
  countRemoved(removedCount);
  const bool removed = removedCount != 0;
  headers_.resize(kept);
  tuples_.resize(kept * w);
  begin_ = 0;
  minExpiry_ = minExpiry;
  return removed;
}

void ResultStore::removeOldest() {
  countRemoved(1);
  ++begin_;
  if (begin_ == headers_.size()) {
    clear();
  } else if (begin_ >= 64 && begin_ * 2 >= headers_.size()) {
    compactFront();
  }
}

void ResultStore::compactFront() {
  const auto w = static_cast<std::ptrdiff_t>(width_);
  headers_.erase(headers_.begin(), headers_.begin() + static_cast<std::ptrdiff_t>(begin_));
  tuples_.erase(tuples_.begin(), tuples_.begin() + static_cast<std::ptrdiff_t>(begin_) * w);
  begin_ = 0;
}

void ResultStore::clear() {
  countRemoved(size());
  headers_.clear();
  tuples_.clear();
  begin_ = 0;
  minExpiry_ = kNoTick;
}

}  // namespace core
