#include "liveplan/expansion.h"

#include <cstdint>

#include "liveplan/keyword_set_mask.h"
#include "liveplan/live_plan.h"
#include "liveplan/operators.h"

namespace liveplan {

void loadPrefix(LivePlan& plan, const Operator* op) {
  cn::CnBuilder& b = plan.builder();
  if (op->isLeaf()) {
    b.push(-1, static_cast<const LeafOperator*>(op)->node());
    return;
  }
  const auto* join = static_cast<const JoinOperator*>(op);
  loadPrefix(plan, join->left);
  const cn::NodeId m = join->rightLeaf().node();
  const int p = join->parentPos();
  b.makeRoom(b.length() + 1);
  b.push(p, m);
  // m was taken from this list at or after the cursor, and occurs in it once.
  cn::CnSlot& parent = b.slot(p);
  const cn::AdjacencyList& cells = plan.graph().adjacency(parent.node);
  while (cells[static_cast<std::size_t>(parent.cursor)] != m) ++parent.cursor;
}

namespace {

// Node ids are in node order.
bool rejectedByRootOrder(const cn::TupleSetGraph& g, cn::NodeId root, cn::NodeId q) {
  return q < root && g.node(q).hasKeyword(0);
}

Verdict judge(cn::CnBuilder& b, cn::NodeId root, cn::NodeId q, int Tmax) {
  const cn::TupleSetGraph& g = b.graph();
  if (rejectedByRootOrder(g, root, q)) return Verdict::kRootOrder;
  const bool covers = b.coversAllKeywords();
  if (b.length() == Tmax && !covers) return Verdict::kSize;
  if (covers) {
    if (!b.isMinimal(true)) return Verdict::kNotMinimal;
    if (b.isNonCanonical()) return Verdict::kNonCanonical;
    return Verdict::kAccepted;
  }
  if (!b.isMinimal(false)) return Verdict::kBeyondMinimal;
  return Verdict::kAccepted;
}

// Bit x: a child with keyword set x at slot `parent` passes judge's size and minimality tests.
// Those look only at keyword sets and the tree's shape, never at streams, so they are decided
// for all 2^K keyword sets of the slot's list at once, without a push. A leaf keeps a keyword of
// its own unless the child carries every keyword that it alone carries now.
// REQUIRES: b.length() < b.Tmax().
KeywordSetMask passingKeywordSets(const cn::CnBuilder& b, int parent) {
  const int length = b.length();
  const unsigned all = b.allKeywords();
  const unsigned covered = b.coveredKeywords();
  const unsigned repeated = b.repeatedKeywords();
  // Where a leaf that can no longer grow loses its own keywords: every leaf after the push but
  // the root and the child.
  KeywordSetMask failing(all);
  for (int j = 1; j < length; ++j) {
    if (j != parent && b.isLeaf(j)) {
      failing |= KeywordSetMask::supersetsOf(all, b.slot(j).keywords & ~repeated);
    }
  }
  // A complete tree is judged whole: the child must add a keyword, and the root, a leaf when it
  // has one child (before its first it has none), must keep one.
  const KeywordSetMask covering = KeywordSetMask::supersetsOf(all, all & ~covered);
  KeywordSetMask failsWhole = KeywordSetMask::subsetsOf(all, covered);
  if (parent == 0 ? length == 1 : b.isLeaf(0)) {
    failsWhole |= KeywordSetMask::supersetsOf(all, b.slot(0).keywords & ~repeated);
  }
  failsWhole &= covering;
  KeywordSetMask passing = KeywordSetMask::subsetsOf(all, all);
  passing -= failing;
  passing -= failsWhole;
  if (length + 1 == b.Tmax()) passing &= covering;
  return passing;
}

// Whether q as a new child of slot `parent` would put same-node siblings out of order.
bool nonCanonicalChild(cn::CnBuilder& b, int parent, cn::NodeId q) {
  b.push(parent, q);
  const bool out = b.isNonCanonical();
  b.pop();
  return out;
}

// Makes the accepted children of op's prefix, a slot at a time. Children in one stream share the
// column they join by, so the key their probes ask of op's store is looked up once for them.
class JoinMaker {
 public:
  JoinMaker(LivePlan& plan, Operator* op, int width) : plan_(plan), op_(op), width_(width) {}

