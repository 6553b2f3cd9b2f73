// The candidate-network builder: grows trees of tuple-set nodes slot by slot, along the
// rightmost path, and tests them for coverage, minimality and canonical sibling order.
//
// A tree is a stack of slots in the order they were added; slot 0 is the root and every other
// slot names its parent slot, which lies before it. Slots are in preorder, so every tree is
// reached by one sequence of pushes; permutations of sibling subtrees on the same tuple set are
// removed by isNonCanonical.
#pragma once

#include <vector>

#include "cn/tuple_set_graph.h"
#include "core/memory_budget.h"

namespace cn {

struct CnSlot {
  NodeId node;
  int parent;       // -1 for the root
  int firstChild;   // scratch of isNonCanonical, -1 for none
  int nextSibling;  // scratch of isNonCanonical, -1 for none
  // Index into the node's adjacency: the first candidate from which further children are tried.
  int cursor;
  core::KeywordSet keywords;  // the node's keyword set
  // The builder's keyword masks before this slot was pushed, restored when it is popped.
  unsigned coveredBefore;
  unsigned repeatedBefore;
};

class CnBuilder {
 public:
  // Trees of up to Tmax slots. Room for slots is made as trees grow (makeRoom), as few
  // settings reach Tmax when it is large; there is room for one slot from the start.
  CnBuilder(const TupleSetGraph& graph, int Tmax);

  const TupleSetGraph& graph() const { return *graph_; }
  int length() const { return length_; }
  int Tmax() const { return Tmax_; }
  const CnSlot& slot(int i) const { return slots_[i]; }
  CnSlot& slot(int i) { return slots_[i]; }

  // Room for trees of `slots` slots. REQUIRES: slots <= Tmax(). Made before a run of pushes,
  // so that push itself tests nothing.
  void makeRoom(int slots) {
    if (static_cast<std::size_t>(slots) > slots_.size()) [[unlikely]] {
      grow(static_cast<std::size_t>(slots));
    }
  }
  // REQUIRES: room for length() + 1 slots.
  void push(int parent, NodeId node);
  void pop();
  void clear();

  bool coversAllKeywords() const { return covered_ == allKeywords_; }
  // Keywords carried by at least one slot, and by two or more.
  unsigned coveredKeywords() const { return covered_; }
  unsigned repeatedKeywords() const { return repeated_; }
  unsigned allKeywords() const { return allKeywords_; }
  // Whether pushing a node with keyword set x would cover all keywords.
  bool wouldCoverAllKeywords(core::KeywordSet x) const { return (covered_ | x) == allKeywords_; }
  // Slot i has exactly one tree neighbour.
  bool isLeaf(int i) const;
  int childCount(int i) const { return childCounts_[i]; }
  // Some slot has two children or more.
  bool hasSiblings() const;
  // Every leaf among the examined slots carries a keyword no other slot carries. With
  // includeEnds false the root and the newest slot are skipped: they may still grow.
  bool isMinimal(bool includeEnds = true) const;
  // Some consecutive siblings on the same tuple set come in increasing subtree order.
  bool isNonCanonical();
  // Negative, zero or positive as subtree a orders before, equal to or after subtree b.
  // Uses the child chains built by isNonCanonical.
  int compareSubtrees(int a, int b) const;

  // One step of the enumeration: calls found(*this) for each accepted tree.
  template <class Found>
  void expand(Found& found);
  // Every network rooted at root, in enumeration order. Leaves the builder empty.
  template <class Found>
  void enumerateFrom(NodeId root, Found& found) {
    push(-1, root);
    expand(found);
    pop();
  }

 private:
  // Room for at least `slots` slots: twice as many as before, up to Tmax.
  void grow(std::size_t slots);

  const TupleSetGraph* graph_;  // not owned; outlives the builder
  int Tmax_;
  int length_ = 0;
  // Bit i of covered_ is set while a slot carries keyword i, of repeated_ while two or more
  // do, of single_ while exactly one does: the tests need no scan over keywords.
  unsigned allKeywords_;
  unsigned covered_ = 0;
  unsigned repeated_ = 0;
  unsigned single_ = 0;
  core::MemoryCharge charge_;  // for the two arrays below
  std::vector<CnSlot> slots_;
  std::vector<int> childCounts_;  // slots in use whose parent is slot i
};

// Inline: the enumeration and the expansion call these for every candidate.
inline void CnBuilder::push(int parent, NodeId node) {
  const core::KeywordSet x = graph_->node(node).keywordSet;
  if (parent >= 0) ++childCounts_[parent];
  childCounts_[length_] = 0;
  slots_[length_++] = {node, parent, -1, -1, 0, x, covered_, repeated_};
  repeated_ |= covered_ & x;
  covered_ |= x;
  single_ = covered_ & ~repeated_;
}

inline void CnBuilder::pop() {
  const CnSlot& top = slots_[--length_];
  if (top.parent >= 0) --childCounts_[top.parent];
  covered_ = top.coveredBefore;
  repeated_ = top.repeatedBefore;
  single_ = covered_ & ~repeated_;
}

inline bool CnBuilder::isLeaf(int i) const {
  return (slots_[i].parent != -1 ? 1 : 0) + childCounts_[i] == 1;
}

inline bool CnBuilder::isMinimal(bool includeEnds) const {
  if (length_ == 1) return true;
  const int first = includeEnds ? 0 : 1;
  const int last = includeEnds ? length_ - 1 : length_ - 2;
  for (int i = first; i <= last; ++i) {
    // A leaf needs a keyword that no other slot carries.
    if (isLeaf(i) && (slots_[i].keywords & single_) == 0) return false;
  }
  return true;
}

template <class Found>
void CnBuilder::expand(Found& found) {
  if (coversAllKeywords()) {
    if (isMinimal() && !isNonCanonical()) found(*this);
    return;
  }
  if (length_ == Tmax()) return;
  makeRoom(length_ + 1);
  for (int p = length_ - 1; p != -1; p = slots_[p].parent) {
    const int saved = slots_[p].cursor;
    const AdjacencyList& cells = graph_->adjacency(slots_[p].node);
    for (int c = saved; c < static_cast<int>(cells.size()); ++c) {
      push(p, cells[c]);
      slots_[p].cursor = c;
      expand(found);
      pop();
    }
    slots_[p].cursor = saved;
  }
}

}  // namespace cn
