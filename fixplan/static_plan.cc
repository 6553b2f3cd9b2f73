#include "fixplan/static_plan.h"

#include <algorithm>

namespace fixplan {

namespace {

// A join and its links in its two inputs' parent lists.
constexpr std::uint64_t kJoinBytes =
    sizeof(JoinOperator) + 2 * (sizeof(ParentLink) + sizeof(core::Tick));

}  // namespace

StaticPlan::StaticPlan(core::Core& core)
    : core_(&core),
      keywordCount_(core.params.keywordCount),
      charge_(core::memoryProduct(static_cast<std::uint64_t>(core.params.streamCount)
                                      << core.params.keywordCount,
                                  sizeof(LeafOperator))),
      sink_(core) {
  const std::size_t count = static_cast<std::size_t>(core.params.streamCount)
                            << core.params.keywordCount;
  for (std::size_t i = 0; i < count; ++i) leaves_.emplace_back(core);
}

void StaticPlan::buildPlan(const std::vector<cn::CnRecord>& records) {
  // Sized by the longest network rather than Tmax, which may be far larger.
  std::size_t tmax = 0;
  for (const cn::CnRecord& record : records) tmax = std::max(tmax, record.size());
  std::vector<cn::CnSlotRecord> remembered(tmax);
  std::vector<Operator*> ops(tmax, nullptr);  // null: nothing to share at that position
  for (const cn::CnRecord& record : records) {
    bool changed = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
      const cn::CnSlotRecord& slot = record[i];
      if (ops[i] == nullptr || !(slot == remembered[i])) changed = true;
      if (!changed) continue;
      LeafOperator& leafOfSlot = leaf(slot.stream, static_cast<core::KeywordSet>(slot.keywordSet));
      if (i == 0) {
        ops[i] = &leafOfSlot;
      } else {
        const int parentStream = record[static_cast<std::size_t>(slot.parent)].stream;
        const core::JoinKey key{slot.parent, core_->graph.joinColumn(slot.stream, parentStream),
                                core_->graph.joinColumn(parentStream, slot.stream)};
        charge_.grow(kJoinBytes);
        JoinOperator& join = joins_.emplace_back(*core_, static_cast<int>(i + 1), key);
        core::countJoinCreated(joins_.size());
        ops[i - 1]->attach(&join);
        leafOfSlot.attach(&join);
        join.completeWiring();
        ops[i] = &join;
      }
      remembered[i] = slot;
    }
    if (record.size() < tmax) ops[record.size()] = nullptr;
    Operator* last = ops[record.size() - 1];
    last->attach(&sink_);
    last->activate(true);
  }
}

}  // namespace fixplan
