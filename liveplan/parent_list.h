// The parent lists of the on-demand operators: hand-linked lists whose links come from a free
// list, since joins and their links are made and dropped all run long.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory_budget.h"
#include "core/tuple.h"

namespace liveplan {

class Operator;
class JoinOperator;

// What the walks over a list read of every link comes first, within 24 bytes, so that it lies
// in one cache line for most links.
struct ParentLink {
  ParentLink* next;
  // What the join's probe compares, so that a probe that cannot find anything is not made:
  // column probeColumn of the tuple at probePos of the child's result, against the key bits of
  // the store probed (ResultStore::keyBits; all set when that store keeps no key).
  const std::uint64_t* probeBits;
  std::uint16_t probePos;
  // op's expire may act from this tick on: for a join, the earliest expiry in its store
  // (kept by the join), 0 for any other parent.
  core::Tick expireFrom;
  std::uint8_t probeColumn;
  bool fromLeft;     // the child is op's left input; set when linked, never changes after
  bool toJoin;       // op is a join, called directly
  Operator* op;      // not owned
  ParentLink* prev;  // lets a join leave its right leaf's list without a search

  // A link to op with every other field cleared.
  static ParentLink to(Operator* op) {
    return {nullptr, nullptr, 0, 0, 0, false, false, op, nullptr};
  }
  // op as a join; null for any other operator.
  JoinOperator* join() const;
};

// Hands out links from chunks that live as long as the pool; freed links are kept for reuse.
class LinkPool {
 public:
  LinkPool() = default;
  LinkPool(const LinkPool&) = delete;
  LinkPool& operator=(const LinkPool&) = delete;

  // A link holding `value`.
  ParentLink* take(const ParentLink& value) {
    if (free_ == nullptr) grow();
    ParentLink* l = free_;
    free_ = l->next;
    *l = value;
    ++live_;
    return l;
  }
  void give(ParentLink* l) {
    l->next = free_;
    free_ = l;
    --live_;
  }
  // Links handed out and not given back.
  long live() const { return live_; }

 private:
  void grow();

  ParentLink* free_ = nullptr;
  long live_ = 0;
  core::MemoryCharge charge_;  // for the chunks
  std::vector<std::unique_ptr<ParentLink[]>> chunks_;
};

// Appended at the tail, walked from the head. Walks that may change the list read a link's
// successor only after the call on that link returns.
class ParentList {
 public:
  ParentLink* head = nullptr;
  ParentLink* tail = nullptr;

  bool isEmpty() const { return head == nullptr; }

  // A link to op with its other fields cleared. Returns the new link.
  ParentLink* append(Operator* op, LinkPool& pool) { return append(ParentLink::to(op), pool); }
  // A link holding `value` but for next and prev.
  ParentLink* append(const ParentLink& value, LinkPool& pool) {
    ParentLink* l = pool.take(value);
    l->next = nullptr;
    l->prev = tail;
    if (head == nullptr) {
      head = l;
    } else {
      tail->next = l;
    }
    tail = l;
    return l;
  }

  // Removes l and frees it; the links around it are joined.
  void unlink(ParentLink* l, LinkPool& pool) {
    if (l->prev == nullptr) {
      head = l->next;
    } else {
      l->prev->next = l->next;
    }
    if (l->next == nullptr) {
      tail = l->prev;
    } else {
      l->next->prev = l->prev;
    }
    pool.give(l);
  }

  void clear(LinkPool& pool) {
    for (ParentLink* l = head; l != nullptr;) {
      ParentLink* next = l->next;
      pool.give(l);
      l = next;
    }
    head = tail = nullptr;
  }
};

}  // namespace liveplan
