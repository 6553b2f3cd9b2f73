// An operator's stored results, oldest first. Entries of one store all have the same width (the
// operator's prefix length) and are kept contiguously in one block: tuple pointers inline in one
// array, the expiry and newest ticks in a parallel one, so probing is a linear scan over plain
// memory, and the few entries of a small store lie in a few neighbouring cache lines.
//
// A store can also keep, per entry, the join-column values its probers test ("keys": the value
// of one column of the tuple at one position). A probe then compares a contiguous array of
// 16-bit values instead of following a tuple pointer per entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/memory_budget.h"
#include "core/partial_result.h"
#include "core/work_counters.h"

namespace core {

// A bit per key value, the value taken modulo 64.
inline std::uint64_t keyBit(std::uint16_t value) { return std::uint64_t{1} << (value & 63); }

class ResultStore {
 public:
  static constexpr int kMaxKeys = 8;

  explicit ResultStore(int width = 1) : width_(width) {}
  ~ResultStore() {
    countRemoved(size());
    releaseMemory(blockBytes_);
  }
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  int width() const { return width_; }
  // Also drops the keys. REQUIRES: the store is empty.
  void setWidth(int width) {
    width_ = width;
    keyCount_ = 0;
    keyBits_.fill(0);
    fitCapacity();
  }

  // Keeps column `column` of the tuple at `pos` of every entry, those already stored included;
  // returns its key index, or -1 when `maxKeys` (at most kMaxKeys) keys are kept already. An
  // existing key is shared. Results viewed in the store stay valid until its next append or
  // removal: a store may get a key while its newest result travels up to new parents.
  int addKey(int pos, int column, int maxKeys);
  // Key k of entries 0, 1, ..., contiguous.
  const std::uint16_t* keys(int k) const { return keyRun(k) + begin_; }

  // The keyBit of every value of key k among the entries, and perhaps of a few values of
  // entries since removed: a probe for a value whose bit is clear finds nothing.
  std::uint64_t keyBits(int k) const { return keyBits_[static_cast<std::size_t>(k)]; }
  // Asks the cache for what a purge reads first, the entries' ticks.
  void prefetchForPurge() const { __builtin_prefetch(headers() + begin_); }
  // Where keyBits(k) is kept, for as long as the store lives.
  const std::uint64_t* keyBitsAt(int k) const { return &keyBits_[static_cast<std::size_t>(k)]; }

  // No entry expires before this tick (kNoTick when empty); a lower bound, exact after a purge.
  Tick earliestExpiry() const { return minExpiry_; }

  std::size_t size() const { return end_ - begin_; }
  bool isEmpty() const { return end_ == begin_; }

  // Entry i, counting from the oldest. Valid until the next change of the store.
  PartialResult entry(std::size_t i) const {
    const Header& h = headers()[begin_ + i];
    return {h.expiry, h.newest, width_, tuplesAt(i)};
  }
  const Tuple* const* tuplesAt(std::size_t i) const {
    return tuples() + (begin_ + i) * static_cast<std::size_t>(width_);
  }
  Tick newestAt(std::size_t i) const { return headers()[begin_ + i].newest; }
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

 private:
  struct Header {
    Tick expiry;
    Tick newest;
  };

  // The block: capacity_ slots of width_ tuple pointers, then capacity_ headers, then keyCount_
  // runs of capacity_ keys (column-major: key k of entry i at [k * capacity_ + i], so one probe
  // scans one run). Entries begin_ to end_ are in use.
  const Tuple** tuples() const { return reinterpret_cast<const Tuple**>(block_.get()); }
  Header* headers() const {
    return reinterpret_cast<Header*>(tuples() + capacity_ * static_cast<std::size_t>(width_));
  }
  std::uint16_t* keyRun(int k) const {
    return reinterpret_cast<std::uint16_t*>(headers() + capacity_) +
           static_cast<std::size_t>(k) * capacity_;
  }
  std::size_t bytesPerSlot(int keyCount) const {
    return static_cast<std::size_t>(width_) * sizeof(const Tuple*) + sizeof(Header) +
           static_cast<std::size_t>(keyCount) * sizeof(std::uint16_t);
  }
  // The capacity the block gives at the present width and keys. REQUIRES: the store is empty.
  void fitCapacity() {
    capacity_ = blockBytes_ / bytesPerSlot(keyCount_);
    begin_ = end_ = 0;
  }
  // Keys the block has room for.
  int keyRoom() const {
    if (capacity_ == 0) return 0;
    return static_cast<int>((blockBytes_ / capacity_ - bytesPerSlot(0)) / sizeof(std::uint16_t));
  }
  // Moves the entries to the front of a new block with room for `capacity` of them and
  // `keyRoom` keys. keepOld: the old block lives on in retired_, for views of its results.
  void relayout(std::size_t capacity, int keyRoom, bool keepOld);
  // Where the entry appended next goes.
  std::size_t slotForAppend();
  // The entry just written at end_: keys and accounting.
  PartialResult finishAppend(Tick expiry);
  // Moves count entries from index from down to index to (to <= from).
  void moveEntries(std::size_t from, std::size_t count, std::size_t to);
  // After n entries were removed: the key bits anew from the rest once as many were removed as
  // are left, so that the scans cost a step or two per removal and key.
  void noteRemoved(std::size_t n);
  // Moves the entries down once those removed at the front make up half the room, so the
  // live entries stay in the first cache lines of their runs.
  void reclaimFront();
  std::int64_t bytesPerEntry() const { return static_cast<std::int64_t>(bytesPerSlot(keyCount_)); }
  void countRemoved(std::size_t n) const {
    if constexpr (kCounting) {
      countStored(-static_cast<std::int64_t>(n), -static_cast<std::int64_t>(n) * bytesPerEntry());
    }
  }

  // What a purge reads first comes first, within one cache line when the store starts one; the
  // key bits a probe that finds nothing reads follow.
  std::size_t begin_ = 0;  // entries before it were removed from the front
  std::size_t end_ = 0;
  std::size_t capacity_ = 0;  // entries the block has room for
  std::unique_ptr<std::byte[]> block_;
  std::unique_ptr<std::byte[]> retired_;  // see addKey
  // A lower bound on the expiry of every entry: no purge can remove anything before it.
  Tick minExpiry_ = kNoTick;
  int width_;
  std::array<std::uint64_t, kMaxKeys> keyBits_{};
  // Key k is column keyColumns_[k] of the tuple at keyPositions_[k]; kept inline, as every
  // append reads them.
  int keyCount_ = 0;
  std::array<int, kMaxKeys> keyPositions_{};
  std::array<std::uint8_t, kMaxKeys> keyColumns_{};
  std::size_t blockBytes_ = 0;
  std::size_t removedSinceBits_ = 0;  // entries removed since the key bits were last made
};

}  // namespace core
