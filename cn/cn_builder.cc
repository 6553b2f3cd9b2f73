/*
 * Makes room for the builder's slots and decides which of several sibling permutations of one tree
 * is kept. expand asks isNonCanonical about a tree that covers every keyword and is minimal; that
 * call rebuilds the child chains in the slots' scratch fields, and compareSubtrees walks them. The
 * chains describe the tree as it stood at that call, so a push or pop makes them stale.
 */
#include "cn/cn_builder.h"

#include <algorithm>

namespace cn {

CnBuilder::CnBuilder(const TupleSetGraph& graph, int Tmax)
    : graph_(&graph), Tmax_(Tmax), allKeywords_((1u << graph.keywordCount()) - 1) {
  grow(1);
}

void CnBuilder::grow(std::size_t slots) {
  // At least doubles, but stops at Tmax: with Tmax 20 the room is 16, then 20.
  const std::size_t room = std::min<std::size_t>(
      std::max({slots, std::size_t{16}, 2 * slots_.size()}), static_cast<std::size_t>(Tmax_));
  charge_.resize(room * (sizeof(CnSlot) + sizeof(int)));
  slots_.resize(room);
  childCounts_.resize(room, 0);
}

// childCounts_ may keep old values, since push zeroes the count of the slot it fills.
void CnBuilder::clear() {
  length_ = 0;
  covered_ = 0;
  repeated_ = 0;
  single_ = 0;
}

bool CnBuilder::hasSiblings() const {
  return std::any_of(childCounts_.begin(), childCounts_.begin() + length_,
                     [](int c) { return c >= 2; });
}

bool CnBuilder::isNonCanonical() {
  // Only siblings can come in the wrong order.
  if (!hasSiblings()) return false;
  // A parent lies before its children, so its links are reset before the first child is appended.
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
      // The cursor makes siblings come in non-decreasing node order, so those on one tuple set are
      // adjacent. Equal subtrees compare as 0 and pass.
      if (slots_[u].node == slots_[v].node && compareSubtrees(u, v) < 0) return true;
    }
  }
  return false;
}

int CnBuilder::compareSubtrees(int a, int b) const {
  int ca = slots_[a].firstChild;
  int cb = slots_[b].firstChild;
  // Whole child lists are compared before any recursion: children 3, 5 order after a lone 3,
  // whatever lies below them.
  for (; ca != -1 && cb != -1; ca = slots_[ca].nextSibling, cb = slots_[cb].nextSibling) {
    // Node ids are in node order.
    if (slots_[ca].node != slots_[cb].node) return slots_[ca].node < slots_[cb].node ? -1 : 1;
  }
  if (ca != -1) return 1;
  if (cb != -1) return -1;
  for (ca = slots_[a].firstChild, cb = slots_[b].firstChild; ca != -1;
       ca = slots_[ca].nextSibling, cb = slots_[cb].nextSibling) {
    const int c = compareSubtrees(ca, cb);
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace cn
