/*
 * Fills the plan's leaves and runs its pool of joins: a released join heads a free list, and the
 * next join made takes it before any new storage is added.
 */
#include "liveplan/live_plan.h"

namespace liveplan {

LivePlan::LivePlan(core::Core& core)
    : core_(&core),
      keywordCount_(core.params.keywordCount),
      charge_(core::memoryProduct(core::tupleSetCount(core.params), sizeof(LeafOperator))),
      graph_(core.graph, core.params.keywordCount),
      builder_(graph_, core.params.Tmax),
      memo_(graph_.nodeCount()),
      sink_(*this) {
  // Ids ascend from 0, so a leaf's index is its node id, as leafOf needs.
  for (cn::NodeId id = 0; id < graph_.nodeCount(); ++id) leaves_.emplace_back(*this, id);
  if (core.params.quiet && !core::kCounting) tallies_.make(leaves_.size(), core.params);
}

JoinOperator* LivePlan::makeJoin(int width, const core::JoinKey& key, Operator& left,
                                 LeafOperator& right, int leftKey, bool complete, PrefixId prefix) {
  JoinOperator* j;
  if (freeJoins_ == nullptr) {
    j = newJoin();
  } else {
    j = freeJoins_;
    // Must precede wire, which overwrites left, the link to the next free join.
    freeJoins_ = static_cast<JoinOperator*>(j->left);
  }
  j->wire(width, key, left, right, leftKey, complete, prefix);
  ++created_;
  core::countJoinCreated(liveJoins());
  return j;
}

JoinOperator* LivePlan::newJoin() {
  // A reused join was charged when first built, so the charge follows the peak of live joins.
  charge_.grow(sizeof(JoinOperator));
  return &joinStorage_.emplace_back(*this);
}

void LivePlan::recycle(JoinOperator* join) {
  ++released_;
  core::countJoinReleased();
  // The left input is lost here, so release calls this last.
  join->left = freeJoins_;
  freeJoins_ = join;
}

}  // namespace liveplan
