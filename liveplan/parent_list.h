// The parent lists of the on-demand operators: each list's links side by side in one array, so
// that a walk reads them in order instead of following a pointer from each to the next. The
// arrays come from a pool of free arrays, since joins and their lists are made and dropped all
// run long.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory_budget.h"
#include "core/partial_result.h"

namespace core {
class ResultStore;
}  // namespace core

namespace liveplan {

class Operator;
class JoinOperator;

// What the walks over a list read of a link, in 24 bytes.
struct ParentLink {
  // What the join's probe compares, so that a probe that cannot find anything is not made:
  // column probeColumn of the tuple at probePos of the child's result, against the key bits of
  // the store probed (ResultStore::keyBits; all set when that store keeps no key).
  const std::uint64_t* probeBits;
  Operator* op;  // not owned; null once the link is removed
  // op's expire may act from this tick on: for a join, the earliest expiry in its store
  // (kept by the join), 0 for any other parent; kNoTick once removed.
  core::Tick expireFrom;
  std::uint16_t probePos;
  std::uint8_t probeColumn;
  bool fromLeft;  // the child is op's left input; set when linked, never changes after
  bool toJoin;    // op is a join, called directly
  // For a join whose probes' matches are only counted (and whose probe through this link tests
  // a key): the key index that probe reads in the probed store, so that the walk makes it
  // without calling the join; -1 for any other link.
  std::int8_t countedKey = -1;

  // A link to op with every other field cleared.
  static ParentLink to(Operator* op) { return {nullptr, op, 0, 0, 0, false, false, -1}; }
  bool isRemoved() const { return op == nullptr; }
  // op as a join; null for any other operator.
  JoinOperator* join() const;
};
static_assert(sizeof(ParentLink) == 24, "a walk reads every link of a list");

// Hands out arrays of links. Small ones, of 2^k links up to kLargestPooled, come from chunks
// that live as long as the pool and are kept for reuse by their size when given back. Larger
// ones, which only lists with many parents reach, are allocated on their own and freed when
// given back, so that an array no longer needed makes room for any other.
class LinkPool {
 public:
  LinkPool() = default;
  LinkPool(const LinkPool&) = delete;
  LinkPool& operator=(const LinkPool&) = delete;

  static constexpr std::uint32_t kLargestPooled = 16;

  // The length of the array to take for n links: a power of two up to kLargestPooled, and above
  // it a multiple of an eighth of the next power of two. An array then holds at most a quarter
  // more than asked, and the lengths freed are few, so that the allocator reuses their room.
  static std::uint32_t lengthFor(std::uint32_t n) {
    const std::uint32_t p = std::bit_ceil(n);
    if (n <= kLargestPooled) return p;
    const std::uint32_t step = p / 8;
    return (n + step - 1) / step * step;
  }

  // REQUIRES: links is lengthFor of some n.
  ParentLink* take(std::uint32_t links) {
    if (links > kLargestPooled) return takeLarge(links);
    std::vector<ParentLink*>& free = free_[sizeClassOf(links)];
    if (free.empty()) grow(sizeClassOf(links));
    ParentLink* a = free.back();
    free.pop_back();
    return a;
  }
  void give(ParentLink* a, std::uint32_t links) {
    if (links > kLargestPooled) {
      giveLarge(a, links);
      return;
    }
    free_[sizeClassOf(links)].push_back(a);
  }

  // Links held by the lists and not removed.
  long live() const { return live_; }
  void noteLive(long delta) { live_ += delta; }

 private:
  static std::size_t sizeClassOf(std::uint32_t links) {
    return static_cast<std::size_t>(std::countr_zero(links));
  }
  void grow(std::size_t sizeClass);
  ParentLink* takeLarge(std::uint32_t links);
  void giveLarge(ParentLink* a, std::uint32_t links);

  // By size class, 2^k links; an array's slot is kept for each array ever made, so giving one
  // back never allocates.
  std::array<std::vector<ParentLink*>, 5> free_;
  long live_ = 0;
  core::MemoryCharge charge_;  // for the chunks, the free arrays' slots and the large arrays
  std::vector<std::unique_ptr<ParentLink[]>> chunks_;
};

// Appended at the end, walked by index from the front. A walk that may change the list reads
// its size and its links afresh after every call: links appended meanwhile are visited, and a
// link removed meanwhile stays in place, marked, until the list is compacted.
class ParentList {
 public:
  ParentList() = default;
  // A large array belongs to its list; a small one to the pool, which may be gone already.
  ~ParentList() {
    if (capacity_ > LinkPool::kLargestPooled) delete[] links_;
  }
  ParentList(const ParentList&) = delete;
  ParentList& operator=(const ParentList&) = delete;

  // No link that is not removed.
  bool isEmpty() const { return live_ == 0; }
  // Links, removed ones included: the bound of a walk.
  std::uint32_t size() const { return size_; }
  ParentLink& operator[](std::uint32_t i) { return links_[i]; }
  const ParentLink& operator[](std::uint32_t i) const { return links_[i]; }

  // A link to op with its other fields cleared. Returns the new link's index.
  std::uint32_t append(Operator* op, LinkPool& pool) { return append(ParentLink::to(op), pool); }
  std::uint32_t append(const ParentLink& value, LinkPool& pool) {
    if (size_ == capacity_) relocate(std::max(size_ + 1, size_ + size_ / 2), pool);
    links_[size_] = value;
    ++live_;
    pool.noteLive(1);
    return size_++;
  }
  // Room for n links in all, so that appends up to n move none.
  void reserve(std::uint32_t n, LinkPool& pool) {
    if (n > capacity_) relocate(n, pool);
  }

  // Marks link i removed; walks pass over it. Indices stay as they were until compact.
  void remove(std::uint32_t i, LinkPool& pool) {
    links_[i].op = nullptr;
    links_[i].expireFrom = core::kNoTick;
    --live_;
    pool.noteLive(-1);
  }

  // Drops every link and gives the array back.
  void clear(LinkPool& pool);

  // Moves the links to a smaller array when they fill a quarter of theirs at most, keeping room
  // for as many again, and gives the array back when there are none: a list that once had many
  // parents holds no more than it needs. Indices stay as they are.
  // REQUIRES: no link is removed (compact first).
  void shrink(LinkPool& pool);

  // The next append moves the links to a larger array.
  bool isFull() const { return size_ == capacity_; }
  // Whether removed links make up more than a third of the list, so that compact should run:
  // any more, and walks pass over more than they visit, and arrays grow for them.
  bool wantsCompaction() const { return 2 * (size_ - live_) > live_; }
  // Squeezes out the removed links, keeping the others' order, and calls moved(link, index)
  // for each link that moves. REQUIRES: no walk over this list is under way.
  template <class Moved>
  void compact(Moved&& moved) {
    std::uint32_t to = 0;
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (links_[i].isRemoved()) continue;
      if (to != i) {
        links_[to] = links_[i];
        moved(links_[to], to);
      }
      ++to;
    }
    size_ = to;
  }

 private:
  // Moves the links to an array with room for n at least, and gives the old one back.
  void relocate(std::uint32_t n, LinkPool& pool);

  ParentLink* links_ = nullptr;  // from the pool; see ~ParentList
  std::uint32_t size_ = 0;
  std::uint32_t live_ = 0;
  // links_'s length: 0 without an array, else LinkPool::lengthFor of some n.
  std::uint32_t capacity_ = 0;
};

}  // namespace liveplan
