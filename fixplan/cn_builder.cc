#include "fixplan/cn_builder.h"

namespace cn {

CnBuilder::CnBuilder(const TupleSetGraph& graph, int Tmax)
    : graph_(&graph),
      uncovered_(graph.keywordCount()),
      keywordCounts_(static_cast<std::size_t>(graph.keywordCount()), 0),
      slots_(static_cast<std::size_t>(Tmax)) {}

void CnBuilder::push(int parent, NodeId node) {
  const TupleSetNode& n = graph_->node(node);
  for (int i = 0; i < graph_->keywordCount(); ++i) {
    if (n.hasKeyword(i) && keywordCounts_[i]++ == 0) --uncovered_;
  }
  slots_[length_++] = {node, parent, -1, -1, 0};
}

void CnBuilder::pop() {
  const TupleSetNode& n = graph_->node(slots_[--length_].node);
  for (int i = 0; i < graph_->keywordCount(); ++i) {
    if (n.hasKeyword(i) && --keywordCounts_[i] == 0) ++uncovered_;
  }
}

void CnBuilder::clear() {
  length_ = 0;
  uncovered_ = graph_->keywordCount();
  for (int& c : keywordCounts_) c = 0;
}

bool CnBuilder::isLeaf(int i) const {
  int degree = slots_[i].parent != -1 ? 1 : 0;
  for (int j = i + 1; j < length_ && degree <= 1; ++j) {
    if (slots_[j].parent == i) ++degree;
  }
  return degree == 1;
}

bool CnBuilder::isMinimal(bool includeEnds) const {
  if (length_ == 1) return true;
  const int first = includeEnds ? 0 : 1;
  const int last = includeEnds ? length_ - 1 : length_ - 2;
  for (int i = first; i <= last; ++i) {
    if (!isLeaf(i)) continue;
    const TupleSetNode& n = graph_->node(slots_[i].node);
    bool own = false;
    for (int j = 0; j < graph_->keywordCount() && !own; ++j) {
      own = n.hasKeyword(j) && keywordCounts_[j] == 1;
    }
    if (!own) return false;
  }
  return true;
}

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
      if (slots_[u].node == slots_[v].node && compareSubtrees(u, v) < 0) return true;
    }
  }
  return false;
}

int CnBuilder::compareSubtrees(int a, int b) const {
  int ca = slots_[a].firstChild;
  int cb = slots_[b].firstChild;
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
