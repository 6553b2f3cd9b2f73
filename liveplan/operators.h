// The operators of the on-demand plan. Leaves and the sink live for the whole run; a join is
// made by the expansion of its left input when that input stores a result while it has no
// parents, and is released, with everything built on it, when that input empties.
#pragma once

#include "cn/tuple_set_graph.h"
#include "core/core.h"
#include "core/result_store.h"
#include "liveplan/expansion_memo.h"
#include "liveplan/parent_list.h"

namespace liveplan {

class LivePlan;

class Operator {
 public:
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  virtual void expire() {}
  // r is borrowed for the call; what the operator keeps it copies into its store.
  virtual void process(bool fromLeft, const core::PartialResult& r) = 0;
  // Destroys this operator and every operator built on it.
  virtual void release() = 0;
  // This operator as a join, or null.
  virtual JoinOperator* asJoin() { return nullptr; }
  // The first child attached becomes the parent's left, the next its right; the parent is
  // appended to this operator's parents. Returns the new link's index.
  std::uint32_t attach(Operator* parent);
  bool isLeaf() const { return left == nullptr; }
  // Links the sink as this operator's parent: its prefix is a complete network.
  void feedSink();

  Operator* left = nullptr;   // not owned
  Operator* right = nullptr;  // not owned; a join's right is always a leaf
  ParentList parents;         // fed by this operator, in attach order
  core::ResultStore store;

 protected:
  Operator(LivePlan& plan, int width);
  ~Operator() = default;

  // Hands the stored result to every parent, including parents linked during the walk.
  void passToParents(const core::PartialResult& stored);
  // The probe that stored makes through l, a link with a countedKey: its matches, counted.
  void countMatches(const ParentLink& l, const core::PartialResult& stored);
  // After a parent other than a join was linked.
  void noteNewParent();

  LivePlan* plan_;  // not owned; outlives every operator
};

class LeafOperator final : public Operator {
 public:
  // Keeps all four columns as keys, so every probe of a leaf scans 16-bit values.
  LeafOperator(LivePlan& plan, cn::NodeId node);

  cn::NodeId node() const { return node_; }
  // Whether r holds a tuple of this leaf's keyword set, which may be one of its own: a probe
  // finds none of the result it extends, so it cannot count by the tallies. Never so in a
  // complete network (its last leaf carries a keyword that no other slot carries).
  bool mayHoldAnyOf(const core::PartialResult& r) const {
    for (int p = 0; p < r.length; ++p) {
      if (r.tuples[p]->keywords == keywords_) return true;
    }
    return false;
  }

  // A leaf that was empty expands before it stores the tuple.
  void process(bool fromLeft, const core::PartialResult& r) override;
  // Drops the oldest tuple and lets every parent purge; once empty, releases the joins built
  // on it and drops its sink link.
  void expire() override;
  // Squeezes removed links out of the parents once they outnumber the others. REQUIRES: no
  // walk over the parents is under way.
  void compactParents();
  // Appends the link of a join whose right input this leaf is. A full list squeezes out its
  // removed links first, unless its walk is under way: a leaf that stays empty is seldom
  // walked, while such joins come and go.
  std::uint32_t linkRightParent(const ParentLink& link);
  // Leaves are never released.
  void release() override {}

  // A parent of this leaf may expire entries from tick t on (the sink: from tick 0).
  void noteParentExpiry(core::Tick t) {
    if (t < parentsExpireFrom_) parentsExpireFrom_ = t;
  }

 private:
  cn::NodeId node_;
  core::KeywordSet keywords_;  // of its tuple set
  // No parent expires an entry before this tick (the lowest expireFrom of the links, or
  // less): before it, expiry need not walk the list.
  core::Tick parentsExpireFrom_ = core::kNoTick;
  bool walking_ = false;  // process is handing a tuple to the parents
};

class JoinOperator final : public Operator {
 public:
  explicit JoinOperator(LivePlan& plan) : Operator(plan, 1) {}

  // The key index of the column that a join with `key` probes left's store by, which the
  // store then keeps, or -1 when its probes read the tuples. A leaf keeps every column.
  static int leftKeyFor(Operator& left, const core::JoinKey& key, int Tmax);
  // Readies a fresh or recycled join for a prefix of `width` slots over left and right, and
  // appends it to their parents, left's first; a complete one gets the sink as its parent.
  // key.pos is the parent position of the newest slot; leftKey is leftKeyFor(left, key, Tmax);
  // prefix names the prefix in the plan's ExpansionMemo.
  void wire(int width, const core::JoinKey& key, Operator& left, LeafOperator& right, int leftKey,
            bool complete, PrefixId prefix);

  void process(bool fromLeft, const core::PartialResult& r) override;
  JoinOperator* asJoin() override { return this; }
  // Purges; a join that empties releases its parents unless its parent is the sink.
  void expire() override;
  void release() override;

  void processLeft(const core::PartialResult& r);
  void processRight(const core::Tuple* t);
  // What a probe the link's filter passed over would have counted.
  void countSkippedProbe(bool fromLeft) const;

  // The index of its link in the left input's parents (fromLeft) or the right one's.
  std::uint32_t linkIndex(bool fromLeft) const { return fromLeft ? linkInLeft_ : linkInRight_; }
  // Its link in an input's parents moved to index i.
  void linkMoved(bool fromLeft, std::uint32_t i) { (fromLeft ? linkInLeft_ : linkInRight_) = i; }

  int parentPos() const { return key_.pos; }
  PrefixId prefix() const { return prefix_; }
  const core::JoinKey& key() const { return key_; }
  const LeafOperator& rightLeaf() const { return *static_cast<const LeafOperator*>(right); }

 private:
  // Stores r extended by t and hands it to the parents: a probe's find.
  void emitExtended(const core::PartialResult& r, const core::Tuple* t);
  // A join without parents expands at the first match its probe finds: its memo entries are
  // asked for before the probe.
  void prefetchExpansion() const;
  // Mirrors the store's earliest expiry in this join's two links after it changed.
  void mirrorExpiry();

  // The small fields first, so that they fill the base's last word: a join takes 112 bytes.
  core::JoinKey key_{0, 0, 0};
  std::int8_t leftKey_ = -1;  // key index in the left store, -1: follow the tuple pointers
  // Its expansion made nothing, and would make nothing again: it looks only at the prefix.
  bool barren_ = false;
  // Its probes' matches are only counted, as the sink's deliveries, and nothing is stored or
  // handed on: a join that keeps nothing and whose parent, if any, is the sink, in a quiet run
  // outside the counting build (whose figures count the whole path).
  bool countsMatches_ = false;
  core::Tick mirroredExpiry_ = core::kNoTick;
  PrefixId prefix_ = 0;
  std::uint32_t linkInLeft_ = 0;   // index of this join's link in left->parents
  std::uint32_t linkInRight_ = 0;  // index of this join's link in right->parents
};

inline JoinOperator* ParentLink::join() const {
  return toJoin ? static_cast<JoinOperator*>(op) : nullptr;
}

class SinkOperator final : public Operator {
 public:
  explicit SinkOperator(LivePlan& plan) : Operator(plan, 1) {}
  void process(bool fromLeft, const core::PartialResult& r) override;
  void release() override {}
};

}  // namespace liveplan