  void startSlot(int slot, int stream) {
    slot_ = slot;
    slotStream_ = stream;
    childStream_ = -1;
  }
  // The child q of the current slot; `complete`: its prefix covers all keywords.
  void make(cn::NodeId q, bool complete) {
    const int stream = plan_.graph().node(q).stream;
    if (stream != childStream_) {
      const core::JoinGraph& joins = plan_.core().graph;
      childStream_ = stream;
      key_ = {static_cast<std::uint16_t>(slot_),
              static_cast<std::uint8_t>(joins.joinColumn(stream, slotStream_)),
              static_cast<std::uint8_t>(joins.joinColumn(slotStream_, stream))};
      leftKey_ = JoinOperator::leftKeyFor(*op_, key_, plan_.builder().Tmax());
    }
    plan_.makeJoin(width_, key_, *op_, plan_.leafOf(q), leftKey_, complete);
    ++made_;
  }
  int made() const { return made_; }

 private:
  LivePlan& plan_;
  Operator* op_;
  int width_;
  int slot_ = -1;
  int slotStream_ = -1;
  int childStream_ = -1;
  core::JoinKey key_{0, 0, 0};
  int leftKey_ = -1;
  int made_ = 0;
};

// Every candidate judged in full and shown to plan.onCandidate, in order: for tests.
void expandWatched(LivePlan& plan, JoinMaker& maker, int slot) {
  cn::CnBuilder& b = plan.builder();
  const cn::AdjacencyList& cells = plan.graph().adjacency(b.slot(slot).node);
  for (std::size_t c = static_cast<std::size_t>(b.slot(slot).cursor); c < cells.size(); ++c) {
    b.push(slot, cells[c]);
    const Verdict v = judge(b, b.slot(0).node, cells[c], b.Tmax());
    plan.onCandidate(b, v);
    const bool complete = b.coversAllKeywords();
    b.pop();
    if (v == Verdict::kAccepted) maker.make(cells[c], complete);
  }
}

// The same joins, with the tests that look at keywords and shape decided once for the slot.
void expandSlot(LivePlan& plan, JoinMaker& maker, int slot) {
  cn::CnBuilder& b = plan.builder();
  const cn::TupleSetGraph& g = plan.graph();
  const cn::AdjacencyList& cells = g.adjacency(b.slot(slot).node);
  const cn::NodeId root = b.slot(0).node;
  const KeywordSetMask passing = passingKeywordSets(b, slot);
  // Only siblings can be out of order.
  const bool mayDisorder = b.childCount(slot) > 0 || b.hasSiblings();
  // A node id is its stream, then its keyword set in the low K bits (TupleSetGraph::nodeId).
  const unsigned setBits = (1u << g.keywordCount()) - 1;
  // Nothing is ever detached from liveplan's graph, so the list is whole runs of one stream's
  // nodes in keyword-set order: the next passing keyword set of a run lies that many cells on.
  const cn::NodeId* cell = cells.data() + b.slot(slot).cursor;
  const cn::NodeId* const end = cells.data() + cells.size();
  while (cell != end) {
    const unsigned x = static_cast<unsigned>(*cell) & setBits;
    const unsigned next = passing.nextFrom(x);
    if (next > setBits) {
      cell += setBits + 1 - x;
      continue;
    }
    cell += next - x;
    const cn::NodeId q = *cell++;
    const bool complete = b.wouldCoverAllKeywords(static_cast<core::KeywordSet>(next));
    if (rejectedByRootOrder(g, root, q) ||
        (complete && mayDisorder && nonCanonicalChild(b, slot, q)))
      continue;
    maker.make(q, complete);
  }
}

}  // namespace

bool expandParents(LivePlan& plan, Operator* op) {
  const cn::TupleSetGraph& g = plan.graph();
  if (op->isLeaf() && !g.node(static_cast<LeafOperator*>(op)->node()).hasKeyword(0)) return false;
  cn::CnBuilder& b = plan.builder();
  b.clear();
  loadPrefix(plan, op);
  if (b.coversAllKeywords()) {
    op->feedSink();
    return true;
  }
  if (b.length() == b.Tmax()) return false;
  JoinMaker maker(plan, op, b.length() + 1);
  b.makeRoom(b.length() + 1);
  for (int i = b.length() - 1; i != -1; i = b.slot(i).parent) {
    maker.startSlot(i, g.node(b.slot(i).node).stream);
    if (plan.onCandidate) {
      expandWatched(plan, maker, i);
    } else {
      expandSlot(plan, maker, i);
    }
  }
  return maker.made() > 0;
}

}  // namespace liveplan
