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

// Collects the accepted children of a prefix, a slot at a time, as the extensions to make.
class ExtensionList {
 public:
  ExtensionList(LivePlan& plan, std::vector<Extension>& out) : plan_(plan), out_(out) {
    out_.clear();
  }

  void startSlot(int slot, int stream) {
    slot_ = slot;
    slotStream_ = stream;
  }
  // The child q of the current slot; `complete`: its prefix covers all keywords.
  void add(cn::NodeId q, bool complete) {
    const int stream = plan_.graph().node(q).stream;
    const core::JoinGraph& joins = plan_.core().graph;
    const core::JoinKey key{static_cast<std::uint16_t>(slot_),
                            static_cast<std::uint8_t>(joins.joinColumn(stream, slotStream_)),
                            static_cast<std::uint8_t>(joins.joinColumn(slotStream_, stream))};
    out_.push_back({key, q, complete});
  }

 private:
  LivePlan& plan_;
  std::vector<Extension>& out_;
  int slot_ = -1;
  int slotStream_ = -1;
};

// Every candidate judged in full and shown to plan.onCandidate, in order: for tests.
void expandWatched(LivePlan& plan, ExtensionList& list, int slot) {
  cn::CnBuilder& b = plan.builder();
  const cn::AdjacencyList& cells = plan.graph().adjacency(b.slot(slot).node);
  for (std::size_t c = static_cast<std::size_t>(b.slot(slot).cursor); c < cells.size(); ++c) {
    b.push(slot, cells[c]);
    const Verdict v = judge(b, b.slot(0).node, cells[c], b.Tmax());
    plan.onCandidate(b, v);
    const bool complete = b.coversAllKeywords();
    b.pop();
    if (v == Verdict::kAccepted) list.add(cells[c], complete);
  }
}

// The same joins, with the tests that look at keywords and shape decided once for the slot.
void expandSlot(LivePlan& plan, ExtensionList& list, int slot) {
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
    list.add(q, complete);
  }
}

// Searches the graph for op's extensions into the memo's found(), and returns whether op's
// prefix alone covers all keywords.
bool search(LivePlan& plan, Operator* op) {
  const cn::TupleSetGraph& g = plan.graph();
  cn::CnBuilder& b = plan.builder();
  ExtensionList list(plan, plan.memo().found());
  b.clear();
  loadPrefix(plan, op);
  if (b.coversAllKeywords()) return true;
  if (b.length() == b.Tmax()) return false;
  b.makeRoom(b.length() + 1);
  for (int i = b.length() - 1; i != -1; i = b.slot(i).parent) {
    list.startSlot(i, g.node(b.slot(i).node).stream);
    if (plan.onCandidate) {
      expandWatched(plan, list, i);
    } else {
      expandSlot(plan, list, i);
    }
  }
  return false;
}

}  // namespace

bool expandParents(LivePlan& plan, Operator* op) {
  PrefixId p;
  if (op->isLeaf()) {
    const cn::NodeId node = static_cast<LeafOperator*>(op)->node();
    if (!plan.graph().node(node).hasKeyword(0)) return false;
    p = ExpansionMemo::leafPrefix(node);
  } else {
    p = static_cast<JoinOperator*>(op)->prefix();
  }
  ExpansionMemo& memo = plan.memo();
  // A watched expansion searches every time, for its candidates; it finds what it found before.
  if (!memo.isExpanded(p) || plan.onCandidate) {
    const bool complete = search(plan, op);
    if (!memo.isExpanded(p)) memo.record(p, complete);
  }
  if (memo.isComplete(p)) {
    op->feedSink();
    return true;
  }
  if (!memo.hasExtensions(p)) return false;
  const int width = op->store.width() + 1;
  const int Tmax = plan.builder().Tmax();
  // Children in one stream of one slot share their key, so the key their probes ask of op's
  // store is looked up once for them.
  core::JoinKey key{0, 0, 0};
  int leftKey = -1;
  bool keyed = false;
  op->parents.reserve(op->parents.size() + memo.extensionCount(p), plan.links());
  memo.forEachExtension(p, [&](PrefixId id, const Extension& e) {
    if (!keyed || !(e.key == key)) {
      keyed = true;
      key = e.key;
      leftKey = JoinOperator::leftKeyFor(*op, key, Tmax);
    }
    plan.makeJoin(width, key, *op, plan.leafOf(e.node), leftKey, e.complete, id);
  });
  return true;
}

}  // namespace liveplan
