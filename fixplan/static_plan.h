// The fixed plan: one leaf per tuple set, the sink, and the joins of every candidate network
// read from cn.txt, each network sharing the operators of its longest common prefix with the
// network just before it.
#pragma once

#include <deque>
#include <vector>

#include "core/core.h"
#include "fixplan/cn_file.h"
#include "fixplan/operators.h"

namespace fixplan {

class StaticPlan {
 public:
  // The leaf table (2^K leaves per stream) and the sink.
  explicit StaticPlan(core::Core& core);

  LeafOperator& leaf(int stream, core::KeywordSet x) {
    return leaves_[(static_cast<std::size_t>(stream) << keywordCount_) | x];
  }
  SinkOperator& sink() { return sink_; }
  const std::deque<JoinOperator>& joins() const { return joins_; }

  // buildPlan: attaches a chain per record, sharing the previous record's longest prefix of
  // equal (stream, keyword set, parent) slots, and activates the chain's last operator.
  void buildPlan(const std::vector<cn::CnRecord>& records);
  // The same, freeing each record once its chain is built.
  void buildPlan(std::vector<cn::CnRecord>&& records);

 private:
  // release: the records themselves, freed one by one as their chains are built; or null.
  void build(const std::vector<cn::CnRecord>& records, std::vector<cn::CnRecord>* release);
  std::size_t leafIndex(const cn::CnSlotRecord& slot) const {
    return (static_cast<std::size_t>(slot.stream) << keywordCount_) |
           static_cast<std::size_t>(slot.keywordSet);
  }

  core::Core* core_;  // not owned
  int keywordCount_;
  core::MemoryCharge charge_;        // for the leaves, joins and links below
  std::deque<LeafOperator> leaves_;  // stream-major, by keyword-set value
  SinkOperator sink_;
  std::deque<JoinOperator> joins_;  // stable addresses; live as long as the plan
  // Every parent list, one after the other in plan order (leaves, then joins as made), sized
  // exactly before the first is filled; the expiry entries likewise, in the same order.
  std::vector<ParentLink> links_;
  std::vector<core::Tick> linkExpiry_;
};

}  // namespace fixplan
