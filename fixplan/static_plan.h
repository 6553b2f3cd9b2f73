// The fixed plan: one leaf per tuple set, the sink, and the joins of every candidate network
// read from cn.txt, each network sharing the operators of its longest common prefix with the
// network just before it.
#pragma once

#include <span>
#include <vector>

#include "cn/cn_records.h"
#include "core/core.h"
#include "core/tuple.h"
#include "fixplan/operators.h"

namespace fixplan {

class StaticPlan {
 public:
  // The leaf table (2^K leaves per stream) and the sink.
  explicit StaticPlan(core::Core& core);
  ~StaticPlan();
  StaticPlan(const StaticPlan&) = delete;
  StaticPlan& operator=(const StaticPlan&) = delete;

  LeafOperator& leaf(int stream, core::KeywordSet x) {
    return leaves_[core::tupleSetIndex(stream, x, keywordCount_)];
  }
  SinkOperator& sink() { return sink_; }
  // In the order made.
  std::span<const JoinOperator> joins() const { return {joins_, joinCount_}; }

  // buildPlan: attaches a chain per record, sharing the previous record's longest prefix of
  // equal (stream, keyword set, parent) slots, and activates the chain's last operator.
  void buildPlan(const std::vector<cn::CnRecord>& records) { buildPlan(cn::CnRecordList(records)); }
  // The same, freeing the records once the joins are made: the parent lists, made next, take
  // their room.
  void buildPlan(cn::CnRecordList&& records);

 private:
  // Plan order: the leaves, then the joins as made.
  using OperatorId = std::uint32_t;
  Operator& op(OperatorId id) {
    return id < leafCount_ ? static_cast<Operator&>(leaves_[id]) : joins_[id - leafCount_];
  }
  std::size_t leafIndex(const cn::CnSlotRecord& slot) const {
    return core::tupleSetIndex(slot.stream, static_cast<core::KeywordSet>(slot.keywordSet),
                               keywordCount_);
  }
  // Makes the joins of the records, with their inputs, and counts every operator's parents.
  // Returns the last operator of each record's chain, in record order.
  std::vector<OperatorId> makeJoins(const cn::CnRecordList& records);
  // Gives every parent list its room in the arenas, in plan order.
  void placeParentLists();
  // Adds the joins to their inputs' parents and the records' last operators to the sink's
  // children, in the order the records make them.
  void wire(const std::vector<OperatorId>& chainEnds);
  // Gives the arena its tallies where a probe counts a leaf's tuples by key and they pay.
  void makeTallies();

  core::Core* core_;  // not owned
  int keywordCount_;
  core::MemoryCharge charge_;  // for the leaves, joins and links below
  PlanArena arena_;
  // Owned, made in place in one block each, as the arena names them: the leaves stream-major, by
  // keyword-set value, and exactly as many joins as the records make. They live as long as
  // the plan.
  LeafOperator* leaves_ = nullptr;
  std::size_t leafCount_ = 0;
  SinkOperator sink_;
  JoinOperator* joins_ = nullptr;
  std::size_t joinCount_ = 0;
  // The arena's parent lists and expiry entries, in plan order, sized exactly once every
  // operator's parents are counted.
  std::vector<ParentLink> links_;
  std::vector<core::Tick> linkExpiry_;
  core::LeafTallies tallies_;  // the arena's
};

}  // namespace fixplan
