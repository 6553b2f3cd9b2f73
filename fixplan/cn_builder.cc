/*
 * Grows and shrinks a candidate network one slot at a time and tells whether the current tree is
 * minimal or a duplicate ordering. push and pop work as a stack: a slot keeps the keyword masks
 * from before it, so a pop restores them without a rescan. The checks read those masks and the
 * child counts.
 */
#include "fixplan/cn_builder.h"

namespace cn {

CnBuilder::CnBuilder(const TupleSetGraph& graph, int Tmax)
    : graph_(&graph),
      allKeywords_((1u << graph.keywordCount()) - 1),
      slots_(static_cast<std::size_t>(Tmax)),
      childCounts_(static_cast<std::size_t>(Tmax), 0) {}

// At most Tmax slots fit. With covered 011, pushing x = 110 gives repeated 010, covered 111 and
// single 101.
void CnBuilder::push(int parent, NodeId node) {
  const core::KeywordSet x = graph_->node(node).keywordSet;
  if (parent >= 0) ++childCounts_[parent];
  // A popped slot may have left its count here.
  childCounts_[length_] = 0;
  slots_[length_++] = {node, parent, -1, -1, 0, x, covered_, repeated_};
  repeated_ |= covered_ & x;
  covered_ |= x;
  single_ = covered_ & ~repeated_;
}

void CnBuilder::pop() {
  const CnSlot& top = slots_[--length_];
  if (top.parent >= 0) --childCounts_[top.parent];
  covered_ = top.coveredBefore;
  repeated_ = top.repeatedBefore;
  single_ = covered_ & ~repeated_;
}

void CnBuilder::clear() {
  length_ = 0;
  covered_ = 0;
  repeated_ = 0;
  single_ = 0;
}

bool CnBuilder::isLeaf(int i) const {
  // Counts edges, so a root with one child is a leaf too.
  return (slots_[i].parent != -1 ? 1 : 0) + childCounts_[i] == 1;
}

bool CnBuilder::isMinimal(bool includeEnds) const {
  if (length_ == 1) return true;
  const int first = includeEnds ? 0 : 1;
  const int last = includeEnds ? length_ - 1 : length_ - 2;
  for (int i = first; i <= last; ++i) {
    // A leaf needs a keyword whose counter is 1: one no other slot carries.
    if (isLeaf(i) && (slots_[i].keywords & single_) == 0) return false;
  }
  return true;
}

// One pass can reset and link, because a parent stands before its children.
bool CnBuilder::isNonCanonical() {
  for (int i = 0; i < length_; ++i) {
    slots_[i].firstChild = -1;
    slots_[i].nextSibling = -1;
    if (i == 0) continue;
    CnSlot& parent = slots_[slots_[i].parent];
    if (parent.firstChild == -1) {
      parent.firstChild = i;
    } else {
      int last = parent.firstChild;
      while (slots_[last].nextSibling != -1) last = slots_[last].nextSibling;
      slots_[last].nextSibling = i;
    }
  }
  for (int i = 0; i < length_; ++i) {
    for (int u = slots_[i].firstChild; u != -1 && slots_[u].nextSibling != -1;
         u = slots_[u].nextSibling) {
      const int v = slots_[u].nextSibling;
      // Siblings with the same node must have the larger subtree first.
      if (slots_[u].node == slots_[v].node && compareSubtrees(u, v) < 0) return true;
    }
  }
  return false;
}

// Compares all the children before going deeper; the caller has already matched the nodes of a and
// b.
int CnBuilder::compareSubtrees(int a, int b) const {
  int ca = slots_[a].firstChild;
  int cb = slots_[b].firstChild;
  for (; ca != -1 && cb != -1; ca = slots_[ca].nextSibling, cb = slots_[cb].nextSibling) {
    // Node ids are in node order.
    if (slots_[ca].node != slots_[cb].node) return slots_[ca].node < slots_[cb].node ? -1 : 1;
  }
  if (ca != -1) return 1;
  if (cb != -1) return -1;
  // Both child lists are equally long here, so testing ca is enough.
  for (ca = slots_[a].firstChild, cb = slots_[b].firstChild; ca != -1;
       ca = slots_[ca].nextSibling, cb = slots_[cb].nextSibling) {
    const int c = compareSubtrees(ca, cb);
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace cn
