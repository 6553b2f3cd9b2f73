// The parent lists of the on-demand operators: hand-linked lists whose links come from a free
// list, since joins and their links are made and dropped all run long.
#pragma once

#include <memory>
#include <vector>

namespace liveplan {

class Operator;

struct ParentLink {
  Operator* op;  // not owned
  ParentLink* next;
};

// Hands out links from chunks that live as long as the pool; freed links are kept for reuse.
class LinkPool {
 public:
  LinkPool() = default;
  LinkPool(const LinkPool&) = delete;
  LinkPool& operator=(const LinkPool&) = delete;

  ParentLink* take(Operator* op) {
    if (free_ == nullptr) grow();
    ParentLink* l = free_;
    free_ = l->next;
    *l = {op, nullptr};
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
  std::vector<std::unique_ptr<ParentLink[]>> chunks_;
};

// Appended at the tail, walked from the head. Walks that may change the list read a link's
// successor only after the call on that link returns.
class ParentList {
 public:
  ParentLink* head = nullptr;
  ParentLink* tail = nullptr;

  bool isEmpty() const { return head == nullptr; }

  void append(Operator* op, LinkPool& pool) {
    ParentLink* l = pool.take(op);
    if (head == nullptr) {
      head = l;
    } else {
      tail->next = l;
    }
    tail = l;
  }

  // Removes l and frees it. prev is the caller's cursor: on the link before l, or on l itself
  // when l is the head; removing the head moves the cursor to the new head.
  void unlink(ParentLink* l, ParentLink*& prev, LinkPool& pool) {
    if (l == head) {
      head = l->next;
      prev = head;
    } else {
      prev->next = l->next;
    }
    if (l == tail) tail = prev;
    pool.give(l);
  }

  // Removes every link to op.
  void remove(const Operator* op, LinkPool& pool) {
    ParentLink* prev = head;
    for (ParentLink* l = head; l != nullptr;) {
      ParentLink* next = l->next;
      if (l->op == op) {
        unlink(l, prev, pool);
      } else {
        prev = l;
      }
      l = next;
    }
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
