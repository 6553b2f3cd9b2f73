// An operator's stored results, oldest first. Entries of one store all have the same width (the
// operator's prefix length) and are kept contiguously: tuple pointers inline in one array, the
// expiry and newest ticks in a parallel one, so probing is a linear scan over plain memory.
#pragma once

#include <cstddef>
#include <vector>

#include "core/partial_result.h"
#include "core/work_counters.h"

namespace core {

class ResultStore {
 public:
  explicit ResultStore(int width = 1) : width_(width) {}
  ~ResultStore() { countRemoved(size()); }
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  int width() const { return width_; }
  // REQUIRES: the store is empty.
  void setWidth(int width) { width_ = width; }

  std::size_t size() const { return headers_.size() - begin_; }
  bool isEmpty() const { return headers_.size() == begin_; }

  // Entry i, counting from the oldest. Valid until the next change of the store.
  PartialResult entry(std::size_t i) const {
    const Header& h = headers_[begin_ + i];
    return {h.expiry, h.newest, width_, tuplesAt(i)};
  }
  const Tuple* const* tuplesAt(std::size_t i) const {
    return tuples_.data() + (begin_ + i) * static_cast<std::size_t>(width_);
  }
  Tick newestAt(std::size_t i) const { return headers_[begin_ + i].newest; }
  const Tuple* firstTupleAt(std::size_t i) const { return *tuplesAt(i); }

  // Appends a copy of r (r.length == width) and returns the stored copy.
  PartialResult append(const PartialResult& r);
  // Appends r extended by t (r.length + 1 == width) and returns the stored result.
  PartialResult appendExtended(const PartialResult& r, const Tuple* t, int windowTicks);

  // Removes every entry whose expiry is at or before now, keeping the order of the rest.
  // Returns whether anything was removed.
  bool purgeExpired(Tick now);
  // REQUIRES: !isEmpty().
  void removeOldest();
  void clear();

  // Bytes held by the entries themselves (not spare capacity).
  std::size_t entryBytes() const { return size() * static_cast<std::size_t>(bytesPerEntry()); }

 private:
  struct Header {
    Tick expiry;
    Tick newest;
  };

  void compactFront();
  std::int64_t bytesPerEntry() const {
    return static_cast<std::int64_t>(sizeof(Header) + static_cast<std::size_t>(width_) * sizeof(const Tuple*));
  }
  void countRemoved(std::size_t n) const {
    if constexpr (kCounting) {
      countStored(-static_cast<std::int64_t>(n), -static_cast<std::int64_t>(n) * bytesPerEntry());
    }
  }

  int width_;
  std::size_t begin_ = 0;  // entries before it were removed by removeOldest
  // A lower bound on the expiry of every entry: no purge can remove anything before it.
  Tick minExpiry_ = kNoTick;
  std::vector<Header> headers_;
  std::vector<const Tuple*> tuples_;
};

}  // namespace core
