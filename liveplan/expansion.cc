#include "liveplan/expansion.h"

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

// Whether pushing q would fill the builder without covering all keywords; `fills`: a push
// fills it.
bool rejectedBySize(const cn::CnBuilder& b, const cn::TupleSetGraph& g, cn::NodeId q, bool fills) {
  return fills && !b.wouldCoverAllKeywords(g.node(q).keywordSet);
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

}  // namespace

void expandParents(LivePlan& plan, Operator* op) {
  const cn::TupleSetGraph& g = plan.graph();
  if (op->isLeaf() && !g.node(static_cast<LeafOperator*>(op)->node()).hasKeyword(0)) return;
  cn::CnBuilder& b = plan.builder();
  b.clear();
  loadPrefix(plan, op);
  if (b.coversAllKeywords()) {
    op->attach(&plan.sink());
    return;
  }
  const int Tmax = b.Tmax();
  if (b.length() == Tmax) return;
  const core::JoinGraph& joins = plan.core().graph;
  const cn::NodeId root = b.slot(0).node;
  const int width = b.length() + 1;
  const bool watched = static_cast<bool>(plan.onCandidate);
  const bool fills = width == Tmax;
  b.makeRoom(width);
  for (int i = b.length() - 1; i != -1; i = b.slot(i).parent) {
    const cn::AdjacencyList& cells = g.adjacency(b.slot(i).node);
    const int parentStream = g.node(b.slot(i).node).stream;
    for (std::size_t c = static_cast<std::size_t>(b.slot(i).cursor); c < cells.size(); ++c) {
      const cn::NodeId q = cells[c];
      // The first two tests need no push; unless a test watches every candidate, they are
      // made on q alone.
      if (!watched && (rejectedByRootOrder(g, root, q) || rejectedBySize(b, g, q, fills))) {
        continue;
      }
      b.push(i, q);
      const Verdict v = judge(b, root, q, Tmax);
      if (watched) plan.onCandidate(b, v);
      if (v == Verdict::kAccepted) {
        const int stream = g.node(q).stream;
        const core::JoinKey key{static_cast<std::uint16_t>(i),
                                static_cast<std::uint8_t>(joins.joinColumn(stream, parentStream)),
                                static_cast<std::uint8_t>(joins.joinColumn(parentStream, stream))};
        JoinOperator* j = plan.makeJoin(width, key);
        ParentLink* linkInLeft = op->attach(j);
        j->completeWiring(linkInLeft, plan.leafOf(q).attach(j));
        if (b.coversAllKeywords()) j->attach(&plan.sink());
      }
      b.pop();
    }
  }
}

}  // namespace liveplan
